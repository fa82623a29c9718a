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
    int serving = 0;                ///< handed-over work that the script thread runs; script thread only
    Work* current = nullptr;        ///< the innermost of them whose raiser waits; script thread only
    napi_ref kept_error = nullptr;  ///< script thread only
    int kept_for = 0;               ///< the `away` of the method whose error it is; script thread only
};

/// Outlives every thread of the library, so it is never destroyed.
HandOverState& state() {
    static HandOverState* const kState = new HandOverState;
    return *kState;
}

/// Puts work at the queue's end; under the hand-over lock.
void append(HandOverState& s, Work* work) {
    work->next = nullptr;
    (s.last != nullptr ? s.last->next : s.first) = work;
    s.last = work;
}

Work* takeFirst() {
    HandOverState& s = state();
    const std::lock_guard<std::mutex> hold(s.lock);
    Work* first = s.first;
    if (first != nullptr) {
        s.first = first->next;
        if (s.first == nullptr) s.last = nullptr;
    }
    return first;
}

bool exceptionPending(napi_env env) {
    bool pending = false;
    return env != nullptr && napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

/// A script function's exception that work left pending inside a method belongs to none of the script's
/// calls: it goes where the runtime's loop sends it, to the handler of uncaught exceptions, so that the
/// method that happened to wait neither throws it after its own call succeeded nor fails its next steps.
void reportUncaught(napi_env env) {
    if (!exceptionPending(env)) return;
    if (napi_fatal_exception == nullptr) {
        KeepThrownException(env);  // without the runtime's call the method throws it, which is still not lost
        return;
    }
    napi_value error = nullptr;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
}

/// Runs what is queued, in order, until a run leaves a script error pending, as the runtime refuses every
/// later call into script while it is; true then. Inside a method the error is reported as uncaught first.
/// A waiting raiser learns of its work's end through `done`.
bool serve(napi_env env, bool inside_method) {
    HandOverState& s = state();
    while (Work* work = takeFirst()) {
        Work* const outer = s.current;
        s.current = work->waited ? work : nullptr;
        ++s.serving;
        work->run(env, work);  // a waited-for work is gone once its raiser goes on
        --s.serving;
        s.current = outer;
        if (inside_method) reportUncaught(env);
        if (exceptionPending(env)) return true;
    }
    return false;
}

void onWake(napi_env env, napi_value, void*, void*) {
    if (!serve(env, false)) return;
    // The error reaches the runtime when this turn ends; what waits behind it runs on a turn of its own.
    HandOverState& s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.first == nullptr) return;
    napi_threadsafe_function wake = s.wake;
    hold.unlock();
    napi_call_threadsafe_function(wake, nullptr, napi_tsfn_nonblocking);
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

bool ServingWork() {
    return state().serving > 0;
}

bool InsideWaitedWork() {
    return state().current != nullptr;
}

bool OnScriptThread() {
    HandOverState& s = state();
    // Library threads ask too, while the script thread may prepare the hand-over anew.
    const std::lock_guard<std::mutex> hold(s.lock);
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
    work->done = false;
    work->waited = wait;
    append(s, work);
    s.changed.notify_all();
    napi_threadsafe_function wake = s.wake;
    hold.unlock();
    napi_call_threadsafe_function(wake, nullptr, napi_tsfn_nonblocking);
    if (!wait) return;
    hold.lock();
    for (;;) {
        s.changed.wait(hold, [work] { return work->done || work->back != nullptr; });
        if (work->done) return;
        hold.unlock();
        work->back(work->back_context);
        hold.lock();
        work->back = nullptr;
        s.changed.notify_all();
    }
}

namespace {

/// Has the raiser of the work that the script thread is inside run the call, serving meanwhile what the
/// call itself may raise.
void runBack(Work* raiser, void (*call)(void* context), void* context) {
    HandOverState& s = state();
    {
        const std::lock_guard<std::mutex> hold(s.lock);
        raiser->back = call;
        raiser->back_context = context;
        s.changed.notify_all();
    }
    ++s.away;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.changed.wait(hold, [&] { return raiser->back == nullptr || s.first != nullptr; });
            if (raiser->back == nullptr && s.first == nullptr) break;
        }
        serve(s.env, true);
    }
    --s.away;
}

}  // namespace

void RunAway(void (*call)(void* context), void* context) {
    if (InsideWaitedWork()) {
        runBack(state().current, call, context);
        return;
    }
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
        serve(s.env, true);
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
    if (s.kept_error != nullptr || error == nullptr) return;
    // The innermost waiting method's: one made inside a request's function throws it, not the method that
    // waits around that function.
    if (napi_create_reference(env, error, 1, &s.kept_error) == napi_ok) s.kept_for = s.away;
}

void ThrowKeptException(napi_env env) {
    HandOverState& s = state();
    if (s.kept_error == nullptr || s.away >= s.kept_for) return;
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
