// The AV module's process-wide state: whether it is initialised, the AV index table through which every
// public call reaches its connection, and the count of public calls in progress. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "connection/av_conn.h"
#include "core_internal.h"
#include "pelx/export.h"
#include "sync.h"

/// An AV index names one entry; the entry names one (SID, channel) pair and owns its connection.
using authFn = int32_t (*)(const char* account, const char* password);

/// One entry of the AV index table. The request callbacks of a server join it with the requests.
struct VemroAVInterfaceNode {
    int32_t referece_count;  ///< The owner's reference and one for each call in progress.
    pelx::Mutex lock;        ///< Guards referece_count.
    int32_t SID;             ///< -1 while the entry is free.
    uint8_t CHID;            ///< 255 after a release.
    authFn auth_func;        ///< The legacy login check of the old server starts.
    IVemroAV* av;            ///< Owned; null while the entry is free.
    /// The last reference is deleting the connection: the entry takes no reference and no new pair, but
    /// still holds its pair, until the deletion has ended.
    bool releasing;
    /// The application's request callbacks of a server, under lock.
    pelx::av::AvIndexRequests requests;
    /// The session that the channel was switched on for, and off for at the release: never a later session
    /// that took the SID once this one was closed.
    pelx::SessionChannel session;
};

/// The AV firmware version that every login answer carries.
union FirmVer_t {
    char v[4];  ///< v1 to v4
    int32_t ver_l;
};

enum : int8_t { AV_MODULE_OFF = 0, AV_MODULE_ON = 1, AV_MODULE_STOPPING = 2 };

PELX_BEGIN_EXPORTS

/// AV_MODULE_ON only counts as initialised.
extern std::atomic<int8_t> gbFlagAvInitialized;
/// The module-wide client buffer limit in KB, and whether the application set it.
extern std::atomic<uint32_t> gMaxClientBufKbSize;
extern std::atomic<bool> gUsrSetMaxClientBufKbSize;
/// Set by avInitialize.
extern FirmVer_t g_stFirmVer;

bool _IsAvInitialized();
/// True when the index is out of range.
bool _isValidAvIndex(int32_t index);

/// A new AV index, its connection made and its channel on; or AV_ER_NOT_INITIALIZED, AV_ER_INVALID_ARG
/// for a channel above 31, AV_ER_PELX_CHANNEL_IN_USED, AV_ER_EXCEED_MAX_CHANNEL, or the connection's code.
int32_t _allocAVIndex(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                      uint8_t channel, const char* account, const char* password, authFn legacyAuth,
                      const char* cipherSuites, int32_t acceptEmptyPassword);
/// The same, with the table lock held; it nests, since the lock is recursive.
int32_t _allocAVIndexLocked(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                            uint8_t channel, const char* account, const char* password, authFn legacyAuth,
                            const char* cipherSuites, int32_t acceptEmptyPassword);
/// Drops the owner's reference, taken by the start.
void _freeAvIndex(int32_t index);
/// The index of the live entry of the pair, or -1.
int32_t _getAvIndex(int32_t SID, uint8_t channel);
int32_t GetAvIndexByInterface(IVemroAV* av);

/// 0 and the connection with one more reference; AV_ER_INVALID_ARG for an index out of range or free.
int32_t _VemroAvInterfaceInnerGetReference(int32_t index, IVemroAV** av);
/// The last reference switches the channel off and deletes the connection, without the table lock.
void _VemroAvInterfaceInnerDereference(int32_t index);
/// The form of the public calls, which also counts the call in; `name` logs its entry and exit.
int32_t _VemroAvInterfaceReference(int32_t index, IVemroAV** av, const char* name);
void _VemroAvInterfaceDereference(int32_t index, const char* name);

/// Count a public call in and out; with a name, each logs it.
void avEnterAPI(const char* name, int32_t index);
void avLeaveAPI(const char* name, int32_t index);
uint32_t avIsAPIProcessing();

/// The AV code of a lower layer's code below -50000.
int32_t avErrorCodeCheck(int32_t code);

PELX_END_EXPORTS

namespace pelx::av {

/// Counts a call in unless the module is not running, in which case it answers false and counts nothing.
bool enterCall(const char* name, int32_t index);

/// A session's fate as AV tells it: closed, timed out or invalid; other codes as they are.
int32_t sessionFate(int32_t coreCode);

// The table's life, for the module's start and end.
bool makeIndexTable(int32_t size);
void freeIndexTable();
int32_t indexTableSize();

/// The entry of an index on which the caller holds a reference; it stays put while the reference does.
VemroAVInterfaceNode* referencedEntry(int32_t index);

/// Runs the action on the connection of every live entry, holding a reference, outside the table lock.
void forEachConnection(void (*action)(IVemroAV* av, int32_t index));

/// Drops the owner's reference of every entry that still has one: the application never stopped it.
void dropRemainingOwners();

/// Deletes the connection of the index whose last reference a callback dropped on the connection's read
/// thread, and frees the index: called by that thread once it is past every other use of the connection.
void finishReleaseOnReadThread(int32_t index);

}  // namespace pelx::av
