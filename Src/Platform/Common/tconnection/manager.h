// The manager record, its creation and end, and the operations that any thread calls on it.
#pragma once

#include <atomic>

#include "chain.h"
#include "connection.h"
#include "receive.h"
#include "thread.h"
#include "watched_sockets.h"

namespace pelx {

inline constexpr LogSource kManagerLog{MODULE_GLOBAL, "TConnMGR"};

inline constexpr uint32_t kDefaultBreakTimeMs = 50;

}  // namespace pelx

struct connManagerPriv_s {
    TConnectionManager methods = &TConnManagerMethods;
    TObjectAbstract_t tobject{};

    pelx::WatchedSockets sockets;
    pelx::Thread handleConns;
    std::atomic<uint32_t> breakTimeMs{pelx::kDefaultBreakTimeMs};
    std::atomic<bool> destroyed{false};
    pelx::Event ending;

    pelx::Mutex actionLock;  ///< Guards the three fields below.
    pelx::Chain<ConnectionAction> actionList;
    breakTimeCB_t breakTimeCallBack = nullptr;
    void* breakTimeCBUserData = nullptr;

    // The thread's own.
    pelx::Chain<connectionPriv_t> connList;  ///< With a reference to each.
    pelx::DatagramBatch datagrams;
    pelx::Deadline restEnd = pelx::Deadline::never();  ///< Never while no listener rests.
    bool freesItself = false;  ///< A callback dropped the last reference, so nobody joins the thread.
};
using connManagerPriv_t = connManagerPriv_s;

PELX_BEGIN_EXPORTS

/// Run by the last decRef.
terror_t TConnManager_destroy(void* manager);

PELX_END_EXPORTS
