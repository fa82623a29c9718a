// An AV server and client on the two ends of a real session on a LAN: the server in a peer process
// (the device), the client in the test's. Each side starts with what the test asks and reports its
// results.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "Support/end_to_end.h"
#include "pelx/av.h"

// The module's own start and end, which every AV program calls around its connections.
extern "C" int32_t avInitialize(int32_t nMaxNumAllowed);
extern "C" int32_t avDeInitialize(void);

namespace test {

inline constexpr uint8_t kAvChannel = 1;
inline constexpr uint32_t kServerType = 0x11223344;

/// The application's lookups on the device: one account and one identity.
inline int32_t devicePassword(const char* account, char* password, uint32_t size) {
    if (std::strcmp(account, "admin") != 0) return -1;
    std::snprintf(password, size, "%s", "right password");
    return 0;
}
inline int32_t deviceToken(const char* identity, char* token, uint32_t size) {
    if (std::strcmp(identity, "viewer") != 0) return -1;
    std::snprintf(token, size, "%s", "token of the viewer");
    return 0;
}

/// What the server start answered, as the device reports it.
struct ServerOutcome {
    int32_t index;
    int32_t resend;
    int32_t twoWay;
    int32_t authType;
    char account[256];
};

inline AVServStartInConfig serverConfig(int32_t sid, AvSecurityMode mode, uint32_t timeoutSec,
                                        int32_t resend) {
    AVServStartInConfig in{};
    in.cb = sizeof(in);
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.pelx_channel_id = kAvChannel;
    in.timeout_sec = timeoutSec;
    in.server_type = kServerType;
    in.resend = resend;
    in.security_mode = mode;
    in.password_auth = devicePassword;
    in.token_auth = deviceToken;
    return in;
}

inline AVClientStartInConfig clientConfig(int32_t sid, AvSecurityMode mode, const char* account,
                                          const char* secret, uint32_t timeoutSec = 5) {
    AVClientStartInConfig in{};
    in.cb = sizeof(in);
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.pelx_channel_id = kAvChannel;
    in.timeout_sec = timeoutSec;
    in.account_or_identity = account;
    in.password_or_token = secret;
    in.resend = 1;
    in.security_mode = mode;
    return in;
}

/// A client's start with the account that the device knows, which answers the start's result.
inline int32_t startKnownClient(int32_t sid, AvSecurityMode mode) {
    AVClientStartOutConfig out{};
    out.cb = sizeof(out);
    const AVClientStartInConfig in = clientConfig(sid, mode, "admin", "right password");
    return avClientStartEx(&in, &out);
}

/// The device side: runs its start (given the SID) when the test says "start", reports it, and stops its
/// connection when the test says "stop".
using ServerStart = std::function<ServerOutcome(int32_t sid)>;

inline ServerStart startEx(AvSecurityMode mode, uint32_t timeoutSec = 5, int32_t resend = 1) {
    return [=](int32_t sid) {
        const AVServStartInConfig in = serverConfig(sid, mode, timeoutSec, resend);
        AVServStartOutConfig out{};
        out.cb = sizeof(out);
        ServerOutcome outcome{};
        outcome.index = avServStartEx(&in, &out);
        outcome.resend = out.resend;
        outcome.twoWay = out.two_way_streaming;
        outcome.authType = out.auth_type;
        std::memcpy(outcome.account, out.account_or_identity, sizeof(outcome.account));
        return outcome;
    };
}

class AvPair {
public:
    explicit AvPair(const ServerStart& server)
        : pair_({.role = lab::Role::Client}, [server](int32_t sid, lab::Channel& parent) {
              EXPECT_EQ(avInitialize(4), 4);
              parent.meet("start");
              const ServerOutcome outcome = server(sid);
              parent.send(outcome);
              parent.meet("stop");
              if (outcome.index >= 0) avServStop(outcome.index);
              EXPECT_EQ(avDeInitialize(), 0);
          }) {
        EXPECT_EQ(avInitialize(4), 4);
    }
    AvPair(const AvPair&) = delete;
    AvPair& operator=(const AvPair&) = delete;
    ~AvPair() { avDeInitialize(); }

    int32_t sid() const { return pair_.sid(); }

    /// Lets the server start, and runs the client's start beside it.
    template <class ClientStart>
    auto start(ClientStart client) {
        pair_.peer().meet("start");
        return client(sid());
    }

    ServerOutcome server() { return pair_.peer().receive<ServerOutcome>(); }
    void stopServer() { pair_.peer().meet("stop"); }

private:
    Pair pair_;
};

}  // namespace test
