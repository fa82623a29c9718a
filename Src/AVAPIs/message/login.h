// The login that a client sends in the 24-byte head, the server's answer to it, and the rules that decide
// the field width, the answer's op code and with it the protocol that the connection speaks. Pure
// readers and writers over bounded buffers; the read threads and the starts call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bytes.h"
#include "message/ability.h"
#include "message/head.h"
#include "pelx/av.h"

namespace pelx::av {

inline constexpr size_t kLoginFieldWide = 257;
inline constexpr size_t kLoginFieldNarrow = 16;  ///< Towards peers too old for the wide fields.

inline constexpr uint8_t kLoginAccepted = 0;
inline constexpr uint8_t kLoginRefused = 3;
inline constexpr uint32_t kAvFirmwareVersion = 0x00010001;

/// Which handler took the login: the frame protocol's control handler or the packet engine.
enum class LoginPath : uint8_t { frame, packet };

/// The width of the account and password fields of the logins a client sends.
size_t clientLoginWidth(bool overRelay, uint32_t peerCoreVersion, int32_t peerProtocolVersion);

/// A server reads narrow fields for good once a login older than 3 arrives.
size_t serverLoginWidth(size_t current, uint16_t loginVersion);

struct LoginFields {
    AV_OP_CODE opCode = OPCODE_AV_LOGIN;  ///< Or OPCODE_AV_LOGIN_1.
    uint32_t serial = 0;
    size_t width = kLoginFieldWide;
    std::string_view account;  ///< Or the identity; at most width bytes.
    std::string_view secret;   ///< The password, or a token's digest in its key form; at most width bytes.
    bool resend = false;
    st_AVAbility ability{};
    AvAuthType authType = AV_AUTH_PASSWORD;
    uint8_t twoWay = 0;  ///< 0 or AV_CLIENT_ENABLE_TWO_WAY_STREAM.
};

/// A whole login datagram; 0 when it does not fit, or a text is wider than its field.
size_t writeLogin(MutableBytes out, const LoginFields& login);

/// What a server takes from a login. Texts end at width - 1 bytes whatever the peer sent.
struct LoginRequest {
    AVPacketHead head{};
    char account[kLoginFieldWide] = {};
    char secret[kLoginFieldWide] = {};  ///< The field's bytes as sent: a token's digest may hold zeros.
    bool resend = false;
    bool hasAbility = false;  ///< Head version 2 or more; else the caller assumes the version-1 set.
    st_AVAbility ability{};
    AvAuthType authType = AV_AUTH_PASSWORD;  ///< Read on the packet path from version 10.
    uint8_t twoWay = 0;                      ///< Likewise.
    bool reliableResend = false;             ///< Version 5 or more.
    bool audioWithVideo = false;             ///< Version 8 or more.
};

enum class LoginRead : uint8_t {
    accepted,         ///< Well formed: check its credentials.
    unknownAuthType,  ///< Well formed, but to be answered with a refusal.
    dropped,          ///< Not a login, or shorter than the fields that its version announces.
};

/// Reads a login with the server's field width, which a login older than 3 narrows for good. A dropped
/// login changes neither the width nor out.
LoginRead readLogin(Bytes datagram, LoginPath path, size_t& width, LoginRequest& out);

/// The op code that answers a login, or none when the login goes unanswered (the client repeats its
/// logins, and a resend client's second login is the one that a packet-path server answers).
std::optional<AV_OP_CODE> loginAnswerCode(LoginPath path, const AVPacketHead& login);

/// The server's two-way byte in a packet-path answer: older clients know only on and off.
uint8_t answerTwoWayByte(uint32_t clientCoreVersion, uint32_t enableTwoWay);

struct LoginAnswerFields {
    AV_OP_CODE opCode = OPCODE_AV_LOGIN_1_RESP;
    uint32_t serverType = 0;
    uint8_t result = kLoginAccepted;
    uint32_t firmwareVersion = kAvFirmwareVersion;
    bool resend = false;
    st_AVAbility ability{};
    LoginPath path = LoginPath::packet;  ///< Packet-path answers also carry the two-way byte.
    uint8_t twoWay = 0;
};

/// The answer to the login whose head is given: its head copied, and the body rows that the login's
/// version can read. 0 when it does not fit.
size_t writeLoginAnswer(MutableBytes out, const AVPacketHead& login, const LoginAnswerFields& answer);

/// What a client takes from an answer.
struct LoginAnswer {
    AVPacketHead head{};
    uint8_t result = kLoginRefused;
    uint32_t firmwareVersion = 0;
    bool resend = false;
    bool hasAbility = false;  ///< Op codes 20 and 33.
    st_AVAbility ability{};
    bool hasTwoWay = false;  ///< Op code 33 of version 10 or more.
    uint8_t twoWay = 0;
};

/// False for anything but an answer (op code 1, 20 or 33), or one shorter than its op code and version
/// announce.
bool readLoginAnswer(Bytes datagram, LoginAnswer& out);

}  // namespace pelx::av
