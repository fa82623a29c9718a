// The core's UDP receive path, from the shared socket's callback through the dispatch to the handlers, with
// a client's and a device's sessions, direct and relayed, alive in the table. Each message of the input is
// one datagram from a peer, a server, a master or a stranger (core_packets.h reads its selector).
#include "core_packets.h"

namespace {

using namespace fuzz;
using namespace fuzz::core;

std::vector<Seed> seeds() {
    InputWriter handshakes;
    for (const auto& [from, step] : handshake()) handshakes.add(aimAt(0, from), step);
    return {
        {"handshake", handshakes.bytes()},
        {"data", InputWriter()
                     .add(aimAt(0, kFromPeer), data(0, "hello"))
                     .add(aimAt(1, kFromPeer), data(1, "camera", 1))
                     .add(aimAt(2, kFromServer), data(2, "relayed"))
                     .bytes()},
        {"alive-close", InputWriter()
                            .add(aimAt(2, kFromServer), signal(MSG_RLY_ALIVE_S2C))
                            .add(aimAt(3, kFromServer), signal(MSG_RLY_CLOSE_S2D))
                            .add(aimAt(1, kFromPeer), signal(MSG_P2P_ALIVE_C2D))
                            .add(aimAt(0, kFromPeer), signal(MSG_P2P_CLOSE_D2C))
                            .bytes()},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    initialize(*argv, seeds);
    prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Sessions sessions;
    const pelx::ConnectionRef shared = pelx::sharedConnection();
    Messages messages(data, size);
    Message message;
    while (messages.next(message)) {
        Packet packet = packetFor(message);
        P2PConnectionRecvCallback(shared.get(), packet.sourceIp.c_str(), packet.sourcePort,
                                  reinterpret_cast<char*>(packet.wire.data()),
                                  static_cast<int32_t>(packet.wire.size()), nullptr);
    }
    return 0;
}
