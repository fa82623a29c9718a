// All that the core knows about one session. Every field is guarded by gSessionLock; a record as it is
// constructed is a free slot.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>

#include "TConnection.h"
#include "core_internal.h"
#include "servers/master_table.h"
#include "session/connect_states.h"
#include "session/session_tasks.h"
#include "wire/address.h"
#include "wire/identity.h"
#include "wire/server_messages.h"

namespace pelx {

inline constexpr int32_t kMaxServersPerSession = 32;

/// device_auth_type while there is no key.
inline constexpr int32_t kNoAuthentication = -1;

/// From this connect-path version on, peers use the long random ID and can try paths side by side.
inline constexpr uint8_t kParallelPathVersion = 10;

enum SlotState : uint8_t { kSlotFree, kSlotConnecting, kSlotConnected, kSlotClosedByRemote, kSlotTimedOut };
enum RecordKind : uint8_t { kTableRecord, kHalfOpenRecord };

/// Lower is better, and a session only ever moves to a better path.
enum SendPath : int32_t { kPathNone = -1, kPathLan, kPathP2P, kPathUdpRelay, kPathTcpRelay };

enum ConnectProgress : uint8_t { kConnectIdle, kConnectRunning, kConnectHasPath };
enum ResponseTiming : uint8_t { kResponseUntimed, kResponseTimed, kResponseTiming };
enum AuthVerdict : uint8_t { kAuthNoVerdict = 0, kAuthWrongKey = 2, kAuthDisabled = 3 };
enum MasterLink : uint8_t { kMasterNotConnected, kMasterConnected, kMasterGivenUp };

/// A field that is written under its lock but also read without it. Unlike std::atomic it can be copied
/// along with its record.
template <class T>
class Published {
public:
    Published(T value) : value_(value) {}
    Published(const Published& other) : value_(T(other)) {}
    Published& operator=(const Published& other) {
        value_ = T(other);
        return *this;
    }
    operator T() const { return value_; }

private:
    std::atomic<T> value_;
};

}  // namespace pelx

enum characterType_e : uint32_t { CHARA_PELX_CLIENT, CHARA_PELX_DEVICE };

struct ConnectTimeMeasure {
    timeval tvConnectStart{};
};

/// What a device knows of a client whose handshake has begun, and the first part of every session.
struct PRE_SESSION_INFO {
    char UID[24]{};  ///< The device's, terminated.
    pelx::RecordKind sessionType = pelx::kTableRecord;
    pelx::Published<pelx::SlotState> bFlag = pelx::kSlotFree;
    uint8_t NatType = NAT_UNKNOWN;  ///< The peer's.
    uint8_t nConntPathVersion = 0;
    characterType_e character = CHARA_PELX_CLIENT;  ///< Our role.
    ClientRandomID sClientRandomID;
    SESSION_TASK_LIST sTaskList;
    pelx_ip_addr remoteLAN;
    LanSearchState eLANSearchState = LAN_SEARCH_NONE;
    uint32_t PELXVersion = 0;  ///< The peer's.
    ConnectTimeMeasure tConnectTime;
    uint16_t nPELXPort = 0;
    bool isDeviceSupportPelxRecord2 = false;

    bool isDevice() const { return character == CHARA_PELX_DEVICE; }
    bool hasEnded() const { return bFlag == pelx::kSlotClosedByRemote || bFlag == pelx::kSlotTimedOut; }

    /// For an older peer.
    void shortenRandomId() { sClientRandomID = pelx::shortRandomId(sClientRandomID.nRandomID); }
};
using PreSessionInfo_t = PRE_SESSION_INFO;

/// One P2P server as one connect or online check sees it.
struct SERVER_INFO {
    pelx::ConnectionRef pConn;  ///< Over TCP; the session ends it.
    pelx_ip_addr UDPAddr;
    pelx_ip_addr TcpAddr;
    UDPRelayConnectState eUDPRelayConnectState = UDP_RELAY_CONN_NONE;
    TCPConnectState eTCPConnectState = TCP_CONN_NONE;
    uint32_t nPreMs = 0;  ///< nPassedMs at the last TCP request; 0 when one is due.
    bool bTcpChosen = false;
    bool bUdpChosen = false;
    uint8_t nVersion = 0;
    int8_t nErrcode = 0;          ///< What it last said of the device, as a result code.
    int32_t nLastLoginTime = -1;  ///< Milliseconds since the device logged in there.
    uint32_t nLastLoginTimestamp = 0;
    uint32_t DeviceStatus = 0;
};

struct st_ReadBuf_Node;

struct st_ReadBuf_List {
    st_ReadBuf_Node* Head = nullptr;
    st_ReadBuf_Node* Tail = nullptr;
    uint32_t Count = 0;
};
using ReadBufList_t = st_ReadBuf_List;

namespace pelx {

struct Channel {
    bool ChON_OFF = false;
    bool nPelxRcvIdleFlag = false;   ///< The receive callback ran since the idle callback did.
    uint16_t HeaderPacketCount = 0;  ///< The packet number that the reader expects next.
    uint16_t RX_TotalPacketCnt = 0;
    uint32_t RX_Packetcount = 0;
    uint32_t TX_Packetcount = 0;
    st_ReadBuf_List ReadBufList;
    pelxRcvFn pPelxRcvFn = nullptr;
    pelxRcvFn pPelxRcvIdleFn = nullptr;
    pelxChannelCloseFn ppelxChannelCloseFn = nullptr;
    pelxChannelCloseFnWithArg ppelxChannelCloseFnWithArg = nullptr;
    void* ppelxChannelCloseArg = nullptr;
};

}  // namespace pelx

struct SESSION_INFO : PRE_SESSION_INFO {
    PRE_SESSION_INFO& sConnectInfo() { return *this; }

    bool isConnectingClient() const { return bFlag == pelx::kSlotConnecting && !isDevice(); }
    bool hasKnockedThrough() const { return eUDPP2PConnectState == UDP_P2P_CONN_SUCCES; }
    bool gaveUpPunching() const {
        return eUDPP2PConnectState == UDP_P2P_CONN_SKIPPED || eUDPP2PConnectState == UDP_P2P_CONN_TIMEOUT;
    }

    int32_t nSIDMapped = -1;  ///< The slot's own SID; -1 in the device's login record.

    /// Never the same for two occupants of a slot, and 0 while it is free. A call that slept compares it.
    pelx::Published<uint32_t> generation = 0;

    // The running session.
    pelx::Channel channels[PELX_MAX_CHANNELS];
    sessionStatusCB pfxSessionStatusFn = nullptr;
    uint8_t AliveTimeoutCnt = 0;  ///< Seconds since the peer was heard.
    int32_t nSendAliveIdle = 0;
    bool bReturnToUserConnected = false;  ///< A listen has handed it over.
    bool bGotResposeOfRemote = false;
    bool bPartialEncryptionCapability = false;
    bool bPartialEncryptionEnable = false;
    uint8_t nRemoteProtocolVersion = 0;
    pelx::ResponseTiming ResponseTimeAck = pelx::kResponseUntimed;
    qova_TickCount_t ResponseTime = 0;  ///< The tick at the start, then the milliseconds measured.

    // The paths to the peer, and the one in use. The connections belong to others.
    pelx::SendPath nConnectedMode = pelx::kPathNone;
    pelx::ConnectionRef pConnectedConn;
    pelx_ip_addr remote;
    pelx::ConnectionRef pLANConn;
    pelx::ConnectionRef pP2PConn;
    pelx_ip_addr remoteP2P;
    pelx::ConnectionRef pUDPRlyConn;
    pelx_ip_addr remoteUDPRelay;
    pelx::ConnectionRef pRelayTcpConn;
    pelx_ip_addr remoteTCPRelay;
    sockaddr_in remoteWAN{};
    uint8_t Mode = CONN_MODE_P2P_MODE;  ///< As the handshake that connected it reported.
    uint16_t RelaySID = 0;
    uint8_t cRelayServerProtocolVersion = 0;

    // What the connect was asked, and how far it has come.
    PELXConnectInput connect_input{};
    int32_t device_auth_type = pelx::kNoAuthentication;
    bool rental_flag = false;
    bool bParallel = false;  ///< It runs in a SID that the caller reserved.
    /// An online check holds it, under a SID that no caller was given: a close, a connect or a stop that
    /// names it has mistaken it for one of its own.
    bool bBorrowedByCheck = false;
    bool bStopConnect = false;
    pelx::ConnectProgress bFlagOnConnect = pelx::kConnectIdle;
    UDPPreConnectState eUDPPreConnectState = UDP_QUERY_DEVICE_NONE;
    UDPP2PConnectState eUDPP2PConnectState = UDP_P2P_CONN_NONE;
    UDPRelayConnectState eUDPRelayConnectState = UDP_RELAY_CONN_NONE;
    TCPConnectState eTCPConnectState = TCP_CONN_NONE;
    bool isPreConnectChecked = false;
    bool isTCPOnly = false;

    // What the servers and the device have said.
    pelx::SessionMasters masters;
    SERVER_INFO tServerInfo[pelx::kMaxServersPerSession];
    int32_t nServerIndex = -1;  ///< Of the device's list in gVPGServerList, when it was found.
    VPG nServerGroup{};         ///< Of that list, which may since have moved to another slot.
    int32_t nFirstRespondServerIndex = -1;
    timeval tvFirstSleep{};  ///< When a server first reported on the device.
    pelx_ip_addr RelayServerAddrUDP;
    PARALLEL_CONNECT_ABILITY eParellelConnectAbility = PARALLEL_CONNECT_UNKNOWN;
    bool isDeviceUseAuthKey = false;
    bool bGotUDPPacket = false;
    bool bFlagGotPunchInfo = false;
    sockaddr_in aDeviceWanAddr[8]{};
    sockaddr_in aDeviceLanAddr[4]{};
    uint32_t aDeviceWanAddrParam[8]{};
    uint16_t nPacketCount = 0;  ///< Of the last knock answer, which ours echoes.

    // Refusals.
    bool bFlagDeviceNOTListen = false;
    bool bFlagDeviceFullSession = false;
    bool bFlagDeviceNoRelay = false;
    bool bFlagNoTcpRelay = false;
    bool bFlagByPortRejected = false;
    pelx::AuthVerdict bFlagAuthenticationResult = pelx::kAuthNoVerdict;
    timeval tvFirstKeyRefusal{};  ///< The first from a server that may have been meant for this connect.
    bool bKeyProven = false;      ///< A server answered this connect's precheck on its own TCP connection.

    // The phase tasks' own bookkeeping.
    bool bFirstRunOfQueryDeviceInTask = false;
    bool bFirstRunOfPrecheckInTask = false;
    bool bFirstRunOfRelayRequestInTask = false;
    bool bFirstRunOfSessionInfoRequestInTask = false;
    int32_t query_device_master_index = 0;
    uint16_t nP2PRequestNextServIndex = 0;
    int32_t nDoP2PRequestTime = 0;
    int32_t nLANPassedMs = 0;
    uint16_t nLanConnectTimeoutTick = 0;
    bool bResetLanConnectTimeoutTick = false;
    uint32_t nPassedMs = 0;  ///< In the current step of the TCP path.
    uint32_t nRecvTCPPrecheckRTime = 0;
    timeval tvStartCountDown2ClosePrecheckTask{};

    // TCP connections to the masters, which the session ends.
    pelx::ConnectionRef TcpMasterConn[pelx::kMaxMasters];
    pelx::MasterLink bTcpMasterStatus[pelx::kMaxMasters]{};
    bool bTcpMasterConnected[pelx::kMaxMasters]{};
    uint32_t nTcpMasterPreMs[pelx::kMaxMasters]{};
    uint8_t TcpConnectedMasterCnt = 0;
    uint8_t TcpConnectedMasterThreadExitCnt = 0;  ///< Attempts that have not ended.
    bool bMasterTCPClosed = false;
    bool eTcpConnectedServerStatus = false;  ///< The device's login has a TCP connection to a server.
};
using SessionInfo_t = SESSION_INFO;
