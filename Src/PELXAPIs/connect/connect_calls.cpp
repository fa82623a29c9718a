#include "connect/connect_calls.h"

#include "connect/decisions.h"
#include "connect/driver.h"
#include "core/core_log.h"
#include "session/session_status.h"

using namespace pelx;

static_assert(sizeof(PELXConnectInput) == 156);

namespace {

int32_t checkForm(const PELXConnectInput* input) {
    if (input == nullptr || input->cb != sizeof *input ||
        static_cast<uint32_t>(input->data_transmit_mode) > PELX_DATA_TRANSMIT_COMPATIBILITY_MODE) {
        return PELX_ER_INVALID_ARG;
    }
    if (input->data_transmit_mode == PELX_DATA_TRANSMIT_INTEGRITY_MODE) {
        LOG_E("[%s] NOT support PELX_DATA_TRANSMIT_INTEGRITY_MODE", "PELX_Connect_ByUIDEx");
        return PELX_ER_NOT_SUPPORT;
    }
    return PELX_ER_NoERROR;
}

int32_t checkReserved(int32_t sid) {
    const CoreCall call;
    if (!call) return refuseStopped(__func__);
    const Lock lock(gSessionLock);
    if (reservedSession(sid) != nullptr) return PELX_ER_NoERROR;
    LOG_E("[PELX_Connect] Error: invalid SID");
    return PELX_ER_INVALID_SID;
}

bool hasValidKey(const PELXConnectInput& input) {
    if (input.authentication_type != AUTHENTICATE_BY_KEY) {
        LOG_E("[PELX_Connect] Error: invalid auth type");
        return false;
    }
    if (!PELXCheckAuthKeyIsValid(input.auth_key)) {
        LOG_E("[PELX_Connect] Error: invalid auth key");
        return false;
    }
    return true;
}

}  // namespace

int32_t PELX_Connect_ByUIDEx_Inner(const char* uid, int32_t sid, const PELXConnectInput* input) {
    if (const int32_t error = checkForm(input); error < 0) return error;
    if (const int32_t error = checkReserved(sid); error < 0) return error;
    // A malformed UID comes before the key; the driver refuses it and gives the SID back.
    if (IsUIDFormatValid(uid) && !hasValidKey(*input)) return PELX_ER_INVALID_ARG;
    return PELX_Connect_UDP_Inner(uid, sid, 0, input);
}

int32_t PELX_Connect_ByUIDEx(const char* UID, int32_t SID, const PELXConnectInput* input) {
    const int32_t result = PELX_Connect_ByUIDEx_Inner(UID, SID, input);
    LOG_D("PELX_Connect_ByUIDEx[%d]...", result);
    if (result < 0) LOG_ERROR_CODE(result);
    return result;
}

int32_t PELX_Connect_ByUID_Parallel(const char* UID, int32_t SID) {
    if (SID >= gSessionNum) return PELX_ER_EXCEED_MAX_SESSION;
    return PELX_Connect_ByUID_Parallel_ByPort(UID, SID, 0);
}

int32_t PELX_Connect_ByUID_Parallel_ByPort(const char* UID, int32_t SID, uint16_t PELXPort) {
    if (SID != PELX_ANY_SID) {
        if (const int32_t error = checkReserved(SID); error < 0) return error;
    }
    return PELX_Connect_UDP_Inner(UID, SID, PELXPort, nullptr);
}

int32_t PELX_Connect_ByUID(const char* UID) {
    return PELX_Connect_UDP_Inner(UID, PELX_ANY_SID, 0, nullptr);
}

int32_t PELX_Connect_UDP(const char* UID, int32_t SID, uint16_t PELXPort, const PELXConnectInput* input) {
    return PELX_Connect_UDP_Inner(UID, SID, PELXPort, input);
}

void PELX_Connect_Stop() {
    gbStopConnect = true;
    gProgress.notify();
}

int32_t PELX_Connect_Stop_BySID(int32_t SID) {
    const CoreCall call;
    if (!call) return refuseStopped(__func__);
    const Lock lock(gSessionLock);
    SESSION_INFO* session = sessionAt(SID);
    if (session == nullptr || session->bBorrowedByCheck) return PELX_ER_INVALID_SID;
    session->bStopConnect = true;
    gProgress.notify();
    return PELX_ER_NoERROR;
}
