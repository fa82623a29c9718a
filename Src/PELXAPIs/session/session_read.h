// Reading a channel and waiting for its datagrams, on the caller's thread and inside its CoreCall.
#pragma once

#include "session/session_status.h"

namespace pelx {

struct ChannelWait {
    SessionKey session;
    uint8_t channel;
    Deadline deadline;
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* alsoCancel = nullptr;

    bool cancelled() const {
        return (cancel != nullptr && *cancel) || (alsoCancel != nullptr && *alsoCancel);
    }
};

/// What a read tells beside the bytes.
struct DatagramFacts {
    uint16_t number;
    bool followsGap;
    PELXDataType type;
};

/// The bytes read, or an error; the facts are written only with a datagram. PELX_ER_TIMEOUT at the deadline,
/// when cancelled and when the core stops.
int32_t readDatagram(const ChannelWait& wait, MutableBytes buffer, DatagramFacts& facts);

}  // namespace pelx
