// The wait of a start for what its read thread settles, and the time that it counts. The application's
// thread, inside a start.
#pragma once

#include <algorithm>

#include "qova_platform.h"
#include "session/read_thread.h"
#include "session/start_config.h"

namespace pelx::av {

/// Whole seconds since it was made, on the wrapping tick, as a start counts its time-out.
struct ElapsedSince {
    uint32_t start = qova_platform_GetTickCount();
    uint32_t seconds() const {
        constexpr uint32_t kMsPerSec = 1000;
        return (qova_platform_GetTickCount() - start) / kMsPerSec;
    }
};

template <class Test>
int32_t waitUnderLock(AVConn* conn, Deadline deadline, Test done) {
    for (;;) {
        const uint32_t seen = avProgress().notices();
        if (const int32_t result = done(); result != 0) return result;
        if (deadline.passed()) return 0;
        avConnectionUnlock(conn);
        // The session's own state changes without a notice, so it is looked at once a step too.
        avProgress().waitForNotice(seen, std::min(deadline, Deadline::afterMs(kStartStepMs)));
        avConnectionLock(conn);
    }
}

}  // namespace pelx::av
