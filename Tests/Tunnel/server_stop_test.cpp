// The tunnel server's stop against a listen thread that is on its way into the core's listen.
#include <chrono>
#include <future>

#include "Tunnel/tunnel_support.h"
#include "pelx/core/connect.h"
#include "world.h"

namespace {

using namespace test;

constexpr int kRounds = 2000;
/// Far longer than a stop takes; a stop that has not returned by then waits for an exit that never comes.
constexpr auto kStuck = std::chrono::seconds(10);

// Exits of the core's listen from the application keep the listen thread going round its loop, so that
// the stop's own exit often comes while the thread is between its look at the run flag and its listen.
// Two stops come at once, and each round must end.
TEST(TunnelServerStop, EndsAListenThreadThatIsOnItsWayIntoTheListen) {
    lab::World world;
    world.device.enter();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(P2PTunnelServer_Start(lab::kUid), 0);
        auto stopping = std::async(std::launch::async, [round] {
            for (int exit = 0; exit < round % 64; ++exit) PELX_Listen_Exit();
            P2PTunnelServer_Stop();
        });
        auto second = std::async(std::launch::async, [] { P2PTunnelServer_Stop(); });
        if (stopping.wait_for(kStuck) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": the stop waits for a listen that saw no exit";
            PELX_Listen_Exit();  // so that the test can end
            stopping.wait();
            break;
        }
        second.wait();
    }
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

}  // namespace
