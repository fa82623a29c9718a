// The plain channel: session datagrams as they are. Any thread; it keeps no state of its own.
#include "allocation.h"
#include "channel/channel.h"
#include "pelx/core/session.h"
#include "qova_log.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

/// The read thread's wait for a datagram, short enough that it sees a stop soon.
constexpr uint32_t kPlainReadWaitMs = 20;

PELXChannel* plainOf(IVemroChannel* channel) {
    return reinterpret_cast<PELXChannel*>(channel);
}

int32_t PELX_read(IVemroChannel* channel, char* buffer, int32_t size) {
    const PELXChannel* self = plainOf(channel);
    PELXDataType type = PELX_SIMPLE_DATA;
    const int32_t result = PELX_Session_Read_Data_And_Datatype(self->nSID, buffer, size, kPlainReadWaitMs,
                                                               static_cast<uint8_t>(self->nChannelID), &type);
    // A DTLS peer on a plain connection: the caller decides, and the datagram is gone either way.
    if (result > 0 && type == PELX_DTLS_DATA) return AV_ER_INTERNAL_GET_DTLS_DATA;
    return result;
}

int32_t PELX_write(IVemroChannel* channel, const char* data, int32_t size) {
    const PELXChannel* self = plainOf(channel);
    return PELX_Session_Write(self->nSID, data, size, static_cast<uint8_t>(self->nChannelID));
}

int32_t PELX_connect(IVemroChannel* channel) {
    const PELXChannel* self = plainOf(channel);
    PELX_Session_Channel_ON(self->nSID, static_cast<uint8_t>(self->nChannelID));
    return 0;
}

int32_t PELX_nothing(IVemroChannel* /*channel*/) {
    return 0;
}

int32_t PELX_connect_time(IVemroChannel* /*channel*/, uint32_t /*seconds*/) {
    return 0;
}

int32_t PELX_getSID(IVemroChannel* channel) {
    return plainOf(channel)->nSID;
}

uint8_t PELX_getChID(IVemroChannel* channel) {
    return static_cast<uint8_t>(plainOf(channel)->nChannelID);
}

int32_t PELX_getRole(IVemroChannel* channel) {
    return plainOf(channel)->bServer;
}

const char* PELX_noText(IVemroChannel* /*channel*/) {
    return nullptr;
}

constexpr IVemroChannelOps kPlainOps{
    PELX_read,    PELX_write,   PELX_connect, PELX_nothing, PELX_getSID,       PELX_getChID,
    PELX_getRole, PELX_nothing, PELX_noText,  PELX_noText,  PELX_connect_time,
};

}  // namespace

int32_t PELXChannel_construct(PELXChannel* channel, int32_t SID, uint8_t channelNumber, int32_t role) {
    channel->base.ops = kPlainOps;
    channel->nSID = SID;
    channel->nChannelID = channelNumber;
    channel->bServer = role;
    return 0;
}

int32_t PELXChannelNew(int32_t role, int32_t SID, uint8_t channel, IVemroChannel** out) {
    auto* made = pelx::create<PELXChannel>();
    if (made == nullptr) {
        LOG_E("no memory for the channel of SID[%d] CH[%d]", SID, channel);
        return AV_ER_MEM_INSUFF;
    }
    PELXChannel_construct(made, SID, channel, role);
    *out = &made->base;
    return 0;
}

void PELXChannelRelease(IVemroChannel* channel) {
    pelx::destroy(plainOf(channel));
}

int32_t PELX_write_DTLS(IVemroChannel* channel, const char* data, int32_t size) {
    const PELXChannel* self = plainOf(channel);
    return PELX_Session_Write_DTLS(self->nSID, data, size, static_cast<uint8_t>(self->nChannelID));
}
