#include "nat/nat_track.h"

#include <gmock/gmock.h>

#include <thread>

#include "Support/log_capture.h"
#include "Support/wire_peer.h"

using testing::ElementsAre;

namespace {

class NatTracking : public testing::Test {
protected:
    /// The servers differ only in their ports.
    void report(uint16_t serverPort, uint16_t seenPort) {
        addNatRecord(track_, test::addressOf({"192.0.2.1", serverPort}),
                     lab::toAddress({"198.51.100.7", seenPort}));
    }

    std::vector<int> servers() {
        std::vector<int> ports;
        const auto collect = [](void* info, const pelx_ip_addr& server, const sockaddr_in&) {
            static_cast<std::vector<int>*>(info)->push_back(server.hostPort());
        };
        forEachNat(track_, collect, &ports);
        return ports;
    }

    test::LogCapture log_;
    NatTrack track_;
};

TEST_F(NatTracking, TwoServersTellTheTypeAndAStrangerOverrulesThem) {
    report(1, 500);
    report(1, 500);
    EXPECT_EQ(getNatType(track_), NAT_UNKNOWN);
    EXPECT_EQ(log_.count("New nat record: 192.0.2.1 1 sees 198.51.100.7 500"), 1);
    report(2, 501);
    EXPECT_EQ(getNatType(track_), NAT_SYMMETRIC);
    report(3, 500);
    EXPECT_EQ(getNatType(track_), NAT_PORT_RESTRICTED);
    natReceiveFromOther(track_);
    EXPECT_EQ(getNatType(track_), NAT_IP_RESTRICTED);

    clearNatRecord(track_);
    EXPECT_EQ(getNatType(track_), NAT_UNKNOWN);
    EXPECT_EQ(pelx::currentWan(track_).sin_port, htons(500));
}

TEST_F(NatTracking, ANewMappingVoidsAllThatWasLearnt) {
    report(1, 500);
    report(2, 500);
    natReceiveFromOther(track_);
    report(2, 600);
    EXPECT_TRUE(log_.contains("WAN addr changed!!"));
    EXPECT_THAT(servers(), ElementsAre(2));
    EXPECT_EQ(getNatType(track_), NAT_UNKNOWN);
    report(1, 601);
    EXPECT_EQ(getNatType(track_), NAT_SYMMETRIC);
}

TEST_F(NatTracking, ANinthServerTakesTheOldestSlot) {
    for (uint16_t server = 1; server <= 9; ++server) report(server, 500);
    EXPECT_THAT(servers(), ElementsAre(9, 2, 3, 4, 5, 6, 7, 8));
}

TEST_F(NatTracking, ThreadsMayFeedClearAndReadItAtOnce) {
    std::thread receiver([&] {
        for (uint16_t i = 1; i < 500; ++i) report(i % 12, i / 24);
    });
    for (int i = 0; i < 500; ++i) {
        if (i % 20 == 0) clearNatRecord(track_);
        EXPECT_NE(getNatType(track_), NAT_IP_RESTRICTED);
        EXPECT_LE(servers().size(), 8U);
    }
    receiver.join();
}

}  // namespace
