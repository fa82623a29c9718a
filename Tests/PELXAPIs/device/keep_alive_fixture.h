// A device that has logged in as far as its server list, with stand-ins for its servers on this host; the
// tests run its tasks by hand.
#pragma once

#include <array>
#include <memory>

#include "PELXAPIs/servers/servers_fixture.h"
#include "Support/log_capture.h"
#include "device/keep_alive.h"
#include "device/login_state.h"
#include "device/register.h"
#include "servers/server_ports.h"

namespace test {

/// A server's five TCP ports.
class TcpServerPorts {
public:
    explicit TcpServerPorts(const std::string& host) {
        for (size_t index = 0; index < std::size(gTcpTryPort); ++index) {
            listeners_[index] = std::make_unique<TcpWireServer>(lab::Endpoint{host, gTcpTryPort[index]});
        }
    }

    /// The end of the connection that the device made to this port, in host order.
    TcpWirePeer acceptAt(uint16_t port) const {
        for (const auto& listener : listeners_) {
            if (listener->endpoint().port == port) return listener->accept();
        }
        throw std::runtime_error("no such port");
    }

private:
    std::array<std::unique_ptr<TcpWireServer>, std::size(gTcpTryPort)> listeners_;
};

class DeviceTasks : public testing::Test {
protected:
    explicit DeviceTasks(const Hosts& servers = {"127.0.0.2", "127.0.0.3"}) {
        loggingIn(kDeviceUid);
        storeGroup(kDeviceUid);
        storeList(servers);
    }
    // What the tests set beyond the core, which its stop leaves as it is.
    ~DeviceTasks() override {
        gDeviceRetryUDPLoginSec = pelx::kLongestUdpRetrySec;
        PELX_Device_Setup_Network_Adaption(PELX_DEVICE_ADAPTION_MODE_NONE);
    }

    /// As the task thread would, for a task that this handle names; it names no task of the manager's.
    template <class Task>
    static void run(Task task, void* argument = nullptr) {
        static char handle;
        const pelx::Lock lock(gTaskLock);
        task(reinterpret_cast<qova_task_t>(&handle), 40'000, 0, argument, false);
    }

    static void setStates(DeviceRegisterState state) {
        for (VPG_SERVER_INFO& server : pelx::LockedServers(kDeviceUid)) server.register_state = state;
    }

    /// Under the lock that the link changes under.
    static bool hasLink() { return locked(gRelayTcpConn) != nullptr; }
    static bool notifyTaskRuns() {
        const pelx::Lock lock(gTaskLock);
        return gNotifyDeviceRegisterTask != nullptr;
    }
    static std::string linkAddress() {
        const pelx::Lock lock(gSessionLock);
        return gRelayTcpAddr;
    }

    LogCapture log_;
    StartedCore core_;
};

}  // namespace test
