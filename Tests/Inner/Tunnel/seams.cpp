#include "seams.h"

#include <atomic>
#include <cstdint>

#include "pelx/rdt.h"
#include "qova_platform.h"

namespace seams {
namespace {

std::atomic<int> gStartsToFailing{0};

}  // namespace

Hold threadBodies;
Hold destroys;
Hold generationAborts;

void failThreadStart(int number) {
    gStartsToFailing = number;
}

void Hold::arm() {
    const std::lock_guard lock(lock_);
    armed_ = true;
    entered_ = false;
    released_ = false;
}

void Hold::waitEntered() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return entered_; });
}

void Hold::release() {
    const std::lock_guard lock(lock_);
    released_ = true;
    changed_.notify_all();
}

void Hold::pass() {
    if (take()) hold();
}

bool Hold::take() {
    const std::lock_guard lock(lock_);
    const bool armed = armed_;
    armed_ = false;
    return armed;
}

void Hold::hold() {
    std::unique_lock lock(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
}

namespace {

struct HeldStart {
    QOVA_LPTHREAD_START_ROUTINE entry;
    void* argument;
};

void* heldBody(void* argument) {
    const HeldStart start = *static_cast<HeldStart*>(argument);
    delete static_cast<HeldStart*>(argument);
    threadBodies.hold();
    return start.entry(start.argument);
}

}  // namespace

}  // namespace seams

extern "C" {

qova_TaskID_t __real_qova_platform_CreateTask(int32_t* pErr, QOVA_LPTHREAD_START_ROUTINE entry, void* arg,
                                              bool bDetach, int32_t nStackSize);
int32_t __real_RDT_Destroy(int32_t rdt_id);
int32_t __real_RDT_Private_Abort(int32_t tag, int32_t rdt_id, uint32_t generation);
int32_t __real_RDT_Private_Destroy(int32_t tag, int32_t rdt_id, uint32_t generation);

qova_TaskID_t __wrap_qova_platform_CreateTask(int32_t* pErr, QOVA_LPTHREAD_START_ROUTINE entry, void* arg,
                                              bool bDetach, int32_t nStackSize) {
    // Counted down only while armed: the start that takes it to 0 fails.
    for (int left = seams::gStartsToFailing.load(); left > 0;) {
        if (!seams::gStartsToFailing.compare_exchange_weak(left, left - 1)) continue;
        if (left == 1) {
            *pErr = QOVA_TASK_NOT_STARTED;
            return qova_TaskID_t{};
        }
        break;
    }
    if (seams::threadBodies.take()) {
        auto* held = new seams::HeldStart{entry, arg};
        const qova_TaskID_t task =
            __real_qova_platform_CreateTask(pErr, seams::heldBody, held, bDetach, nStackSize);
        if (*pErr == QOVA_TASK_NOT_STARTED) delete held;
        return task;
    }
    return __real_qova_platform_CreateTask(pErr, entry, arg, bDetach, nStackSize);
}

int32_t __wrap_RDT_Destroy(int32_t rdt_id) {
    seams::destroys.pass();
    return __real_RDT_Destroy(rdt_id);
}

int32_t __wrap_RDT_Private_Destroy(int32_t tag, int32_t rdt_id, uint32_t generation) {
    seams::destroys.pass();
    return __real_RDT_Private_Destroy(tag, rdt_id, generation);
}

int32_t __wrap_RDT_Private_Abort(int32_t tag, int32_t rdt_id, uint32_t generation) {
    seams::generationAborts.pass();
    return __real_RDT_Private_Abort(tag, rdt_id, generation);
}
}
