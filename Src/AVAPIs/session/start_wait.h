// The wait of a start for what its read thread settles. The application's thread, inside a start.
#pragma once

#include <algorithm>

#include "session/read_thread.h"
#include "session/start_config.h"

namespace pelx::av {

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
