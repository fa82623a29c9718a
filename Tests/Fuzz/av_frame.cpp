// The frame protocol of older peers, on both sides: its login, then video pieces, audio, IO control and the
// requests and answers that keep them whole, between the application's calls. The session's peer is of a
// core version before the packet protocol, as such peers are. The input's first byte picks the side
// (Setup in av_peer.h); the harness logs in; each later message is a datagram from the peer or, with
// kCall, an application call. The seeds are what the library itself sends on the other side.
#include "av_peer.h"

namespace {

using namespace fuzz;
using namespace fuzz::av;

constexpr uint32_t kOldCore = 0x03010800;
constexpr uint8_t kOldProtocol = 22;
constexpr uint16_t kOldHead = 8;

Wiring oldPeer(Side side) {
    Wiring wiring = wiringFor(side);
    wiring.peerCoreVersion = kOldCore;
    wiring.peerProtocolVersion = kOldProtocol;
    return wiring;
}

std::vector<uint8_t> aged(std::vector<uint8_t> datagram) {
    return withVersion(std::move(datagram), kOldHead);
}

void frameLogIn(Peer& peer) {
    if (peer.side() == Side::server) {
        peer.send(aged(login(ClientLogin{kAccount, kPassword, AV_AUTH_PASSWORD, 0})));
    } else {
        peer.send(aged(loginAnswer(OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, pelx::av::LoginPath::frame, false)));
    }
    peer.awaitIndex();
}

AVServStartInConfig frameServer() {
    return serverConfig(-1, 0);
}

ClientLogin frameClient() {
    return {kAccount, kPassword, AV_AUTH_PASSWORD, 0};
}

std::vector<std::vector<uint8_t>> recordServer() {
    Blocking blocking;
    Peer peer(Side::server, frameServer(), oldPeer(Side::server));
    frameLogIn(peer);
    sentOn(kChannel, 50);
    std::vector<char> frame(2500);
    for (size_t at = 0; at < frame.size(); ++at) frame[at] = static_cast<char>(at * 13);
    const char info[16] = "frame-info";
    const int32_t index = peer.index();
    avSendFrameData(index, frame.data(), static_cast<int32_t>(frame.size()), info, sizeof info);
    avSendFrameData(index, frame.data(), 300, info, sizeof info);
    avSendAudioData(index, frame.data(), 80, info, 4);
    blocking.run([index] { avSendIOCtrl(index, 0x1FF, "io-message", 10); });
    return sentOn(kChannel, 50, 150);
}

std::vector<std::vector<uint8_t>> recordClient(const std::vector<std::vector<uint8_t>>& fromServer) {
    Peer peer(Side::client, frameClient(), oldPeer(Side::client));
    frameLogIn(peer);
    sentOn(kChannel, 50);
    for (size_t at = 0; at < fromServer.size(); ++at) {
        if (at != 1) peer.send(fromServer[at]);  // one piece lost, so that the client asks for it
    }
    receiveFrame(peer.index(), {});
    return sentOn(kChannel, 50, 150);
}

std::vector<Seed> seeds() {
    prepare();
    const std::vector<std::vector<uint8_t>> server = recordServer();
    const std::vector<std::vector<uint8_t>> client = recordClient(server);
    InputWriter toClient;
    toClient.add(0, std::vector<uint8_t>{kLibraryClient});
    for (const auto& datagram : server) toClient.add(0, datagram);
    for (uint8_t action : {0, 0, 1, 2}) toClient.add(kCall | action, std::vector<uint8_t>{});
    InputWriter toServer;
    toServer.add(0, std::vector<uint8_t>{kLibraryServer});
    toServer.add(kCall | 4, std::vector<uint8_t>(2000, 'v'));
    toServer.add(kCall | 5, std::vector<uint8_t>(100, 'a'));
    for (const auto& datagram : client) toServer.add(0, datagram);
    return {{"to-client", toClient.bytes()}, {"to-server", toServer.bytes()}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    initialize(*argv, seeds);
    prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Messages messages(data, size);
    Message message;
    if (!messages.next(message)) return 0;
    const bool client = !message.bytes.empty() && (message.bytes[0] & kLibraryClient) != 0;
    const Side side = client ? Side::client : Side::server;
    Blocking blocking;
    Peer peer = client ? Peer(side, frameClient(), oldPeer(side)) : Peer(side, frameServer(), oldPeer(side));
    frameLogIn(peer);
    while (messages.next(message)) {
        if ((message.selector & kCall) != 0) {
            call(peer, blocking, message);
        } else {
            peer.send(message.bytes);
        }
    }
    return 0;
}
