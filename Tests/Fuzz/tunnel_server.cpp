// The tunnel's server on a device: a listen on a session whose stream the peer greets, the agent's login,
// and then the agent's messages, which open local connections to a service on the loopback, carry bytes
// both ways, pause, resume and verify. Each message of the input is bytes of the stream (behind RDT and the
// scrambler), a datagram of the stream's peer, or a pause that lets the tunnel's threads act; every input
// ends with the peer's FIN, after which the session ends as it does in a device.
#include "stream_peer.h"

#include "module/state.h"
#include "pelx/tunnel.h"
#include "pelx/tunnel_server.h"

namespace {

using namespace fuzz;
using namespace fuzz::stream;
using namespace pelx::tunnel;

enum Action : uint8_t {
    kStream,  ///< the bytes as the next bytes of the stream; with kFlag, a packet goes missing before them
    kPeer,    ///< a datagram of the stream's peer: a header and a body, with magic, size and index written in
    kWait,    ///< until the tunnel has read what came, and then as many milliseconds as the first byte's low
              ///< bits
    kActions
};
constexpr uint8_t kFlag = 0x80;

constexpr uint8_t kChannel = 0;
constexpr uint16_t kServicePort = 18080;  ///< the service that the port verify and the service "web" allow
constexpr uint16_t kClosedPort = 18081;   ///< allowed, and nothing listens on it
constexpr char kRejectedLogin = 'R';      ///< authentication data that begins with it is refused

const Wiring kDevice{CHARA_PELX_DEVICE, pelx::kPathP2P, {0x71727374, 0x75767778, RANDOM_ID_64_BYTES}, 0x0B02};

int32_t verifyPort(uint16_t port, const void*) {
    return port == kServicePort || port == kClosedPort ? 0 : -1;
}

uint16_t verifyService(const char* service, const void*) {
    const std::string_view name(service);
    if (name == "web") return kServicePort;
    if (name == "gone") return kClosedPort;
    return 0;
}

int32_t checkLogin(sP2PTunnelSessionInfo* info, void*) {
    return info->nAuthDataLen > 0 && info->pAuthData[0] == kRejectedLogin ? -1 : 0;
}

/// Whether the session's tunnel has ended and left nothing of its own behind.
bool ended(int32_t sid, uint8_t channel) {
    if (gThreadRunStatus[sid].isUsed != 0 || gP2PTunnelHandler[sid].isUsed != 0) return false;
    const pelx::Lock lock(pelx::rdt::globalLock());
    return pelx::rdt::__RDTInfo_Search(sid, channel) < 0;
}

std::vector<uint8_t> mended(const StreamPeer& peer, pelx::Bytes bytes) {
    pelx::ByteReader reader(bytes);
    const auto head = reader.readPadded<RDTPacketHead_t>();
    return datagram(head.MsgType, head.ID, peer.ownIndex(),
                    bytes.subspan(std::min(bytes.size(), pelx::rdt::kHeaderBytes)));
}

// --- Seeds: the agent's side of the tunnel protocol.

std::vector<uint8_t> tunnelMessage(uint8_t type, uint8_t channel, pelx::Bytes body = {}) {
    const P2PTunnel_Header header{type, channel, static_cast<uint16_t>(body.size())};
    return joined(pelx::bytesOf(header), body);
}

std::vector<uint8_t> loginWith(std::string_view authData) {
    const int32_t head[2] = {kTunnelVersion, static_cast<int32_t>(authData.size())};
    return tunnelMessage(TUNNEL_CMD_LOGIN_AUTH, 0,
                         joined(pelx::bytesOf(head), pelx::bytesAt(authData.data(), authData.size())));
}

std::vector<uint8_t> setup(uint8_t channel, uint16_t port, std::string_view service = {}) {
    P2PTunnel_Cmd2 request{};
    request.Addr.sin_family = AF_INET;
    request.Addr.sin_port = htons(port);
    request.Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pelx::copyText(request.ServiceId, service);
    return tunnelMessage(TUNNEL_CMD_SETUP_SERVICE, channel, pelx::bytesOf(request));
}

std::vector<uint8_t> text(std::string_view bytes) {
    return {bytes.begin(), bytes.end()};
}

std::vector<Seed> seeds() {
    st_PortVerify port{0x1234, kServicePort, 0, 0};
    st_ServiceVerify service{0x4321, "web", 0};
    const std::vector<uint8_t> wait{3};
    return {
        {"login", InputWriter().add(kStream, loginWith("")).bytes()},
        {"rejected", InputWriter().add(kStream, loginWith("R-not-me")).bytes()},
        {"not-a-login", InputWriter().add(kStream, tunnelMessage(TUNNEL_CMD_SETUP_SERVICE, 0)).bytes()},
        {"web", InputWriter()
                    .add(kStream, loginWith("secret"))
                    .add(kStream, setup(1, kServicePort))
                    .add(kStream, tunnelMessage(TUNNEL_DATA, 1, text("GET / HTTP/1.0\r\n\r\n")))
                    .add(kWait, wait)
                    .add(kStream, tunnelMessage(TUNNEL_CMD_PAUSE, 1))
                    .add(kStream, tunnelMessage(TUNNEL_CMD_RESUME, 1))
                    .add(kStream, tunnelMessage(TUNNEL_CMD_WAKE, 1))
                    .add(kStream, tunnelMessage(TUNNEL_DATA_END, 1))
                    .add(kWait, wait)
                    .bytes()},
        {"services",
         InputWriter()
             .add(kStream, loginWith(""))
             .add(kStream, setup(2, 0, "web"))
             .add(kStream, setup(3, 0, "gone"))
             .add(kStream, setup(4, 0, "unknown"))
             .add(kStream, setup(5, 22))
             .add(kStream, tunnelMessage(TUNNEL_DATA_CLOSE, 2, text("\x01")))
             .add(kStream, tunnelMessage(TUNNEL_CMD_PORT_VERIFY_REQS, 0, pelx::bytesOf(port)))
             .add(kStream, tunnelMessage(TUNNEL_CMD_SERVICE_VERIFY_REQS, 0, pelx::bytesOf(service)))
             .bytes()},
        {"old-setup",
         InputWriter()
             .add(kStream, loginWith(""))
             .add(kStream, tunnelMessage(TUNNEL_CMD_SETUP_SERVICE, 7,
                                         pelx::bytesAt(setup(7, kServicePort).data() + 4, 16)))
             .add(kStream | kFlag, tunnelMessage(TUNNEL_DATA, 7, text("held beyond a gap")))
             .add(kPeer, joined(pelx::bytesOf(RDTPacketHead_t{0, RDT_MSG_ABORT, 5, 0, {}, 0, 0, 0})))
             .bytes()},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    initialize(*argv, seeds);
    startCore();
    static const LocalService service(kServicePort);
    if (P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL) != 0 || P2PTunnelServerInitialize(4) != 0 ||
        P2PTunnelServer_Start("FUZZCAMERA0000000002") != 0 ||
        P2PTunnelServer_Register_Port_Verify(verifyPort, nullptr) != 0 ||
        P2PTunnelServer_Register_Service_Verify(verifyService, nullptr) != 0 ||
        P2PTunnelServer_GetSessionInfo(checkLogin, nullptr) != 0) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StreamPeer peer(kDevice, kChannel);
    std::atomic<bool> listened{false};
    std::thread listen([&] {
        P2PTunnelServer_Listen(peer.sid(), kChannel);
        listened = true;
    });
    const int32_t rdtId = peer.awaitStream();
    if (rdtId < 0) std::abort();
    peer.greet();
    if (!peer.awaitCreated(rdtId)) std::abort();
    Messages messages(data, size);
    fuzz::Message message;
    while (messages.next(message)) {
        switch (static_cast<Action>((message.selector & ~kFlag) % kActions)) {
            case kStream:
                if ((message.selector & kFlag) != 0) peer.skipData();
                peer.sendStream(message.bytes);
                break;
            case kPeer:
                peer.send(mended(peer, message.bytes));
                break;
            default:
                peer.settle();
                if (!message.bytes.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(message.bytes[0] & 7));
                break;
        }
        peer.settle();
    }
    peer.send(datagram(RDT_MSG_FIN, pelx::rdt::kFinId, peer.ownIndex()));
    const bool finished =
        waitUntil([&] { return listened && ended(peer.sid(), kChannel); }, std::chrono::seconds(20));
    if (!finished) std::abort();  // a session that never ends
    listen.join();
    return 0;
}
