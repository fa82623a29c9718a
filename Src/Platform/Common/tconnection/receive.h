// A connection's receive buffer and the reads that fill it. All of it belongs to the manager's thread.
#pragma once

#include <sys/socket.h>

#include "connection.h"

PELX_BEGIN_EXPORTS

/// One read, which never waits. The bytes now held; 0 at the end of a stream; or a negative code, of which
/// -TERROR_EAGAIN changes nothing.
int32_t LinuxTConnection_receiveMsg(TConnection* connection, char* fromAddr, int32_t fromAddrLen,
                                    uint16_t* fromPort);

PELX_END_EXPORTS

namespace pelx {

terror_t dropReceivedBytes(connectionPriv_t& connection, int32_t count);

/// Whether bytes are waiting of which the socket will give no notice.
bool holdsDecryptedBytes(connectionPriv_t& connection);

/// Room for the datagrams of one system call.
class DatagramBatch {
public:
    /// Small enough to stay in the processor's cache until the last of them is delivered.
    static constexpr int32_t kCapacity = 16;

    DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    /// Hands the datagrams that are waiting to the receive callback. Their number, or a negative code.
    int32_t receiveAndDeliver(connectionPriv_t& connection);

private:
    struct Slot {
        iovec room;
        sockaddr_in from;
        uint8_t bytes[MAX_BUFF_SIZE];
    };

    mmsghdr headers_[kCapacity]{};
    Slot slots_[kCapacity]{};
};

}  // namespace pelx
