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
};

/// Prepares the hand-over for the environment; on the script thread.
void PrepareHandOver(napi_env env);
bool OnScriptThread();

/// Queues the work for the script thread. With `wait` it returns once the work has run, and the work
/// stays the caller's; without, the work's `run` owns it.
void HandOver(Work* work, bool wait);

/// Ends waited-for work: its raiser goes on. Called by the work's `run`, last.
void FinishWork(Work* work);

/// Runs a library call on a thread of its own while the script thread serves the handed-over work, so
/// that a call that waits for a thread that raises callbacks cannot wait for ever. On the script thread.
void RunAway(void (*call)(void* context), void* context);

/// After a script call that failed: while a method waits in RunAway, an exception that the function threw
/// is kept for the method to throw when it returns, so that it does not stop the method's own calls.
void KeepThrownException(napi_env env);
/// Throws what KeepThrownException kept, if anything; on the script thread, once RunAway has returned.
void ThrowKeptException(napi_env env);

}  // namespace pelx::napi

#endif
