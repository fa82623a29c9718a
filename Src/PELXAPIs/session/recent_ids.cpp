#include "session/recent_ids.h"

#include <array>
#include <cstdio>

#include "core/stamps.h"
#include "sync.h"

namespace {

constexpr int64_t kLifetimeMs = 20'000;
constexpr size_t kMaxEntriesPerState = 1024;

struct RecentRandomID {
    ClientRandomID sClientRandomID;
    timeval tvClosedTime{};
};

/// A ring, oldest first.
class RecentIds {
public:
    void add(const ClientRandomID& id) {
        if (count_ == entries_.size()) dropOldest();
        at(count_++) = {id, pelx::stampNow()};
    }

    bool holds(const ClientRandomID& id) {
        if (count_ == 0) return false;
        const timeval now = pelx::stampNow();
        const auto isYoung = [&](size_t i) { return TimeDiffMs(now, at(i).tvClosedTime) < kLifetimeMs; };
        while (count_ > 0 && !isYoung(0)) dropOldest();

        // After the clock was set back, an old entry can stand behind one that seems young.
        for (size_t i = 0; i < count_; ++i) {
            if (RandomIDCompare(at(i).sClientRandomID, id) && isYoung(i)) return true;
        }
        return false;
    }

    void print() {
        for (size_t i = 0; i < count_; ++i) {
            const ClientRandomID& id = at(i).sClientRandomID;
            std::printf("randomID[%d], mac[%d], ver[%d]\n", static_cast<int>(id.nRandomID),
                        static_cast<int>(id.nPartialMACAddr), static_cast<int>(id.eVersion));
        }
    }

    void clear() { count_ = 0; }

private:
    RecentRandomID& at(size_t index) { return entries_[(oldest_ + index) % entries_.size()]; }

    void dropOldest() {
        oldest_ = (oldest_ + 1) % entries_.size();
        --count_;
    }

    std::array<RecentRandomID, kMaxEntriesPerState> entries_{};
    size_t oldest_ = 0;
    size_t count_ = 0;
};

pelx::Mutex gRecentRandomIDLock;

/// One ring for each RandomIdState, so that a flood of refusals cannot push out the closed sessions.
RecentIds gRecentRandomIDList[RANDOM_ID_REJECTED + 1];

}  // namespace

void RecordRecentRandomID(const ClientRandomID& id, RandomIdState state) {
    const pelx::Lock lock(gRecentRandomIDLock);
    gRecentRandomIDList[state].add(id);
}

bool CheckRecentClientRandomID(const ClientRandomID& id, RandomIdState state) {
    const pelx::Lock lock(gRecentRandomIDLock);
    return gRecentRandomIDList[state].holds(id);
}

bool CheckRecentClosedClientRandomID(const ClientRandomID& id) {
    return CheckRecentClientRandomID(id, RANDOM_ID_CLOSED);
}

void CleanClientRandomID() {
    const pelx::Lock lock(gRecentRandomIDLock);
    for (RecentIds& ids : gRecentRandomIDList) ids.clear();
}

void PrintRecentRandomID() {
    const pelx::Lock lock(gRecentRandomIDLock);
    for (RecentIds& ids : gRecentRandomIDList) ids.print();
}
