#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "module/state.h"
#include "pelx/rdt.h"
#include "protocol/messages.h"

namespace {

using namespace pelx::tunnel;
using pelx::Bytes;

std::vector<uint8_t> loginBody(int32_t declared, size_t carried) {
    std::vector<uint8_t> body(kAuthHeadBytes + carried, 0xAB);
    const int32_t version = kTunnelVersion;
    std::memcpy(body.data(), &version, 4);
    std::memcpy(body.data() + 4, &declared, 4);
    return body;
}

TEST(TunnelProtocol, MessageIsHeaderThenBodyInWireOrder) {
    Message message;
    const st_PortVerify request{0x1234, 8080, 0, 0};
    ASSERT_TRUE(buildMessage(message, TUNNEL_CMD_PORT_VERIFY_REQS, 0, request));
    const uint8_t expected[] = {12, 0, 6, 0, 0x34, 0x12, 0x90, 0x1F, 0, 0};
    ASSERT_EQ(message.size, sizeof(expected));
    EXPECT_EQ(std::memcmp(message.bytes, expected, sizeof(expected)), 0);
    const P2PTunnel_Header header = parseHeader({message.bytes, 4});
    EXPECT_EQ(header.dataType, TUNNEL_CMD_PORT_VERIFY_REQS);
    EXPECT_EQ(header.dataLength, 6);

    const std::vector<uint8_t> tooLong(kMaxBody + 1);
    EXPECT_FALSE(buildMessage(message, TUNNEL_DATA, 1, Bytes(tooLong)));
}

TEST(TunnelProtocol, LoginDataMustFitTheBodyItCameIn) {
    struct Case {
        int32_t declared;
        size_t carried;
        bool accepted;
    };
    for (const Case c : {Case{0, 0, true}, Case{5, 5, true}, Case{1000, 1000, true}, Case{6, 5, false},
                         Case{4, 5, false}, Case{-1, 0, false}, Case{1001, 1001, false}}) {
        const std::vector<uint8_t> body = loginBody(c.declared, c.carried);
        const auto login = parseLoginAuth(Bytes(body));
        ASSERT_EQ(login.has_value(), c.accepted) << c.declared << " in " << c.carried;
        if (login) {
            EXPECT_EQ(login->authData.size(), c.carried);
        }
    }
    const uint8_t shortBody[7] = {};
    EXPECT_FALSE(parseLoginAuth(Bytes(shortBody)).has_value());
}

TEST(TunnelProtocol, ShortBodiesAndUnterminatedNamesAreNotTakenAsRecords) {
    const uint8_t five[5] = {};
    EXPECT_FALSE(parseRecord<st_PortVerify>(Bytes(five)).has_value());
    std::vector<uint8_t> body(sizeof(st_ServiceVerify), 'x');
    auto record = parseRecord<st_ServiceVerify>(Bytes(body));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(serviceName(record->ServiceId).size(), kMaxServiceIdLength);
}

TEST(TunnelProtocol, RequestIdentifiersAreNeverZero) {
    for (int i = 0; i < 100000; ++i) ASSERT_NE(newRandomId(), 0);
}

TEST(TunnelCodes, LowerModulesCodesBecomeTheTunnels) {
    struct Case {
        int32_t from;
        int32_t core;
        int32_t stream;
    };
    for (const Case c :
         {Case{-14, TUNNEL_ER_INVALID_SID, -14}, Case{-22, -30031, -30031}, Case{-23, -30032, -30032},
          Case{-13, -13, -13}, Case{RDT_ER_TIMEOUT, RDT_ER_TIMEOUT, TUNNEL_ER_TIMEOUT},
          Case{RDT_ER_LOCAL_ABORT, RDT_ER_LOCAL_ABORT, RDT_ER_LOCAL_ABORT},
          Case{RDT_ER_LOCAL_EXIT, RDT_ER_LOCAL_EXIT, TUNNEL_ER_LOCAL_EXIT},
          Case{RDT_ER_REMOTE_REQUIRE_DTLS, RDT_ER_REMOTE_REQUIRE_DTLS, -30029}}) {
        EXPECT_EQ(Translate_PELX_Error_Code(c.from), c.core) << c.from;
        EXPECT_EQ(Translate_RDT_Error_Code(c.from), c.stream) << c.from;
    }
}

}  // namespace
