#include "watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

// The sanitizers' own printer names the functions; without a sanitizer the C library's is used.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace stress {
namespace {

using namespace std::chrono_literals;

/// What a sanitizer build may take beyond a documented deadline before the call counts as hung.
constexpr auto kMargin = 15s;
constexpr auto kLook = 100ms;
constexpr int kStackSignal = SIGURG;  // one that no part of the library or the lab uses
constexpr auto kStackPatience = 2s;

std::atomic<int> stacksPrinted{0};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void printOwnStack(int /*signal*/) {
    std::fprintf(stderr, "--- thread %ld\n", static_cast<long>(syscall(SYS_gettid)));
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    }
    stacksPrinted.fetch_add(1);
}

[[noreturn]] void reportHang(const Activity& hung, uint32_t seed, int64_t tookMs) {
    std::fprintf(stderr, "stress: seed %u: %s hangs in %s for %lld ms\n", seed, hung.worker, hung.call.load(),
                 static_cast<long long>(tookMs));
    printAllStacks();
    std::fprintf(stderr, "stress: seed %u: hang\n", seed);
    std::_Exit(3);
}

}  // namespace

Timed::Timed(Activity& activity, const char* call, std::chrono::milliseconds deadline) : activity_(activity) {
    activity_.since.store(nowMs(), std::memory_order_relaxed);
    activity_.deadline.store(deadline.count(), std::memory_order_relaxed);
    activity_.call.store(call, std::memory_order_release);
}

void printAllStacks() {
    struct sigaction action {};
    action.sa_handler = printOwnStack;
    sigaction(kStackSignal, &action, nullptr);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    int asked = 0;
    while (const dirent* entry = readdir(tasks)) {
        const long tid = std::atol(entry->d_name);
        if (tid <= 0) continue;
        if (syscall(SYS_tgkill, getpid(), tid, kStackSignal) == 0) ++asked;
        // One at a time, so that the stacks do not mix.
        const auto end = std::chrono::steady_clock::now() + kStackPatience;
        while (stacksPrinted.load() < asked && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
    }
    closedir(tasks);
}

void watch(Activity* workers, int count, uint32_t seed) {
    std::thread([workers, count, seed] {
        for (;;) {
            std::this_thread::sleep_for(kLook);
            const int64_t now = nowMs();
            for (int i = 0; i < count; ++i) {
                const Activity& worker = workers[i];
                if (worker.call.load(std::memory_order_acquire) == nullptr) continue;
                const int64_t took = now - worker.since.load(std::memory_order_relaxed);
                const int64_t allowed = worker.deadline.load(std::memory_order_relaxed) +
                                        std::chrono::milliseconds(kMargin).count();
                // The call may have ended and the next begun between the loads.
                if (took > allowed && worker.call.load(std::memory_order_acquire) != nullptr) {
                    reportHang(worker, seed, took);
                }
            }
        }
    }).detach();
}

}  // namespace stress
