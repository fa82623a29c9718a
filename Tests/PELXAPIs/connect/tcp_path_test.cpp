// A client that reaches the device's servers only over TCP, against masters and servers played by hand. No
// UDP is answered, as in a network that blocks it.
#include <cstring>
#include <deque>
#include <future>

#include "PELXAPIs/servers/servers_fixture.h"
#include "Support/connect_options.h"
#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "Support/wall_clock.h"
#include "connect/tcp_path.h"
#include "pelx/core/setup.h"
#include "servers/server_ports.h"
#include "session/send_path.h"
#include "session/session_table.h"
#include "wire/relay_messages.h"
#include "wire/server_messages.h"

namespace {

using namespace pelx;
using namespace test;
using namespace std::chrono_literals;
using lab::kUid;

constexpr char kServerHost[] = "127.0.0.3";
constexpr char kOtherServerHost[] = "127.0.0.4";
constexpr char kSilentServerHost[] = "127.0.0.6";
constexpr uint32_t kDeviceVersion = 0x04030700;

std::string unit(int8_t type, const std::string& data) {
    return lab::toBytes(QovaDataUnit_s{type, 0, static_cast<uint16_t>(data.size())}) + data;
}

lab::Packet listAnswer(const std::string& server) {
    DEVICE_INFO5 info{.QDUNum = 2};
    fillField(info.UID, kUid);
    const std::string units = unit(QDU_TYPE_VPG, lab::toBytes(kGroup)) +
                              unit(QDU_TYPE_P2PSERV_LIST, lab::toBytes(serverAt(server)));
    return lab::makePacket(MSG_QUERY_DEVICE5_R, kToMaster, lab::toBytes(info) + units);
}

lab::Packet precheckAnswer() {
    P2P_PRECHECK2_EX_R answer{
        .LastLogin = 1, .NAT = NAT_PORT_RESTRICTED, .PELXVersion = kDeviceVersion, .IsDeviceUseAuthKey = 1};
    fillField(answer.UID, kUid);
    return lab::makePacket(MSG_P2P_PRECHECK2_EX_R, kClientToServer, answer);
}

/// A server listens on every port that a client may try it on.
class TcpServer {
public:
    explicit TcpServer(const std::string& host) {
        for (const uint16_t port : gTcpTryPort) listeners_.emplace_back(lab::Endpoint{host, port});
    }

    std::optional<TcpWirePeer> tryAccept(std::chrono::milliseconds patience = kPatience) const {
        const Deadline end = Deadline::after(patience);
        do {
            for (const TcpWireServer& listener : listeners_) {
                if (auto peer = listener.tryAccept(10ms)) return peer;
            }
        } while (!end.passed());
        return std::nullopt;
    }

    TcpWirePeer accept() const {
        std::optional<TcpWirePeer> peer = tryAccept();
        if (!peer) throw std::runtime_error("no client connected");
        return std::move(*peer);
    }

private:
    std::deque<TcpWireServer> listeners_;
};

template <class Test>
bool comesTo(const SESSION_INFO& session, Test holds) {
    return eventually([&] {
        const ControlLock lock;
        return holds(session);
    });
}

class TcpPath : public testing::Test {
protected:
    /// As if the device's servers had been found over UDP, or over TCP by the ladder's first half.
    static SESSION_INFO& knowingServers(const std::vector<std::string>& hosts,
                                        std::string_view key = lab::kKey) {
        storeGroup(kUid);
        storeList(hosts);
        SESSION_INFO& session = connectingTo(kUid);
        const ControlLock lock;
        session.device_auth_type = AUTHENTICATE_BY_KEY;
        key.copy(session.connect_input.auth_key, sizeof session.connect_input.auth_key);
        EXPECT_EQ(_TcpConnectStart(session, TCP_QUERY_DEVICE_R_RECIEVED), 0);
        return session;
    }

    static TcpWirePeer prechecked(const TcpServer& server) {
        TcpWirePeer peer = server.accept();
        EXPECT_EQ(textOf(peer.expect(MSG_P2P_PRECHECK2).as<P2P_PRECHECK2>().Key), lab::kKey);
        peer.send(precheckAnswer());
        return peer;
    }

    const std::string address_ = lab::useOneHost();
    LogCapture log_;
    StartedCore core_;
};

TEST_F(TcpPath, WhereUdpIsBlockedAConnectAsksTheMastersAndServersOverTcpAndEndsAsTheyAnswer) {
    const NamedMasters masters(QOVA_ROLE_CLIENT, {"127.0.0.2"});
    const TcpWireServer masterListener({"127.0.0.2", gTcpTryPort[0]});
    const TcpServer server(kServerHost);
    const int32_t sid = PELX_Get_SessionID();
    const auto connect = [sid] {
        return std::async(std::launch::async, [sid] {
            const PELXConnectInput input = lab::connectInput();
            return PELX_Connect_ByUIDEx(kUid, sid, &input);
        });
    };
    auto result = connect();

    TcpWirePeer master = masterListener.accept();
    EXPECT_EQ(textOf(master.expect(MSG_QUERY_DEVICE5).as<QUERY_DEVICE_INFO5>().UID), kUid);
    master.send(listAnswer(kServerHost));

    TcpWirePeer relay = prechecked(server);
    const auto answered = std::chrono::steady_clock::now();
    const auto request = relay.expect(MSG_RLY_REQUEST4).as<RLY_REQUEST4>();
    // The connect counts UDP's grace in laps of its rounds, and the lap that takes the answer began before
    // it: on a busy machine that lap, not the grace, is what this measure can be short by.
    constexpr auto kLapOfARound = 100ms;
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 1500ms - kLapOfARound)
        << "UDP was not given its chance";
    EXPECT_EQ(textOf(request.UID), kUid);
    EXPECT_EQ(textOf(request.Key), lab::kKey);
    EXPECT_EQ(request.TimeoutS, 60U);
    {
        const ControlLock lock;
        EXPECT_EQ(request.ClientRandomID, gSessionInfo[sid].sClientRandomID.nRandomID);
        EXPECT_EQ(gSessionInfo[sid].eTCPConnectState, TCP_RELAY_REQUEST_START);
    }

    NO_TCP_SUPPORT refusal{};
    fillField(refusal.UID, kUid);
    relay.send(lab::makePacket(MSG_NO_TCP_SUPPORT, kClientToServer, refusal));
    EXPECT_EQ(result.get(), PELX_ER_UID_REFUSED);
    EXPECT_TRUE(master.waitForClose());
    EXPECT_TRUE(relay.waitForClose());
    EXPECT_EQ(PELX_Get_SessionID(), sid) << "the SID was not given back";

    // With the list known, the next connect goes straight to the servers; with no UDP to wait for, it asks
    // for a relay once the precheck is answered.
    PELX_TCPRelayOnly_TurnOn();
    result = connect();
    TcpWirePeer again = prechecked(server);
    again.expect(MSG_RLY_REQUEST4);
    again.send(lab::makePacket(MSG_NO_TCP_SUPPORT, kClientToServer, refusal));
    EXPECT_EQ(result.get(), PELX_ER_UID_REFUSED);
    EXPECT_FALSE(masterListener.tryAccept(0ms)) << "a master was asked again";
}

TEST_F(TcpPath, TheMastersAnswerMovesTheConnectWhoseConnectionCarriedIt) {
    const NamedMasters masters(QOVA_ROLE_CLIENT, {"127.0.0.2"});
    const TcpWireServer masterListener({"127.0.0.2", gTcpTryPort[0]});
    const TcpServer server(kServerHost);
    std::vector<int32_t> sids;
    std::vector<std::future<int32_t>> results;
    for (int connects = 0; connects < 2; ++connects) {
        const int32_t sid = PELX_Get_SessionID();
        ASSERT_GE(sid, 0);
        sids.push_back(sid);
        results.push_back(std::async(std::launch::async, [sid] {
            const PELXConnectInput input = lab::connectInput();
            return PELX_Connect_ByUIDEx(kUid, sid, &input);
        }));
    }
    std::vector<TcpWirePeer> askers;
    for (int connects = 0; connects < 2; ++connects) {
        askers.push_back(masterListener.accept());
        askers.back().expect(MSG_QUERY_DEVICE5);
    }
    for (const TcpWirePeer& asker : askers) asker.send(listAnswer(kServerHost));
    // Each goes on to the device's server, the second as well as the first.
    const TcpWirePeer first = prechecked(server), second = prechecked(server);
    for (const int32_t sid : sids) PELX_Connect_Stop_BySID(sid);
    for (std::future<int32_t>& result : results) EXPECT_EQ(result.get(), PELX_ER_CONNECT_IS_STOPPED);
}

TEST_F(TcpPath, AnAnswerOrARefusalOfAPrecheckOverTcpIsForTheConnectWhoseConnectionCarriedIt) {
    constexpr char kWrongKey[] = "Wrong123";
    // Each connect draws the server's TCP port at random; an answer could only stray to the other connect at
    // the same port.
    std::optional<TcpServer> server;
    SESSION_INFO* pair[2] = {};
    for (int attempts = 0;; ++attempts) {
        ASSERT_LT(attempts, 100) << "the connects never met at one port";
        server.emplace(kServerHost);
        pair[0] = &knowingServers({kServerHost});
        pair[1] = &knowingServers({kServerHost}, kWrongKey);
        for (const SESSION_INFO* session : pair) {
            ASSERT_TRUE(
                comesTo(*session, [](const SESSION_INFO& s) { return s.tServerInfo[0].pConn != nullptr; }));
        }
        const ControlLock lock;
        if (pair[0]->tServerInfo[0].TcpAddr == pair[1]->tServerInfo[0].TcpAddr) break;
        for (SESSION_INFO* session : pair) _ReleaseSession(*session);
    }
    SESSION_INFO& right = *pair[0];
    SESSION_INFO& wrong = *pair[1];
    AUTHORIZATION_FAILED body{.Result = kAuthWrongKey};
    fillField(body.UID, kUid);
    const lab::Packet refusal =
        lab::makePacket(MSG_AUTHORIZATION_FAILED, kClientToServer, lab::toBytes(body));
    std::vector<TcpWirePeer> peers;
    for (int connects = 0; connects < 2; ++connects) {
        TcpWirePeer peer = server->accept();
        const bool ofWrongKey = textOf(peer.expect(MSG_P2P_PRECHECK2).as<P2P_PRECHECK2>().Key) == kWrongKey;
        peers.insert(ofWrongKey ? peers.end() : peers.begin(), std::move(peer));
    }
    peers.front().send(precheckAnswer());
    ASSERT_TRUE(
        comesTo(right, [](const SESSION_INFO& s) { return s.eTCPConnectState > TCP_PRECHECK_START; }));
    // That answer was the right key's alone: the other connect still waits for its own.
    EXPECT_EQ(locked(wrong.eTCPConnectState), TCP_PRECHECK_START);
    peers.back().send(refusal);
    // Refusals go on after the time in which a right key would have shown itself through a punch-to.
    shiftWallClock(3500ms);
    const LogCapture log;
    for (const TcpWirePeer& peer : peers) peer.send(refusal);
    ASSERT_TRUE(eventually([&] { return log.count("MSG = MSG_AUTHORIZATION_FAILED") >= 2; }));
    const ControlLock lock;
    EXPECT_EQ(wrong.bFlagAuthenticationResult, kAuthWrongKey);
    EXPECT_EQ(right.bFlagAuthenticationResult, kAuthNoVerdict);
}

TEST_F(TcpPath, TheFirstReadyServerIsTheRelayAndTheOnlyOneAskedForTheSession) {
    const TcpServer first(kServerHost), second(kOtherServerHost), silent(kSilentServerHost);
    SESSION_INFO& session = knowingServers({kServerHost, kOtherServerHost, kSilentServerHost});
    std::vector<TcpWirePeer> peers;
    peers.push_back(prechecked(first));
    peers.push_back(prechecked(second));
    // Connected, but it never answers the precheck.
    peers.push_back(silent.accept());
    peers.back().expect(MSG_P2P_PRECHECK2);
    ASSERT_TRUE(comesTo(session,
                        [](const SESSION_INFO& s) { return s.eTCPConnectState == TCP_PRECHECK_R_RECIEVED; }));
    {
        const ControlLock lock;
        ASSERT_EQ(_TcpRelayRequestStart(session), 0);
    }
    for (TcpWirePeer& peer : peers) peer.expect(MSG_RLY_REQUEST4);

    // Both answer ready within one run of the task.
    {
        const ControlLock lock;
        for (SERVER_INFO& entry : std::span(session.tServerInfo).first(2)) {
            entry.eTCPConnectState = TCP_RELAY_SESSION_INFO_REQUEST_START;
            entry.nPreMs = 0;
        }
        session.eTCPConnectState = TCP_RELAY_SESSION_INFO_REQUEST_START;
    }
    const auto asked = peers[0].expect(MSG_RLY_SESSION_INFO_REQUEST).as<RLY_SESSION_INFO_REQ3>();
    EXPECT_EQ(asked.Flag, 1U);
    EXPECT_EQ(asked.ClientRandomID, locked(session.sClientRandomID).nRandomID);
    EXPECT_FALSE(peers[1].waitFor(MSG_RLY_SESSION_INFO_REQUEST, 2500ms)) << "a second server was asked";
    EXPECT_TRUE(peers[0].waitFor(MSG_RLY_SESSION_INFO_REQUEST)) << "the chosen server is asked again";

    const ControlLock lock;
    EXPECT_EQ(session.eTCPConnectState, TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN);
    EXPECT_TRUE(session.tServerInfo[0].bTcpChosen);
    EXPECT_FALSE(session.tServerInfo[1].bTcpChosen);
    CloseUnusedTcpServerConnections(session);
    EXPECT_NE(session.tServerInfo[0].pConn, nullptr);
    EXPECT_EQ(session.tServerInfo[1].pConn, nullptr);
}

TEST_F(TcpPath, ALongListGivesEntriesToTheFirstServersOnlyAndFailsOnceNoneConnects) {
    // The first 32 refuse; the later ones would take a connection.
    std::vector<std::string> hosts;
    for (int32_t host = 1; host <= kMaxServersPerSession; ++host)
        hosts.push_back("127.0.1." + std::to_string(host));
    hosts.insert(hosts.end(), {kServerHost, kOtherServerHost});
    const TcpServer beyond(kServerHost), last(kOtherServerHost);
    SESSION_INFO& session = knowingServers(hosts);
    EXPECT_TRUE(comesTo(
        session, [](const SESSION_INFO& s) { return s.eTCPConnectState == TCP_CONN_TO_SERVER_TIMEOUT; }));
    EXPECT_FALSE(beyond.tryAccept(0ms));
    EXPECT_FALSE(last.tryAccept(0ms));
}

TEST_F(TcpPath, InTcpRelayOnlyModeNoUdpIsSentAndMastersThatRefuseTcpFailTheConnect) {
    const NamedMasters masters(QOVA_ROLE_CLIENT, {"127.0.0.2"});
    WirePeer udpMaster(lab::Endpoint{"127.0.0.2", 10240});
    PELX_TCPRelayOnly_TurnOn();
    EXPECT_EQ(lab::connectTo(), PELX_ER_TCP_MASTER_NOT_RESPONDING);
    EXPECT_FALSE(udpMaster.receive(0ms));
    EXPECT_EQ(PELX_Get_SessionID(), 0) << "the SID was not given back";
}

TEST_F(TcpPath, ARelayWhoseReaderStallsCutsNoPacketAndOneThatDiesTakesTheSessionsPath) {
    const TcpServer server(kServerHost);
    SESSION_INFO& session = knowingServers({kServerHost});
    TcpWirePeer relay = prechecked(server);
    ASSERT_TRUE(comesTo(session,
                        [](const SESSION_INFO& s) { return s.eTCPConnectState == TCP_PRECHECK_R_RECIEVED; }));
    int32_t sid = -1;
    {
        // As the relay's session information would leave it.
        const ControlLock lock;
        SERVER_INFO& entry = session.tServerInfo[0];
        entry.bTcpChosen = true;
        session.RelaySID = 0x0A0B;
        _SetSendPath(kPathTcpRelay, session, entry.pConn, entry.TcpAddr);
        session.eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
        sid = session.nSIDMapped;
    }

    // The relay reads nothing until the streams in between are full.
    std::vector<uint32_t> sent;
    int32_t refused = 0;
    std::string payload(PELX_MAX_PACKET_SIZE, 'd');
    for (uint32_t number = 0; refused < 5 && number < 100'000; ++number) {
        std::memcpy(payload.data(), &number, sizeof number);
        const int32_t result = PELX_Session_Write(sid, payload.data(), PELX_MAX_PACKET_SIZE, 0);
        ASSERT_GE(result, 0);
        if (result == 0) ++refused;
        if (result > 0) sent.push_back(number);
    }
    ASSERT_EQ(refused, 5) << "the streams never filled";
    for (const uint32_t number : sent) {
        const lab::Packet packet = relay.expect(MSG_RLY_PACKET_C2S);
        ASSERT_EQ(packet.header.RLYSessionID, 0x0A0B);
        ASSERT_GE(packet.body.size(), payload.size());
        std::memcpy(payload.data(), &number, sizeof number);
        ASSERT_EQ(packet.body.substr(packet.body.size() - payload.size()), payload) << number;
    }

    relay.close();
    EXPECT_TRUE(eventually([&] { return PELX_Session_Write(sid, "x", 1, 0) == PELX_ER_NO_PATH; }));
    EXPECT_EQ(locked(session.tServerInfo[0].pConn), nullptr);
}

TEST_F(TcpPath, AConnectOfAServerNeverTakesIt) {
    const ConnectOptionsInForce options({.IsParallel = 1, .IsServer = 1});
    const TcpServer server(kServerHost);
    storeGroup(kUid);
    storeList({kServerHost});
    SESSION_INFO& session = connectingTo(kUid);
    {
        const ControlLock lock;
        EXPECT_EQ(_TcpConnectStart(session, TCP_QUERY_DEVICE_R_RECIEVED), 0);
        EXPECT_EQ(session.eTCPConnectState, TCP_CONN_NONE);
        EXPECT_EQ(session.sTaskList.pHead, nullptr);
    }
    EXPECT_FALSE(server.tryAccept(200ms));
}

}  // namespace
