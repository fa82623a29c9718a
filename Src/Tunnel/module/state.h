// The tunnel's module state: the handler table of one entry a SID with its 256 channel records, the
// thread records, and the locks. Lock order: gPauseLock, gLOCK, a channel's lockBuffer, then RDT.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include "buffer/condition.h"
#include "buffer/socket_buffer.h"
#include "module/registration.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_server.h"
#include "protocol/messages.h"
#include "sync.h"
#include "thread.h"

namespace pelx::tunnel {

inline constexpr int32_t kMaxSessions = 256;
inline constexpr int32_t kChannels = 256;
inline constexpr int32_t kDefaultThreshold = 512000;

/// isUsed of a channel record.
enum ChannelUse : uint8_t { kChannelFree = 0, kChannelInUse = 1, kChannelReleased = 2 };
/// bPauseLocal: 0 reading; 1 no pause asked; +2 on each PAUSE; 2 after WAKE (one more read, then 3); 3 and
/// above paused, until a RESUME sets 0 or a WAKE 2.
inline constexpr uint8_t kPausedLocal = 3;
/// Where PAUSEs stop counting. A sound peer pauses once and then resumes or wakes; one that pauses again and
/// again keeps the channel paused, as a count that came round past its top would let it read again.
inline constexpr uint8_t kPauseCountTop = UINT8_MAX;

struct st_LanDirectRemainData {
    char* buf;
    uint32_t size;
    uint32_t offset;
};

/// One tunnel channel. gLOCK guards the use state, number and sockets; lockBuffer the buffer.
struct st_P2PTunnelInfo {
    uint8_t Ch;
    std::atomic<uint8_t> isUsed;
    std::atomic<uint8_t> isRecvEnd;
    std::atomic<uint8_t> isSendEnd;
    int32_t localSocketFd;
    std::atomic<uint8_t> bPauseRemote;  ///< Changed only under gPauseLock, cleared by a release.
    std::atomic<uint8_t> bPauseLocal;
    std::atomic<int32_t> tunnelDataEndReceived;
    SocketBuffer buffer;
    Mutex* lockBuffer;  ///< Created once by the start, kept across every clearing.
    std::atomic<uint8_t> isLanDirect;
    int32_t internalLanDirectFd;
    int32_t externalLanDirectFd;
    uint8_t bL2Rclose;
    uint8_t bR2Lclose;
    st_LanDirectRemainData localToRemoteRemain;
    st_LanDirectRemainData remoteToLocalRemain;
    /// Bytes written to the local socket since the last wake decision; the sender's own.
    std::atomic<uint32_t> sentSinceWake;
};

/// The calls that one owner (a session, or a connect before its session) makes on its stream. RDT gives an
/// ended stream's ID to the next stream it creates, so a call that entered after the end could act on
/// another stream: the first `end` marks the stream ended, so that no call enters, wakes a write that waits
/// for room, waits for the calls inside, and only then aborts or destroys it, once. Its lock is taken after
/// the connect records and is never held across an RDT call.
class StreamGate {
public:
    /// A new stream; its generation tells a thread that outlived the last one that this is not its own.
    void open(int32_t rdtId);
    /// The stream's ID with the call counted in, or -1 once it is ended or none is open.
    int32_t enter(uint32_t* generation = nullptr);
    void leave();
    bool ended() const { return ended_.load(); }
    uint32_t generation() const { return generation_.load(); }
    /// Ends the stream by abort or destroy: RDT's answer, or RDT_ER_INVALID_RDT_ID when it was ended already.
    /// A destroy with a deadline waits for the peer to take what was written only until then, and aborts
    /// past it. An abort of a stream that a destroy ends already makes that destroy an abort. Called by a
    /// thread that is inside one of the stream's calls (an application's callback on the message reader),
    /// it cannot wait for that call: it answers 0, and the last call to leave aborts the stream.
    int32_t end(bool abort, Deadline drainBy = Deadline::never());
    /// Whoever ends this stream aborts it, and a destroy that waits for the peer now becomes an abort; it
    /// returns at once. A stop calls it, as a peer that reads nothing would hold a destroy for ever.
    void askAbort();

private:
    /// Where an end is: a destroy waits for the peer, in the gate or inside RDT_Destroy.
    enum class Ending : uint8_t { None, Waiting, Draining, Destroying };
    bool drained(int32_t rdtId, Deadline drainBy);
    /// Aborts the stream of that RDT generation only, when it is known; any stream on the ID without it.
    static int32_t abortStream(int32_t rdtId, std::optional<uint32_t> rdtGeneration);
    /// Destroys the stream of that RDT generation only, when it is known; any stream on the ID without it.
    static int32_t destroyStream(int32_t rdtId, std::optional<uint32_t> rdtGeneration);
    /// Whether the calling thread is inside one of this gate's calls.
    bool heldHere() const;

    Mutex lock_;
    Event left_;  ///< A call left, or an abort was asked for.
    int32_t id_ = -1;
    /// RDT's generation of the stream on id_, when RDT could tell it.
    std::optional<uint32_t> rdtGeneration_;
    int32_t inside_ = 0;
    Ending ending_ = Ending::None;
    bool abortAsked_ = false;
    /// The stream that the last call to leave aborts; -1 when none. RDT keeps its ID until then.
    int32_t abortOnLeave_ = -1;
    std::optional<uint32_t> abortOnLeaveGeneration_;
    std::atomic<bool> ended_{true};
    std::atomic<uint32_t> generation_{0};
};

/// One call on a gate's stream, counted in for its scope.
class [[nodiscard]] StreamUse {
public:
    explicit StreamUse(StreamGate& gate) : gate_(gate), id_(gate.enter(&generation_)), outer_(tInnermost) {
        tInnermost = this;
    }
    ~StreamUse() {
        tInnermost = outer_;
        if (id_ >= 0) gate_.leave();
    }
    StreamUse(const StreamUse&) = delete;
    StreamUse& operator=(const StreamUse&) = delete;

    explicit operator bool() const { return id_ >= 0; }
    int32_t id() const { return id_; }
    uint32_t generation() const { return generation_; }

private:
    friend class StreamGate;
    /// The calls that this thread is inside, innermost first.
    static inline thread_local const StreamUse* tInnermost = nullptr;
    StreamGate& gate_;
    uint32_t generation_ = 0;
    int32_t id_;
    const StreamUse* outer_;
};

/// The flow-control thresholds of a session.
struct FlowThresholds {
    uint32_t nPauseThreshold;
    uint32_t nResumeThreshold;
};

/// Both thresholds in one word, stored and read together, so that two settings at once never leave one's
/// pause threshold beside the other's resume threshold.
class ThresholdWord {
public:
    FlowThresholds load() const {
        const uint64_t word = word_.load();
        return {static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)};
    }
    void store(FlowThresholds thresholds) {
        word_ = uint64_t{thresholds.nPauseThreshold} << 32 | thresholds.nResumeThreshold;
    }

private:
    std::atomic<uint64_t> word_{0};
};

struct st_P2PTunnelHandler {
    std::atomic<int32_t> isUsed;
    std::atomic<int32_t> RDTID;
    /// Every call of the session's threads, and of the calls that serve it, on the stream RDTID names.
    StreamGate stream;
    st_P2PTunnelInfo info[kChannels];
    std::atomic<uint32_t> LastTransmissionTime;
    ThresholdWord thresholds;
    /// The LAN-direct choice: a connect sets them while an accept thread of a mapping of the SID's last
    /// session may still read them.
    std::atomic<uint8_t> isProxy;
    std::atomic<bool> remoteEnableProxy;
    std::atomic<uint32_t> remoteIP;
    /// 1 once the core has reported the end of the tunnel session's core session (markSessionEnded).
    std::atomic<int32_t> isRemoteTimeoutClosed;
    /// Counts the tunnel sessions of the SID, so that the core's report of an older one's end, which may
    /// come late, never marks a newer one. Under statusLock, with the mark's changes.
    uint32_t sessionNumber;
    /// Taken alone, for the mark and the count; the core's threads take it under their own locks.
    Mutex statusLock;
    /// What the server's login answer allows, set by a connect while the mapping calls of the SID's last
    /// session may read them.
    std::atomic<bool> enablePortVerify;
    st_PortVerify serverPortVerifyResp;
    std::atomic<int8_t> serviceIdVerifyState;
    st_ServiceVerify serverServiceVerifyResp;
    std::atomic<uint8_t> p2pTunnelSessionConnected;
    std::atomic<uint8_t> p2pTunnelServerAbort;
    /// The channel of a server's create in progress, so that its stop can break it; -1 when none.
    std::atomic<int32_t> creatingChannel;
    /// Wakes the socket reader's poll: a new channel, a resume, a drained buffer or a stop.
    int32_t wakeFd;
    /// Control messages that went ahead of a full stream since the peer last made room (writeControl).
    std::atomic<uint32_t> controlPastRoom;
};

struct st_P2PTunnelThreadInfo {
    uint16_t SID;
    std::atomic<uint8_t> isUsed;
    Thread threadID_AgentTunnelHandler;
    Thread threadID_TunnelHandlerReadSocket;
};

/// The server's callbacks, each registration with its argument, read by the sessions' threads; cleared by
/// the common start.
struct st_P2PTunnelAuthInfo {
    Registration<ServerStartCallbacks> start;
    Registration<PortVerifyCallback> portVerify;
    Registration<ServiceVerifyCallback> serviceVerify;
};
extern st_P2PTunnelAuthInfo gTunnelAuthInfo;
/// Which messages a session acts on: a server ignores the answers, an agent the requests.
extern std::atomic<bool> gIsServerRole;

extern std::atomic<int32_t> tunnel_connection_type;
extern std::atomic<int32_t> gMaxConnectionAllowed;
extern std::atomic<uint8_t> gbFlagTunnelInitialized;
extern std::atomic<uint32_t> gbFlagTunnelDeinitializing;
extern std::atomic<int32_t> gFlagP2PTunnelRun;
extern std::atomic<int32_t> gFlagP2PTunnelAgentRun;
extern uint8_t gbFlagTunnelIsLanDirect;
extern st_P2PTunnelHandler* gP2PTunnelHandler;
extern st_P2PTunnelThreadInfo* gThreadRunStatus;
extern std::atomic<uint32_t> gLocalTcpRecvBufSize;

Mutex& channelLock();  ///< gLOCK
Mutex& pauseLock();    ///< gPauseLock
/// Held by a role's initialisation: one role at a time, and none while a stop still runs.
Mutex& startLock();
bool canStart();
/// Marks the role's stop begun, when that role runs and no stop does; else false and nothing changes.
bool beginStop(bool serverRole);
/// Wakes the sender: a DATA message arrived, or the tunnel stops. Made by the common start, ended by its
/// stop once the sender and every message reader have ended.
extern PELX_Condition gMessageIncomingFlag;
/// Wakes the mapping calls that wait for the server's verification answer.
Event& verifyAnswered();

/// Held by every public call that uses the tables. A stop refuses new calls, wakes those inside and waits
/// until none is left before it frees what they use.
class [[nodiscard]] TunnelCall {
public:
    TunnelCall();
    ~TunnelCall();
    TunnelCall(const TunnelCall&) = delete;
    TunnelCall& operator=(const TunnelCall&) = delete;

    /// False when the tunnel is not initialised or stopping: the call answers TUNNEL_ER_NOT_INITIALIZED.
    explicit operator bool() const { return admitted_; }

private:
    bool admitted_;
};
/// For the stops, once they have refused new calls: runs `wake` until no call is inside, every 100 ms, so
/// that a call that reached its wait after one round is woken by the next.
void waitForCalls(void (*wake)());

bool validSid(int32_t sid);
/// Sets the flow-control thresholds of a session: the pause threshold, and four fifths of it to resume.
void setThresholds(st_P2PTunnelHandler& handler, uint32_t pauseBytes);
/// The handler of a SID in range, or null.
st_P2PTunnelHandler* handlerOf(int32_t sid);
uint32_t nowSeconds();

/// Closes a local socket of the tunnel, with a line in the log.
void pelx_socket_closeT(int32_t socket);
void ResetTunnelInfo(st_P2PTunnelInfo* info);
void ReleaseTunnelInfo(st_P2PTunnelInfo* info);
void ResetTunnelHandler(st_P2PTunnelHandler* handler);
/// Makes the handler's session a new one for the core's reports: the mark is cleared, and the report of an
/// earlier session's end no longer marks it. Before the new session's status callback is registered.
void newSessionStatus(st_P2PTunnelHandler& handler);
/// Marks the SID's tunnel session ended by the core, unless the report is of a session that the SID no
/// longer carries: one that is connected now is not the one that ended, and a tunnel session that began
/// since the report came is not its session either. Whether it marked.
bool markSessionEnded(int32_t sid, st_P2PTunnelHandler& handler);
void TunnelHandler_Release(st_P2PTunnelHandler* handler);
void ThreadInfo_Disable(st_P2PTunnelThreadInfo* record);

int32_t Translate_PELX_Error_Code(int32_t code);
int32_t Translate_RDT_Error_Code(int32_t code);

/// The common start and stop of both roles. The role is the tunnel's from a start that succeeded to the stop,
/// which ends the role's stop as well. `startRoleThreads`, when given, starts the role's own threads after
/// the sender: all of them, or it leaves none running. A start that answers a failure leaves nothing
/// initialised.
int32_t P2PTunnelInitialize(uint8_t bEnableLanDirect, bool serverRole, bool (*startRoleThreads)() = nullptr);
void P2PTunnelDeInitialize();

/// Wakes the socket reader of the session.
void wakeSocketReader(const st_P2PTunnelHandler& handler);
/// The message reader's loop on the session's stream: 0 once the handler is unused or the stream ended, else
/// the failure that ended it.
int32_t Tunnel_HandleData(int32_t sid, st_P2PTunnelThreadInfo* record);
/// The socket reader's body "tnl_read_socket"; its argument is the SID's thread record.
void* _thread_TunnelHandlerReadSocket(void* record);
/// The agent's connect records and mappings, cleared by its start and stop.
void _ConnectingInfo_Init();
/// Ends every connect in progress at the step it is in; the agent's stop runs it until none is left.
void stopAllConnects();
/// Ends a session's tunnel, as P2PTunnelAgent_Disconnect or P2PTunnelAgent_Abort do.
int32_t _P2PTunnelAgent_Disconnect_Internal(int32_t sid, bool abort);
/// The mapping table, made by the agent's start: false when memory ran out.
bool prepareMappings();
void stopAllMappings();
/// What ends the waits of a mapping's accept thread: the mapping's stop clears `running`, then notifies
/// verifyAnswered() and shuts the listening socket down, which a poll that watches it sees at once.
struct MappingStop {
    const std::atomic<bool>& running;
    int32_t listenFd;
};
/// Asks the server whether the port may be reached. The wait for its answer also ends when the session
/// ends, the agent stops, or `running` (when given) is cleared.
int32_t P2PTunnelAgent_Check_Port_Valid(int32_t sid, uint16_t port, uint16_t timeoutMs,
                                        const std::atomic<bool>* running = nullptr);
/// The LAN-direct thread, and the choice at accept: whether the connection may go on, and the direct
/// socket to the device, -1 for the tunnel's way. A stop of the mapping ends every wait of the choice,
/// and the connection does not go on.
struct LanChoice {
    bool allowed;
    int direct;
};
bool startLanDirect(Thread& thread);
void stopLanDirect(Thread& thread);
LanChoice chooseLanDirect(int32_t sid, uint16_t remotePort, MappingStop stop);
void wakeLanDirect();
void setStatusCallback(tunnelStatusCB callback, void* argument);
/// Returns once no status callback runs; the stop calls it before it frees what they see.
void waitForStatusThreads();
/// The core's status callback of every tunnel session.
void Tunnel_SessionStatusCB(int32_t sid, int32_t code);
/// Makes a local socket non-blocking, with the tunnel's receive buffer when asked: the socket's flags
/// before, or a negative value when they cannot be read. The option only tells the log who asks.
int32_t PELX_Set_TCP_Socket_Option(int32_t socket, int32_t option, bool setRecvBuf);

/// The sender thread's body, started by the common start.
void* _thread_Sender(void* unused);
void Tunnel_NotifySenderThread();

/// What a tunnel write answers when the stream took only part of the message (RDT_Write's short count at
/// the stream's end or when memory ran out); the write has then ended the session, as the cut message
/// leaves the peer unable to tell where the next one begins.
inline constexpr int32_t kMessageCut = TUNNEL_ER_DISCONNECTED;
/// Writes a whole message to the stream in one call: its size, the stream's failure, or kMessageCut. Unless
/// it may wait, it never waits for room.
int32_t writeWhole(int32_t rdtId, const uint8_t* bytes, size_t size, bool mayWait = true);
/// Writes one message to the stream in one call, as writeWhole.
int32_t writeMessage(int32_t rdtId, uint8_t type, uint8_t channel, Bytes body);
/// Writes a control message of the session, and sends it now, without ever waiting for room: the threads
/// that serve every session, and the message reader that the peer's stream needs, write them. Below the
/// stream's limit it goes as any message; on a full stream RDT takes it ahead of the window. Its size, the
/// stream's failure, or kMessageCut once the peer has kept too many of them waiting (the session ends).
int32_t writeControl(st_P2PTunnelHandler& handler, int32_t rdtId, uint8_t type, uint8_t channel, Bytes body);

/// How long one read of `readWhole` waits, so that `ended()` is asked every 100 ms: whoever ends a stream
/// waits for the reads inside to return.
inline constexpr std::chrono::milliseconds kReadStep{100};

/// Reads exactly the buffer's size from the stream, each read waiting at most `step` (and never past the
/// deadline); `ended()`, asked before each, can end the reading with a non-zero code of its own. 0, that
/// code, a stream code, or RDT_ER_TIMEOUT at the deadline.
template <class Ended>
int32_t readWhole(int32_t rdtId, MutableBytes buffer, Deadline deadline, std::chrono::milliseconds step,
                  Ended ended) {
    for (size_t have = 0; have < buffer.size();) {
        if (const int32_t code = ended(); code != 0) return code;
        if (deadline.passed()) return RDT_ER_TIMEOUT;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at() - Deadline::Clock::now());
        const auto wait = deadline.isNever() ? step : std::clamp(left, std::chrono::milliseconds{1}, step);
        const auto waitMs = std::min<int64_t>(wait.count(), std::numeric_limits<int32_t>::max());
        const int32_t got =
            RDT_Read(rdtId, reinterpret_cast<char*>(buffer.data() + have),
                     static_cast<int32_t>(buffer.size() - have), static_cast<int32_t>(waitMs));
        if (got == RDT_ER_TIMEOUT) continue;
        if (got < 0) return got;
        have += static_cast<size_t>(got);
    }
    return 0;
}

inline int32_t readWhole(int32_t rdtId, MutableBytes buffer, Deadline deadline,
                         std::chrono::milliseconds step = kReadStep) {
    return readWhole(rdtId, buffer, deadline, step, [] { return 0; });
}
/// Writes DATA_CLOSE for the channel number as a control message; the write's result. Callers name the
/// number, not a record, since a record that another thread releases meanwhile reads as channel 0.
int32_t SendTunnelDataClose(st_P2PTunnelHandler& handler, int32_t rdtId, uint8_t channel, uint8_t result);

/// Breaks the stream create on (sid, channel) while `creating()` says that one runs: RDT_Create_Exit finds
/// a create only once it is in RDT's table, and one that is on its way there would run its whole time.
/// 0, or RDT_Create_Exit's failure.
template <class Creating>
int32_t breakCreate(int32_t sid, uint8_t channel, Creating creating) {
    for (;;) {
        const int32_t result = RDT_Create_Exit(sid, channel);
        if (result != RDT_ER_INVALID_RDT_ID) return result;
        if (!creating()) return 0;
        std::this_thread::yield();
    }
}
/// The flow-control messages that decisions on one channel call for. The decisions are taken under
/// gPauseLock and gLOCK, on a record in use, so that no release or new set-up of the record comes between
/// them and what they read; the messages are written after gLOCK is left and before gPauseLock is, with
/// the channel number that the record had, as control messages, which never wait for room.
struct FlowNotices {
    uint8_t channel = 0;
    uint8_t types[2] = {};
    size_t count = 0;

    void add(uint8_t type) { types[count++] = type; }
    /// Writes them, each sent at once.
    void write(st_P2PTunnelHandler& handler, int32_t rdtId) const;
};
/// The bytes of the channel that wait to be written to its local socket: those in its buffer, and in all
/// with those that wait in the stream.
struct Backlog {
    size_t held = 0;
    uint64_t total = 0;
};
Backlog backlogOf(st_P2PTunnelInfo& info, int32_t rdtId);
/// PAUSE above the pause threshold, RESUME below the resume threshold.
void pauseOrResume(FlowThresholds thresholds, st_P2PTunnelInfo& info, uint64_t backlog, FlowNotices& notices);
void Tunnel_SendPauseCmd(st_P2PTunnelInfo* info, FlowNotices& notices);
void Tunnel_SendResumeCmd(st_P2PTunnelInfo* info, FlowNotices& notices);
void Tunnel_SendWakeCmd(st_P2PTunnelInfo* info, FlowNotices& notices);

}  // namespace pelx::tunnel
