// The outcomes of a session's TCP connections, which arrive on the receive thread whenever the system has
// them: by then the slot may have passed to another connect.
#include <gtest/gtest.h>

#include "PELXAPIs/servers/servers_fixture.h"
#include "connect/tcp_callback_key.h"
#include "connect/tcp_path.h"
#include "transport/sockets.h"

namespace {

using namespace pelx;
using test::connectingTo;

constexpr char kUid[] = "LABCAMERA00000000001";

TEST(TcpCallback, AnOutcomeThatComesAfterTheSlotWasReleasedLeavesItsNextSessionAlone) {
    const test::StartedCore core;
    const ControlLock lock;
    SESSION_INFO& gone = connectingTo(kUid);
    void* const goneKey = callbackKey(gone);
    _ReleaseSession(gone);
    SESSION_INFO& next = connectingTo(kUid);
    ASSERT_EQ(&next, &gone) << "the slot was not taken again";

    // The next connect holds a connection that is, by address, the one that the outcome is about.
    const ConnectionRef connection = sharedConnection();
    const struct {
        void* key;
        TCPConnectState session;
        TCPConnectState entry;
    } cases[] = {{goneKey, TCP_CONN_TO_SERVER_START, TCP_CONN_NONE},
                 {callbackKey(next), TCP_PRECHECK_START, TCP_PRECHECK_START}};
    for (const auto& one : cases) {
        next.eTCPConnectState = TCP_CONN_TO_SERVER_START;
        next.tServerInfo[0].pConn = connection;
        _TcpConnectServerSetupSuccCB(connection, one.key);
        EXPECT_EQ(next.eTCPConnectState, one.session) << "case " << &one - cases;
        EXPECT_EQ(next.tServerInfo[0].eTCPConnectState, one.entry) << "case " << &one - cases;
    }
    _TcpConnectServerSetupFailCB(connection, CONN_ERR_REMOTE_CLOSED, goneKey);
    EXPECT_EQ(next.tServerInfo[0].pConn, connection);
    next.tServerInfo[0].pConn = {};
    next.pRelayTcpConn = {};
}

TEST(TcpCallback, AServerThatConnectsLateLeavesTheChosenRelaysConnectionAlone) {
    const test::StartedCore core;
    const ControlLock lock;
    SESSION_INFO& session = connectingTo(kUid);
    const ConnectionRef relay = sharedConnection();
    ConnectionRef late;
    ASSERT_EQ(conn::create(gconnMgr, CONN_TYPE_TCP, CONN_MODE_CLIENT, late), 0);
    session.tServerInfo[0].pConn = session.pRelayTcpConn = relay;
    session.tServerInfo[0].bTcpChosen = true;
    session.tServerInfo[1].pConn = late;
    session.eTCPConnectState = TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN;

    _TcpConnectServerSetupSuccCB(late, callbackKey(session));
    EXPECT_EQ(session.pRelayTcpConn, relay);
    EXPECT_EQ(session.tServerInfo[1].eTCPConnectState, TCP_PRECHECK_START);
    // The shared socket is no server connection of the session's to end.
    session.tServerInfo[0].pConn = {};
    _ReleaseSession(session);
}

}  // namespace
