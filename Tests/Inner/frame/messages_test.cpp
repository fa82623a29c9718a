// The frame protocol's reader, which bounds a datagram before anything acts on it, the round-trip
// estimate that both sides keep from their acknowledgements, and the codes that a failed write answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/messages.h"
#include "pelx/schl.h"

namespace {

using namespace pelx::av::frame;

std::string datagramOf(uint16_t payLoad, size_t bodySize) {
    AVPacketHead head{};
    head.type = 1;
    head.opCode = OPCODE_VIDEO_DATA;
    head.ver = 8;
    head.payLoad = payLoad;
    std::string bytes(sizeof head, '\0');
    std::memcpy(bytes.data(), &head, sizeof head);
    return bytes + std::string(bodySize, 'b');
}

TEST(FrameDatagramReader, TakesOnlyWhatItsHeadAnnouncesAndArrived) {
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
        size_t body;
    };
    const Case cases[] = {
        {"shorter than its head", datagramOf(0, 0).substr(0, 23), false, 0},
        {"a head alone", datagramOf(0, 0), true, 0},
        {"payLoad as it came", datagramOf(100, 100), true, 100},
        {"payLoad beyond what came", datagramOf(101, 100), false, 0},
        {"a body beyond the largest", datagramOf(0, 1400), true, kMaxBody},
        {"payLoad beyond the largest body", datagramOf(1281, 1400), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDatagram d;
        const auto bytes = pelx::bytesAt(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(readFrameDatagram(bytes, d), c.taken);
        if (c.taken) {
            EXPECT_EQ(d.body.size(), c.body);
        }
    }
}

TEST(FrameRespondTime, MovesAPartOfTheWayToEachSampleWithinItsBounds) {
    struct Case {
        uint16_t current;
        int32_t sample;
        uint16_t next;
    };
    const Case cases[] = {
        {100, 100, 103},                  // ((80 x 17) + 300) / 20 + 20
        {100, 0, 100},                    // no sample
        {100, -5, 100},                   // a tick that went back
        {10, 1, 12},         {0, 1, 10},  // never below 10
        {6000, 60000, 6000},              // nor above 6000
        {20, 1000, 170},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << " with " << c.sample);
        EXPECT_EQ(nextRespondTime(c.current, c.sample), c.next);
    }
}

/// A write that fails answers the application in AV's codes, as every other meeting of AV with the codes
/// of the core and of the secure channel does.
TEST(FrameWriteFailure, IsAnsweredInAvsCodes) {
    struct Case {
        int32_t written;
        int32_t answered;
    };
    const Case cases[] = {
        {PELX_ER_SESSION_CLOSE_BY_REMOTE, AV_ER_SESSION_CLOSE_BY_REMOTE},
        {PELX_ER_REMOTE_TIMEOUT_DISCONNECT, AV_ER_REMOTE_TIMEOUT_DISCONNECT},
        {PELX_ER_INVALID_SID, AV_ER_INVALID_SID},
        {PELX_ER_TIMEOUT, AV_ER_TIMEOUT},
        {PELX_sCHL_ERROR_HANDSHAKE_TIMEOUT, AV_ER_TIMEOUT},
        {PELX_sCHL_ERROR_AUTH_FAIL, AV_ER_DTLS_AUTH_FAIL},
        {PELX_sCHL_ERROR_INTERNAL, AV_ER_FAIL},
        {PELX_sCHL_ERROR_DTLS_BASE - 5, -22005},
        {PELX_ER_CH_NOT_ON, PELX_ER_CH_NOT_ON},  // any other code of the core as it came
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(writeFailureCode(c.written), c.answered);
    }
}

}  // namespace
