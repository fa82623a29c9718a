// The AV module on a started core, and sessions for its connections: alone, towards a hand-made peer, or
// in pairs whose datagrams pass from one to the other.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "Support/session_pair.h"
#include "Support/wired_session.h"
#include "module/av_module.h"
#include "pelx/av.h"

namespace test {

/// The channel that the AV tests use.
inline constexpr uint8_t kAvChannel = 3;

/// The module for as long as this lives; it ends before the core under it.
struct AvModule {
    explicit AvModule(int32_t size = 4) { EXPECT_EQ(avInitialize(size), size); }
    AvModule(const AvModule&) = delete;
    AvModule& operator=(const AvModule&) = delete;
    ~AvModule() { avDeInitialize(); }
};

/// A core, one session towards a hand-made peer and the module.
struct AvWorld {
    StartedCore core;
    WiredSession session{core};
    AvModule module;

    /// A new AV index on the session's channel, as a start makes it.
    int32_t allocate(uint8_t channel = kAvChannel, AvSecurityMode mode = AV_SECURITY_SIMPLE,
                     int32_t serviceType = 1) const {
        return _allocAVIndex(mode, AV_AUTH_PASSWORD, serviceType, session.sid, channel, "admin", "secret",
                             nullptr, nullptr, 0);
    }
};

}  // namespace test
