// What the core offers to the library's other modules beyond its public calls.
#pragma once

#include <atomic>

#include "bytes.h"
#include "pelx/core.h"
#include "sync.h"

using pelxRcvFn = void (*)(int32_t SID, uint8_t ChID, char* data, int32_t size, int32_t status);
using pelxChannelCloseFn = void (*)(int32_t SID, uint8_t ChID, PELXChannelStatus_e status);
using pelxChannelCloseFnWithArg = void (*)(int32_t SID, uint8_t ChID, PELXChannelStatus_e status, void* arg);

PELX_BEGIN_EXPORTS

// These take pelx::kCallerTag; with another tag they do nothing, or answer a sentinel.

/// The callback runs with the session lock held when the session is closed, and with no lock when the
/// core stops.
void PELX_Session_Set_CloseCb(int32_t SID, uint8_t ChID, pelxChannelCloseFn callback, uint32_t tag);
void PELX_Session_Set_CloseCb_With_Arg(int32_t SID, uint8_t ChID, pelxChannelCloseFnWithArg callback,
                                       uint32_t tag, void* arg);

/// Hands the channel's datagrams to the callback, on the receive thread, instead of queueing them.
void PELX_Session_Set_Channel_RcvCb(int32_t SID, uint8_t ChID, pelxRcvFn callback, uint32_t tag);

/// The callback runs once after each burst of such datagrams.
void PELX_Session_Set_Channel_RcvIdleCb(int32_t SID, uint8_t ChID, pelxRcvFn callback, uint32_t tag);

/// The handshake's round trip in milliseconds, padded and capped; 0 while unknown.
uint32_t RT(int32_t SID, uint32_t tag);

/// Seconds since the peer was last heard.
uint8_t AT(int32_t SID, uint32_t tag);

/// This node's _NAT_TYPE_E.
uint32_t PELX_Get_Nat_Type(uint32_t tag);

/// Stores a mode that selects nothing.
void PELX_Set_Anvance_Mode(uint32_t tag, int32_t mode);

/// As PELX_Listen, for the clients of one PELX port.
int32_t PELX_Listen_ByPort_Internal(uint32_t Timeout_ms, uint16_t PELXPort, uint32_t tag);

/// Always -1.
int32_t XD(int32_t argument, uint32_t tag);

PELX_END_EXPORTS

namespace pelx {

/// Marks a call as coming from one of our own modules. It prevents mistakes; it is no secret.
inline constexpr uint32_t kCallerTag = 0x50454C58;

/// One channel of one particular session. A SID is given to another session as soon as it is closed, so a
/// thread that outlives its session holds this instead: from then on its calls answer
/// PELX_ER_INVALID_SID, whoever has the SID. Otherwise they answer as the public calls do.
class SessionChannel {
public:
    SessionChannel() = default;

    /// Binds to the session that has the SID now.
    SessionChannel(int32_t sid, uint8_t channel);

    int32_t sid() const { return sid_; }
    uint8_t channel() const { return channel_; }
    /// Tells this session from a later one on the same SID.
    uint32_t generation() const { return generation_; }

    /// As PELX_Check_Session_Status. Takes no lock.
    int32_t status() const;

    int32_t write(Bytes data, PELXDataType type = PELX_SIMPLE_DATA) const;

    /// The size of the next datagram; PELX_ER_TIMEOUT at the deadline, or once either flag is set.
    int32_t read(MutableBytes buffer, Deadline deadline, PELXDataType* type = nullptr,
                 const std::atomic<bool>* cancel = nullptr,
                 const std::atomic<bool>* alsoCancel = nullptr) const;

    /// Makes the waits on this channel look at their `cancel` again. Takes no lock that a caller could hold.
    void wake() const;

    /// Switches the channel off, unless the session is gone.
    int32_t switchOff() const;

    /// Drops the datagrams that wait on the channel, unless the session is gone. For a module that ends what
    /// it ran there, so that the next one does not read the last one's datagrams; the public switch keeps
    /// them.
    int32_t discardQueued() const;

private:
    int32_t sid_ = -1;
    uint8_t channel_ = 0;
    uint32_t generation_ = 0;
};

}  // namespace pelx
