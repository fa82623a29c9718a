// AV login on both sides: a server start that waits for the client's logins, and a client start that waits
// for the server's answer, each on a live session. The input's first byte picks the side and how the client
// logs in (Setup in av_peer.h); every message after it is one datagram from the peer, a record of the secure
// channel when its selector's bit 7 is set.
#include "av_peer.h"

namespace {

using namespace fuzz;
using namespace fuzz::av;
using pelx::av::LoginPath;

/// Beside the bits of Setup: the client logs in with a token.
constexpr uint8_t kTokenLogin = 8;

}  // namespace

std::vector<Seed> fuzz::av::targetSeeds() {
    const ClientLogin token{kIdentity, kToken, AV_AUTH_TOKEN, 1};
    const ClientLogin plain{kAccount, kPassword, AV_AUTH_PASSWORD, 0};
    const ClientLogin wrong{kAccount, "wrong", AV_AUTH_PASSWORD, 1};
    auto setup = [](uint8_t value) { return std::vector<uint8_t>{value}; };
    return {
        {"server-resend", InputWriter()
                              .add(0, setup(kLibraryServer))
                              .add(0, login({}, OPCODE_AV_LOGIN))
                              .add(0, login({}, OPCODE_AV_LOGIN_1))
                              .bytes()},
        {"server-plain", InputWriter().add(0, setup(kLibraryServer)).add(0, login(plain)).bytes()},
        {"server-token", InputWriter()
                             .add(0, setup(kLibraryServer))
                             .add(0, login(token, OPCODE_AV_LOGIN))
                             .add(0, login(token, OPCODE_AV_LOGIN_1))
                             .bytes()},
        {"server-wrong", InputWriter()
                             .add(0, setup(kLibraryServer))
                             .add(0, login(wrong, OPCODE_AV_LOGIN_1))
                             .add(0, login({}, OPCODE_AV_LOGIN_1))
                             .bytes()},
        {"client-packet", InputWriter()
                              .add(0, setup(kLibraryClient))
                              .add(0, loginAnswer(OPCODE_AV_LOGIN_1_RESP, LoginPath::packet))
                              .bytes()},
        {"client-frame",
         InputWriter()
             .add(0, setup(kLibraryClient | kNoResend))
             .add(0, loginAnswer(OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, LoginPath::frame, false))
             .bytes()},
        {"client-token", InputWriter()
                             .add(0, setup(kLibraryClient | kTokenLogin))
                             .add(0, loginAnswer(OPCODE_AV_LOGIN_1_RESP, LoginPath::packet))
                             .bytes()},
    };
}

void fuzz::av::runTarget(Messages& messages, uint8_t setup) {
    Message message;
    const int32_t resend = (setup & kNoResend) != 0 ? 0 : 1;
    const bool token = (setup & kTokenLogin) != 0;
    const ClientLogin login{token ? kIdentity : kAccount, token ? kToken : kPassword,
                            token ? AV_AUTH_TOKEN : AV_AUTH_PASSWORD, resend};
    Peer peer = (setup & kLibraryClient) != 0 ? Peer(Side::client, login)
                                              : Peer(Side::server, serverConfig(-1, resend));
    while (messages.next(message) && !peer.startEnded()) {
        peer.send(message.bytes, (message.selector & 0x80) != 0 ? PELX_DTLS_DATA : PELX_SIMPLE_DATA);
    }
}
