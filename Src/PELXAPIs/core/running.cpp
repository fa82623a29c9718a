#include "core/running.h"

#include "core/locks.h"

std::atomic<CoreState> gbFlagInitialized{CORE_STOPPED};

namespace pelx {
namespace {

std::atomic<int32_t> gOpenCalls{0};

void leave() {
    if (gOpenCalls.fetch_sub(1) == 1 && !coreRunning()) gProgress.notify();
}

bool enter() {
    // Refused calls stay out of the count, or callers that keep retrying could hold up a stop for ever.
    if (!coreRunning()) return false;
    gOpenCalls.fetch_add(1);
    // A stop that began in between may not have seen this call.
    if (coreRunning()) return true;
    leave();
    return false;
}

}  // namespace

CoreCall::CoreCall() : admitted_(enter()) {}

CoreCall::~CoreCall() {
    if (admitted_) leave();
}

void waitForOpenCalls() {
    gProgress.waitUntil(Deadline::never(), [] { return gOpenCalls == 0; });
}

}  // namespace pelx
