// The 16 bytes that begin every packet of the core, and the types and flags that they carry.
// All fields of headers and bodies are little-endian, but for the ports and addresses in a sockaddr_in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelx/core/types.h"

/// C is the client, D the device, S a server; _R answers the message of the same name.
enum MessageType : uint16_t {
    MSG_NO_TCP_SUPPORT = 0x000A,

    MSG_RLY_KNOCK = 0x0103,
    MSG_RLY_KNOCK_R = 0x0103,  ///< The knock's own number: the direction tells them apart.
    MSG_RLY_KNOCK_BY_PORT = 0x010B,
    MSG_RLY_KNOCK_R_BY_PORT = 0x010C,
    MSG_SLEEPING_DEVICE = 0x0114,
    MSG_SLEEPING_DEVICE3 = 0x0118,
    MSG_DEVICE_REGISTER = 0x0120,
    MSG_DEVICE_REGISTER_R = 0x0121,
    MSG_DEVICE_REGISTER_ALIVE = 0x0122,
    MSG_DEVICE_REGISTER_ALIVE_R = 0x0123,
    MSG_DEVICE_REGISTER_SLEEP = 0x0124,
    MSG_DEVICE_REGISTER_SLEEP_R = 0x0125,
    MSG_NOTIFY_DEVICE_REGISTER = 0x0126,

    MSG_P2P_REQUEST = 0x0203,
    MSG_RLY_REQUEST = 0x0205,
    MSG_RLY_REQUEST_R = 0x0206,
    MSG_RLY_REQUEST3 = 0x0207,
    MSG_RLY_REQUEST_R2 = 0x0208,
    MSG_RLY_SESSION_INFO_REQUEST = 0x0209,
    MSG_RLY_REQUEST4 = 0x020A,
    MSG_RLY_REQUEST4_R = 0x020B,
    MSG_P2P_PRECHECK1 = 0x0211,
    MSG_P2P_PRECHECK1_R = 0x0212,
    MSG_P2P_PRECHECK2 = 0x0214,
    MSG_P2P_PRECHECK2_R = 0x0215,
    MSG_P2P_PRECHECK2_EX_R = 0x0216,
    MSG_DEVICE_NOT_LOGIN = 0x0227,
    MSG_WAKEUP_DEVICE = 0x0228,
    MSG_DEVICE_IS_SLEEP = 0x0229,
    MSG_AUTHORIZATION_FAILED = 0x022E,
    MSG_CHECK_DEVICE_STATUS = 0x0231,
    MSG_CHECK_DEVICE_STATUS_R = 0x0232,

    MSG_P2P_PUNCH_TO = 0x0301,
    MSG_RLY_SESSION_INFO = 0x0303,
    MSG_RLY_SESSION_INFO_R = 0x030C,

    MSG_P2P_KNOCK = 0x0401,
    MSG_P2P_KNOCK_R = 0x0402,
    MSG_P2P_KNOCK_BY_PORT = 0x0403,
    MSG_P2P_KNOCK_RR = 0x0404,
    MSG_P2P_KNOCK_R_BY_PORT = 0x0405,
    MSG_P2P_KNOCK_RR_BY_PORT = 0x0406,
    MSG_P2P_PACKET_C2D = 0x0407,
    MSG_P2P_PACKET_D2C = 0x0408,
    MSG_P2P_CLOSE_C2D = 0x0417,
    MSG_P2P_CLOSE_D2C = 0x0418,
    MSG_P2P_ALIVE_C2D = 0x0427,
    MSG_P2P_ALIVE_D2C = 0x0428,

    MSG_RLY_PACKET_S2D = 0x0501,
    MSG_RLY_PACKET_D2S = 0x0502,
    MSG_RLY_PACKET_S2C = 0x0503,
    MSG_RLY_PACKET_C2S = 0x0504,
    MSG_RLY_CLOSE_S2D = 0x0511,
    MSG_RLY_CLOSE_D2S = 0x0512,
    MSG_RLY_CLOSE_S2C = 0x0513,
    MSG_RLY_CLOSE_C2S = 0x0514,
    MSG_RLY_ALIVE_S2D = 0x0521,
    MSG_RLY_ALIVE_D2S = 0x0522,
    MSG_RLY_ALIVE_S2C = 0x0523,
    MSG_RLY_ALIVE_C2S = 0x0524,

    MSG_LAN_SEARCH = 0x0601,
    MSG_LAN_SEARCH_R = 0x0602,
    MSG_LAN_SEARCH_4 = 0x0603,
    MSG_LAN_SEARCH_BY_PORT = 0x0604,

    MSG_CONNECT_SUCCESS = 0x0801,
    MSG_CONNECT_RESULT = 0x0804,

    MSG_QUERY_DEVICE5 = 0x1007,
    MSG_QUERY_DEVICE5_R = 0x1008,
    MSG_QUERY_DEVICE5_R_OTHER = 0x1009,

    MSG_HELLO1 = 0x8003,
    MSG_HELLO1_R = 0x8004,
    MSG_HELLO1_R_OTHER = 0x8005,
};

struct PELX_HEADER {
    uint16_t MagicWord;
    uint8_t Version;        ///< The sender's protocol version.
    uint8_t Flag2;          ///< pelx::Flag2Bit.
    uint16_t Length;        ///< Of the body.
    uint16_t PacketCount;   ///< In session data, the packet's number on its channel.
    uint16_t Type;          ///< MessageType.
    uint16_t Flag;          ///< pelx::Direction, perhaps with kFlagNoFreeSession.
    uint16_t RLYSessionID;  ///< The relay's number for the session, or the short random ID.
    uint8_t ChID;
    uint8_t Reserved;  ///< In session data, the PELXDataType.
};
using PELXHeader_t = PELX_HEADER;
static_assert(sizeof(PELX_HEADER) == 16);

/// Names the session in front of its data.
struct DATA_PACKET_HEADER {
    uint32_t Length;  ///< Of this record: the data begins that far into the body.
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
};
static_assert(sizeof(DATA_PACKET_HEADER) == 12);

PELX_BEGIN_EXPORTS

// Where a big-endian host would swap bytes. On the hosts that we build for they change nothing.
void PELX_Header_hton(PELXHeader_t* header);
void PELX_Header_ntoh(PELXHeader_t* header);
void PELX_Data_hton(char* packet);
void PELX_Data_ntoh(char* packet);

PELX_END_EXPORTS

namespace pelx {

inline constexpr uint16_t kMagicWord = 0x0204;
inline constexpr uint8_t kProtocolVersion = 29;

inline constexpr size_t kMaxBodyBytes = sizeof(DATA_PACKET_HEADER) + PELX_MAX_PACKET_SIZE;
inline constexpr size_t kMaxPacketBytes = sizeof(PELX_HEADER) + kMaxBodyBytes;

enum Flag2Bit : uint8_t {
    kFlag2PartlyScrambled = 0x01,
    kFlag2TakesPartlyScrambled = 0x02,
    kFlag2Reliable = 0x04,
    kFlag2LongRandomId = 0x08,
};

enum Direction : uint16_t {
    kDeviceToClient = 0x0012,
    kDeviceToServer = 0x0014,
    kToMaster = 0x0018,
    kClientToDevice = 0x0021,
    kClientToServer = 0x0024,
    kPeerToPeer = 0x0033,
    kP2PRequestToServer = 0x0034,
    kHelloToServer = 0x003F,
};
inline constexpr uint16_t kFlagNoFreeSession = 0x0200;

/// A header whose Length the sender still fills in.
constexpr PELX_HEADER makeHeader(MessageType type, Direction direction) {
    return {.MagicWord = kMagicWord, .Version = kProtocolVersion, .Type = type, .Flag = direction};
}

}  // namespace pelx
