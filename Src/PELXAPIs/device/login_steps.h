// The steps of a device's login, each of which waits on the application's thread: the sockets, the masters,
// the hello to the P2P servers, the first registers and the tasks that keep them going. A step gives up
// with PELX_ER_NOT_INITIALIZED once the core is being stopped.
#pragma once

#include "TConnection.h"
#include "session/session_record.h"

/// The login calls take every step through gLoginFunc.
struct DeviceLoginFunctions {
    int32_t (*OpenSocket)();
    int32_t (*ResolveMasterDomain)(SESSION_INFO& session);
    /// The index of the device's server list, or a code.
    int32_t (*QueryP2PServerList)(SESSION_INFO& session, bool usetcp);
    int32_t (*SendHelloToP2PServer)(TConnection* connection, bool usetcp, int32_t index);
    int32_t (*SendLoginToP2PServer)(TConnection* connection, bool usetcp, int32_t index);
    int32_t (*CreateLoginTasks)();
};

PELX_BEGIN_EXPORTS

extern const DeviceLoginFunctions gLoginFunc;

/// The shared UDP socket, then the LAN-search socket. 0, or the code of the one that failed.
int32_t OpenSocket();

/// Both work on the device's server list, which the query found at `index`. They find it again under its lock
/// whenever they use it, since a refresh may move it, so `index` only names it.

/// Greets the device's servers for up to 5 s, over UDP once a second or over TCP once. 0 once one speaks a
/// version that takes a login; PELX_ER_SERVER_NOT_SUPPORT when those that answered are all older, and
/// PELX_ER_FAIL when none answered.
int32_t SendHelloToP2PServer(TConnection* connection, bool usetcp, int32_t index);

/// Registers at the device's servers at growing intervals until one answers (0), for up to 60 s
/// (PELX_ER_FAIL). Over TCP it registers once and waits.
int32_t SendLoginToP2PServer(TConnection* connection, bool usetcp, int32_t index);

PELX_END_EXPORTS

namespace pelx {

/// One round over UDP: a hello to each of the device's servers that has not answered one, and a full register
/// to each that has and can check the device's key. Whether any server could; a device without a key counts
/// every server that answered.
bool registerAtList(TConnection* connection);

}  // namespace pelx
