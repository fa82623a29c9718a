// Work that a library thread hands to the script thread, which alone may call into script. Raised on
// any thread; run on the script thread, by the runtime's loop or by a method that waits for a library call.
#ifndef PELX_NAPI_HANDOVER_H
#define PELX_NAPI_HANDOVER_H

#include "script_api.h"

namespace pelx::napi {

/// One piece of handed-over work. `run` gets the script environment, or null when the work cannot run
/// any more; it then only answers as for a failed call.
struct Work {
    void (*run)(napi_env env, Work* work);
    Work* next = nullptr;
    bool done = false;
    bool waited = false;
    /// A library call that the script thread, inside this work, hands back to the waiting raiser.
    void (*back)(void* context) = nullptr;
    void* back_context = nullptr;
};

/// Prepares the hand-over for the environment; on the script thread.
void PrepareHandOver(napi_env env);
bool OnScriptThread();
/// Whether the script thread is inside handed-over work; script thread only.
bool ServingWork();
/// Whether it is inside work whose raiser waits, which then runs the library calls made there (RunAway);
/// script thread only.
bool InsideWaitedWork();

/// Queues the work for the script thread. With `wait` it returns once the work has run, and the work
/// stays the caller's; without, the work's `run` owns it.
void HandOver(Work* work, bool wait);

/// Ends waited-for work: its raiser goes on. Called by the work's `run`, last.
void FinishWork(Work* work);

/// Runs a library call on a thread of its own while the script thread serves the handed-over work, so
/// that a call that waits for a thread that raises callbacks cannot wait for ever. Inside work whose raiser
/// waits, the raiser runs it instead: it may hold the connection lock that the call needs, as a request's
/// read thread does. On the script thread.
void RunAway(void (*call)(void* context), void* context);

/// After a script call that failed, for a function that belongs to the waiting method (the login checks of a
/// server start): while a method waits in RunAway, the exception is kept for the method to throw when it
/// returns, so that it does not stop the method's own calls; the first one counts. Any other function's
/// exception is reported as uncaught, as the runtime's loop would.
void KeepThrownException(napi_env env);
/// Throws what KeepThrownException kept for the method whose RunAway has just returned, if anything; on
/// the script thread.
void ThrowKeptException(napi_env env);

}  // namespace pelx::napi

#endif
