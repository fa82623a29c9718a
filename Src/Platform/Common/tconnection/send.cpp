/*
 * Sends messages over UDP or TCP once the connection is in the connected state. A datagram goes
 * out whole or fails. On a stream, a message is accepted only when nothing is left of the one
 * before and the socket is writable; if the socket then takes just a part, the rest is stored in
 * unsent and the manager's thread is asked to watch for room. The stream helpers that touch unsent
 * or the TLS session rely on their caller holding ssl_lock, which sendTo's path takes after
 * socketLock.
 */
#include "send.h"

#include <cerrno>

#include "address.h"
#include "manager.h"

using namespace pelx;

namespace {

constexpr LogSource kLog = kConnectionLog;

/// A lasting fault would be logged with every packet, so only the first of a run is.
bool isNewFault(connectionPriv_t& connection, terror_t fault) {
    // The exchange stores and compares in one step, so when several senders meet the same fault at
    // once, one of them logs it. A successful send sets the value back to 0, and the next fault
    // counts as new again.
    return connection.lastSendFault.exchange(fault) != fault || logWanted(kLog.module, LEVEL_VERBOSE);
}

int32_t sentWell(connectionPriv_t& connection, size_t bytes) {
    // The check spares UDP senders that run in parallel a write to a shared atomic with every
    // packet.
    if (connection.lastSendFault != 0) connection.lastSendFault = 0;
    return static_cast<int32_t>(bytes);
}

int32_t sendDatagram(connectionPriv_t& connection, const sockaddr_in& to, Bytes message) {
    const int socket = connection.socket.get();
    LOG_V("[%d] Sending UDP data len=%d to %s:%d", socket, static_cast<int>(message.size()),
          DottedText(to).get(), ntohs(to.sin_port));
    while (sendto(socket, message.data(), message.size(), MSG_NOSIGNAL, generic(to), sizeof(to)) < 0) {
        if (errno == EINTR) continue;
        const terror_t fault = tos_convert_error(errno);
        if (!isNewFault(connection, fault)) return fault;
        LOG_W("[%d] sendto error %s", socket, strerror(errno));
        return TRACED(fault);
    }
    return sentWell(connection, message.size());
}

/// The count that the socket took, perhaps 0, or a negative code.
int32_t writeSome(connectionPriv_t& connection, Bytes bytes) {
    int32_t taken = 0;
    if (connection.usesTls()) {
        taken = tlsWriteSome(connection.qovassl.get(), bytes);
    } else {
        taken = static_cast<int32_t>(send(connection.dataSocket(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (taken < 0) taken = tos_convert_error(errno);
    }
    // A full socket or an interrupted call is no fault: nothing was taken, and the caller keeps
    // the bytes.
    if (taken == -TERROR_EAGAIN || taken == -TERROR_EINTR) return 0;
    if (taken >= 0) return taken;

    if (isNewFault(connection, taken)) LOG_E("TCP sendto error %s", strerror(errno));
    // Nothing may follow a message that broke off. The receiving side then reports the end as usual.
    shutdown(connection.dataSocket(), SHUT_RDWR);
    return taken;
}

terror_t writeUnsent(connectionPriv_t& connection) {
    Vector<uint8_t>& unsent = connection.unsent;
    if (unsent.empty()) return 0;
    const int32_t taken = writeSome(connection, unsent);
    // If 200 of 500 bytes are taken, 300 stay for the next attempt. After a fault all are dropped,
    // since writeSome has shut the stream down and they can no longer be delivered.
    unsent.erase(unsent.begin(), taken < 0 ? unsent.end() : unsent.begin() + taken);
    return std::min(taken, 0);
}

/// 1 when a new message can begin, 0 when the socket is full, or a negative code.
int32_t makeRoom(connectionPriv_t& connection) {
    // The end of the previous message has to leave first, or the new one would land in the middle
    // of it.
    if (const terror_t result = writeUnsent(connection); result != 0) return result;
    if (!connection.unsent.empty()) return 0;

    qova_platform_fdset_zero(&connection.qovaWriteFds);
    qova_platform_fdset_set(&connection.qovaWriteFds, connection.dataSocket(), QOVA_FD_EVENT_WRITE);
    int32_t writable = 0;
    do {
        // With a timeout of 0 this only polls, so the lock is not held while waiting for the peer.
        writable = qova_platform_fdset_select(&connection.qovaWriteFds, 0);
    } while (writable < 0 && errno == EINTR);
    if (writable >= 0) return writable;
    LOG_E("TCP select failed!!!!!!!!!!!!! skt[%d] ret[%s] ", connection.dataSocket(), strerror(errno));
    return TRACED(tos_convert_error(errno));
}

void keepUnsent(connectionPriv_t& connection, Bytes rest) {
    // Nothing is allocated here, because sendInStream has already reserved room for the whole
    // message.
    connection.unsent.assign(rest.begin(), rest.end());
    connection.conn_mgr->sockets.watch(connection.dataSocket(), QOVA_FD_EVENT_WRITE);
    connection.conn_mgr->sockets.wake(Wake::kSetChanged);
}

int32_t sendInStream(connectionPriv_t& connection, Bytes message) {
    const int socket = connection.dataSocket();
    if (socket < 0) return TRACED(-TERROR_EBADF);
    const sockaddr_in peer = connection.read(connection.sFromAddr);
    LOG_V("[%d] Sending TCP data len=%d to %s:%d", socket, static_cast<int>(message.size()),
          DottedText(peer).get(), ntohs(peer.sin_port));

    const Lock lock(connection.ssl_lock);
    const int32_t room = makeRoom(connection);
    if (room == 0 && isNewFault(connection, -TERROR_EAGAIN)) {
        LOG_E("TCP select failed!!!!!!!!!!!!! buffer might be full! skt[%d]", socket);
    }
    // A 0 here means that no byte of the message was accepted, and the caller may offer it again
    // later.
    if (room <= 0) return room;
    // Once a part is in the stream it is too late to find that there is no memory for the rest.
    if (!tryReserve(connection.unsent, message.size())) return TRACED(-TERROR_ENOMEM);

    LOG_D("[%d] TCP Ready to send.", socket);
    const int32_t taken = writeSome(connection, message);
    if (taken < 0) return taken;
    // If the socket takes 600 of 1000 bytes, 400 are kept and the call still reports 1000. The
    // caller must not send the rest itself.
    if (std::cmp_less(taken, message.size())) keepUnsent(connection, message.subspan(taken));
    return sentWell(connection, message.size());
}

bool findDestination(connectionPriv_t& connection, const char* ip, sockaddr_in& to) {
    // A given address works in either mode. Without one, a client uses the address and port from
    // its setup, while a server has no default peer and fails.
    if (ip != nullptr) return qova_platform_inet_pton(AF_INET, ip, &to.sin_addr) == 1;
    to = connection.read(connection.sHostAddr);
    return connection.mode == CONN_MODE_CLIENT;
}

}  // namespace

void pelx::sendUnsent(connectionPriv_t& connection) {
    const Lock lock(connection.ssl_lock);
    // The result needs no check: a fault empties unsent as well, so the watch for writing ends in
    // both cases.
    writeUnsent(connection);
    if (connection.unsent.empty()) {
        connection.conn_mgr->sockets.ignore(connection.dataSocket(), QOVA_FD_EVENT_WRITE);
    }
}

int32_t pelx::conn::sendTo(TConnection* connection, const sockaddr_in& to, Bytes message) {
    if (connection == nullptr) return TRACED(-TERROR_EINVAL);
    connectionPriv_t& record = recordOf(connection);
    if (record.doomed) return -TERROR_EINVAL;

    // Shared, so that senders do not shut each other out, while a holder of the exclusive lock is
    // kept away from the socket during the send.
    const SharedLock lock(record.socketLock);
    if (const connStatus_t now = record.status; now != CONN_STATUS_CONNECTED) {
        if (!isNewFault(record, -TERROR_ENOTCONN)) return -TERROR_EINVAL;
        LOG_E("[%d] Cconnection is not connected[%d]. Please call setup first.", record.dataSocket(), now);
        return TRACED(-TERROR_EINVAL);
    }
    return record.isUdp() ? sendDatagram(record, to, message) : sendInStream(record, message);
}

terror_t LinuxTConnection_sendMessageTo(TConnection* connection, const char* toIP, uint16_t toPort,
                                        const void* message, int32_t* msgSize) {
    if (connection == nullptr || message == nullptr || msgSize == nullptr || *msgSize < 0) {
        return TRACED(-TERROR_EINVAL);
    }
    connectionPriv_t& record = recordOf(connection);
    sockaddr_in to{AF_INET, toPort};
    if (record.isUdp() && !findDestination(record, toIP, to)) return TRACED(-TERROR_EINVAL);

    // The signed result is split in two: 500 gives *msgSize 500 and return value 0, a negative
    // code gives *msgSize 0 and that code. A full TCP socket gives 0 for both, so callers have to
    // look at the size too.
    const int32_t sent = conn::sendTo(connection, to, bytesAt(message, *msgSize));
    *msgSize = std::max(sent, 0);
    return std::min(sent, 0);
}

terror_t LinuxTConnection_sendMessage(TConnection* connection, const void* message, int32_t* msgSize) {
    // Without an address, port 0 is ignored: a UDP client sends to its setup address, TCP to its
    // peer, and a UDP server gets -TERROR_EINVAL.
    return LinuxTConnection_sendMessageTo(connection, nullptr, 0, message, msgSize);
}
