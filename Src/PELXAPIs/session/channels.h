// Switching a session's channels on and off, from any thread.
#pragma once

#include "session/session_record.h"

namespace pelx {

// The caller holds gSessionLock.

inline bool channelIsOn(const SESSION_INFO& session, uint8_t channel) {
    return channel < PELX_MAX_CHANNELS && session.channels[channel].ChON_OFF;
}

/// 0, or PELX_ER_CH_NOT_ON for no such channel.
int32_t switchChannelOff(SESSION_INFO& session, uint8_t channel);

}  // namespace pelx
