// The core's TCP receive path: a stream from a P2P server that carries whole packets, packets cut across
// reads, several in one read and bytes that begin none, to the same handlers and sessions as the UDP
// target, beside two sessions relayed over this very connection. Each message of the input is one more
// stretch of the stream (core_packets.h reads its selector); with kHold it waits to arrive with the next.
// The connection is the core's own kind, but the fuzzer plays its socket: each read puts the stretch into
// the connection's buffer as the connection manager does and calls its receive callback, so that what the
// callback keeps for the next read carries over exactly.
#include "Common/tconnection/callbacks.h"
#include "Common/tconnection/connection.h"
#include "core_packets.h"
#include "device/login_state.h"

namespace {

using namespace fuzz;
using namespace fuzz::core;

/// Beside the bits of core_packets.h: the stretch arrives together with the next.
constexpr uint8_t kHold = 0x20;

constexpr SourceAddress kRelayAt{"127.0.0.2", 443};

TConnection* serverConnection() {
    static TConnection* const connection = [] {
        pelx::ConnectionRef made;
        if (pelx::conn::create(pelx::connectionManager(), CONN_TYPE_TCP, CONN_MODE_CLIENT, made) != 0 ||
            pelx::conn::onReceive(made, P2PTCPConnectionRecvCallback) != 0) {
            std::abort();
        }
        TObject_incRef(made.get());  // the process's, for good
        return made.get();
    }();
    return connection;
}

Wiring relayed(characterType_e role, uint32_t randomId) {
    Wiring wiring{role, pelx::kPathTcpRelay, {randomId, 0x0C0D0E0F, RANDOM_ID_64_BYTES}, 0x0A20};
    wiring.connection = serverConnection();
    pelx_netaddr_put_content(kRelayAt.ip, htons(kRelayAt.port), &wiring.peer);
    return wiring;
}

/// One read: as much of the stream as the connection takes, after what it kept from the last.
size_t readOnce(pelx::Bytes stream) {
    connectionPriv_t& record = pelx::recordOf(serverConnection());
    const int32_t kept = record.keepRecvMsg ? record.recvMsgSize : 0;
    const size_t room = std::min<size_t>(record.maxRecvSize.load(), MAX_BUFF_SIZE - kept);
    const size_t count = std::min(room, stream.size());
    if (count == 0) return 0;
    std::memcpy(record.recvBuff + kept, stream.data(), count);
    record.recvMsgSize = kept + static_cast<int32_t>(count);
    record.keepRecvMsg = false;
    LinuxTConnection_handleMsg(serverConnection(), kRelayAt.ip, htons(kRelayAt.port));
    return count;
}

void arrive(std::vector<uint8_t>& stream) {
    pelx::Bytes rest(stream);
    while (!rest.empty()) {
        const size_t taken = readOnce(rest);
        if (taken == 0) break;  // a full buffer that the callback keeps: the manager would close it
        rest = rest.subspan(taken);
    }
    stream.clear();
}

std::vector<Seed> seeds() {
    std::vector<uint8_t> alive = signal(MSG_RLY_ALIVE_S2C);
    return {
        {"data", InputWriter()
                     .add(aimAt(0, kFromServer), data(0, "relayed over TCP"))
                     .add(aimAt(1, kFromServer) | kHold, data(1, "held"))
                     .add(aimAt(1, kFromServer), data(1, "and its follower"))
                     .bytes()},
        {"resync", InputWriter()
                       .add(kRaw, std::vector<uint8_t>{1, 2, 3})
                       .add(aimAt(2, kFromServer), alive)
                       .add(aimAt(3, kFromServer) | kHold, signal(MSG_RLY_CLOSE_S2D))
                       .add(kRaw, std::vector<uint8_t>{4})
                       .bytes()},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    initialize(*argv, seeds);
    prepare();
    // The connection is also the device's own to its P2P server, on which its login and relays run.
    pelx::ServerLink link{serverConnection(), {}};
    pelx_netaddr_put_content(kRelayAt.ip, htons(kRelayAt.port), &link.server);
    const pelx::ControlLock lock;
    pelx::exchangeServerLink(link);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Sessions sessions;
    const int32_t relayedClient = wireSession(relayed(CHARA_PELX_CLIENT, kSessions[0].id.nRandomID));
    const int32_t relayedDevice = wireSession(relayed(CHARA_PELX_DEVICE, kSessions[1].id.nRandomID));
    connectionPriv_t& record = pelx::recordOf(serverConnection());
    record.recvMsgSize = 0;
    record.keepRecvMsg = false;
    std::vector<uint8_t> stream;
    Messages messages(data, size);
    Message message;
    while (messages.next(message)) {
        const Packet packet = packetFor(message);
        stream.insert(stream.end(), packet.wire.begin(), packet.wire.end());
        if ((message.selector & kHold) == 0) arrive(stream);
    }
    arrive(stream);
    endSession(relayedClient);
    endSession(relayedDevice);
    return 0;
}
