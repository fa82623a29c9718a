// One AV connection: its operation table, the channel under it, the protocol state of the current start,
// the application's options and the connection lock. Owned by one entry of the AV index table.
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "congestion/kuve.h"
#include "connection/frame_state.h"
#include "connection/general_state.h"
#include "connection/operations.h"
#include "connection/quality_state.h"
#include "connection/request_state.h"
#include "pelx/av.h"
#include "pelx/export.h"
#include "receive/receive_state.h"
#include "send/send_state.h"
#include "sync.h"
#include "thread.h"

/// The protocol state of one start. Each feature keeps its own part; together they read as one record.
struct AVInfo_t : pelx::av::AvGeneralState,
                  pelx::av::AvFrameProtocolState,
                  pelx::av::AvSendState,
                  pelx::av::AvReceiveState,
                  pelx::av::AvQualityState,
                  pelx::av::AvRequestState {};

/// Options that the application set; they outlive the protocol state.
struct AVUserConfig_t {
    uint32_t m_maxClientBufSize = 0x100000;
    int32_t m_audioLostCondition = 25;
    uint32_t m_nResendQueueSize = 0x40000;
    uint16_t nPacketDelayInterval = 0;
    uint16_t m_nDelay = 0;
    uint32_t bIsUsrSetupClientBufSize = 0;
};

using IVemroAvAuthCallback = int32_t (*)(IVemroAV* av, const char* account, const char* password);
using IVemroAvPasswordAuthCallback = int32_t (*)(IVemroAV* av, const char* account, char* password,
                                                 uint32_t size);
using IVemroAvTokenAuthCallback = int32_t (*)(IVemroAV* av, const char* identity, char* token, uint32_t size);

/// The plain mode of the old server starts, beside the public modes.
inline constexpr AvSecurityMode AV_SECURITY_LEGACY = static_cast<AvSecurityMode>(3);

struct AVConn {
    IVemroAVInner avInterface;  ///< first, so that the connection is its IVemroAV
    IVemroChannel* channelInterface = nullptr;
    AVInfo_t avInfo;
    AVUserConfig_t avUserConfig;
    AVKUVEConfig_t* avKUVEConfig = nullptr;
    AvSecurityMode securityMode = AV_SECURITY_SIMPLE;
    pelx::Mutex avConnLock;
    /// Lives as long as the connection, not as the protocol state that a stop rebuilds under a waiting call.
    pelx::Event sendWaiters;
    int32_t gnLoginSerialNoCount = 0;
    std::atomic<int32_t> bReadThreadRunning{0};
    /// Joined by whoever waits for it to end, so that none of it runs once a stop has returned: its exit
    /// frees what OpenSSL keeps for each thread.
    pelx::Thread readThread;
    /// Work left to the read thread for the end of its loop, as it still works on the connection until
    /// then and nobody may wait for it: a stop or exit that a callback made on it leaves the protocol
    /// state; the last reference, dropped by such a callback or by one on another connection's read
    /// thread, leaves the AV index, released once the thread is past every use of the connection; and a
    /// stop that a callback on another connection's read thread made leaves itself, with its call's
    /// reference, since each of the two threads may be inside a callback that stops the other. Under
    /// readEndLock, a leaf taken under any other; other threads leave work only while readEndOpen.
    pelx::Mutex readEndLock;
    bool readEndOpen = false;
    bool releaseStateAtReadEnd = false;
    int32_t releaseIndexAtReadEnd = -1;
    int32_t stopIndexAtReadEnd = -1;
    const char* stopNameAtReadEnd = nullptr;
    AvAuthType auth_type = AV_AUTH_PASSWORD;
    IVemroAvAuthCallback serverAuthFn = nullptr;
    IVemroAvPasswordAuthCallback serverPasswordAuthFn = nullptr;
    IVemroAvTokenAuthCallback serverTokenAuthFn = nullptr;
    char* account_or_identity = nullptr;
    uint32_t enable_two_way_stream = 0;
    uint32_t remote_enable_two_way_stream = 0;
    int32_t accept_empty_password = 0;
    /// Set by a server's start; the read thread calls them.
    pelx::av::AvRequestCallbacks requests;
    /// Calls inside one of the protocol state's events with the connection lock let go, and the event
    /// that tells when one left: the state is not made anew while such a call is inside.
    std::atomic<int32_t> callsInStateWaits{0};
    pelx::Event stateWaitsLeft;
};

inline AVConn* avConnOf(IVemroAV* av) {
    return reinterpret_cast<AVConn*>(av);
}

PELX_BEGIN_EXPORTS

/// Makes the connection of one AV index, with its channel; `serviceType` 1 is the server. 0, or
/// AV_ER_NOT_INITIALIZED, AV_ER_INVALID_ARG, the session's fate as an AV code, AV_ER_MEM_INSUFF,
/// AV_ER_NOT_SUPPORTED (the cloud login over DTLS) or the channel's code.
int32_t IVemroAVNew(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                    uint8_t channel, const char* account, const char* password, const char* cipherSuites,
                    int32_t acceptEmptyPassword, IVemroAV** out);
/// Stops and frees it. AV_ER_NOT_INITIALIZED, with nothing freed, unless the module is initialised.
int32_t IVemroAVDelete(IVemroAV* av);

int32_t AVConnectionNew(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                        uint8_t channel, const char* account, const char* password, const char* cipherSuites,
                        int32_t acceptEmptyPassword, IVemroAV** out);
int32_t AVConn_construct(AVConn* conn, AvSecurityMode mode, AvAuthType authType, int32_t serviceType,
                         int32_t SID, uint8_t channel, const char* account, const char* password,
                         const char* cipherSuites, int32_t acceptEmptyPassword);
void AVConn_deconstruct(AVConn* conn);
void AVConnectionRelease(AVConn* conn);

void avConnectionLock(AVConn* conn);
void avConnectionUnlock(AVConn* conn);

/// Under the connection lock, by a start: the protocol state of a new start, in place of what an
/// earlier one left. 0, or AV_ER_MEM_INSUFF with the state released again.
int32_t __initAVConnAVInfo(AVConn* conn);
/// Under the connection lock, once the threads of the start have ended; a second call releases nothing.
/// Leaves the role's exit flag and stop bit raised, so that the connection reads as stopped.
void __unInitAVConnAVInfo(AVConn* conn);

/// Reports a statistic event (1 to 30) of the connection: 0, the KUVE level at the close of a second, or
/// AV_ER_KUVE_CLEAN_BUFFER. Any thread; it takes the connection lock only for the events that step KUVE,
/// which the sender thread does not report.
int32_t _avCalu(AVConn* conn, uint32_t event, uint32_t value);

PELX_END_EXPORTS

namespace pelx::av {

/// Stops the connection and frees it, whatever state the module is in: the last reference does so.
void destroyConnection(IVemroAV* av);

/// Under the connection lock: waits for a notice on an event of the protocol state later than `seen`,
/// with the lock let go, and takes the lock again.
void waitInState(AVConn* conn, Event& event, uint32_t seen, Deadline deadline);

/// Raises the role's exit flag and the module's stop bit: what a force stop and a released state show.
void raiseStopped(AVConn* conn);

/// The session's fate as the sending and receiving calls report it, from what the read thread saw or what
/// the core says now: 0, or its AV code.
int32_t sessionFate(const AVConn* conn);

}  // namespace pelx::av

/// The channel's role once there is a channel; the start's role before.
inline bool isServerRole(const AVConn* conn) {
    IVemroChannel* channel = conn->channelInterface;
    return channel != nullptr ? channel->ops.GetRole(channel) == kRoleServer : conn->avInfo.m_SorC == 1;
}

// The connection's fate, as every waiting call tests it.

inline bool isAVConnConnected(const AVConn* conn) {
    return conn->avInfo.m_isConnected != 0;
}

// A start and a stop build the protocol state anew under the connection lock, its atomic flags too; so
// a call that does not hold the lock yet reads the state under the lock.

/// Whether the connection speaks the packet protocol.
inline bool speaksPacketProtocol(AVConn* conn) {
    const pelx::Lock lock(conn->avConnLock);
    return conn->avInfo.m_bNewAVAPIProtocol != 0;
}

inline bool isConnectedNow(AVConn* conn) {
    const pelx::Lock lock(conn->avConnLock);
    return isAVConnConnected(conn);
}

inline bool isAVConnectingOrConnected(const AVConn* conn) {
    return conn->avInfo.m_nSID != -1;
}

/// The session error that the read thread met, or 0.
inline int32_t _checkAVConnAVClientStoped(const AVConn* conn) {
    if (conn->avInfo.m_bExit) return -20015;
    if (conn->avInfo.m_bAbortedSess) return -20016;
    if (conn->avInfo.m_bInvalidSID) return -20010;
    return 0;
}

/// 1 when the connection's role was stopped, or told to exit before its login completed.
inline int32_t CheckAvConnForceStoped(const AVConn* conn) {
    const AVInfo_t& info = conn->avInfo;
    const bool server = info.m_SorC == 1;
    if ((server ? info.force_stop_server : info.force_stop_client) != 0) return 1;
    if (isAVConnConnected(conn)) return 0;
    return (server ? info.bForceExitServer : info.bForceExitClient) == 1 ? 1 : 0;
}
