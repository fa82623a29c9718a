// The packets of the core's receive targets: where each comes from, which session it is aimed at, and the
// sessions and servers that stand ready for them. The fuzzing thread builds them; the core's threads run
// beside it.
#pragma once

#include <array>
#include <string_view>

#include "device/device_identity.h"
#include "fuzz_support.h"
#include "servers/device_cache.h"
#include "servers/master_resolver.h"
#include "servers/server_lists.h"
#include "session/accepted_ports.h"
#include "transport/receive.h"
#include "wire/device_messages.h"
#include "wire/knock_messages.h"
#include "wire/lan_messages.h"
#include "wire/server_messages.h"
#include "wire/session_messages.h"

namespace fuzz {
namespace core {

inline constexpr char kDeviceUid[] = "FUZZCAMERA0000000001";
inline constexpr VPG kGroup{1, 2, 3};

/// Selector bits 0 and 1: who sends.
enum Source : uint8_t { kFromPeer, kFromServer, kFromMaster, kFromStranger };
struct SourceAddress {
    const char* ip;
    uint16_t port;  ///< in host order
};
inline constexpr SourceAddress kServerAt{"127.0.0.2", 10001};
inline constexpr SourceAddress kMasterAt{"127.0.0.3", 10240};
inline constexpr SourceAddress kStrangerAt{"127.0.0.4", 40000};

/// Selector bits 2 and 3: the session that a packet is aimed at.
inline constexpr std::array<Wiring, 4> kSessions{{
    {CHARA_PELX_CLIENT, pelx::kPathP2P, {0x11223344, 0x55667788, RANDOM_ID_64_BYTES}, 0x0A0B},
    {CHARA_PELX_DEVICE, pelx::kPathP2P, {0x21324354, 0x65768798, RANDOM_ID_64_BYTES}, 0x0A0C},
    {CHARA_PELX_CLIENT, pelx::kPathUdpRelay, {0x31425364, 0x75869708, RANDOM_ID_64_BYTES}, 0x0A0D},
    {CHARA_PELX_DEVICE, pelx::kPathUdpRelay, {0x41526374, 0x8596A7B8, RANDOM_ID_16_BYTES}, 0x0A0E},
}};

/// Selector bit 6 leaves the header as the input has it; otherwise a type that the core does not take
/// becomes one that it does, and the session's numbers are written in. Bit 7 sends the bytes as they
/// are, unscrambled and unmended, to the descrambler's checks.
inline constexpr uint8_t kAsGiven = 0x40;
inline constexpr uint8_t kRaw = 0x80;

inline constexpr uint8_t aimAt(size_t session, Source source) {
    return static_cast<uint8_t>(session << 2 | source);
}

/// Every type that the dispatch takes, so that most headers reach a handler.
inline constexpr MessageType kTakenTypes[] = {
    MSG_NO_TCP_SUPPORT,
    MSG_RLY_KNOCK,
    MSG_RLY_KNOCK_BY_PORT,
    MSG_DEVICE_REGISTER_R,
    MSG_DEVICE_REGISTER_ALIVE_R,
    MSG_DEVICE_REGISTER_SLEEP_R,
    MSG_NOTIFY_DEVICE_REGISTER,
    MSG_RLY_REQUEST_R,
    MSG_RLY_REQUEST_R2,
    MSG_RLY_REQUEST4_R,
    MSG_P2P_PRECHECK1_R,
    MSG_P2P_PRECHECK2_R,
    MSG_P2P_PRECHECK2_EX_R,
    MSG_DEVICE_NOT_LOGIN,
    MSG_DEVICE_IS_SLEEP,
    MSG_AUTHORIZATION_FAILED,
    MSG_CHECK_DEVICE_STATUS_R,
    MSG_P2P_PUNCH_TO,
    MSG_RLY_SESSION_INFO,
    MSG_P2P_KNOCK,
    MSG_P2P_KNOCK_R,
    MSG_P2P_KNOCK_BY_PORT,
    MSG_P2P_KNOCK_RR,
    MSG_P2P_KNOCK_R_BY_PORT,
    MSG_P2P_KNOCK_RR_BY_PORT,
    MSG_P2P_PACKET_C2D,
    MSG_P2P_PACKET_D2C,
    MSG_P2P_CLOSE_C2D,
    MSG_P2P_CLOSE_D2C,
    MSG_P2P_ALIVE_C2D,
    MSG_P2P_ALIVE_D2C,
    MSG_RLY_PACKET_S2D,
    MSG_RLY_PACKET_S2C,
    MSG_RLY_CLOSE_S2D,
    MSG_RLY_CLOSE_S2C,
    MSG_RLY_ALIVE_S2D,
    MSG_RLY_ALIVE_S2C,
    MSG_LAN_SEARCH,
    MSG_LAN_SEARCH_R,
    MSG_LAN_SEARCH_4,
    MSG_LAN_SEARCH_BY_PORT,
    MSG_QUERY_DEVICE5_R,
    MSG_QUERY_DEVICE5_R_OTHER,
    MSG_HELLO1_R,
    MSG_HELLO1_R_OTHER,
};

inline bool taken(uint16_t type) {
    return std::find(std::begin(kTakenTypes), std::end(kTakenTypes), type) != std::end(kTakenTypes);
}

/// Data, alive and close messages, which name their session by its random ID.
inline bool sessionTraffic(uint16_t type) {
    const uint16_t family = type & 0xFF00;
    return (family == 0x0400 && (type & 0xFF) >= (MSG_P2P_PACKET_C2D & 0xFF)) || family == 0x0500;
}

/// The client's session that is still connecting to the device, and that the knocks and the servers' answers
/// are about.
inline constexpr ClientRandomID kConnectingId{0x51627384, 0x95A6B7C8, RANDOM_ID_64_BYTES};

/// The PELX port on which the device listens, as an application's listen would have it.
inline constexpr uint16_t kListenPort = 1;

/// The servers that the device's group has, a master, and the device's identity, login record and listen,
/// once for the process.
inline void prepare() {
    startCore();
    const pelx::ControlLock lock;
    if (!pelx::acceptPort(0) || !pelx::acceptPort(kListenPort)) std::abort();
    pelx::copyText(gMyUID, kDeviceUid);
    InitSessionInfo(gDeviceSessionInfo);
    pelx::copyText(gDeviceSessionInfo.UID, kDeviceUid);
    gDeviceSessionInfo.character = CHARA_PELX_DEVICE;
    DEVICE_INFO device{.group = kGroup};
    pelx::fillField(device.UID, kDeviceUid);
    __Update_DeviceInfo(device);
    const sockaddr_in server{
        .sin_family = AF_INET, .sin_port = htons(kServerAt.port), .sin_addr = {htonl(0x7F000002)}};
    __Update_VPGServerList(SERVER_VPG{.group = kGroup}, std::span(&server, 1));
    pelx_netaddr_put_content(kMasterAt.ip, htons(kMasterAt.port), &gP2PMasterAddrv6[0]);
}

/// The sessions of kSessions and the connecting one, for one input: each input starts from the same table.
struct Sessions {
    Sessions() {
        for (size_t index = 0; index < kSessions.size(); ++index) sids[index] = wireSession(kSessions[index]);
        const pelx::ControlLock lock;
        SESSION_INFO* session = __Get_Free_Session();
        if (session == nullptr) std::abort();
        pelx::copyText(session->UID, kDeviceUid);
        session->character = CHARA_PELX_CLIENT;
        session->sClientRandomID = kConnectingId;
        session->masters.status = RESOLVE_SUCCESS;
        pelx_netaddr_put_content(kMasterAt.ip, htons(kMasterAt.port), &session->masters.table[0]);
        connecting = session->nSIDMapped;
    }
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;
    ~Sessions() {
        for (int32_t sid : sids) endSession(sid);
        endSession(connecting);
    }

    std::array<int32_t, kSessions.size()> sids{};
    int32_t connecting = -1;
};

struct Packet {
    std::vector<uint8_t> wire;
    std::string sourceIp;
    uint16_t sourcePort;  ///< in network order, as the sockets give it
};

inline SourceAddress sourceOf(uint8_t selector) {
    switch (static_cast<Source>(selector & 3)) {
        case kFromPeer: {
            static const std::string sinkIp = pelx::AddressText(sinkAddress()).c_str();
            return {sinkIp.c_str(), sinkAddress().hostPort()};
        }
        case kFromServer:
            return kServerAt;
        case kFromMaster:
            return kMasterAt;
        case kFromStranger:
            break;
    }
    return kStrangerAt;
}

/// Writes the session's numbers where its traffic carries them.
inline void aim(PELX_HEADER& header, std::vector<uint8_t>& body, const Wiring& session) {
    header.RLYSessionID = session.relaySid;
    if (!sessionTraffic(header.Type)) return;
    const P2P_SESSION_ALIVE id{session.id.nRandomID, session.id.nPartialMACAddr};
    const bool data = header.Type == MSG_P2P_PACKET_C2D || header.Type == MSG_P2P_PACKET_D2C ||
                      header.Type == MSG_RLY_PACKET_S2D || header.Type == MSG_RLY_PACKET_S2C;
    size_t at = 0;
    if (data) {
        // A data packet without the long form is known by its header and its source alone.
        if ((header.Flag2 & pelx::kFlag2LongRandomId) == 0) return;
        at = offsetof(DATA_PACKET_HEADER, ClientRandomID);
    }
    if (body.size() >= at + sizeof id) std::memcpy(body.data() + at, &id, sizeof id);
}

/// A message of the input as the packet that reaches the socket's callback.
inline Packet packetFor(const Message& message) {
    const SourceAddress source = sourceOf(message.selector);
    Packet packet{{}, source.ip, htons(source.port)};
    if ((message.selector & kRaw) != 0) {
        packet.wire.assign(message.bytes.begin(), message.bytes.end());
        return packet;
    }
    pelx::ByteReader reader(message.bytes);
    auto header = reader.readPadded<PELX_HEADER>();
    const pelx::Bytes rest = message.bytes.subspan(std::min(message.bytes.size(), sizeof header));
    std::vector<uint8_t> body(rest.begin(), rest.end());
    header.MagicWord = pelx::kMagicWord;
    if ((message.selector & kAsGiven) == 0) {
        if (!taken(header.Type)) header.Type = kTakenTypes[header.Type % std::size(kTakenTypes)];
        aim(header, body, kSessions[message.selector >> 2 & 3]);
    }
    packet.wire = scrambled(header, body);
    return packet;
}

// --- Seeds: the header and body of a message, unscrambled, as packetFor() reads them.

inline std::vector<uint8_t> plain(PELX_HEADER header, pelx::Bytes body) {
    header.Length = static_cast<uint16_t>(body.size());
    return joined(pelx::bytesOf(header), body);
}

inline std::vector<uint8_t> data(size_t session, std::string_view payload, uint8_t channel = 0) {
    const Wiring& wiring = kSessions[session];
    const bool device = wiring.role == CHARA_PELX_DEVICE;
    const bool relayed = wiring.path == pelx::kPathUdpRelay;
    const MessageType type = relayed ? (device ? MSG_RLY_PACKET_S2D : MSG_RLY_PACKET_S2C)
                                     : (device ? MSG_P2P_PACKET_C2D : MSG_P2P_PACKET_D2C);
    PELX_HEADER header = pelx::makeHeader(type, device ? pelx::kClientToDevice : pelx::kDeviceToClient);
    header.Flag2 = pelx::kFlag2LongRandomId;
    header.ChID = channel;
    const DATA_PACKET_HEADER front{sizeof front, wiring.id.nRandomID, wiring.id.nPartialMACAddr};
    return plain(header, joined(pelx::bytesOf(front), pelx::bytesAt(payload.data(), payload.size())));
}

inline std::vector<uint8_t> signal(MessageType type) {
    return plain(pelx::makeHeader(type, pelx::kPeerToPeer), pelx::bytesOf(P2P_SESSION_ALIVE{}));
}

template <class Body>
std::vector<uint8_t> message(MessageType type, pelx::Direction direction, const Body& body) {
    return plain(pelx::makeHeader(type, direction), pelx::bytesOf(body));
}

/// The handshake and the servers' messages that the connecting session and the device take, one of each.
inline std::vector<std::pair<Source, std::vector<uint8_t>>> handshake() {
    P2P_KNOCK_DEVICE2 toDevice{};
    pelx::fillField(toDevice.UID, kDeviceUid);
    toDevice.ClientRandomID = kConnectingId.nRandomID;
    toDevice.PartialMACAddr = kConnectingId.nPartialMACAddr;
    toDevice.PELXVersion = pelx::kCoreVersion;
    P2P_KNOCK_CLIENT2 toClient{};
    pelx::fillField(toClient.UID, kDeviceUid);
    toClient.ClientRandomID = kConnectingId.nRandomID;
    toClient.PartialMACAddr = kConnectingId.nPartialMACAddr;
    toClient.Result = pelx::kKnockAccepted;
    toClient.PELXVersion = pelx::kCoreVersion;
    PUNCH3_TO punch{};
    pelx::fillField(punch.UID, kDeviceUid);
    punch.WanAddr = {
        .sin_family = AF_INET, .sin_port = htons(kStrangerAt.port), .sin_addr = {htonl(0x7F000004)}};
    punch.ClientRandomID = kConnectingId.nRandomID;
    punch.PartialMACAddr = kConnectingId.nPartialMACAddr;
    LAN_SEARCH4 search{};
    pelx::fillField(search.UID, kDeviceUid);
    search.ClientRandomID = kConnectingId.nRandomID;
    search.PartialMACAddr = kConnectingId.nPartialMACAddr;
    search.ConnectFlag = pelx::kLanPrecheck;
    search.PELXPort = kListenPort;
    LAN_SEARCH4 connect = search;
    connect.ConnectFlag = pelx::kLanConnect;
    DEVICE_REGISTER_R registered{};
    pelx::fillField(registered.UID, kDeviceUid);
    const HELLO1_R hello{.YourAddr = punch.WanAddr};
    return {{kFromStranger, message(MSG_P2P_KNOCK, pelx::kPeerToPeer, toDevice)},
            {kFromStranger, message(MSG_P2P_KNOCK_R, pelx::kPeerToPeer, toClient)},
            {kFromStranger, message(MSG_P2P_KNOCK_RR, pelx::kPeerToPeer, toDevice)},
            {kFromServer, message(MSG_P2P_PUNCH_TO, pelx::kDeviceToServer, punch)},
            {kFromStranger, message(MSG_LAN_SEARCH_4, pelx::kClientToDevice, search)},
            {kFromStranger, message(MSG_LAN_SEARCH_4, pelx::kClientToDevice, connect)},
            {kFromServer, message(MSG_DEVICE_REGISTER_R, pelx::kDeviceToServer, registered)},
            {kFromServer, message(MSG_HELLO1_R, pelx::kHelloToServer, hello)}};
}

}  // namespace core
}  // namespace fuzz
