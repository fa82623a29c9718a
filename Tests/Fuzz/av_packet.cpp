// The AV packet protocol after a login, on both sides: frames, IO control, acknowledgements, statistics and
// FEC groups from the peer, between the application's calls. The input's first byte picks the side and
// whether resend and FEC run (Setup in av_peer.h); the harness then logs in. Each later message is a
// datagram from the peer, or, with bit 7 of its selector, an application call picked by the other bits and
// fed by the message's bytes. The seeds are what the library itself sends on the other side.
#include <algorithm>

#include "av_peer.h"

namespace {

using namespace fuzz;
using namespace fuzz::av;

/// What a library server sends once its client is in: frames with their parity, audio and an IO message.
std::vector<std::vector<uint8_t>> recordServer() {
    Blocking blocking;
    Peer peer(Side::server, serverConfig(-1, 1));
    logIn(peer, true);
    sentOn(kChannel, 50);
    std::vector<char> frame(2500);
    for (size_t at = 0; at < frame.size(); ++at) frame[at] = static_cast<char>(at * 7);
    const char info[16] = "frame-info";
    const int32_t index = peer.index();
    // An I frame of three packets, then enough small ones to close the first FEC group, of 25.
    avSendFrameData(index, frame.data(), static_cast<int32_t>(frame.size()), info, sizeof info);
    for (int32_t small = 0; small < 22; ++small) avSendFrameData(index, frame.data(), 60, info, 4);
    avSendAudioData(index, frame.data(), 80, info, 4);
    blocking.run([index] { avSendIOCtrl(index, 0x1FF, "io-message", 10); });
    return sentOn(kChannel, 50, 150);
}

/// What a library client sends back for those: its acknowledgements and statistics.
std::vector<std::vector<uint8_t>> recordClient(const std::vector<std::vector<uint8_t>>& fromServer) {
    Peer peer(Side::client, ClientLogin{});
    logIn(peer, true);
    sentOn(kChannel, 50);
    for (const auto& datagram : fromServer) peer.send(datagram);
    return sentOn(kChannel, 50, 150);
}

/// The application's sends of recordServer(), as calls of an input, so that the packets get the same numbers.
void addServerSends(InputWriter& input) {
    input.add(kCall | 4, std::vector<uint8_t>(2500, 'i'));
    for (int32_t small = 0; small < 22; ++small) input.add(kCall | 4, std::vector<uint8_t>(60, 'p'));
    input.add(kCall | 5, std::vector<uint8_t>(80, 'a'));
}

}  // namespace

std::vector<Seed> fuzz::av::targetSeeds() {
    prepare();
    const std::vector<std::vector<uint8_t>> server = recordServer();
    std::vector<std::vector<uint8_t>> lost;  // every fourth datagram lost, so that FEC and resend have work
    for (size_t at = 0; at < server.size(); ++at) {
        if (at % 4 != 1) lost.push_back(server[at]);
    }
    InputWriter toClient;
    toClient.add(0, std::vector<uint8_t>{kLibraryClient});
    for (const auto& datagram : server) toClient.add(0, datagram);
    for (uint8_t action : {0, 0, 1, 2}) toClient.add(kCall | action, std::vector<uint8_t>{});
    InputWriter lossy;
    lossy.add(0, std::vector<uint8_t>{kLibraryClient});
    for (const auto& datagram : lost) lossy.add(0, datagram);
    lossy.add(kCall, std::vector<uint8_t>{});
    // A server that sent those frames, and hears its client acknowledge them: all, or with gaps.
    std::vector<Seed> made{{"to-client", toClient.bytes()}, {"lossy", lossy.bytes()}};
    const struct {
        const char* name;
        const std::vector<std::vector<uint8_t>>& heard;
    } servers[] = {{"to-server", server}, {"to-server-lossy", lost}};
    for (const auto& one : servers) {
        InputWriter toServer;
        toServer.add(0, std::vector<uint8_t>{kLibraryServer});
        addServerSends(toServer);
        for (const auto& datagram : recordClient(one.heard)) toServer.add(0, datagram);
        made.push_back({one.name, toServer.bytes()});
    }
    return made;
}

void fuzz::av::runTarget(Messages& messages, uint8_t setup) {
    Message message;
    const bool resend = (setup & kNoResend) == 0;
    Blocking blocking;
    AVServStartInConfig server = serverConfig(-1, resend ? 1 : 0);
    server.disable_fec = (setup & kNoFec) != 0 ? 1 : 0;
    ClientLogin client;
    client.resend = resend ? 1 : 0;
    Peer peer = (setup & kLibraryClient) != 0 ? Peer(Side::client, client) : Peer(Side::server, server);
    logIn(peer, resend);
    while (messages.next(message)) {
        if ((message.selector & kCall) != 0) {
            call(peer, blocking, message);
        } else {
            peer.send(message.bytes);
        }
    }
}
