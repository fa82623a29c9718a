// How a stream's datagrams leave: through its secure channel or its plain channel, for the send thread, the
// receive dispatch and the public calls alike. Any thread; the callers hold what they need.
#include "protocol/rdt_log.h"
#include "stream/stream.h"

namespace pelx::rdt {

int32_t _RDTInfo_Send_Data(Stream& stream, Bytes datagram) {
    const auto size = static_cast<int32_t>(datagram.size());
    const int32_t result = stream.sChl != nullptr ? PELX_sCHL_write(stream.sChl, datagram.data(), size)
                                                  : stream.session.write(datagram);
    if (result <= 0)
        LOG_V("[%s] sid=%d,chid=%d size %d ret %d", __func__, stream.SID, stream.ChID, size, result);
    return result;
}

bool StreamWire::send(const RDTList_t& item) {
    uint8_t datagram[kAssemblyBytes];
    ByteWriter out(datagram);
    writeHeader(out, item.Header);
    out.append(Bytes(item.body, item.Header.Size));
    lastResult = _RDTInfo_Send_Data(stream_, out.written());
    LOG_V("[%s][%u] size[%lu] send_cnt[%d] ret[%d]", __func__, item.Header.ID.low,
          static_cast<unsigned long>(out.written().size()), item.Header.send, lastResult);
    return lastResult > 0;
}

bool StreamWire::queueAnswer(const RDTPacketHead_t& header) {
    return queueAnswerHeader(stream_.ack_que, header);
}

int32_t StreamWire::writeDirect(Bytes datagram) {
    return _RDTInfo_Send_Data(stream_, datagram);
}

namespace {

int32_t sendHeader(Stream& stream, uint8_t type, uint8_t index) {
    const RDTPacketHead_t head{kMagicWords, type, kRevision, 0, kFirstId, 0, index, 0};
    uint8_t datagram[kHeaderBytes];
    ByteWriter out(datagram);
    writeHeader(out, head);
    return _RDTInfo_Send_Data(stream, out.written());
}

int32_t sendControl(Stream& stream, uint8_t type, const char* function) {
    const uint8_t index = stream.nRemoteIndex;
    const int32_t result = sendHeader(stream, type, index);
    LOG_D("[%s] sid=%d,chid=%d,type=%d,remote_index[%u]", function, stream.SID, stream.ChID, type, index);
    return result;
}

}  // namespace

int32_t __Send_HEARTBIT(const RDTInfo_t& slot, Stream& stream) {
    // The own index is fixed before the threads start; the peer's, which the dispatch learns under the
    // lock, is not read here.
    const uint8_t index = slot.nSpecificID;
    const int32_t result = sendHeader(stream, RDT_MSG_HEARTBIT, index);
    LOG_V("[%s] sid=%d,chid=%d,type=%d,own_index[%u] ret %d", __func__, stream.SID, stream.ChID,
          RDT_MSG_HEARTBIT, index, result);
    return result;
}

int32_t __Send_EXIT(Stream& stream) {
    return sendControl(stream, RDT_MSG_EXIT, __func__);
}

int32_t __Send_QUIT(Stream& stream) {
    return sendControl(stream, RDT_MSG_QUIT, __func__);
}

int32_t __Send_ABORT(Stream& stream) {
    return sendControl(stream, RDT_MSG_ABORT, __func__);
}

int32_t __Send_ABORT_To(Stream& stream, uint8_t peerIndex) {
    const int32_t result = sendHeader(stream, RDT_MSG_ABORT, peerIndex);
    LOG_D("[%s] sid=%d,chid=%d,remote_index[%u] ret %d", __func__, stream.SID, stream.ChID, peerIndex,
          result);
    return result;
}

int32_t __Send_NEED_DTLS(Stream& stream) {
    return sendControl(stream, RDT_MSG_NEED_DTLS, __func__);
}

}  // namespace pelx::rdt
