/*
 * Runs a tunnel server on one side of a `Pair` and an agent on the other, and checks which logins,
 * ports and services the server lets through and which code each side gets. The lambda given to
 * `Pair` is the server's script and the test body is the agent's. The two keep step through
 * `meet`, so both must name the same points in the same order. The last two tests need no peer:
 * they check argument, life cycle and session limit codes on the agent alone.
 */
#include <cstring>

#include "Tunnel/tunnel_support.h"
#include "pelx/rdt.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18081;
constexpr uint16_t kRefusedPort = 18082;
constexpr uint16_t kMappedPort = 28081;

// The number matters as well as its sign: the first test expects this same -7 to arrive at the
// agent as its verdict.
int32_t rejectAll(sP2PTunnelSessionInfo*, void*) {
    return -7;
}

int32_t refuseOnePort(uint16_t port, const void*) {
    return port == kRefusedPort ? -1 : 0;
}

/// Counts the connections that reach it.
struct CountingService {
    // Declared before `service`, so it exists before the handler can run and outlives it. Atomic,
    // as the handler may run on another thread than the reader.
    std::atomic<int> connections{0};
    // The handler keeps `this`, so a `CountingService` must stay where it was built: a copy would
    // go on counting in the first object.
    LocalService service{kServicePort, [this](int) { ++connections; }};
};

TEST(TunnelLogin, ARejectedAgentGetsTheServersVerdict) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
        ASSERT_EQ(P2PTunnelServer_Start(""), 0);
        // Set before the "listening" meeting, so the check is in place before the agent can log
        // in.
        ASSERT_EQ(P2PTunnelServer_GetSessionInfo(rejectAll, nullptr), 0);
        parent.meet("listening");
        EXPECT_EQ(P2PTunnelServer_Listen(sid, kTunnelChannel), TUNNEL_ER_LOGIN_REJECTED);
        parent.meet("done");
        P2PTunnelServer_Stop();
        EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    // Starts at 0, so that -7 can only have come from the call.
    int32_t verdict = 0;
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, "key", 3, &verdict),
              TUNNEL_ER_LOGIN_REJECTED);
    EXPECT_EQ(verdict, -7);
    // A rejected login leaves no tunnel on the SID, so a mapping fails on the SID before any port
    // matters.
    EXPECT_EQ(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), TUNNEL_ER_INVALID_SID);
    pair.peer().meet("done");
}

// Nothing resets it. The exact count of 1 below holds because a single test passes `seeSession` to
// a start.
std::atomic<int> gSessionsSeen{0};

void seeSession(sP2PTunnelSessionInfoEx*, const void*) {
    ++gSessionsSeen;
}

// The callback that only sees sessions, given to the start, never stands in for the one that checks them.
TEST(TunnelLogin, ACheckedLoginIsCheckedWhereSessionsAreAlsoShown) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
        ASSERT_EQ(P2PTunnelServer_Start_Ex("", serverPassword, seeSession, nullptr), 0);
        ASSERT_EQ(P2PTunnelServer_GetSessionInfo(rejectAll, nullptr), 0);
        parent.meet("listening");
        EXPECT_EQ(P2PTunnelServer_Listen(sid, kTunnelChannel), TUNNEL_ER_LOGIN_REJECTED);
        // The session was shown once although its login was then rejected: both callbacks ran.
        EXPECT_EQ(gSessionsSeen, 1);
        parent.meet("done");
        P2PTunnelServer_Stop();
        EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    EXPECT_EQ(attachTunnel(pair.sid(), true), TUNNEL_ER_LOGIN_REJECTED);
    pair.peer().meet("done");
}

/// A hand-made agent that reads its rejection and goes on as if it had passed.
TEST(TunnelLogin, AnAgentThatIgnoresItsRejectionReachesNoPort) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const CountingService counting;
        ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
        ASSERT_EQ(P2PTunnelServer_Start(""), 0);
        ASSERT_EQ(P2PTunnelServer_GetSessionInfo(rejectAll, nullptr), 0);
        parent.meet("listening");
        EXPECT_EQ(P2PTunnelServer_Listen(sid, kTunnelChannel), TUNNEL_ER_LOGIN_REJECTED);
        // The agent comes to "sent" only after it has read its stream to the end, so a count of
        // zero here is final and not just early.
        parent.meet("sent");
        EXPECT_EQ(counting.connections, 0);
        parent.meet("done");
        P2PTunnelServer_Stop();
        EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
    });
    // There is no `Agent` here: the test speaks to the server over a bare RDT stream, and so must
    // start and end RDT itself.
    ASSERT_GT(RDT_Initialize(), 0);
    pair.peer().meet("listening");
    const int32_t id = RDT_Create(pair.sid(), 20000, kTunnelChannel);
    ASSERT_GE(id, 0);
    // The login with an empty body, then at once a setup and data, as a hostile agent would.
    std::vector<uint8_t> stream = {7, 0, 8, 0, 0, 7, 3, 4, 0, 0, 0, 0};
    // The port goes high byte first: 18081 is 0x46A1, so 0x46 and then 0xA1. The 12 listed values
    // are followed by 44 zeros, which the initialiser supplies to fill the 56 bytes.
    const uint8_t setup[4 + 52] = {1, 1, 52, 0, 2, 0, kServicePort >> 8, kServicePort & 0xFF, 127, 0, 0, 1};
    stream.insert(stream.end(), std::begin(setup), std::end(setup));
    const uint8_t data[] = {2, 1, 3, 0, 'a', 'b', 'c'};
    stream.insert(stream.end(), std::begin(data), std::end(data));
    // One write carries all 12 + 56 + 7 = 75 bytes, so the setup and the data are sent before the
    // agent has read any answer.
    ASSERT_EQ(
        RDT_Write(id, reinterpret_cast<const char*>(stream.data()), static_cast<int32_t>(stream.size())),
        static_cast<int32_t>(stream.size()));
    char answer[12] = {};
    ASSERT_EQ(RDT_Read(id, answer, sizeof(answer), 20000), 12);
    EXPECT_EQ(answer[0], 9);  // LOGIN_REJECT
    // The stream ends after the answer; nothing it carried after the login reached the service.
    char rest[16];
    EXPECT_LT(RDT_Read(id, rest, sizeof(rest), 20000), 0);
    pair.peer().meet("sent");
    pair.peer().meet("done");
    RDT_Destroy(id);
    RDT_DeInitialize();
}

TEST(TunnelVerify, TheServersChecksGiveTheirCodes) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const CountingService counting;
        serveTunnel(sid, parent,
                    [] { ASSERT_EQ(P2PTunnelServer_Register_Port_Verify(refuseOnePort, nullptr), 0); });
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    // The refusal must cost neither the session nor the local port: the mapping to `kServicePort`
    // below uses both again.
    EXPECT_EQ(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kRefusedPort), TUNNEL_ER_VERIFY_INVALID);
    // Only a port check was registered, so a well-formed service name is refused for want of a
    // service check. The empty name and the one of 33 characters fail earlier, as arguments.
    EXPECT_EQ(P2PTunnelAgent_ServiceMapping(pair.sid(), kMappedPort, "web"),
              TUNNEL_ER_SERVICE_VERIFY_DISABLED);
    EXPECT_EQ(P2PTunnelAgent_ServiceMapping(pair.sid(), kMappedPort, ""), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_ServiceMapping(pair.sid(), kMappedPort, std::string(33, 's').c_str()),
              TUNNEL_ER_INVALID_ARG);
    const int32_t index = P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort);
    ASSERT_GE(index, 0);
    // The first mapping still holds the local port.
    EXPECT_EQ(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), TUNNEL_ER_BIND_LOCAL_PORT);
    // One live index between two that are not: if the mapping got 0, this is {1, 300, 0}. The call
    // still returns 0, overwrites the first entry with `UINT32_MAX` and leaves 300 as it was.
    uint32_t indexes[] = {static_cast<uint32_t>(index) + 1, 300, static_cast<uint32_t>(index)};
    EXPECT_EQ(P2PTunnelAgent_StopPortMapping_byIndexArray(indexes, 3), 0);
    EXPECT_EQ(indexes[0], UINT32_MAX);
    EXPECT_EQ(indexes[1], 300u);
    // With a count of 1 the call sees only the overwritten entry, and with no live index it fails.
    EXPECT_EQ(P2PTunnelAgent_StopPortMapping_byIndexArray(indexes, 1), TUNNEL_ER_INVALID_ARG);
    pair.peer().meet("done");
}

std::atomic<int32_t> gStatus{0};

void noteStatus(int32_t error, int32_t, void*) {
    gStatus = error;
}

TEST(TunnelStatus, APeerThatDiesEndsTheSessionWithDisconnected) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
        ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
        ASSERT_EQ(P2PTunnelServer_Start(""), 0);
        parent.meet("listening");
        EXPECT_EQ(P2PTunnelServer_Listen(sid, kTunnelChannel), 0);
        parent.meet("connected");
        parent.waitForEnd();
    });
    // Kept short so that the loss of the peer is noticed well within the 30 s waited below.
    PELX_Setup_Session_Alive_Timeout(2);
    const Agent agent(pair.sid());
    // Registered before the connect, so that no status can be missed.
    P2PTunnelAgent_GetStatus(noteStatus, nullptr);
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    pair.peer().meet("connected");
    pair.peer().kill();  // no goodbye of any kind
    EXPECT_TRUE(eventually([] { return gStatus == TUNNEL_ER_DISCONNECTED; }, 30s));
    // Polled as well, since the status may be reported before the SID is given up.
    EXPECT_TRUE(eventually([&] { return P2PTunnel_LastIOTime(pair.sid()) == TUNNEL_ER_INVALID_SID; }));
}

TEST(TunnelFrame, SettingsAndLifeCycleCodes) {
    EXPECT_EQ(P2PTunnel_SetBufSize(0, 10), TUNNEL_ER_NOT_INITIALIZED);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), TUNNEL_ER_NOT_INITIALIZED);
    EXPECT_EQ(P2PTunnelSetConnectionOption(static_cast<P2PTunnelConnectionType>(2)), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnel_Version(), 0x04030700);
    EXPECT_STREQ(P2PTunnel_Version_String(), "4.3.7.0-0-g3a1ca44-R0_openssl");
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(2), 0);
    EXPECT_EQ(P2PTunnelAgentInitialize(2), TUNNEL_ER_ALREADY_INITIALIZED);
    // Agent and server share one initialised state, so either one keeps the other from starting.
    EXPECT_EQ(P2PTunnelServerInitialize(2), TUNNEL_ER_ALREADY_INITIALIZED);
    // With two sessions the SIDs are 0 and 1: 2 is out of range, a bad argument, while 1 is in
    // range but has no session.
    EXPECT_EQ(P2PTunnel_SetBufSize(2, 10), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnel_SetBufSize(1, 10), TUNNEL_ER_INVALID_SID);
    EXPECT_EQ(P2PTunnelAgent_Disconnect(2), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_Connect("X", nullptr, 0, nullptr), TUNNEL_ER_NOT_SUPPORT);
    // Arguments are checked before the option: a null UID is a bad argument even in MANUAL, where
    // a good one gets `TUNNEL_ER_NOT_SUPPORT`.
    EXPECT_EQ(P2PTunnelAgent_Connect(nullptr, nullptr, 0, nullptr), TUNNEL_ER_INVALID_ARG);
    // The literal has 5 bytes, so the length must be refused before the data is read.
    EXPECT_EQ(P2PTunnelAgent_Connect("X", "data", 1001, nullptr), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_Connect("X", nullptr, 5, nullptr), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect(0, 32, nullptr, 0, nullptr), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_Connect_By_Orvila(nullptr, "", "", 0), TUNNEL_ER_NOT_SUPPORT);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), TUNNEL_ER_NOT_INITIALIZED);
}

// In AUTO the core has as many sessions as the tunnel: with the one taken, a connect finds none.
TEST(TunnelFrame, AConnectThatFindsNoFreeSessionSaysSo) {
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(1), 0);
    // Takes the only session, SID 0, and holds it to the end of the test.
    EXPECT_EQ(P2PTunnelAgent_GetFreeSession(), 0);
    EXPECT_EQ(P2PTunnelAgent_GetFreeSession(), TUNNEL_ER_NO_FREE_SESSION);
    EXPECT_EQ(P2PTunnelAgent_Connect("LABCAMERA00000000001", nullptr, 0, nullptr),
              TUNNEL_ER_EXCEED_MAX_SESSION);
    // The failed connect left no record behind for a stop to find.
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop("LABCAMERA00000000001"), TUNNEL_ER_CONNECT_NOT_FOUND);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
}

}  // namespace
