#include "message/login.h"

#include <algorithm>

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr uint32_t kWideRelayCore = 0x010D0500;
constexpr int32_t kWideProtocol = 9;
constexpr uint16_t kWideLoginVersion = 3;

constexpr uint16_t kAbilityVersion = 2;  ///< Logins and answers carry ability sets from here.
constexpr uint16_t kReliableResendVersion = 5;
constexpr uint16_t kAudioWithVideoVersion = 8;
constexpr uint16_t kPacketFieldsVersion = 10;  ///< Auth type and two-way flag, and the plain packet login.

// Clients of these core versions read the two-way byte as flags rather than as on and off.
constexpr uint32_t kTwoWayFlagsFrom = 0x03030200;
constexpr uint32_t kTwoWayFlagsUntil = 0x04000000;
constexpr uint32_t kTwoWayFlagsAgainFrom = 0x04010000;

/// A flag or small number in the first byte of a 4-byte row.
constexpr size_t kRowBytes = 4;

void writeRow(ByteWriter& writer, uint8_t value) {
    writer.write(value);
    writer.zeros(kRowBytes - 1);
}

uint8_t readRow(ByteReader& reader) {
    const Bytes row = reader.take(kRowBytes);
    return row.empty() ? 0 : row[0];
}

void writeField(ByteWriter& writer, std::string_view text, size_t width) {
    writer.append(bytesAt(text.data(), text.size()));
    writer.zeros(width - text.size());
}

template <size_t N>
void readField(ByteReader& reader, size_t width, char (&field)[N]) {
    const Bytes bytes = reader.take(width);
    // Whole, not up to its first zero byte: a token login's field is a digest.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    copyText(field, text.substr(0, width - 1));
}

/// The body after the head, as far as both the datagram and its payLoad reach.
Bytes bodyOf(Bytes datagram, AVPacketHead& head) {
    ByteReader reader(datagram);
    if (!readPacketHead(reader, head)) return {};
    return reader.rest().first(std::min<size_t>(head.payLoad, reader.remaining()));
}

size_t loginBodyBytes(size_t width, uint16_t version, LoginPath path) {
    const size_t resendEnd = 2 * width + kRowBytes;
    if (version < kAbilityVersion) return resendEnd;
    const size_t abilityEnd = resendEnd + sizeof(st_AVAbility);
    if (path == LoginPath::frame || version < kPacketFieldsVersion) return abilityEnd;
    return abilityEnd + 2 * kRowBytes;
}

bool isKnownAuthType(uint8_t type) {
    return type == AV_AUTH_PASSWORD || type == AV_AUTH_TOKEN || type == AV_AUTH_ORVILA;
}

}  // namespace

namespace pelx::av {

size_t clientLoginWidth(bool overRelay, uint32_t peerCoreVersion, int32_t peerProtocolVersion) {
    const bool narrow = overRelay ? peerCoreVersion < kWideRelayCore : peerProtocolVersion < kWideProtocol;
    return narrow ? kLoginFieldNarrow : kLoginFieldWide;
}

size_t serverLoginWidth(size_t current, uint16_t loginVersion) {
    return loginVersion < kWideLoginVersion ? kLoginFieldNarrow : current;
}

size_t writeLogin(MutableBytes out, const LoginFields& login) {
    const size_t width = login.width;
    if (login.account.size() > width || login.secret.size() > width) return 0;
    AVPacketHead head{};
    assemblePackHead(&head, login.opCode, kAvHeadControl, kAvHeadVersion);
    head.payLoad = static_cast<uint16_t>(loginBodyBytes(width, kAvHeadVersion, LoginPath::packet));
    head.reserve1[0] = login.opCode == OPCODE_AV_LOGIN && login.resend ? 1 : 0;
    head.nSerialNo = login.serial;

    ByteWriter writer(out);
    writer.write(head);
    writeField(writer, login.account, width);
    writeField(writer, login.secret, width);
    writeRow(writer, login.resend ? 1 : 0);
    writer.write(login.ability);
    writeRow(writer, static_cast<uint8_t>(login.authType));
    writeRow(writer, login.twoWay);
    return writer.ok() ? writer.size() : 0;
}

LoginRead readLogin(Bytes datagram, LoginPath path, size_t& width, LoginRequest& out) {
    AVPacketHead head{};
    const Bytes body = bodyOf(datagram, head);
    if (head.type != kAvHeadControl || (head.opCode != OPCODE_AV_LOGIN && head.opCode != OPCODE_AV_LOGIN_1)) {
        return LoginRead::dropped;
    }
    const size_t fieldWidth = serverLoginWidth(width, head.ver);
    if (body.size() < loginBodyBytes(fieldWidth, head.ver, path)) return LoginRead::dropped;

    LoginRequest login{};
    login.head = head;
    ByteReader reader(body);
    readField(reader, fieldWidth, login.account);
    readField(reader, fieldWidth, login.secret);
    login.resend = readRow(reader) != 0;
    login.hasAbility = head.ver >= kAbilityVersion;
    if (login.hasAbility) login.ability = readAbility(reader);
    uint8_t authType = AV_AUTH_PASSWORD;
    if (path == LoginPath::packet && head.ver >= kPacketFieldsVersion) {
        authType = readRow(reader);
        login.twoWay = readRow(reader);
    }
    login.authType = static_cast<AvAuthType>(authType);
    login.reliableResend = head.ver >= kReliableResendVersion;
    login.audioWithVideo = head.ver >= kAudioWithVideoVersion;

    width = fieldWidth;
    out = login;
    return isKnownAuthType(authType) ? LoginRead::accepted : LoginRead::unknownAuthType;
}

std::optional<AV_OP_CODE> loginAnswerCode(LoginPath path, const AVPacketHead& login) {
    const AV_OP_CODE frameAnswer =
        login.ver < kAbilityVersion ? OPCODE_AV_LOGIN_RESP : OPCODE_AV_LOGIN_RESP_SERVER_ABILITY;
    if (path == LoginPath::frame) {
        if (login.opCode == OPCODE_AV_LOGIN) return frameAnswer;
        return std::nullopt;
    }
    const bool resendLogin = login.reserve1[0] != 0;
    switch (login.opCode) {
        case OPCODE_AV_LOGIN:
            if (login.ver < kPacketLoginVersion || (login.ver == kPacketLoginVersion && !resendLogin)) {
                return frameAnswer;
            }
            if (resendLogin) return std::nullopt;  // its OPCODE_AV_LOGIN_1 is the one answered
            return OPCODE_AV_LOGIN_1_RESP;
        case OPCODE_AV_LOGIN_1:
            if (login.ver < kPacketLoginVersion) return std::nullopt;
            return OPCODE_AV_LOGIN_1_RESP;
        default:
            return std::nullopt;
    }
}

uint8_t answerTwoWayByte(uint32_t clientCoreVersion, uint32_t enableTwoWay) {
    const bool readsFlags =
        (clientCoreVersion >= kTwoWayFlagsFrom && clientCoreVersion < kTwoWayFlagsUntil) ||
        clientCoreVersion >= kTwoWayFlagsAgainFrom;
    if (readsFlags) return static_cast<uint8_t>(enableTwoWay);
    return enableTwoWay != 0 ? AV_CLIENT_ENABLE_TWO_WAY_STREAM : 0;
}

size_t writeLoginAnswer(MutableBytes out, const AVPacketHead& login, const LoginAnswerFields& answer) {
    const bool withAbility = login.ver >= kAbilityVersion;
    const bool withTwoWay = withAbility && answer.path == LoginPath::packet;
    AVPacketHead head = login;
    head.opCode = answer.opCode;
    head.ver = kAvHeadVersion;
    head.frmNo = answer.serverType;
    head.payLoad = static_cast<uint16_t>(3 * kRowBytes + (withAbility ? sizeof(st_AVAbility) : 0) +
                                         (withTwoWay ? kRowBytes : 0));

    ByteWriter writer(out);
    writer.write(head);
    writeRow(writer, answer.result);
    const uint32_t firmware = answer.firmwareVersion;  // highest byte first, unlike every other number
    const uint8_t firmwareBytes[kRowBytes] = {
        static_cast<uint8_t>(firmware >> 24), static_cast<uint8_t>(firmware >> 16),
        static_cast<uint8_t>(firmware >> 8), static_cast<uint8_t>(firmware)};
    writer.append(firmwareBytes);
    writeRow(writer, answer.resend ? 1 : 0);
    if (withAbility) writer.write(answer.ability);
    if (withTwoWay) writeRow(writer, answer.twoWay);
    return writer.ok() ? writer.size() : 0;
}

bool readLoginAnswer(Bytes datagram, LoginAnswer& out) {
    AVPacketHead head{};
    const Bytes body = bodyOf(datagram, head);
    const bool isAnswer = head.opCode == OPCODE_AV_LOGIN_RESP ||
                          head.opCode == OPCODE_AV_LOGIN_RESP_SERVER_ABILITY ||
                          head.opCode == OPCODE_AV_LOGIN_1_RESP;
    if (head.type != kAvHeadControl || !isAnswer) return false;

    LoginAnswer answer{};
    answer.head = head;
    answer.hasAbility = head.opCode != OPCODE_AV_LOGIN_RESP;
    answer.hasTwoWay = head.opCode == OPCODE_AV_LOGIN_1_RESP && head.ver >= kPacketFieldsVersion;
    const size_t needed =
        3 * kRowBytes + (answer.hasAbility ? sizeof(st_AVAbility) : 0) + (answer.hasTwoWay ? kRowBytes : 0);
    if (body.size() < needed) return false;

    ByteReader reader(body);
    answer.result = readRow(reader);
    for (const uint8_t byte : reader.take(kRowBytes))
        answer.firmwareVersion = answer.firmwareVersion << 8 | byte;
    answer.resend = readRow(reader) != 0;
    if (answer.hasAbility) answer.ability = readAbility(reader);
    if (answer.hasTwoWay) answer.twoWay = readRow(reader);
    out = answer;
    return true;
}

}  // namespace pelx::av
