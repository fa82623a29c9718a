// Work that a library thread hands to the script thread, which alone may call into script. Raised on
// any thread; run on the script thread, by the runtime's loop or by a method that waits for a library call.
#include "handover.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "thread.h"

namespace pelx::napi {
namespace {

struct HandOverState {
    std::mutex lock;
    std::condition_variable changed;
    Work* first = nullptr;
    Work* last = nullptr;
    napi_env env = nullptr;
    napi_threadsafe_function wake = nullptr;
    pthread_t script_thread{};
    bool prepared = false;
    int away = 0;                   ///< methods of the script thread that wait in RunAway
    napi_ref kept_error = nullptr;  ///< script thread only
};

/// Outlives every thread of the library, so it is never destroyed.
HandOverState& state() {
    static HandOverState* const kState = new HandOverState;
    return *kState;
}

Work* takeAll() {
    HandOverState& s = state();
    const std::lock_guard<std::mutex> hold(s.lock);
    Work* all = s.first;
    s.first = s.last = nullptr;
    return all;
}

/// Runs what is queued, in order. A waiting raiser learns of its work's end through `done`.
void serve(napi_env env) {
    for (Work* work = takeAll(); work != nullptr;) {
        Work* next = work->next;
        work->run(env, work);
        work = next;
    }
}

void onWake(napi_env env, napi_value, void*, void*) {
    serve(env);
}

struct AwayCall {
    void (*call)(void* context);
    void* context;
    bool finished = false;
};

void* runAway(void* argument) {
    auto* away = static_cast<AwayCall*>(argument);
    away->call(away->context);
    HandOverState& s = state();
    const std::lock_guard<std::mutex> hold(s.lock);
    away->finished = true;
    s.changed.notify_all();
    return nullptr;
}

/// Its call may handshake DTLS or look a name up, for which the platform's default stack is too small.
bool startAway(pthread_t* thread, AwayCall* away) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const bool started = pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0 &&
                         pthread_create(thread, &attributes, runAway, away) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

void PrepareHandOver(napi_env env) {
    HandOverState& s = state();
    if (s.prepared && s.env == env) return;
    napi_value name = nullptr;
    napi_create_string_utf8(env, "pelx", NAPI_AUTO_LENGTH, &name);
    napi_threadsafe_function wake = nullptr;
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, nullptr, onWake,
                                        &wake) != napi_ok) {
        return;
    }
    // A registered callback does not keep the process alive.
    napi_unref_threadsafe_function(env, wake);
    const std::lock_guard<std::mutex> hold(s.lock);
    s.env = env;
    s.wake = wake;
    s.script_thread = pthread_self();
    s.prepared = true;
}

bool OnScriptThread() {
    HandOverState& s = state();
    return s.prepared && pthread_equal(s.script_thread, pthread_self());
}

void HandOver(Work* work, bool wait) {
    HandOverState& s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    if (!s.prepared) {
        hold.unlock();
        work->run(nullptr, work);
        return;
    }
    work->next = nullptr;
    work->done = false;
    (s.last != nullptr ? s.last->next : s.first) = work;
    s.last = work;
    s.changed.notify_all();
    napi_threadsafe_function wake = s.wake;
    hold.unlock();
    napi_call_threadsafe_function(wake, nullptr, napi_tsfn_nonblocking);
    if (!wait) return;
    hold.lock();
    s.changed.wait(hold, [work] { return work->done; });
}

void RunAway(void (*call)(void* context), void* context) {
    AwayCall away{call, context};
    pthread_t thread{};
    if (!startAway(&thread, &away)) {
        call(context);  // no thread to be had: the call runs here, as it would without callbacks
        return;
    }
    HandOverState& s = state();
    ++s.away;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.changed.wait(hold, [&] { return away.finished || s.first != nullptr; });
            if (away.finished && s.first == nullptr) break;
        }
        serve(s.env);
    }
    pthread_join(thread, nullptr);
    --s.away;
}

void KeepThrownException(napi_env env) {
    HandOverState& s = state();
    bool pending = false;
    if (env == nullptr || s.away == 0 || napi_is_exception_pending(env, &pending) != napi_ok || !pending)
        return;
    napi_value error = nullptr;
    napi_get_and_clear_last_exception(env, &error);
    if (s.kept_error == nullptr && error != nullptr) napi_create_reference(env, error, 1, &s.kept_error);
}

void ThrowKeptException(napi_env env) {
    HandOverState& s = state();
    if (s.kept_error == nullptr || s.away != 0) return;
    napi_value error = nullptr;
    napi_get_reference_value(env, s.kept_error, &error);
    napi_delete_reference(env, s.kept_error);
    s.kept_error = nullptr;
    if (error != nullptr) napi_throw(env, error);
}

void FinishWork(Work* work) {
    HandOverState& s = state();
    const std::lock_guard<std::mutex> hold(s.lock);
    work->done = true;
    s.changed.notify_all();
}

}  // namespace pelx::napi
