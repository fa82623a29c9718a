// Whether the core runs, and the guard that keeps its tables alive under a public call.
#pragma once

#include <atomic>
#include <cstdint>

#include "pelx/export.h"

enum CoreState : uint8_t { CORE_STOPPED = 0, CORE_RUNNING = 2, CORE_STOPPING = 3 };

PELX_BEGIN_EXPORTS
extern std::atomic<CoreState> gbFlagInitialized;
PELX_END_EXPORTS

namespace pelx {

inline bool coreRunning() {
    return gbFlagInitialized == CORE_RUNNING;
}

/// Opens every public call that touches the core's state: `CoreCall call; if (!call) return ...;`.
/// PELX_DeInitialize frees nothing while one is open, so every wait inside also tests coreRunning().
class [[nodiscard]] CoreCall {
public:
    CoreCall();
    ~CoreCall();
    CoreCall(const CoreCall&) = delete;
    CoreCall& operator=(const CoreCall&) = delete;

    /// Whether the core was running when the call came in.
    explicit operator bool() const { return admitted_; }

private:
    bool admitted_;
};

/// For the stop, once it has woken them: blocks until no CoreCall is open.
void waitForOpenCalls();

}  // namespace pelx
