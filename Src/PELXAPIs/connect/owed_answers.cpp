#include "connect/owed_answers.h"

#include <algorithm>
#include <iterator>

#include "session/connect_states.h"
#include "session/session_status.h"
#include "sync.h"
#include "wire/identity.h"

using namespace pelx;

namespace {

using Clock = Deadline::Clock;

/// A server answers within a round trip; an answer that has not come by then is taken as lost, so that a
/// lost one does not make the server's next answer count for the wrong connect.
constexpr Clock::duration kAnswerPatience = std::chrono::seconds(2);

/// More connects than this, asking at once, leave the oldest asks untracked, which makes their answers
/// count as they did before: for every connect that asks.
constexpr size_t kTrackedAsks = 64;

struct Asks {
    pelx_ip_addr server;
    char uid[PELX_UID_LENGTH + 1];
    SessionKey asker;
    uint32_t unanswered;
    Clock::time_point firstUnanswered;
    Clock::time_point lastAsked;

    bool isLive(Clock::time_point now) const { return unanswered > 0 && now - lastAsked < kAnswerPatience; }
};

Mutex gAsksLock;  // a leaf: nothing is taken under it
Asks gAsks[kTrackedAsks];

Asks& slotFor(const SESSION_INFO& session, const pelx_ip_addr& server, Clock::time_point now) {
    const SessionKey asker = SessionKey::of(session);
    const auto same = [&](const Asks& asks) {
        return asks.asker.sid == asker.sid && asks.asker.generation == asker.generation &&
               asks.server == server;
    };
    if (Asks* found = std::find_if(std::begin(gAsks), std::end(gAsks), same); found != std::end(gAsks)) {
        return *found;
    }
    Asks& slot = *std::min_element(std::begin(gAsks), std::end(gAsks), [&](const Asks& a, const Asks& b) {
        return std::make_pair(a.isLive(now), a.lastAsked) < std::make_pair(b.isLive(now), b.lastAsked);
    });
    slot = Asks{.server = server, .asker = asker, .unanswered = 0};
    std::copy_n(session.UID, PELX_UID_LENGTH, slot.uid);
    return slot;
}

bool isStillConnecting(const SessionKey& asker) {
    const SESSION_INFO* session = asker.find();
    return session != nullptr && session->bFlag == kSlotConnecting;
}

}  // namespace

void pelx::notePrecheckSent(const SESSION_INFO& session, const pelx_ip_addr& server) {
    const Lock lock(gAsksLock);
    const Clock::time_point now = Clock::now();
    Asks& asks = slotFor(session, server, now);
    if (!asks.isLive(now)) {
        asks.unanswered = 0;
        asks.firstUnanswered = now;
    }
    ++asks.unanswered;
    asks.lastAsked = now;
}

bool pelx::isOwedToEndedConnect(const Received& answer, const char* uid) {
    if (answer.overTcp()) return false;
    const Lock lock(gAsksLock);
    const Clock::time_point now = Clock::now();
    Asks* oldest = nullptr;
    for (Asks& asks : gAsks) {
        if (!asks.isLive(now) || !(asks.server == answer.source) || !sameUid(asks.uid, uid)) continue;
        if (oldest == nullptr || asks.firstUnanswered < oldest->firstUnanswered) oldest = &asks;
    }
    if (oldest == nullptr) return false;
    --oldest->unanswered;
    return !isStillConnecting(oldest->asker);
}

void pelx::forgetPrechecks() {
    const Lock lock(gAsksLock);
    std::fill(std::begin(gAsks), std::end(gAsks), Asks{});
}
