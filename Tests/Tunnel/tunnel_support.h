// What the tunnel tests share: a device that serves a tunnel on its end of a pair, an agent attached to
// it, and the local TCP services and clients of tunnel_sockets.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "Support/end_to_end.h"
#include "Tunnel/tunnel_sockets.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_agent.h"
#include "pelx/tunnel_server.h"

namespace test {

inline constexpr int32_t kTunnelChannel = 1;
inline constexpr char kTunnelPassword[] = "tunnel-secret";

inline void serverPassword(const char*, char* password, uint32_t max, const void*) {
    std::snprintf(password, max, "%s", kTunnelPassword);
}

inline void agentCredentials(char* identity, uint32_t identitySize, char* password, uint32_t passwordSize,
                             const void*) {
    std::snprintf(identity, identitySize, "agent");
    std::snprintf(password, passwordSize, "%s", kTunnelPassword);
}

/// Names the rows of a table whose parameter tells whether the tunnel runs inside DTLS.
inline std::string securityName(const testing::TestParamInfo<bool>& row) {
    return row.param ? "Dtls" : "Plain";
}

/// Attaches the agent to the pair's session, inside DTLS when `secure`: the SID, or the error.
inline int32_t attachTunnel(int32_t sid, bool secure) {
    return secure ? P2PTunnelAgent_Attach_Connect_Ex(sid, kTunnelChannel, agentCredentials, nullptr)
                  : P2PTunnelAgent_Attach_Connect(sid, kTunnelChannel, nullptr, 0, nullptr);
}

/// The device's side: serves the tunnel on its session in the manual option until the test ends, inside
/// DTLS when `secure`. `beforeDone` runs once the agent is attached, before the test's end is met.
inline void serveTunnel(int32_t sid, lab::Channel& parent, const std::function<void()>& setUp = {},
                        bool secure = false, const std::function<void()>& beforeDone = {}) {
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
    ASSERT_EQ(
        secure ? P2PTunnelServer_Start_Ex("", serverPassword, nullptr, nullptr) : P2PTunnelServer_Start(""),
        0);
    if (setUp) setUp();
    parent.meet("listening");
    EXPECT_EQ(P2PTunnelServer_Listen(sid, kTunnelChannel), 0);
    if (beforeDone) beforeDone();
    parent.meet("done");
    P2PTunnelServer_Stop();
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
}

/// A hand-made tunnel server's side of the login: takes the agent's stream on the channel and its login
/// without data, and lets it in. The stream's ID, or -1 after a failure.
inline int32_t passLogin(int32_t sid, uint8_t channel) {
    const int32_t id = RDT_Create(sid, 20000, channel);
    EXPECT_GE(id, 0);
    if (id < 0) return -1;
    char login[12];
    for (int32_t have = 0; have < 12;) {
        const int32_t got = RDT_Read(id, login + have, 12 - have, 20000);
        EXPECT_GT(got, 0);
        if (got <= 0) return -1;
        have += got;
    }
    const char pass[] = {8, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(RDT_Write(id, pass, sizeof(pass)), static_cast<int32_t>(sizeof(pass)));
    RDT_Flush(id);
    return id;
}

/// The agent's side for as long as it lives, attached to the pair's session.
class Agent {
public:
    explicit Agent(int32_t sid, bool lanDirect = false) : sid_(sid) {
        EXPECT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        EXPECT_EQ(P2PTunnelAgentInitialize2(4, lanDirect ? 1 : 0), 0);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent() { EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0); }

    int32_t connect(const void* data = nullptr, int32_t size = 0, int32_t* verdict = nullptr) {
        return P2PTunnelAgent_Attach_Connect(sid_, kTunnelChannel, data, size, verdict);
    }

private:
    int32_t sid_;
};

}  // namespace test
