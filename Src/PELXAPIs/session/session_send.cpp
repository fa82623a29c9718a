#include "session/session_send.h"

#include "core/core_log.h"
#include "session/channels.h"
#include "session/send_path.h"
#include "transport/send.h"
#include "wire/session_messages.h"

using namespace pelx;

namespace {

constexpr int32_t kNotSent = -1;

/// The types of one message, by characterType_e.
struct MessageForms {
    MessageType direct[2];
    MessageType relayed[2];
};

constexpr MessageForms kData{{MSG_P2P_PACKET_C2D, MSG_P2P_PACKET_D2C},
                             {MSG_RLY_PACKET_C2S, MSG_RLY_PACKET_D2S}};
constexpr MessageForms kAlive{{MSG_P2P_ALIVE_C2D, MSG_P2P_ALIVE_D2C}, {MSG_RLY_ALIVE_C2S, MSG_RLY_ALIVE_D2S}};
constexpr MessageForms kClose{{MSG_P2P_CLOSE_C2D, MSG_P2P_CLOSE_D2C}, {MSG_RLY_CLOSE_C2S, MSG_RLY_CLOSE_D2S}};

/// All that a send needs of a session, so that it can go on without the lock.
struct Envelope {
    SendPath path = kPathNone;
    ConnectionRef connection;
    pelx_ip_addr peer;
    ClientRandomID id;
    PELX_HEADER header{};

    /// A relay knows the session by its own number instead.
    void showShortId() {
        if (isDirect(path)) header.RLYSessionID = static_cast<uint16_t>(id.nRandomID);
    }
};

Envelope envelopeFor(const SESSION_INFO& session, const MessageForms& forms) {
    Envelope envelope{.id = session.sClientRandomID};
    envelope.path = _GetSendPath(session, envelope.connection, envelope.peer);
    if (isDirect(envelope.path)) {
        envelope.header = makeHeader(forms.direct[session.character],
                                     session.isDevice() ? kDeviceToClient : kClientToDevice);
    } else {
        envelope.header = makeHeader(forms.relayed[session.character],
                                     session.isDevice() ? kDeviceToServer : kClientToServer);
        envelope.header.RLYSessionID = session.RelaySID;
    }
    if (envelope.id.isLong()) envelope.header.Flag2 |= kFlag2LongRandomId;
    return envelope;
}

/// Sends a message whose whole body is the long random ID, or that has none.
template <class Body>
int32_t sendSignal(const Envelope& envelope) {
    const Body body{.ClientRandomID = envelope.id.nRandomID, .PartialMACAddr = envelope.id.nPartialMACAddr};
    return sendPacket(envelope.connection, envelope.peer, envelope.header,
                      envelope.id.isLong() ? bytesOf(body) : Bytes());
}

int32_t addressDatagram(SESSION_INFO& session, uint8_t channel, PELXDataType type, Envelope& envelope) {
    if (!channelIsOn(session, channel)) return PELX_ER_CH_NOT_ON;
    envelope = envelopeFor(session, kData);
    if (envelope.path == kPathNone) return PELX_ER_NO_PATH;

    envelope.showShortId();
    if (session.bPartialEncryptionEnable) envelope.header.Flag2 |= kFlag2PartlyScrambled;
    envelope.header.PacketCount = static_cast<uint16_t>(session.channels[channel].TX_Packetcount++);
    envelope.header.ChID = channel;
    envelope.header.Reserved = static_cast<uint8_t>(type & kDataTypeMask);
    return PELX_ER_NoERROR;
}

}  // namespace

int32_t _PELX_SendPacket(SessionKey key, Bytes data, uint8_t ChID, PELXDataType type) {
    if (data.size() > PELX_MAX_PACKET_SIZE) return PELX_ER_INVALID_ARG;
    Envelope envelope;
    const int32_t result = withConnected(
        key, [&](SESSION_INFO& session) { return addressDatagram(session, ChID, type, envelope); });
    if (result != PELX_ER_NoERROR) return result;

    uint8_t buffer[kMaxBodyBytes];
    ByteWriter body(buffer);
    if (envelope.id.isLong()) {
        body.write(DATA_PACKET_HEADER{sizeof(DATA_PACKET_HEADER), envelope.id.nRandomID,
                                      envelope.id.nPartialMACAddr});
    }
    body.append(data);
    const int32_t sent = sendPacket(envelope.connection, envelope.peer, envelope.header, body.written());
    if (sent < 0) return publicSendResult(sent);
    return sent > 0 ? static_cast<int32_t>(data.size()) : 0;
}

int32_t _PELX_SendAlive(const SESSION_INFO& session) {
    const Envelope envelope = envelopeFor(session, kAlive);
    if (envelope.path == kPathNone) return kNotSent;
    LOG_D("_PELX_SendAlive with %s RandomID[%u] CorD[%u] Path[%d]",
          envelope.header.Type == MSG_RLY_ALIVE_C2S ? "MSG_RLY_ALIVE_C2S" : "MSG_RLY_ALIVE_D2S",
          envelope.id.nRandomID, session.character, envelope.path);
    return sendSignal<P2P_SESSION_ALIVE>(envelope);
}

int32_t _PELX_Send_P2PClose(const SESSION_INFO& session) {
    Envelope envelope = envelopeFor(session, kClose);
    if (!isDirect(envelope.path)) return kNotSent;
    if (!envelope.id.isLong()) envelope.showShortId();
    return sendSignal<P2P_SESSION_CLOSE>(envelope);
}

int32_t _PELX_Send_RLYClose(const SESSION_INFO& session) {
    const Envelope envelope = envelopeFor(session, kClose);
    if (envelope.path != kPathUdpRelay && envelope.path != kPathTcpRelay) {
        LOG_W(" [_PELX_Send_RLYClose] worng path to close the session! (Path: %d)", envelope.path);
        return kNotSent;
    }
    return sendSignal<RLY_SESSION_CLOSE>(envelope);
}

int32_t PELX_Session_Write_Data_And_Datatype(int32_t SID, const char* Buf, int32_t Size, uint8_t ChID,
                                             PELXDataType type) {
    const CoreCall call;
    if (!call) return refuseStopped(__func__);
    if (Size < 0 || (Buf == nullptr && Size > 0)) return PELX_ER_INVALID_ARG;
    return _PELX_SendPacket(SessionKey::current(SID), bytesAt(Buf, static_cast<size_t>(Size)), ChID, type);
}

int32_t PELX_Session_Write(int32_t SID, const char* Buf, int32_t Size, uint8_t ChID) {
    return PELX_Session_Write_Data_And_Datatype(SID, Buf, Size, ChID, PELX_SIMPLE_DATA);
}

int32_t PELX_Session_Write_DTLS(int32_t SID, const char* Buf, int32_t Size, uint8_t ChID) {
    return PELX_Session_Write_Data_And_Datatype(SID, Buf, Size, ChID, PELX_DTLS_DATA);
}

int32_t PELX_Set_Partial_Encryption(int32_t SID, uint8_t flag) {
    return sessionCall(__func__, SID, [&](SESSION_INFO& session) -> int32_t {
        if (!session.bPartialEncryptionCapability) return PELX_ER_NO_PARTIAL_ENCRYPTION;
        session.bPartialEncryptionEnable = flag != 0;
        return PELX_ER_NoERROR;
    });
}
