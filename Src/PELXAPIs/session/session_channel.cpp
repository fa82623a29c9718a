// The channel calls for a module that must not mistake a later session for its own. Any thread may call.
#include "core_internal.h"
#include "session/channels.h"
#include "session/read_queue.h"
#include "session/session_read.h"
#include "session/session_send.h"

namespace pelx {

SessionChannel::SessionChannel(int32_t sid, uint8_t channel) : sid_(sid), channel_(channel) {
    const CoreCall call;
    if (call) generation_ = SessionKey::current(sid).generation;
}

int32_t SessionChannel::status() const {
    const CoreCall call;
    return call ? SessionKey{sid_, generation_}.status() : PELX_ER_NOT_INITIALIZED;
}

int32_t SessionChannel::write(Bytes data, PELXDataType type) const {
    const CoreCall call;
    return call ? _PELX_SendPacket({sid_, generation_}, data, channel_, type) : PELX_ER_NOT_INITIALIZED;
}

int32_t SessionChannel::read(MutableBytes buffer, Deadline deadline, PELXDataType* type,
                             const std::atomic<bool>* cancel, const std::atomic<bool>* alsoCancel) const {
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    DatagramFacts facts{};
    const int32_t result =
        readDatagram({{sid_, generation_}, channel_, deadline, cancel, alsoCancel}, buffer, facts);
    if (result >= 0 && type != nullptr) *type = facts.type;
    return result;
}

void SessionChannel::wake() const {
    channelEvent(sid_, channel_).notify();
}

int32_t SessionChannel::switchOff() const {
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    return withConnected({sid_, generation_},
                         [&](SESSION_INFO& session) { return switchChannelOff(session, channel_); });
}

int32_t SessionChannel::discardQueued() const {
    const CoreCall call;
    if (!call) return PELX_ER_NOT_INITIALIZED;
    return withConnected({sid_, generation_}, [&](SESSION_INFO& session) -> int32_t {
        if (channel_ >= PELX_MAX_CHANNELS) return PELX_ER_CH_NOT_ON;
        releaseChannelReadBuf(session.channels[channel_]);
        return PELX_ER_NoERROR;
    });
}

}  // namespace pelx
