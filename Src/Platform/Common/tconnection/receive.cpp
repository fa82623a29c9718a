/*
 * Reads from UDP and TCP sockets into the connection's one receive buffer and tracks how many
 * bytes it holds. A read normally starts at the front of the buffer; after a request to keep the
 * message, the next one is appended instead, so that a callback can gather a message from several
 * reads. TCP data comes through the TLS session if there is one, under the lock that senders also
 * take. UDP data can also be read in batches, which pass through the same buffer one datagram at a
 * time.
 */
#include "receive.h"

#include <cerrno>

#include "address.h"
#include "callbacks.h"

using namespace pelx;

namespace {

constexpr LogSource kLog = kConnectionLog;

int32_t bytesKept(const connectionPriv_t& connection) {
    return connection.keepRecvMsg ? connection.recvMsgSize : 0;
}

/// Where the next read goes. Never empty, since a full buffer cannot be kept.
MutableBytes roomToRead(connectionPriv_t& connection) {
    // With 100 bytes kept, the read goes to recvBuff + 100 and may take at most MAX_BUFF_SIZE -
    // 100 bytes, or maxRecvSize if that is less.
    const int32_t kept = bytesKept(connection);
    return mutableBytesAt(connection.recvBuff + kept,
                          std::min<size_t>(connection.maxRecvSize, MAX_BUFF_SIZE - kept));
}

/// The bytes held after a read of `count`.
int32_t noteRead(connectionPriv_t& connection, size_t count) {
    // The sum needs the flag, so it comes before the reset. With 100 bytes kept, a read of 40
    // gives 140; unless keeping is requested again, the next read starts over at the front.
    connection.recvMsgSize = bytesKept(connection) + static_cast<int32_t>(count);
    connection.keepRecvMsg = false;
    return connection.recvMsgSize;
}

terror_t lastReadError() {
    // An interrupted read has taken nothing, so it is reported like one that found no data, and
    // the caller simply tries again.
    return errno == EINTR ? -TERROR_EAGAIN : tos_convert_error(errno);
}

terror_t datagramFailure() {
    const terror_t result = lastReadError();
    if (result != -TERROR_EAGAIN) LOG_E("receive data error %s in %s", strerror(errno), __FILE__);
    return result;
}

int32_t noteDatagram(connectionPriv_t& connection, size_t size, const sockaddr_in& from) {
    LOG_V("[%d] receive UDP data len=%d from %s:%d", connection.socket.get(), static_cast<int>(size),
          DottedText(from).get(), ntohs(from.sin_port));
    // An empty datagram is legal and does not mean an end, as 0 does on a stream. Bytes kept
    // earlier stay kept for the next datagram.
    return size == 0 ? 0 : noteRead(connection, size);
}

int32_t receiveDatagram(connectionPriv_t& connection, sockaddr_in& from) {
    const MutableBytes room = roomToRead(connection);
    socklen_t fromSize = sizeof(from);
    const ssize_t size =
        recvfrom(connection.socket.get(), room.data(), room.size(), MSG_DONTWAIT, generic(from), &fromSize);
    return size < 0 ? datagramFailure() : noteDatagram(connection, size, from);
}

int32_t readStream(connectionPriv_t& connection, MutableBytes room) {
    if (connection.qovassl) {
        const Lock lock(connection.ssl_lock);
        return QOVASSL_read(connection.qovassl.get(), room.data(), static_cast<int32_t>(room.size()));
    }
    const ssize_t count = recv(connection.dataSocket(), room.data(), room.size(), 0);
    return count < 0 ? lastReadError() : static_cast<int32_t>(count);
}

int32_t receiveFromStream(connectionPriv_t& connection, sockaddr_in& from) {
    const int socket = connection.dataSocket();
    from = connection.read(connection.sFromAddr);
    const int32_t count = readStream(connection, roomToRead(connection));
    // This return comes before any change, so kept bytes and status survive a retry. Any other
    // result that is not positive ends the connection and discards the bytes held.
    if (count == -TERROR_EAGAIN) {
        LOG_V("[%d] Needs retry.", socket);
        return count;
    }
    LOG_V("[%d] receive TCP data len=%d from %s:%d", socket, count, DottedText(from).get(),
          ntohs(from.sin_port));
    if (count > 0) return noteRead(connection, count);

    if (count == 0) {
        LOG_D("[%d] The connections is disconnected.", socket);
    } else {
        LOG_E("[%d] receive data error %s in %s", socket, strerror(errno), __FILE__);
    }
    connection.status = CONN_STATUS_DISCONNECTED;
    connection.recvMsgSize = 0;
    return count;
}

}  // namespace

int32_t LinuxTConnection_receiveMsg(TConnection* connection, char* fromAddr, int32_t fromAddrLen,
                                    uint16_t* fromPort) {
    connectionPriv_t& record = recordOf(connection);
    sockaddr_in from{};
    const int32_t held = record.isUdp() ? receiveDatagram(record, from) : receiveFromStream(record, from);
    if (fromAddrLen > 0) {
        const DottedText text(from);
        fromAddr[std::string_view(text.get()).copy(fromAddr, fromAddrLen - 1)] = '\0';
    }
    *fromPort = from.sin_port;
    return held;
}

terror_t LinuxTConnection_keepRecvMessage(TConnection* connection) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    connectionPriv_t& record = recordOf(connection);
    // A full buffer is refused because it would leave the next read no room, and a stream read of
    // length 0 returns 0, which would pass for a disconnect.
    record.keepRecvMsg = record.recvMsgSize < MAX_BUFF_SIZE;
    if (!record.keepRecvMsg) {
        LOG_D("recvMsgSize(%d) is larger the MAX_BUFF_SIZE", record.recvMsgSize);
        return TRACED(-TERROR_ENOBUFS);
    }
    LOG_D("Keep recieving message");
    return 0;
}

terror_t pelx::dropReceivedBytes(connectionPriv_t& connection, int32_t count) {
    if (connection.recvMsgSize == 0 || count < 0 || count > connection.recvMsgSize) return -TERROR_EINVAL;
    connection.recvMsgSize -= count;
    // The ranges may overlap, hence memmove. Dropping 30 of 100 bytes moves the last 70 to the
    // front.
    std::memmove(connection.recvBuff, connection.recvBuff + count, connection.recvMsgSize);
    return 0;
}

bool pelx::holdsDecryptedBytes(connectionPriv_t& connection) {
    if (!connection.qovassl) return false;
    const Lock lock(connection.ssl_lock);
    return tlsHasPending(connection.qovassl.get());
}

DatagramBatch::DatagramBatch() {
    // The headers point into this object's own slots, so they are set up once and reused for each
    // call; a copy would still point at the original.
    for (int32_t i = 0; i < kCapacity; ++i) {
        Slot& slot = slots_[i];
        slot.room = {slot.bytes, sizeof(slot.bytes)};
        msghdr& header = headers_[i].msg_hdr;
        header.msg_name = &slot.from;
        header.msg_namelen = sizeof(slot.from);
        header.msg_iov = &slot.room;
        header.msg_iovlen = 1;
    }
}

int32_t DatagramBatch::receiveAndDeliver(connectionPriv_t& connection) {
    const int count = recvmmsg(connection.socket.get(), headers_, kCapacity, MSG_DONTWAIT, nullptr);
    if (count < 0) return datagramFailure();
    for (int i = 0; i < count; ++i) {
        // Room is worked out afresh for each datagram. If the callback keeps a first one of 100
        // bytes, a second of 50 is delivered as 150 bytes held.
        const Slot& slot = slots_[i];
        // Through the connection's own buffer, so that what one callback sets holds for the next datagram.
        const size_t size = copyBytes(roomToRead(connection), {slot.bytes, headers_[i].msg_len});
        if (noteDatagram(connection, size, slot.from) == 0) continue;
        LinuxTConnection_handleMsg(connection.handle(), DottedText(slot.from).get(), slot.from.sin_port);
    }
    return count;
}
