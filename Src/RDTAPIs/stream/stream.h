// The stream table and one stream's state. Every field of a stream is guarded by gRDTGlobalLock but for
// the atomics; the public calls, the stream's two threads and the receive dispatch all take it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core_internal.h"
#include "pelx/rdt.h"
#include "pelx/schl.h"
#include "protocol/packet_head.h"
#include "reliability/ack_queue.h"
#include "reliability/acknowledgements.h"
#include "reliability/receive_list.h"
#include "reliability/send_list.h"
#include "sync.h"
#include "thread.h"
#include "window/cubic_window.h"

enum RdtModuleState : int32_t { RDT_STOPPED = 0, RDT_RUNNING = 1, RDT_STOPPING = 3 };
enum RdtThreadStatus : int8_t { RDT_THREAD_NONE = 0, RDT_THREAD_RUNNING = 2, RDT_THREAD_ENDED = 3 };

namespace pelx::rdt {

/// The watchdog's start, in seconds of cycles; once a destroy has begun the peer gets only a few.
inline constexpr uint8_t kWatchdogSeconds = 120;
inline constexpr uint8_t kWatchdogWhileDestroying = 5;
/// finStatus bits.
inline constexpr uint8_t kPeerFinArrived = 1;
inline constexpr uint8_t kOwnFinAcknowledged = 2;

/// Writes one datagram of the stream, plain or through its secure channel, with the stream's ways out for
/// acknowledgements and queued packets. `lastResult` keeps the write's answer for the send walk.
class StreamWire final : public PacketSender, public AckWriter {
public:
    explicit StreamWire(struct Stream& stream) : stream_(stream) {}
    bool send(const RDTList_t& item) override;
    bool queueAnswer(const RDTPacketHead_t& header) override;
    int32_t writeDirect(Bytes datagram) override;

    int32_t lastResult = 0;

private:
    struct Stream& stream_;
};

/// Everything of one stream from its create to its release.
struct Stream {
    Stream(int32_t sid, uint8_t channel, uint16_t payload)
        : SID(sid), ChID(channel), session(sid, channel), payloadSize(payload), wire(*this) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int32_t SID;
    uint8_t ChID;
    SessionChannel session;  ///< Never the next session that takes the SID.
    uint16_t payloadSize;    ///< Taken at create.

    uint8_t bFlagAllowWrite = 0;
    uint8_t bWdtHeartBit = 0;
    uint8_t finStatus = 0;
    uint8_t bRecvHeartBit = 0;
    uint8_t bWdtHeartBitAck = 0;
    uint8_t nRemoteIndex = 0;
    uint8_t bGotRemoteIndex = 0;
    int8_t bCreated = 0;
    std::atomic<int8_t> bSendThreadStatus{RDT_THREAD_NONE};
    std::atomic<int8_t> bRecvThreadStatus{RDT_THREAD_NONE};
    std::atomic<bool> bStopSendThread{false};
    std::atomic<bool> bStopRecvThread{false};
    int32_t ErrorCode = 0;

    U64 SendID = kFirstId;
    SendList sendList;
    ReceiveList RecvList;
    Acknowledgements acks;
    CubicWindow window;
    RoundTrip roundTrip;
    uint8_t SendTempBuf[kMaxPayloadBytes]{};
    uint16_t SendTempBufSize = 0;

    uint8_t bRcvEnd = 0;
    uint8_t remoteRevVersion = 0;
    uint8_t bLocalAbort = 0;
    uint8_t bRemoteAbort = 0;
    uint8_t bLocalDestroy = 0;
    int32_t bInRDTWrite = 0;  ///< Writes inside the stream.
    uint8_t bLocalExitFlag = 0;
    uint8_t bRemoteExitFlag = 0;
    uint8_t bFINSent = 0;
    uint64_t finSentTime = 0;
    int32_t nMinTimeout = 100;  ///< Milliseconds until the next resend falls due.
    int32_t nMaxSendBufferSize = -1;

    rdt_pkt_que_t ack_que{};
    bool ackQueueMade = false;
    PELX_sCHL_CTX* sChlCtx = nullptr;
    PELX_sCHL* sChl = nullptr;
    bool isSchlCreating = false;
    rdtServerAuthCb pfxServerAuthFn = nullptr;
    rdtClientAuthCb pfxClientAuthFn = nullptr;
    const void* pAuthFnInfo = nullptr;
    bool remote_is_schl = false;

    Thread sChlRecvThread;
    Thread Thread_send;
    StreamWire wire;

    AckPeer ackPeer() const { return {SID, ChID, nRemoteIndex, remoteRevVersion}; }
    AckContext ackContext(uint64_t nowUs) { return {window.SendBandWidthCnt, nowUs, roundTrip, wire}; }
};

}  // namespace pelx::rdt

/// One place of the table. It outlives its streams, so that a call that slept can tell that its stream
/// went: the generation changes with every release.
struct _RDTInfo {
    int32_t SID = -1;
    uint8_t ChID = 0;
    int8_t bUsed = 0;
    uint8_t nSpecificID = 0;  ///< The stream's own index, 1 to 254.
    uint32_t generation = 0;
    pelx::rdt::Stream* stream = nullptr;
    /// How the last stream here ended, for the calls that waited on it.
    uint32_t endedGeneration = UINT32_MAX;
    int32_t endedBy = RDT_ER_INVALID_RDT_ID;

    pelx::Event dataEvent;  ///< Readers: data came, or the receive side changed.
    pelx::Event roomEvent;  ///< Writers, destroys and creates: room, or the stream's state changed.
    pelx::Event sendEvent;  ///< The send thread: answers to send, or it is to stop.

    void notifyAll() {
        dataEvent.notify();
        roomEvent.notify();
        sendEvent.notify();
    }
};
using RDTInfo_t = _RDTInfo;

PELX_BEGIN_EXPORTS
extern RDTInfo_t* gRDTInfo;
extern int32_t gMaxInfoNumber;
extern std::atomic<int32_t> gInitialied;
extern std::atomic<uint32_t> g_max_payload_size;
PELX_END_EXPORTS

namespace pelx::rdt {

/// The one RDT lock (gRDTGlobalLock).
Mutex& globalLock();

/// Opens every public call: RDT_DeInitialize frees the table only once none is open.
class [[nodiscard]] RdtCall {
public:
    RdtCall();
    ~RdtCall();
    RdtCall(const RdtCall&) = delete;
    RdtCall& operator=(const RdtCall&) = delete;
    explicit operator bool() const { return admitted_; }

private:
    bool admitted_;
};

/// Lets go of the lock until the event has a notice after `seen` or the deadline passes, and takes it again.
void waitUnlocked(Event& event, uint32_t seen, Deadline deadline);

/// The slot of an ID in range, or null.
RDTInfo_t* slotOf(int32_t rdtId);

/// A stream that still is the one that a call found: `StreamRef` compares the generation.
struct StreamRef {
    int32_t id = -1;
    uint32_t generation = 0;
    /// The stream, if the slot still holds it. Under the lock.
    Stream* get() const;
    /// What a call that waited on it answers once it is gone.
    int32_t goneCode() const;
};

/// __RDTInfo_Acquire: -1 for a full table, -2 when the pair carries a stream; the pair is the record's
/// from now on.
int32_t __RDTInfo_Acquire(int32_t sid, uint8_t channel);
/// __RDTInfo_Init: the stream's state; RDT_ER_MEM_INSUFF.
int32_t __RDTInfo_Init(int32_t rdtId);
/// __RDTInfo_DeInit: frees the stream and makes the slot free. The stream's threads have ended. Calls that
/// still wait on it answer `endedBy`.
void __RDTInfo_DeInit(int32_t rdtId, int32_t endedBy = RDT_ER_INVALID_RDT_ID);
/// __RDTInfo_Search: the ID that carries the pair, or -1. Under the lock.
int32_t __RDTInfo_Search(int32_t sid, uint8_t channel);

/// The peer's index of the last stream that ended on the stream's (SID, channel) of its session, 0 for
/// none: that peer may talk on after our end, and a later stream on the pair is not its peer. Under the lock.
uint8_t lastRemoteIndexOf(const Stream& stream);

/// _RDT_Exit_Send_Thread, _RDT_Exit_Recv_Thread: asks when `stopNow`, then waits. Without the lock.
void _RDT_Exit_Send_Thread(RDTInfo_t& slot, bool stopNow);
void _RDT_Exit_Recv_Thread(RDTInfo_t& slot, bool stopNow);

/// _RDTInfo_Exception_Destroy: stops both threads, ends the secure channel, releases the record.
void _RDTInfo_Exception_Destroy(int32_t rdtId);

/// Ends the stream's secure channel unless a handshake runs. Under the lock.
void _RDT_Destroy_sCHL_If_Exist(Stream& stream);

/// Closes the receive side: nothing further is taken, and everybody who waits learns of it.
void closeReceiveSide(RDTInfo_t& slot, Stream& stream);

/// __move_tmp_to_SendList: the collected bytes as one packet; false without memory, keeping them.
bool __move_tmp_to_SendList(int32_t rdtId, Stream& stream, uint8_t type = RDT_MSG_DATA);
/// __Put_FIN_Into_SendList.
bool __Put_FIN_Into_SendList(Stream& stream);

/// The threads' entries.
void* _RDT_sCHL_Receive_Thread(void* slot);
void* _RDTThreadSend(void* slot);

/// The heartbeat, written at once, by the send thread without the lock.
int32_t __Send_HEARTBIT(const RDTInfo_t& slot, Stream& stream);
/// The other control messages, written at once under the lock to the index learnt for the peer.
int32_t __Send_EXIT(Stream& stream);
int32_t __Send_QUIT(Stream& stream);
int32_t __Send_ABORT(Stream& stream);
int32_t __Send_NEED_DTLS(Stream& stream);
/// An abort to a stream of the peer that is not this stream's peer: the peer of a stream that ended here,
/// which the abort that ended ours may not have reached. Naming its index, it reaches no other stream.
int32_t __Send_ABORT_To(Stream& stream, uint8_t peerIndex);

/// _RDTInfo_Send_Data.
int32_t _RDTInfo_Send_Data(Stream& stream, Bytes datagram);

/// _RDT_SetDefaultLimit and _RDT_SetDynamicLimit.
void _RDT_SetDefaultLimit(int32_t rdtId, Stream& stream);
void _RDT_SetDynamicLimit(int32_t rdtId, Stream& stream, uint64_t nowUs);

/// Microseconds of the monotonic clock, the clock of the protocol's timers.
uint64_t nowUs();

}  // namespace pelx::rdt

PELX_BEGIN_EXPORTS
/// Whether the send cycle sends a heartbeat, and counts the watchdog down, after this many milliseconds.
bool ShouldSendHeartBeat(bool created, uint32_t ms);
bool ShouldCountDownHeartBeat(bool created, uint32_t ms);
PELX_END_EXPORTS
