/*
 * Opens TCP connections to a server and checks when their callbacks come and how they are retired.
 * Opening and storing happen under one ControlLock, and the callbacks take the same lock, so a
 * callback cannot run before its connection is stored. An address that cannot work yields no
 * connection and no callback, while a refused one is reported later through the failure callback.
 * The last test retires a connection while its packet handler is still running.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Support/resources.h"
#include "Support/wired_session.h"
#include "transport/sockets.h"

namespace {

struct Calls {
    std::atomic<int> connected = 0;
    std::atomic<int> failed = 0;
    pelx::ConnectionRef stored;
};

// One template serves both callbacks: the member pointer picks the counter, and the pack is empty
// on success and holds the error code on failure.
template <std::atomic<int> Calls::*Counter, class... Code>
void note(TConnection* connection, Code..., void* argument) {
    const pelx::ControlLock lock;
    auto& calls = *static_cast<Calls*>(argument);
    EXPECT_EQ(calls.stored.get(), connection);
    ++(calls.*Counter);
}

void open(const pelx_ip_addr& server, Calls& calls) {
    const pelx::ControlLock lock;
    calls.stored =
        pelx::openServerConnection(server, note<&Calls::connected>, note<&Calls::failed, connErr_t>, &calls);
}

TEST(ServerConnection, CallsBackOnceItIsStoredOrElseFailsAtOnceAndInSilence) {
    // Declared before the core, the records are destroyed after it, so a late callback still finds
    // its argument.
    Calls accepted;
    Calls refused;
    Calls hopeless;
    const test::StartedCore core;
    const test::TcpWireServer server;

    const test::Resources before = test::Resources::now();
    pelx_ip_addr overIPv6 = server.address();
    overIPv6.ip_ver = pelx_ip_addr::kIPv6;
    for (const pelx_ip_addr& address :
         {test::addressOf({"198.51.100.1", 80}), test::addressOf({"127.0.0.1", 0}), overIPv6}) {
        open(address, hopeless);
        EXPECT_EQ(hopeless.stored.get(), nullptr);
    }
    EXPECT_TRUE(before.restored());

    open(server.address(), accepted);
    open(test::addressOf({"127.0.0.1", 1}), refused);
    EXPECT_TRUE(test::eventually([&] { return accepted.connected == 1 && refused.failed == 1; }));
    EXPECT_EQ(accepted.failed + refused.connected + hopeless.connected + hopeless.failed, 0);
}

TEST(ServerConnection, IsRetiredWithoutWaitingForThePacketThatIsBeingHandled) {
    static std::atomic<bool> handling;
    static std::atomic<bool> retired;
    Calls calls;
    const test::StartedCore core;
    const test::WiredSession session(core, {.path = pelx::kPathTcpRelay});
    const test::TcpWireServer server;
    open(server.address(), calls);
    test::TcpWirePeer relay = server.accept();

    // The handler stays inside its callback until `retired` is set. If retiring waited for the
    // handler, the two would block each other until the wait gave up and the check failed.
    PELX_Session_CheckCb(session.sid, [](int32_t, int32_t) {
        handling = true;
        EXPECT_TRUE(test::eventually([] { return retired.load(); }));
    });
    relay.send(session.close());
    ASSERT_TRUE(test::eventually([] { return handling.load(); }));
    pelx::retireConnection(calls.stored);
    retired = true;

    EXPECT_EQ(calls.stored.get(), nullptr);
    EXPECT_TRUE(relay.waitForClose());
}

}  // namespace
