#include "connect/driver.h"

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "connect/decisions.h"
#include "connect/finish.h"
#include "connect/round.h"
#include "connect/setup.h"
#include "core/core_log.h"
#include "core/stamps.h"
#include "device/device_identity.h"
#include "device/login_state.h"
#include "session/session_status.h"

using namespace pelx;

Mutex gConnectLock;

namespace {

/// Answers that concern a connect wake it at once. This bounds how late it sees that time has run out, or
/// a change that its watch below leaves out.
constexpr Millis kLongestPause{10};

/// Holds gConnectLock, unless the wait for it was given up or outlasted the connect's time-out: a turn can be
/// minutes away.
class [[nodiscard]] Turn {
public:
    template <class Test>
    explicit Turn(Test giveUp, Deadline end = Deadline::never()) {
        gProgress.waitUntil(end, [&] {
            if (!coreRunning() || giveUp()) return true;
            held_ = gConnectLock.try_lock();
            return held_;
        });
        timedOut_ = !held_ && end.passed();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (!held_) return;
        gConnectLock.unlock();
        gProgress.notify();
    }

    explicit operator bool() const { return held_; }
    bool timedOut() const { return timedOut_; }

private:
    bool held_ = false;
    bool timedOut_ = false;
};

/// Measures the time between rounds, without losing the fractions of a millisecond.
class RoundClock {
public:
    uint32_t lapMs() {
        const auto lap = std::chrono::duration_cast<Millis>(Deadline::Clock::now() - last_);
        last_ += lap;
        return static_cast<uint32_t>(lap.count());
    }

private:
    Deadline::Clock::time_point last_ = Deadline::Clock::now();
};

auto phasesOf(const SESSION_INFO& session) {
    return std::make_tuple(session.eUDPPreConnectState, session.eUDPP2PConnectState,
                           session.eUDPRelayConnectState, session.eTCPConnectState);
}

/// What the answers to a connect's requests and a stop change. Every control packet raises gProgress, and
/// with a full table of connects nearly all of them concern other sessions: a connect whose watch is as it
/// was goes back to sleep, instead of taking the ControlLock that the task and receive threads need.
auto watchOf(const SESSION_INFO& session) {
    return std::make_tuple(
        phasesOf(session), SlotState{session.bFlag}, session.eLANSearchState, session.eParellelConnectAbility,
        _IsStopSearchDevice(session) != 0, session.bFlagDeviceNOTListen, session.bFlagDeviceFullSession,
        session.bFlagDeviceNoRelay, session.bFlagByPortRejected, session.bFlagAuthenticationResult);
}
using Watch = decltype(watchOf(std::declval<const SESSION_INFO&>()));

/// Until the session's watch changes, the session or the core is gone, or the pause is over.
void waitForProgress(SessionKey key, const Watch& seen) {
    gProgress.waitUntil(Deadline::after(kLongestPause), [&] {
        if (!coreRunning()) return true;
        const Lock lock(gSessionLock);
        const SESSION_INFO* session = key.find();
        return session == nullptr || watchOf(*session) != seen;
    });
}

/// The result of a connect that has lost its session, or is about to; else 0. Needs no lock.
int32_t lossOf(SessionKey key) {
    if (!coreRunning()) return PELX_ER_NOT_INITIALIZED;
    return key.find() != nullptr ? PELX_ER_NoERROR : PELX_ER_INVALID_SID;
}

int32_t runRounds(SessionKey key) {
    RoundClock clock;
    for (;;) {
        Watch seen;
        {
            const ControlLock lock;
            if (const int32_t loss = lossOf(key); loss < 0) return loss;
            SESSION_INFO& session = *key.find();
            // The device has the session by now, whatever another path or a late answer says.
            if (session.bFlag != kSlotConnecting) return finishConnect(session);

            const auto before = phasesOf(session);
            const int32_t error = runConnectRound(session, clock.lapMs());
            if (error == PELX_ER_NOT_INITIALIZED) return error;
            if (error < 0) return abandonConnect(session, error);
            if (phasesOf(session) != before) continue;
            seen = watchOf(session);
        }
        waitForProgress(key, seen);
    }
}

/// The connect's time-out counts from its call, so one that waits for its turn behind another ends at it too.
Deadline endOf(const ConnectRequest& request) {
    if (request.input == nullptr || request.input->timeout == 0) return Deadline::never();
    return Deadline::after(std::chrono::seconds(request.input->timeout));
}

SessionKey occupy(SESSION_INFO& session) {
    session.bFlagOnConnect = kConnectRunning;
    session.tConnectTime.tvConnectStart = stampNow();
    return SessionKey::of(session);
}

/// Without the turn, which was given up for a stop or the time-out, it only gives the slot back.
int32_t begin(SessionKey key, const ConnectRequest& request, const Turn& turn) {
    const ControlLock lock;
    if (const int32_t loss = lossOf(key); loss < 0) return loss;
    SESSION_INFO& session = *key.find();
    int32_t error = PELX_ER_CONNECT_IS_STOPPED;
    if (turn) {
        error = setUpConnect(session, request);
    } else if (turn.timedOut()) {
        error = PELX_ER_TIMEOUT;
    }
    if (error < 0) _ReleaseSession(session);
    return error;
}

std::optional<SessionKey> occupyFreeSlot(const char* uid) {
    const Lock lock(gSessionLock);
    SESSION_INFO* session = __Get_Free_Session();
    LOG_D("__Get_Free_Session UID[%.20s] SID[%d]", uid, session != nullptr ? session->nSIDMapped : -1);
    if (session == nullptr) return std::nullopt;
    return occupy(*session);
}

int32_t connectInFreeSlot(const ConnectRequest& request) {
    const Turn turn([] { return false; }, endOf(request));
    if (!turn) return turn.timedOut() ? PELX_ER_TIMEOUT : PELX_ER_NOT_INITIALIZED;
    const std::optional<SessionKey> key = occupyFreeSlot(request.uid);
    if (!key) return PELX_ER_EXCEED_MAX_SESSION;
    const int32_t error = begin(*key, request, turn);
    return error < 0 ? error : runRounds(*key);
}

std::optional<SessionKey> occupyReservedSlot(int32_t sid) {
    const Lock lock(gSessionLock);
    SESSION_INFO* session = reservedSession(sid);
    if (session == nullptr) return std::nullopt;
    session->bParallel = true;
    return occupy(*session);
}

bool isCalledOff(SessionKey key) {
    const Lock lock(gSessionLock);
    const SESSION_INFO* session = key.find();
    return session == nullptr || _IsStopSearchDevice(*session) != 0;
}

int32_t connectInReservedSlot(int32_t sid, const ConnectRequest& request) {
    const std::optional<SessionKey> key = occupyReservedSlot(sid);
    if (!key) {
        LOG_E("[PELX_Connect] Error: same SID!");
        return PELX_ER_INVALID_SID;
    }
    const int32_t error = begin(*key, request, Turn([&] { return isCalledOff(*key); }, endOf(request)));
    return error < 0 ? error : runRounds(*key);
}

int32_t checkUid(const char* uid) {
    if (!IsUIDFormatValid(uid)) {
        LOG_E("[PELX_Connect] Error: invalid UID");
        return PELX_ER_INVALID_UID;
    }
    if (gbFlagDeviceLogin != 0 && isOwnUid(uid)) {
        LOG_E("[PELX_Connect] Error: same UID already login");
        return PELX_ER_UID_REFUSED;
    }
    return PELX_ER_NoERROR;
}

/// A wrong SID must not cost another session its slot.
void releaseIfReserved(int32_t sid) {
    const ControlLock lock;
    if (SESSION_INFO* session = reservedSession(sid)) _ReleaseSession(*session);
}

}  // namespace

SESSION_INFO* pelx::reservedSession(int32_t sid) {
    SESSION_INFO* session = sessionAt(sid);
    const bool reserved = session != nullptr && session->bFlag == kSlotConnecting && !session->isDevice() &&
                          session->bFlagOnConnect == kConnectIdle && !session->bBorrowedByCheck;
    return reserved ? session : nullptr;
}

int32_t PELX_Connect_UDP_Inner(const char* uid, int32_t sid, uint16_t port, const PELXConnectInput* input) {
    LOG_D("[PELX_Connect] ========== PELX_Connect Called [-] ========== UID[%.20s] SID[%d] ==========",
          uid != nullptr ? uid : "", sid);
    const CoreCall call;
    if (!call) return refuseStopped(__func__);
    if (const int32_t error = checkUid(uid); error < 0) {
        releaseIfReserved(sid);
        return error;
    }
    const ConnectRequest request{uid, port, input};
    return sid < 0 ? connectInFreeSlot(request) : connectInReservedSlot(sid, request);
}
