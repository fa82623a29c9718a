// The tunnel's messages inside its stream: the 4-byte header, the types and every body, with the
// builder and the bounded parsers. Plain data: any thread, no lock.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "bytes.h"

namespace pelx::tunnel {

enum TunnelMessageType : uint8_t {
    TUNNEL_CMD_SETUP_SERVICE = 1,
    TUNNEL_DATA = 2,
    TUNNEL_DATA_END = 3,
    TUNNEL_DATA_CLOSE = 4,
    TUNNEL_CMD_PAUSE = 5,
    TUNNEL_CMD_RESUME = 6,
    TUNNEL_CMD_LOGIN_AUTH = 7,  ///< As the first message of a stream.
    TUNNEL_CMD_WAKE = 7,        ///< In every later one.
    TUNNEL_CMD_LOGIN_PASS = 8,
    TUNNEL_CMD_LOGIN_REJECT = 9,
    TUNNEL_CMD_PORT_VERIFY_REQS = 12,
    TUNNEL_CMD_PORT_VERIFY_RESP = 13,
    TUNNEL_CMD_SERVICE_VERIFY_REQS = 14,
    TUNNEL_CMD_SERVICE_VERIFY_RESP = 15,
};

enum TunnelDataCloseResult : uint8_t {
    TUNNEL_DATA_CLOSE_END = 0,
    TUNNEL_DATA_CLOSE_SOCKET_ERR = 1,
    TUNNEL_DATA_CLOSE_PORT_REJECT = 2,
};

struct P2PTunnel_Header {
    uint8_t dataType;     ///< TunnelMessageType.
    uint8_t Ch;           ///< The channel, 0 to 255.
    uint16_t dataLength;  ///< Of the body, header not counted.
};
static_assert(sizeof(P2PTunnel_Header) == 4);

inline constexpr int32_t kTunnelVersion = 0x04030700;
inline constexpr size_t kMaxDataPayload = 8192;
/// The largest body that a receiver holds; a longer message ends the session.
inline constexpr size_t kMaxBody = 8196;
inline constexpr size_t kMaxAuthData = 1000;
inline constexpr size_t kServiceIdSize = 33;
inline constexpr size_t kMaxServiceIdLength = kServiceIdSize - 1;

/// The body of SETUP_SERVICE. Address and port in network order, as the socket interface keeps them.
struct P2PTunnel_Cmd2 {
    sockaddr_in Addr;
    char ServiceId[kServiceIdSize];
    uint8_t padding[3];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(P2PTunnel_Cmd2) == 52);

struct st_DataCloseInfo {
    uint8_t close_result;  ///< TunnelDataCloseResult; a receiver only logs it.
};
static_assert(sizeof(st_DataCloseInfo) == 1);

struct sP2PTunnelAuthData {
    int32_t nVersion;
    int32_t nAuthDataLen;
    char szAuthData[kMaxAuthData];  ///< Only nAuthDataLen bytes travel.
};
inline constexpr size_t kAuthHeadBytes = 8;
static_assert(sizeof(sP2PTunnelAuthData) == kAuthHeadBytes + kMaxAuthData);

struct st_LoginRespInfo3 {
    int32_t result;
    uint8_t enablePortVerify;
    uint8_t enableProxy;
    uint8_t enableServiceVerify;
    uint8_t padding;
};
static_assert(sizeof(st_LoginRespInfo3) == 8);

struct st_PortVerify {
    uint16_t randomId;
    uint16_t targetPort;
    uint8_t isVaild;
    uint8_t padding;
};
static_assert(sizeof(st_PortVerify) == 6);

struct st_ServiceVerify {
    uint16_t randomId;
    char ServiceId[kServiceIdSize];
    uint8_t isVaild;
};
static_assert(sizeof(st_ServiceVerify) == 36);

/// A header and a body as one message, written with one stream write.
struct Message {
    uint8_t bytes[sizeof(P2PTunnel_Header) + kMaxBody];
    size_t size;
};

/// Builds the message; false when the body is longer than a receiver holds.
bool buildMessage(Message& message, uint8_t type, uint8_t channel, Bytes body);

template <class Record>
bool buildMessage(Message& message, uint8_t type, uint8_t channel, const Record& body) {
    return buildMessage(message, type, channel, bytesOf(body));
}

P2PTunnel_Header parseHeader(Bytes bytes);

/// A request identifier, never 0, so that 0 can mean "no request out".
uint16_t newRandomId();

/// The login body: the version and the data, which must fit in the body the peer sent.
struct LoginAuth {
    int32_t version;
    Bytes authData;
};
std::optional<LoginAuth> parseLoginAuth(Bytes body);

/// A record from a body that must be at least as long; a shorter one is not acted on.
template <class Record>
std::optional<Record> parseRecord(Bytes body) {
    ByteReader reader(body);
    const Record record = reader.read<Record>();
    if (!reader.ok()) return std::nullopt;
    return record;
}

/// The service name of a record from the wire, terminated whatever the peer sent.
template <size_t N>
std::string_view serviceName(char (&field)[N]) {
    field[N - 1] = '\0';
    return textOf(field);
}

}  // namespace pelx::tunnel
