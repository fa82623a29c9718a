// Port prediction: the targets that each side knocks, the life of its nodes and extra sockets, and a direct
// path between a port-restricted and a symmetric NAT in either role.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>

#include "Support/end_to_end.h"
#include "Support/narrow_ports.h"
#include "Support/wall_clock.h"
#include "core/locks.h"
#include "core/settings.h"
#include "handshake/try_port_task.h"
#include "nat/try_port.h"
#include "session/session_table.h"
#include "transport/sockets.h"

namespace {

using namespace std::chrono_literals;
using lab::Nat;
using testing::ElementsAreArray;

constexpr int32_t kBatchesPerRound = 1024;
constexpr char kPeerUid[] = "LABCAMERA00000000001";
constexpr ClientRandomID kPeerId{.nRandomID = 7, .nPartialMACAddr = 9};

sockaddr_in peerAt(uint16_t port, const char* ip = "198.51.100.7") {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

int32_t addNode(uint32_t natType, std::vector<sockaddr_in> addresses, ClientRandomID id = kPeerId) {
    return PELX_TryPortAddNode(gTryPortInterface, &id, false, natType, addresses.data(),
                               static_cast<int32_t>(addresses.size()), kPeerUid, 0);
}

/// One batch, or nothing when the call failed.
struct Batch {
    int32_t result;
    std::vector<uint16_t> ports;  ///< In host order, sorted.
    std::vector<TConnection*> connections;

    bool operator==(const Batch&) const = default;
};

Batch nextBatch() {
    TryPortInfo* list = nullptr;
    Batch batch{PELX_TryPortGetNextTryInfoList(gTryPortInterface, &list), {}, {}};
    for (const TryPortInfo* target = list; target != nullptr; target = target->next) {
        batch.ports.push_back(ntohs(target->remote_port));
        batch.connections.push_back(target->conn);
    }
    if (list != nullptr) PELX_TryPortReleaseTryInfoList(list);
    std::sort(batch.ports.begin(), batch.ports.end());
    return batch;
}

/// The batches that end with the one that completes a round.
void finishRound() {
    const int32_t left = kBatchesPerRound - gITryPort.tryPortList.pCurrent->nTryCount;
    for (int32_t i = 0; i < left; ++i) ASSERT_EQ(nextBatch().result, TRY_PORT_OK);
}

std::vector<TConnection*> extraSockets() {
    const pelx::Lock lock(gTryPortLock);
    std::vector<TConnection*> sockets;
    for (const _TryPortSocket& slot : gITryPort.tryPortSkt) {
        if (slot.pConn != nullptr) sockets.push_back(slot.pConn);
    }
    return sockets;
}

std::vector<int> otherUdpTimesToLive();

TEST(TryPortNodes, RefuseWhatCannotBePredicted) {
    const lab::Core core;
    for (const uint32_t natType : {NAT_UNKNOWN, NAT_IP_RESTRICTED, TCP_USE_ONLY}) {
        EXPECT_EQ(addNode(natType, {peerAt(4000)}), TRY_PORT_ER_INVALID_ARG) << natType;
    }
    EXPECT_EQ(addNode(NAT_PORT_RESTRICTED, {peerAt(0)}), TRY_PORT_ER_INVALID_ARG);
    EXPECT_EQ(nextBatch().result, TRY_PORT_ER_NO_NODE);
    EXPECT_EQ(PELX_TryPortInitialize(gconnMgr, _Try_Port_Recv_Message_Callback),
              TRY_PORT_ER_ALREADY_INITIALIZED);
}

TEST(TryPortNodes, AnswerNotInitialisedOnceTheCoreHasStopped) {
    { const lab::Core core; }
    ITryPort* tryPort = &gITryPort;
    EXPECT_EQ(PELX_TryPortGetInterface(&tryPort), TRY_PORT_ER_NOT_INITIALIZED);
    EXPECT_EQ(PELX_TryPortCleanAllNode(tryPort), TRY_PORT_ER_NOT_INITIALIZED);
    EXPECT_EQ(PELX_TryPortReleaseNode(tryPort, &kPeerId), TRY_PORT_ER_NOT_INITIALIZED);
}

struct Sweep {
    uint16_t base;
    uint16_t above;  ///< The first three batches: one step above, one below, and a random port.
    uint16_t below;
};

class PortRestrictedSweep : public testing::TestWithParam<Sweep> {};

TEST_P(PortRestrictedSweep, GoesOutOneStepEachWayAndTriesARandomPortInBetween) {
    const Sweep& sweep = GetParam();
    const lab::Core core;
    ASSERT_EQ(addNode(NAT_PORT_RESTRICTED, {peerAt(sweep.base)}), TRY_PORT_OK);
    EXPECT_THAT(nextBatch().ports, ElementsAreArray({sweep.above}));
    EXPECT_THAT(nextBatch().ports, ElementsAreArray({sweep.below}));
    const Batch random = nextBatch();
    ASSERT_EQ(random.ports.size(), 1U);
    EXPECT_GT(random.ports[0], 1024);
    EXPECT_THAT(nextBatch().ports, ElementsAreArray({static_cast<uint16_t>(sweep.above + 1)}));
    EXPECT_THAT(nextBatch().ports, ElementsAreArray({static_cast<uint16_t>(sweep.below - 1)}));
    EXPECT_THAT(nextBatch().connections, ElementsAreArray({nullptr})) << "the shared socket knocks";
}

// A base near either end is moved inwards, so that the widest step stays among the unreserved ports.
INSTANTIATE_TEST_SUITE_P(Bases, PortRestrictedSweep,
                         testing::Values(Sweep{30000, 30001, 29999}, Sweep{1000, 1367, 1365},
                                         Sweep{65535, 65194, 65192}));

TEST(TryPortNodes, APortRestrictedNodeEndsThreeRoundsAfterItsLatestNewAddress) {
    const lab::Core core;
    ASSERT_EQ(addNode(NAT_PORT_RESTRICTED, {peerAt(30000)}), TRY_PORT_OK);
    finishRound();
    // The same address again changes nothing; a new one is knocked first, and for three rounds more.
    ASSERT_EQ(addNode(NAT_PORT_RESTRICTED, {peerAt(30000)}), TRY_PORT_OK);
    ASSERT_EQ(addNode(NAT_PORT_RESTRICTED, {peerAt(30000), peerAt(50000)}), TRY_PORT_OK);
    EXPECT_THAT(nextBatch().ports, ElementsAreArray({30001, 50001}));
    // Another peer that knocks at a known address gets no node of its own.
    ASSERT_EQ(addNode(NAT_PORT_RESTRICTED, {peerAt(50000)}, {.nRandomID = 8, .nPartialMACAddr = 9}),
              TRY_PORT_OK);
    EXPECT_EQ(gITryPort.tryPortList.nCount, 1);

    for (int round = 2; round <= 4; ++round) {
        ASSERT_EQ(nextBatch().result, TRY_PORT_OK) << "round " << round;
        finishRound();
    }
    EXPECT_EQ(nextBatch().result, TRY_PORT_ER_NO_NODE);
}

TEST(TryPortNodes, AReleasedPeerIsKnockedNoMore) {
    const lab::Core core;
    ASSERT_EQ(addNode(NAT_PORT_RESTRICTED, {peerAt(30000)}), TRY_PORT_OK);
    ASSERT_EQ(addNode(NAT_PORT_RESTRICTED, {peerAt(40000)}, {.nRandomID = 8}), TRY_PORT_OK);
    EXPECT_EQ(PELX_TryPortReleaseNode(gTryPortInterface, &kPeerId), TRY_PORT_OK);
    EXPECT_EQ(PELX_TryPortReleaseNode(gTryPortInterface, &kPeerId), TRY_PORT_OK);
    EXPECT_THAT(nextBatch().ports, ElementsAreArray({40001}));
    EXPECT_THAT(nextBatch().ports, ElementsAreArray({39999}));
}

TEST(TryPortNodes, ASymmetricSideKnocksFromEverySocketAndPausesBetweenRounds) {
    const lab::Core core;
    ASSERT_EQ(addNode(NAT_SYMMETRIC, {peerAt(30000), peerAt(30100, "198.51.100.8")}), TRY_PORT_OK);
    // A second punch-to from the same peer is worth one round more.
    ASSERT_EQ(addNode(NAT_SYMMETRIC, {peerAt(30000)}), TRY_PORT_OK);
    ASSERT_EQ(extraSockets().size(), static_cast<size_t>(pelx::kTryPortSockets));

    std::set<TConnection*> senders;
    for (int32_t socket = 0; socket < pelx::kTryPortSockets; ++socket) {
        const Batch batch = nextBatch();
        ASSERT_THAT(batch.ports, ElementsAreArray({30000, 30100})) << "the peer's own ports";
        ASSERT_EQ(batch.connections[0], batch.connections[1]);
        senders.insert(batch.connections[0]);
    }
    const std::vector<TConnection*> sockets = extraSockets();
    EXPECT_EQ(senders, std::set<TConnection*>(sockets.begin(), sockets.end()));

    EXPECT_EQ(nextBatch(), (Batch{TRY_PORT_OK, {}, {}})) << "the next round waits";
    test::passTime(5s);
    EXPECT_EQ(nextBatch().ports.size(), 2U);
}

TEST(TryPortSockets, AreKeptByTheirSessionsAndGoWithTheLastHolder) {
    const lab::Core core;
    ASSERT_EQ(addNode(NAT_SYMMETRIC, {peerAt(30000)}), TRY_PORT_OK);
    TConnection* kept = extraSockets()[0];
    const pelx::ConnectionRef held(kept);
    ASSERT_EQ(PELX_TryPortRefConnection(gTryPortInterface, kept), TRY_PORT_OK);
    ASSERT_EQ(PELX_TryPortRefConnection(gTryPortInterface, kept), TRY_PORT_OK);

    ASSERT_EQ(PELX_TryPortCleanAllNode(gTryPortInterface), TRY_PORT_OK);
    ASSERT_EQ(PELX_TryPortReleaseUselessConnections(gTryPortInterface), TRY_PORT_OK);
    EXPECT_THAT(extraSockets(), ElementsAreArray({kept}));

    int32_t destroyLater = 1;
    EXPECT_EQ(PELX_TryPortReleaseConnection(gTryPortInterface, kept, &destroyLater),
              TRY_PORT_ER_STILL_REFERENCED);
    EXPECT_EQ(destroyLater, 0);
    EXPECT_EQ(PELX_TryPortReleaseConnection(gTryPortInterface, kept, &destroyLater), TRY_PORT_OK);
    EXPECT_EQ(destroyLater, 1);
    EXPECT_THAT(extraSockets(), testing::IsEmpty());
    LinuxConnMgr_destroyConnection(gconnMgr, kept);

    ASSERT_EQ(PELX_OpenUDP_P2PSocket(), PELX_ER_NoERROR);
    EXPECT_EQ(PELX_TryPortReleaseConnection(gTryPortInterface, gP2PConn, &destroyLater),
              TRY_PORT_ER_STILL_REFERENCED)
        << "the shared socket is none of its own";
}

TEST(TryPortSockets, KnockWithAShortTimeToLiveButNotOnceASessionRunsOnThem) {
    const lab::Core core;
    ASSERT_EQ(addNode(NAT_SYMMETRIC, {peerAt(30000)}), TRY_PORT_OK);
    ASSERT_EQ(PELX_TryPortRefConnection(gTryPortInterface, extraSockets()[0]), TRY_PORT_OK);
    // The first two batches go out from the first two sockets, of which a session holds the first.
    ASSERT_EQ(nextBatch().result, TRY_PORT_OK);
    ASSERT_EQ(nextBatch().result, TRY_PORT_OK);
    const std::vector<int> timesToLive = otherUdpTimesToLive();
    EXPECT_EQ(timesToLive.size(), static_cast<size_t>(pelx::kTryPortSockets));
    EXPECT_EQ(std::count(timesToLive.begin(), timesToLive.end(), 128), 1);
    EXPECT_EQ(std::count(timesToLive.begin(), timesToLive.end(), 12), 1);
}

/// The UDP sockets of this process on another than the shared and the LAN-search port, and their
/// time-to-live.
std::vector<int> otherUdpTimesToLive() {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename());
        int type = 0;
        socklen_t size = sizeof type;
        sockaddr_in local{};
        socklen_t localSize = sizeof local;
        if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_DGRAM ||
            getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            local.sin_family != AF_INET) {
            continue;
        }
        const uint16_t port = ntohs(local.sin_port);
        if (port == gP2PLocalUdpPort || port == gSearchPort) continue;
        int timeToLive = 0;
        size = sizeof timeToLive;
        getsockopt(descriptor, IPPROTO_IP, IP_TTL, &timeToLive, &size);
        found.push_back(timeToLive);
    }
    return found;
}

TConnection* sendingConnection(int32_t sid) {
    const pelx::Lock lock(gSessionLock);
    return gSessionInfo[sid].pConnectedConn;
}

TConnection* sharedSocket() {
    const pelx::Lock lock(gP2PConnLock);
    return gP2PConn;
}

/// On the symmetric side, once port prediction has ended: the session keeps the one extra socket that it
/// found its path on, which sends with the time-to-live of a session, and the others are closed. The knock
/// that the punch-to sends from the shared socket opens a mapping among the same ports, and about one time
/// in 231 a prediction of the peer finds that one first; then no extra socket is left.
void expectOnlyTheSessionsSocketLeft(int32_t sid) {
    ASSERT_TRUE(test::eventually([] { return !isTryPortTaskStarted; }));
    const std::vector<TConnection*> left = extraSockets();
    ASSERT_LE(left.size(), 1U);
    EXPECT_EQ(sendingConnection(sid), left.empty() ? sharedSocket() : left[0]);
    EXPECT_TRUE(test::eventually([&] { return otherUdpTimesToLive().size() == left.size(); }));
    EXPECT_THAT(otherUdpTimesToLive(), testing::Each(128));
}

/// A full datagram each way: a cut one would be dropped.
bool echoesFullDatagrams(int32_t sid) {
    const std::string text(PELX_MAX_PACKET_SIZE, 'x');
    if (!test::eventually(
            [&] { return test::writeText(sid, text) < 0 || PELX_Session_Has_Data(sid, 0, 200) > 0; })) {
        return false;
    }
    return test::readText(sid) == text;
}

void expectDirectPath(int32_t sid) {
    EXPECT_EQ(lab::sessionInfo(sid).Mode, CONN_MODE_P2P_MODE);
    EXPECT_TRUE(echoesFullDatagrams(sid));
}

TEST(TryPortPath, ASymmetricDeviceIsReachedFromBehindAPortRestrictedNat) {
    lab::World world({.deviceNat = Nat::Symmetric, .clientNat = Nat::PortRestricted, .relays = false});
    test::narrowPorts(world, world.deviceSite, world.clientSite);
    test::Peer device(world.device, [](lab::Channel& parent) {
        const lab::Core core;
        lab::goOnline();
        parent.meet("online");
        const int32_t sid = lab::acceptClient();
        ASSERT_GE(sid, 0);
        char datagram[PELX_MAX_PACKET_SIZE];
        const int32_t size = PELX_Session_Read(sid, datagram, sizeof datagram, test::kPatience.count(), 0);
        ASSERT_EQ(size, PELX_MAX_PACKET_SIZE);
        PELX_Session_Write(sid, datagram, size, 0);
        expectOnlyTheSessionsSocketLeft(sid);
        parent.meet("checked");
    });
    world.client.enter();
    const lab::Core core;
    device.meet("online");
    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0);
    expectDirectPath(sid);
    device.meet("checked");
}

TEST(TryPortPath, ASymmetricClientReachesADeviceBehindAPortRestrictedNat) {
    lab::World world({.deviceNat = Nat::PortRestricted, .clientNat = Nat::Symmetric, .relays = false});
    test::narrowPorts(world, world.clientSite, world.deviceSite);
    const test::EchoDevice device(world.device);
    world.client.enter();
    const lab::Core core;
    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0);
    expectDirectPath(sid);
    expectOnlyTheSessionsSocketLeft(sid);

    PELX_Session_Close(sid);
    EXPECT_THAT(extraSockets(), testing::IsEmpty());
    EXPECT_TRUE(test::eventually([] { return otherUdpTimesToLive().empty(); })) << "the socket is closed";
}

}  // namespace
