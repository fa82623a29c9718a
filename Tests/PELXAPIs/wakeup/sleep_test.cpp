// A device's sleep registration at the stand-in servers, and what its low-power module is handed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Support/end_to_end.h"
#include "packet.h"
#include "pelx/core/wakeup.h"
#include "pelx/crypto.h"
#include "udp_socket.h"
#include "wakeup/wakeup.h"
#include "wire/device_messages.h"
#include "wire/scrambler.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kServerPort = 10240;

/// What the end of a registration handed over. Written on the task thread before `called`.
struct Handed {
    PELX_WakeUpDataEx* data = nullptr;
    PELX_WakeUpData* older = nullptr;
    uint32_t count = 0;
    int32_t error = 0;
    std::atomic<int> calls{0};
};
Handed gHanded;

void takeEx(PELX_WakeUpDataEx* data, uint32_t count, int32_t error) {
    gHanded.data = data;
    gHanded.count = count;
    gHanded.error = error;
    ++gHanded.calls;
}

void takeOlder(PELX_WakeUpData* data, uint32_t count, int32_t error) {
    gHanded.older = data;
    gHanded.count = count;
    gHanded.error = error;
    ++gHanded.calls;
}

/// Waits for the next hand-over.
void awaitHandOver(int calls) {
    ASSERT_TRUE(test::eventually([calls] { return gHanded.calls == calls; }));
}

/// The serial that a server reported for the sleep it confirmed.
uint32_t reportedSerial(lab::Program& standIn) {
    const std::string line = standIn.waitForLine("put to sleep LABCAMERA00000000001");
    return static_cast<uint32_t>(std::stoul(line.substr(line.rfind(' ') + 1)));
}

std::string serverAt(uint32_t address) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text);
}

/// The pattern that only whoever knows the registration's serial can make.
std::string expectedPattern(uint32_t serial) {
    SLEEPING_DEVICE body{.SerialNo = serial};
    std::memcpy(body.UID, lab::kUid, sizeof body.UID);
    uint8_t digest[QOVA3rd_SHA256_SIZE];
    QOVA3rdSHA256(&body, sizeof body, digest, sizeof digest);
    TransCode(digest, digest, sizeof digest);
    return {reinterpret_cast<const char*>(digest), sizeof digest};
}

class SleepRegistration : public testing::Test {
protected:
    void SetUp() override {
        gHanded.calls = 0;
        world_.device.enter();
    }

    /// A server that has not registered the device yet would not take its sleep.
    void goOnlineAtBothServers() {
        lab::goOnline();
        for (int server = 0; server < 2; ++server)
            world_.standIn().waitForLine("registered LABCAMERA00000000001");
    }

    lab::World world_;
};

TEST_F(SleepRegistration, HandsOverPacketsThatTheServersAcceptFromTheLowPowerModule) {
    setenv("PELX_ENABLE_WAKEUP_LOGIN", "true", 1);
    {
        const lab::Core core;
        goOnlineAtBothServers();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(PELX_WakeUp_Get_SleepPacketEx(takeEx, 0), PELX_ER_NoERROR);
        const uint32_t serial = reportedSerial(world_.standIn());
        EXPECT_EQ(reportedSerial(world_.standIn()), serial) << "one serial for both servers";
        awaitHandOver(1);
        // Both servers confirmed, so the registration did not wait for its time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ASSERT_EQ(gHanded.error, PELX_ER_NoERROR);
        ASSERT_EQ(gHanded.count, 2U);
        EXPECT_EQ(PELX_WakeUp_ResponsedServerNum(), 2);

        const lab::UdpSocket module;
        for (uint32_t index = 0; index < gHanded.count; ++index) {
            const PELX_WakeUpDataEx& record = gHanded.data[index];
            const lab::Endpoint server{serverAt(record.ulAliveAddr), ntohs(record.usAlivePort)};
            EXPECT_EQ(server.port, kServerPort);
            EXPECT_EQ(record.nAliveInterval, 25U);
            ASSERT_EQ(record.nAlivePacketLength, 40U);
            const std::optional<lab::Packet> alive =
                lab::decodePacket({record.pszAlivePacket, record.nAlivePacketLength});
            ASSERT_TRUE(alive);
            EXPECT_EQ(alive->header.Type, MSG_SLEEPING_DEVICE3);
            EXPECT_EQ(alive->header.Length, sizeof(SLEEPING_DEVICE));
            EXPECT_TRUE(alive->header.Flag2 & pelx::kFlag2TakesPartlyScrambled);
            EXPECT_EQ(alive->as<SLEEPING_DEVICE>().SerialNo, serial);
            ASSERT_EQ(record.nWakeupPatternLength, 32U);
            EXPECT_EQ(std::string(record.pszWakeupPattern, record.nWakeupPatternLength),
                      expectedPattern(serial));

            module.send(server, {record.pszAlivePacket, record.nAlivePacketLength});
            EXPECT_NE(world_.standIn().waitForLine("heard the low-power module of").find(server.address),
                      std::string::npos);
            ASSERT_GT(record.nLoginPacketLength, 0U);
            module.send(server, {record.pszLoginPacket, record.nLoginPacketLength});
            EXPECT_NE(world_.standIn().waitForLine("registered LABCAMERA00000000001").find(server.address),
                      std::string::npos);
        }
        PELX_WakeUp_DeInitEx(gHanded.data);
    }
    unsetenv("PELX_ENABLE_WAKEUP_LOGIN");
}

TEST_F(SleepRegistration, EachRegistrationDrawsItsOwnSerialAndTheOlderRecordsCarryNoRegister) {
    const lab::Core core;
    goOnlineAtBothServers();
    ASSERT_EQ(PELX_WakeUp_Get_SleepPacketEx(takeEx, 0), PELX_ER_NoERROR);
    const uint32_t first = reportedSerial(world_.standIn());
    EXPECT_EQ(reportedSerial(world_.standIn()), first) << "one serial for both servers";
    awaitHandOver(1);
    ASSERT_EQ(gHanded.count, 2U);
    EXPECT_EQ(gHanded.data[0].nLoginPacketLength, 0U) << "made without PELX_ENABLE_WAKEUP_LOGIN";
    PELX_WakeUp_DeInitEx(gHanded.data);

    ASSERT_EQ(PELX_WakeUp_Get_SleepPacket2(takeOlder, 0), PELX_ER_NoERROR);
    // Each run of the sleep task tells the servers again, so lines of the first registration come first.
    uint32_t second = first;
    while (second == first) second = reportedSerial(world_.standIn());
    awaitHandOver(2);
    ASSERT_EQ(gHanded.error, PELX_ER_NoERROR);
    ASSERT_EQ(gHanded.count, 2U);
    const PELX_WakeUpData& record = gHanded.older[0];
    ASSERT_EQ(record.nLoginPacketLength, 40U) << "the older record's login packet is the alive packet";
    EXPECT_EQ(
        lab::decodePacket({record.pszLoginPacket, record.nLoginPacketLength})->as<SLEEPING_DEVICE>().SerialNo,
        second);
    EXPECT_EQ(std::string(record.pszWakeupPattern, record.nWakeupPatternLength), expectedPattern(second));
    PELX_WakeUp_DeInit(gHanded.older);
}

TEST_F(SleepRegistration, WithoutServersItEndsAtItsTimeOutAndBadArgumentsAreRefused) {
    const lab::Core core;
    EXPECT_EQ(PELX_WakeUp_Get_SleepPacketEx(takeEx, -1), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_WakeUp_Get_SleepPacketEx(nullptr, 1000), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_WakeUp_Get_SleepPacket2(nullptr, 1000), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_WakeUp_Get_SleepPacket(nullptr, 1000), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_WakeUp_Get_SleepPacket(takeOlder, -1), PELX_ER_INVALID_ARG);

    // A node that never logged in has no servers to tell.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(PELX_WakeUp_Get_SleepPacketEx(takeEx, 500), PELX_ER_NoERROR);
    awaitHandOver(1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(gHanded.data, nullptr);
    EXPECT_EQ(gHanded.count, 0U);
    EXPECT_EQ(gHanded.error, PELX_ER_TIMEOUT);
}

TEST(SleepConfirmations, AreCountedOncePerServerAndUpToThirtyOne) {
    PELX_WakeUp_Init();
    PELX_LoginR_Sleep_CallBack(0x0B6433C6, htons(kServerPort));
    PELX_LoginR_Sleep_CallBack(0x0B6433C6, htons(kServerPort));
    EXPECT_EQ(PELX_WakeUp_ResponsedServerNum(), 1);
    PELX_LoginR_Sleep_CallBack(0x0B6433C6, htons(kServerPort + 1));
    EXPECT_EQ(PELX_WakeUp_ResponsedServerNum(), 2) << "another port is another server";
    for (uint32_t host = 1; host <= 40; ++host) PELX_LoginR_Sleep_CallBack(htonl(host), htons(kServerPort));
    EXPECT_EQ(PELX_WakeUp_ResponsedServerNum(), 31);
    PELX_WakeUp_Init();
    EXPECT_EQ(PELX_WakeUp_ResponsedServerNum(), 0);
}

}  // namespace
