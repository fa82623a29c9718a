// What the stress program's workers share: the pools of handles, the world's counts, and the starts and
// stops of the modules, which one worker makes at random while the others call. The workers' threads.
#include "workers.h"

#include <algorithm>
#include <cstdio>

#include "choices.h"
#include "node.h"
#include "pelx/av.h"
#include "pelx/tunnel_agent.h"
#include "plan.h"

namespace stress {

void Pool::put(int32_t handle, std::mt19937& random) {
    slots_[static_cast<size_t>(uniform(random, 0, static_cast<int32_t>(slots_.size()) - 1))].store(handle);
}

int32_t Pool::pick(std::mt19937& random) const {
    switch (uniform(random, 0, 9)) {
        case 0:
            return -uniform(random, 1, 3);
        case 1:
            return chance(random, 0.5) ? INT32_MAX : INT32_MIN;
        case 2:
            return uniform(random, 0, 300);
        default:
            return slots_[static_cast<size_t>(uniform(random, 0, static_cast<int32_t>(slots_.size()) - 1))];
    }
}

void EchoedStreams::hold(int32_t id) {
    const std::lock_guard lock(lock_);
    held_.push_back(id);
}

void EchoedStreams::release(int32_t id) {
    const std::lock_guard lock(lock_);
    held_.erase(std::find(held_.begin(), held_.end(), id));
}

bool EchoedStreams::holds(int32_t id) const {
    return std::find(held_.begin(), held_.end(), id) != held_.end();
}

void World::wrong(const std::string& what) {
    std::fprintf(stderr, "stress: seed %u: wrong bytes: %s\n", seed, what.c_str());
    wrongBytes = true;
}

void startModules() {
    lab::succeeded(PELX_Initialize2(0), "PELX_Initialize2");
    lab::succeeded(avInitialize(kSessions), "avInitialize");
    lab::succeeded(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), "the tunnel's option");
    lab::succeeded(P2PTunnelAgentInitialize2(kSessions, 0), "P2PTunnelAgentInitialize2");
}

void stopModules() {
    P2PTunnelAgentDeInitialize();
    avDeInitialize();
    PELX_DeInitialize();
}

void restartModules(World& world, Activity& activity, std::mt19937& random) {
    std::this_thread::sleep_for(milliseconds(uniform(random, 500, 3000)));
    if (world.ending) return;
    const Timed call(activity, "a restart", 3 * kModuleEnd);
    switch (uniform(random, 0, 3)) {
        case 0:
            avDeInitialize();
            avInitialize(kSessions);
            break;
        case 1:
            P2PTunnelAgentDeInitialize();
            P2PTunnelAgentInitialize2(kSessions, 0);
            break;
        case 2: {
            // Sessions close under every module.
            for (int i = 0; i < 3; ++i) PELX_Session_Close(world.sessions.pick(random));
            break;
        }
        default:
            stopModules();
            startModules();
            break;
    }
    world.restarts.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace stress
