#include "session/channels.h"

#include "core/core_log.h"
#include "session/session_status.h"

using namespace pelx;

int32_t pelx::switchChannelOff(SESSION_INFO& session, uint8_t channel) {
    if (channel >= PELX_MAX_CHANNELS) return PELX_ER_CH_NOT_ON;
    if (channel == 0) return PELX_ER_NoERROR;
    session.channels[channel].ChON_OFF = false;
    session.channels[channel].HeaderPacketCount = 0;
    return PELX_ER_NoERROR;
}

int32_t PELX_Session_Channel_ON(int32_t SID, uint8_t ChID) {
    return sessionCall(__func__, SID, [&](SESSION_INFO& session) -> int32_t {
        if (ChID >= PELX_MAX_CHANNELS) return PELX_ER_CH_NOT_ON;
        session.channels[ChID].ChON_OFF = true;
        return PELX_ER_NoERROR;
    });
}

int32_t PELX_Session_Channel_OFF(int32_t SID, uint8_t ChID) {
    LOG_D("[PELX_Session_Channel_OFF] CALL SID[%d] ChID[%d].............", SID, ChID);
    return sessionCall(__func__, SID, [&](SESSION_INFO& session) { return switchChannelOff(session, ChID); });
}

int32_t PELX_Session_Channel_Check_ON_OFF(int32_t SID, uint8_t ChID) {
    return sessionCall(__func__, SID, [&](const SESSION_INFO& session) -> int32_t {
        if (ChID >= PELX_MAX_CHANNELS) return PELX_ER_INVALID_ARG;
        return channelIsOn(session, ChID) ? 1 : 0;
    });
}

int32_t PELX_Session_Get_Free_Channel(int32_t SID) {
    return sessionCall(__func__, SID, [](SESSION_INFO& session) -> int32_t {
        for (int32_t id = 1; id < PELX_MAX_CHANNELS; ++id) {
            if (!std::exchange(session.channels[id].ChON_OFF, true)) return id;
        }
        return PELX_ER_NO_FREE_CHANNEL;
    });
}
