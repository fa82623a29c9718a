#include "connect/listen.h"

#include <optional>

#include "core/core_log.h"
#include "core/running.h"
#include "session/accepted_ports.h"
#include "session/session_table.h"

using namespace pelx;

std::atomic<uint32_t> gbFlagListenExit{0};

namespace {

constexpr int32_t kListenForStrangers = 9999;
constexpr uint32_t kTimeoutStepMs = 10;

std::optional<int32_t> takeNewSession(uint16_t port) {
    const Lock lock(gSessionLock);
    const SESSION_INFO* session = __GetNotYetReturnConnectedSession(port);
    if (session == nullptr) return std::nullopt;
    return session->nSIDMapped;
}

/// The result, unless the listen has to wait. One lock spans it, or the session that takes the last slot
/// could be mistaken for a full table.
std::optional<int32_t> openPort(uint16_t port) {
    const Lock lock(gSessionLock);
    if (const auto sid = takeNewSession(port)) return sid;
    if (__IsExceedSession()) {
        LOG_E("[PELX_Listen_ByPort_Internal] PELX_ER_EXCEED_MAX_SESSION");
        return PELX_ER_EXCEED_MAX_SESSION;
    }
    if (!acceptPort(port)) return PELX_ER_MEM_INSUFFICIENT;
    return std::nullopt;
}

int32_t listenOn(uint16_t port, Deadline deadline) {
    const uint32_t exits = gbFlagListenExit;
    const CoreCall call;
    if (!call) {
        LOG_NOT_INITIALIZED("PELX_Listen");
        return PELX_ER_NOT_INITIALIZED;
    }
    if (const auto result = openPort(port)) return *result;

    std::optional<int32_t> result;
    gProgress.waitUntil(deadline, [&] {
        if (!coreRunning()) {
            result = PELX_ER_NOT_INITIALIZED;
        } else if (gbFlagListenExit != exits) {
            result = PELX_ER_LISTEN_EXITED;
        } else {
            result = takeNewSession(port);
        }
        return result.has_value();
    });
    return result.value_or(PELX_ER_TIMEOUT);
}

}  // namespace

int32_t PELX_Listen_ByPort_Internal(uint32_t Timeout_ms, uint16_t PELXPort, uint32_t tag) {
    if (tag != kCallerTag) return kListenForStrangers;
    const Deadline deadline =
        Timeout_ms == 0 ? Deadline::never() : Deadline::afterMs(Timeout_ms - Timeout_ms % kTimeoutStepMs);
    const int32_t result = listenOn(PELXPort, deadline);
    if (result < 0) {
        LOG_ERROR_CODE(result);
    } else {
        LOG_D("[%s] exit with SID[%d]", __func__, result);
    }
    return result;
}

int32_t PELX_Listen(uint32_t Timeout_ms) {
    return PELX_Listen_ByPort_Internal(Timeout_ms, 0, kCallerTag);
}

void PELX_Listen_Exit() {
    ++gbFlagListenExit;
    gProgress.notify();
}
