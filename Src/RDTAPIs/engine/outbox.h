// The packets that an acknowledgement lets out, held for the stream's receive thread to send once it has
// let go of gRDTGlobalLock. Filled under the lock, sent without it, by that one thread only.
#pragma once

#include <cstdint>

#include "scope.h"
#include "stream/stream.h"

namespace pelx::rdt {

/// Sending under the lock kept the writer and the send cycle waiting for a whole burst of system calls, so
/// the list ran dry between acknowledgements. Each packet is framed here, in order, and counted as sent at
/// once; a datagram that then fails to leave is as good as lost and goes again on its time-out. Without its
/// buffer a packet goes out at once under the lock, as before; a full one is sent under the lock, in order.
class Outbox final : public PacketSender {
public:
    /// Room for what one acknowledgement frees on a fast link.
    static constexpr int kCapacity = 512;

    explicit Outbox(Stream& stream);

    bool send(const RDTList_t& item) override;
    /// Sends what was framed, in order: after the dispatch, without gRDTGlobalLock.
    void sendFramed();

private:
    struct Framed {
        uint16_t size;
        uint8_t bytes[kAssemblyBytes];
    };

    static void release(Framed* framed);

    Stream& stream_;
    Handle<Framed, release> framed_;
    int count_ = 0;
};

}  // namespace pelx::rdt
