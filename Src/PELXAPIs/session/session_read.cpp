#include "session/session_read.h"

#include <optional>

#include "core/core_log.h"
#include "scope.h"
#include "session/channels.h"
#include "session/read_queue.h"

using namespace pelx;

namespace {

constexpr uint32_t kTimeoutStepMs = 10;
constexpr int32_t kDatagramQueued = 1;

/// Nothing while the wait goes on.
using Outcome = std::optional<int32_t>;

/// Status and switch count only when a wait begins. A reader that was already waiting still gets a datagram
/// that the peer sent just before it closed. The caller holds gSessionLock.
Outcome lookAtChannel(const ChannelWait& wait, bool firstLook) {
    const int32_t status = wait.session.status();
    if (status == PELX_ER_INVALID_SID || (firstLook && status != PELX_ER_NoERROR)) return status;

    const SESSION_INFO& session = *sessionAt(wait.session.sid);
    if (firstLook && !channelIsOn(session, wait.channel)) return PELX_ER_CH_NOT_ON;
    if (!coreRunning() || wait.cancelled()) return PELX_ER_TIMEOUT;
    if (session.channels[wait.channel].ReadBufList.Head != nullptr) return kDatagramQueued;
    if (status != PELX_ER_NoERROR) return status;
    return std::nullopt;
}

/// Once a datagram is queued, runs `onQueued(Channel&)` under the lock that saw it and answers 1.
template <class Action>
int32_t waitForQueue(const ChannelWait& wait, Action onQueued) {
    Outcome outcome;
    bool firstLook = true;
    channelEvent(wait.session.sid, wait.channel).waitUntil(wait.deadline, [&] {
        const Lock lock(gSessionLock);
        outcome = lookAtChannel(wait, std::exchange(firstLook, false));
        if (outcome == kDatagramQueued) onQueued(sessionAt(wait.session.sid)->channels[wait.channel]);
        return outcome.has_value();
    });
    return outcome.value_or(PELX_ER_TIMEOUT);
}

}  // namespace

int32_t pelx::readDatagram(const ChannelWait& wait, MutableBytes buffer, DatagramFacts& facts) {
    Handle<st_ReadBuf_Node, ___ReadBufNode_Free> node;
    const int32_t result = waitForQueue(wait, [&](Channel& channel) {
        node.reset(__Check_ReadBuf(channel.ReadBufList));
        facts = {node->HeaderPacketCount, node->HeaderPacketCount != channel.HeaderPacketCount, node->type};
        channel.HeaderPacketCount = static_cast<uint16_t>(node->HeaderPacketCount + 1);
    });
    return node ? static_cast<int32_t>(copyBytes(buffer, node->data())) : result;
}

int32_t PELX_Session_Read_Check_Lost_Data_And_Datatype(int32_t SID, char* Buf, int32_t Buf_Size,
                                                       uint32_t Timeout_ms, uint16_t* PacketSN,
                                                       int8_t* bFlagLost, uint8_t ChID, PELXDataType* type) {
    const CoreCall call;
    if (!call) {
        LOG_NOT_INITIALIZED("PELX_Session_Read_Check_Lost");
        return PELX_ER_NOT_INITIALIZED;
    }
    if (Buf_Size < 0 || (Buf == nullptr && Buf_Size > 0)) return PELX_ER_INVALID_ARG;

    const Deadline deadline = Deadline::afterMs(Timeout_ms - Timeout_ms % kTimeoutStepMs);
    DatagramFacts facts{};
    const int32_t result = readDatagram({SessionKey::current(SID), ChID, deadline},
                                        mutableBytesAt(Buf, static_cast<size_t>(Buf_Size)), facts);
    if (result < 0) return result == PELX_ER_TIMEOUT && Timeout_ms == 0 ? 0 : result;

    if (PacketSN != nullptr) *PacketSN = facts.number;
    if (bFlagLost != nullptr) *bFlagLost = facts.followsGap ? 1 : 0;
    if (type != nullptr) *type = facts.type;
    return result;
}

int32_t PELX_Session_Read_Check_Lost(int32_t SID, char* Buf, int32_t Buf_Size, uint32_t Timeout_ms,
                                     uint16_t* PacketSN, int8_t* bFlagLost, uint8_t ChID) {
    return PELX_Session_Read_Check_Lost_Data_And_Datatype(SID, Buf, Buf_Size, Timeout_ms, PacketSN, bFlagLost,
                                                          ChID, nullptr);
}

int32_t PELX_Session_Read_Data_And_Datatype(int32_t SID, char* Buf, int32_t Buf_Size, uint32_t Timeout_ms,
                                            uint8_t ChID, PELXDataType* type) {
    return PELX_Session_Read_Check_Lost_Data_And_Datatype(SID, Buf, Buf_Size, Timeout_ms, nullptr, nullptr,
                                                          ChID, type);
}

int32_t PELX_Session_Read(int32_t SID, char* Buf, int32_t Buf_Size, uint32_t Timeout_ms, uint8_t ChID) {
    return PELX_Session_Read_Data_And_Datatype(SID, Buf, Buf_Size, Timeout_ms, ChID, nullptr);
}

int32_t PELX_Session_Has_Data(int32_t SID, uint8_t ChID, uint32_t Timeout_ms) {
    const CoreCall call;
    if (!call || ChID >= PELX_MAX_CHANNELS) return 0;

    const SessionKey key = SessionKey::current(SID);
    bool queued = false;
    channelEvent(SID, ChID).waitUntil(Deadline::afterMs(Timeout_ms), [&] {
        const Lock lock(gSessionLock);
        const SESSION_INFO* session = key.find();
        queued = session != nullptr && session->channels[ChID].ReadBufList.Head != nullptr;
        return queued || session == nullptr || !coreRunning();
    });
    return queued ? 1 : 0;
}
