// The application's callbacks with their arguments, which any thread may set while the tunnel's threads
// call them: a reader gets one setting whole, never one's function with another's argument. Each setting
// is a record whose fields are the callbacks and the argument that a registration call gives together.
#pragma once

#include <atomic>
#include <thread>
#include <type_traits>

#include "pelx/tunnel_server.h"

namespace pelx::tunnel {

/// The server's callbacks and argument of its start.
struct ServerStartCallbacks {
    tunnelServerAuthCB TunnelServerAuthCB;
    tunnelSessionInfoExCB TunnelServerSessionInfoCB;
    const void* TunnelServerStartCBInfo;
};

struct PortVerifyCallback {
    tunnelPortVerifyCB TunnelPortVerifyCB;
    const void* TunnelPortVerifyCBInfo;
};

struct ServiceVerifyCallback {
    tunnelServiceVerifyCB TunnelServiceVerifyCB;
    const void* TunnelServiceVerifyCBInfo;
};

/// The session-info callback that sees login data.
struct SessionInfoCallback {
    tunnelSessionInfoCB gpfxSessionInfoCB;
    void* gpServerUserData;
};

/// The status callback that both roles set.
struct SessionStatusCallback {
    tunnelStatusCB gpfxTunnelStatusCB;
    void* gpSessionStatusUserData;
};

template <class Record>
class Registration {
    static_assert(std::is_trivially_copyable_v<Record>);

public:
    void set(const Record& record) {
        const Hold hold(busy_);
        record_ = record;
    }

    Record get() const {
        const Hold hold(busy_);
        return record_;
    }

private:
    /// Held only to copy a few words, by readers too, so that no reader sees half a setting.
    class Hold {
    public:
        explicit Hold(std::atomic_flag& busy) : busy_(busy) {
            while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
        }
        ~Hold() { busy_.clear(std::memory_order_release); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::atomic_flag& busy_;
    };

    mutable std::atomic_flag busy_;  // clear from the start
    Record record_{};
};

}  // namespace pelx::tunnel
