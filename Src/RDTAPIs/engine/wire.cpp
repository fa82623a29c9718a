// How a stream's datagrams leave: through its secure channel or its plain channel, for the send thread, the
// receive dispatch and the public calls alike. Any thread; the callers hold what they need.
#include "protocol/rdt_log.h"
#include "stream/stream.h"

namespace pelx::rdt {

int32_t sendDatagram(Stream& stream, Bytes datagram) {
    const auto size = static_cast<int32_t>(datagram.size());
    const int32_t result = stream.sChl != nullptr ? PELX_sCHL_write(stream.sChl, datagram.data(), size)
                                                  : stream.session.write(datagram);
    if (result <= 0)
        LOG_V("[%s] sid=%d,chid=%d size %d ret %d", __func__, stream.SID, stream.ChID, size, result);
    return result;
}

bool StreamWire::send(const SendItem& item) {
    uint8_t datagram[kAssemblyBytes];
    ByteWriter out(datagram);
    writeHeader(out, item.head);
    out.append(Bytes(item.body, item.head.Size));
    lastResult = sendDatagram(stream_, out.written());
    LOG_V("[%s][%u] size[%lu] send_cnt[%d] ret[%d]", __func__, item.head.ID.low,
          static_cast<unsigned long>(out.written().size()), item.head.send, lastResult);
    return lastResult > 0;
}

bool StreamWire::queueAnswer(const RDTPacketHead_t& header) {
    return queueAnswerHeader(stream_.ack_que, header);
}

int32_t StreamWire::writeDirect(Bytes datagram) {
    return sendDatagram(stream_, datagram);
}

int32_t sendControl(const RDTInfo_t& slot, Stream& stream, uint8_t type) {
    const uint8_t index = type == RDT_MSG_HEARTBIT ? slot.nSpecificID : stream.nRemoteIndex;
    const RDTPacketHead_t head{kMagicWords, type, kRevision, 0, kFirstId, 0, index, 0};
    uint8_t datagram[kHeaderBytes];
    ByteWriter out(datagram);
    writeHeader(out, head);
    const int32_t result = sendDatagram(stream, out.written());
    if (type == RDT_MSG_HEARTBIT) {
        LOG_V("[%s] sid=%d,chid=%d,type=%d,own_index[%u] ret %d", __func__, stream.SID, stream.ChID, type,
              index, result);
    } else {
        LOG_D("[%s] sid=%d,chid=%d,type=%d,remote_index[%u]", __func__, stream.SID, stream.ChID, type, index);
    }
    return result;
}

}  // namespace pelx::rdt
