// The 24-byte head that opens every frame-protocol datagram and every login and login answer, and the rule
// by which the read thread tells it from the packet protocol's 8-byte head. Pure; any thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include "bytes.h"
#include "message/op_codes.h"
#include "pelx/export.h"

struct AVPacketHead {
    uint8_t type;  ///< AVPacketHeadType.
    uint8_t opCode;
    uint16_t ver;
    uint32_t frmNo;  ///< In a login answer, the server type.
    uint32_t frmSize;
    uint16_t packNoInFrm;
    uint16_t frmInfoSize;
    uint16_t payLoad;     ///< Body bytes after the head.
    uint8_t reserve1[2];  ///< reserve1[0] of OPCODE_AV_LOGIN carries the client's resend flag.
    uint32_t nSerialNo;
};
static_assert(sizeof(AVPacketHead) == 24 && std::has_unique_object_representations_v<AVPacketHead>);

PELX_BEGIN_EXPORTS

/// Clears the head and sets its type, op code and version, for the writer to fill the rest.
/// @return The head; null for a null head.
AVPacketHead* assemblePackHead(AVPacketHead* head, int32_t opCode, int32_t type, uint16_t version);

/// Turns the multi-byte fields between host and wire order, in place; both are little-endian here.
void AVPacket_Header_Swap(AVPacketHead* head);

PELX_END_EXPORTS

namespace pelx::av {

inline constexpr uint16_t kAvHeadVersion = 11;      ///< What this side writes in every head.
inline constexpr size_t kMinAvDatagram = 8;         ///< The shorter of the two heads.
inline constexpr uint16_t kPacketLoginVersion = 9;  ///< The oldest login that the packet path takes.

/// False when fewer than 24 bytes are left.
bool readPacketHead(ByteReader& reader, AVPacketHead& head);

enum class HeadRoute : uint8_t {
    drop,          ///< Shorter than either head, or a server's data in the old head.
    packetEngine,  ///< The packet protocol's engine, or its login handling.
    frameControl,  ///< Old head, type 0.
    frameData,     ///< Old head, type 1, on a client.
    unknownType,   ///< Old head of another type, on a client: logged and dropped.
};

/// What the read thread knows of its connection when a datagram arrives.
struct HeadContext {
    bool server = false;
    bool packetProtocol = false;      ///< m_bNewAVAPIProtocol: the login settled on the packet protocol.
    bool takesPacketLogins = false;   ///< m_bNewAVAPIServer, on a server.
    uint32_t peerCoreVersion = 0;     ///< As the core recorded it at connect.
    int32_t peerProtocolVersion = 0;  ///< Asked for each datagram; a negative state code is old.
};

/// Where a datagram goes. Its version (bytes 2 and 3) is stored in remoteVersion unless it is dropped
/// for being short; the frame handlers still check for a whole 24-byte head.
HeadRoute routeDatagram(Bytes datagram, const HeadContext& context, uint16_t& remoteVersion);

}  // namespace pelx::av
