#include "engine/outbox.h"

#include "protocol/rdt_log.h"

namespace pelx::rdt {

Outbox::Outbox(Stream& stream)
    : stream_(stream),
      framed_(static_cast<Framed*>(qova_platform_malloc(static_cast<int32_t>(kCapacity * sizeof(Framed))))) {}

void Outbox::release(Framed* framed) {
    qova_platform_free(framed);
}

bool Outbox::send(const RDTList_t& item) {
    if (!framed_) return stream_.wire.send(item);
    // A full outbox goes out now, under the lock, rather than let this packet overtake it.
    if (count_ == kCapacity) sendFramed();
    Framed& framed = framed_.get()[count_];
    ByteWriter out(framed.bytes);
    writeHeader(out, item.Header);
    out.append(Bytes(item.body, item.Header.Size));
    framed.size = static_cast<uint16_t>(out.written().size());
    ++count_;
    return true;
}

void Outbox::sendFramed() {
    for (int i = 0; i < count_; ++i) {
        const Framed& framed = framed_.get()[i];
        if (_RDTInfo_Send_Data(stream_, Bytes(framed.bytes, framed.size)) <= 0)
            LOG_V("framed packet %d of %d not sent, it goes again on its time-out", i, count_);
    }
    count_ = 0;
}

}  // namespace pelx::rdt
