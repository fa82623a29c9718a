/*
 * Gives OpenSSL a BIO whose reads and writes are datagrams of a session channel, with the
 * st_sCHLInfo as the state that both directions share. Incoming data takes two steps:
 * receiveRecords waits for a datagram in the caller's buffer, and readDatagram later hands over
 * what channel.incoming holds. Outgoing records go straight to the link.
 */
#include "session_bio.h"

#include "channel.h"
#include "schl_log.h"

using namespace pelx;

namespace {

st_sCHLInfo& channelOf(BIO* bio) {
    return *static_cast<st_sCHLInfo*>(BIO_get_data(bio));
}

int writeDatagram(BIO* bio, const char* data, int length) {
    st_sCHLInfo& channel = channelOf(bio);
    BIO_clear_retry_flags(bio);
    const int32_t result = channel.link.write(bytesAt(data, length), PELX_DTLS_DATA);
    LOG_V("[%s] len[%d] ret[%d]", __func__, length, result);
    // OpenSSL sees just a failed write; the session's own error is kept here.
    if (result < 0) channel.last_error = result;
    // A handshake message that the socket did not take is as good as lost, and the timer sends it again.
    return result == 0 && !channel.connected ? length : result;
}

/// OpenSSL's buffer holds the largest record of the protocol, so a datagram always fits whole.
int readDatagram(BIO* bio, char* buffer, int size) {
    st_sCHLInfo& channel = channelOf(bio);
    BIO_clear_retry_flags(bio);
    // The exchange empties incoming, so a datagram is delivered once. A second read before the
    // next one arrives finds nothing and asks for a retry, which OpenSSL reports as wanting to
    // read, not as a failure.
    const size_t count = copyBytes(mutableBytesAt(buffer, size), std::exchange(channel.incoming, {}));
    if (count == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    LOG_V("[%s] SID[%d] ChID[%d] ret[%zu]", __func__, channel.link.sid(), channel.link.channel(), count);
    return static_cast<int>(count);
}

long control(BIO*, int command, long number, void*) {
    LOG_V("[%s] cmd[%d] num[%ld]", __func__, command, number);
    switch (command) {
        case BIO_CTRL_FLUSH:
            // OpenSSL flushes after a flight of handshake messages and takes anything but success
            // as a failed write. Nothing is buffered here, so there is nothing to do.
            return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
            return PELX_MAX_PACKET_SIZE;
        default:
            return 0;
    }
}

int markInitialised(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

}  // namespace

BIO_METHOD* BIO_custom_new() {
    BioMethodHandle method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bio_method"));
    const bool complete = method && BIO_meth_set_write(method.get(), writeDatagram) == 1 &&
                          BIO_meth_set_read(method.get(), readDatagram) == 1 &&
                          BIO_meth_set_ctrl(method.get(), control) == 1 &&
                          BIO_meth_set_create(method.get(), markInitialised) == 1;
    return complete ? method.release() : nullptr;
}

const BIO_METHOD* pelx::sessionBioMethod() {
    static Mutex mutex;
    static const BIO_METHOD* method = nullptr;
    const Lock lock(mutex);
    // A failed attempt leaves null behind, so the next call tries again. The lock keeps two first
    // callers from each making a method.
    if (method == nullptr) method = BIO_custom_new();
    return method;
}

int32_t pelx::receiveRecords(const st_sCHLInfo& channel, MutableBytes buffer, Deadline deadline,
                             const std::atomic<bool>* cancel) {
    const SessionChannel& link = channel.link;
    // Starting from the DTLS type keeps a read that gives 0 without setting a type from being
    // reported as plain data.
    PELXDataType type = PELX_DTLS_DATA;
    const int32_t result = link.read(buffer, deadline, &type, &channel.isShutdown, cancel);
    if (result == PELX_ER_TIMEOUT) return 0;
    if (result < 0) {
        LOG_E("SID[%d] ChID[%d] PELX_Session_Read_Data_And_Datatype:%d", link.sid(), link.channel(), result);
    } else if (type == PELX_SIMPLE_DATA) {
        LOG_E("SID[%d] ChID[%d] read simple data ret[0]", link.sid(), link.channel());
        LOG_E("SID[%d] ChID[%d] PELX_sCHL_ERROR_RECV_SIMPLE_DATA", link.sid(), link.channel());
        return PELX_sCHL_ERROR_RECV_SIMPLE_DATA;
    }
    return result;
}
