// The frame protocol of older peers, on both sides: its login, then video pieces, audio, IO control and the
// requests and answers that keep them whole, between the application's calls. The session's peer is of a
// core version before the packet protocol, as such peers are. The input's first byte picks the side and
// whether both resend (Setup in av_peer.h, and kFrameResend); the harness logs in; each later message is a
// datagram from the peer or, with kCall, an application call. The seeds are what the library itself sends on
// the other side.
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

/// Beside the bits of Setup: both sides resend, so that the client asks for what it misses.
constexpr uint8_t kFrameResend = 8;

void frameLogIn(Peer& peer, bool resend) {
    if (peer.side() == Side::server) {
        peer.send(aged(login(ClientLogin{kAccount, kPassword, AV_AUTH_PASSWORD, resend ? 1 : 0})));
    } else {
        peer.send(aged(loginAnswer(OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, pelx::av::LoginPath::frame, resend)));
    }
    peer.awaitIndex();
}

AVServStartInConfig frameServer(bool resend) {
    return serverConfig(-1, resend ? 1 : 0);
}

ClientLogin frameClient(bool resend) {
    return {kAccount, kPassword, AV_AUTH_PASSWORD, resend ? 1 : 0};
}

std::vector<std::vector<uint8_t>> recordServer(bool resend) {
    Blocking blocking;
    Peer peer(Side::server, frameServer(resend), oldPeer(Side::server));
    frameLogIn(peer, resend);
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

std::vector<std::vector<uint8_t>> recordClient(const std::vector<std::vector<uint8_t>>& fromServer,
                                               bool resend) {
    Peer peer(Side::client, frameClient(resend), oldPeer(Side::client));
    frameLogIn(peer, resend);
    sentOn(kChannel, 50);
    for (size_t at = 0; at < fromServer.size(); ++at) {
        if (at != 1) peer.send(fromServer[at]);  // one piece lost, so that the client asks for it
    }
    receiveFrame(peer.index(), {});
    return sentOn(kChannel, 50, 150);
}

}  // namespace

std::vector<Seed> fuzz::av::targetSeeds() {
    prepare();
    std::vector<Seed> made;
    for (const bool resend : {false, true}) {
        const uint8_t form = resend ? kFrameResend : 0;
        const std::string suffix = resend ? "-resend" : "";
        const std::vector<std::vector<uint8_t>> server = recordServer(resend);
        const std::vector<std::vector<uint8_t>> client = recordClient(server, resend);
        InputWriter toClient;
        toClient.add(0, std::vector<uint8_t>{static_cast<uint8_t>(kLibraryClient | form)});
        for (const auto& datagram : server) toClient.add(0, datagram);
        for (uint8_t action : {0, 0, 1, 2}) toClient.add(kCall | action, std::vector<uint8_t>{});
        made.push_back({"to-client" + suffix, toClient.bytes()});
        InputWriter toServer;
        toServer.add(0, std::vector<uint8_t>{static_cast<uint8_t>(kLibraryServer | form)});
        toServer.add(kCall | 4, std::vector<uint8_t>(2000, 'v'));
        toServer.add(kCall | 5, std::vector<uint8_t>(100, 'a'));
        for (const auto& datagram : client) toServer.add(0, datagram);
        made.push_back({"to-server" + suffix, toServer.bytes()});
    }
    return made;
}

void fuzz::av::runTarget(Messages& messages, uint8_t setup) {
    Message message;
    const bool client = (setup & kLibraryClient) != 0;
    const bool resend = (setup & kFrameResend) != 0;
    const Side side = client ? Side::client : Side::server;
    Blocking blocking;
    Peer peer = client ? Peer(side, frameClient(resend), oldPeer(side))
                       : Peer(side, frameServer(resend), oldPeer(side));
    frameLogIn(peer, resend);
    while (messages.next(message)) {
        if ((message.selector & kCall) != 0) {
            call(peer, blocking, message);
        } else {
            peer.send(message.bytes);
        }
    }
}
