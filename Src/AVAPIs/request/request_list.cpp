// Pairing answers with the requests that wait for them. The read thread, under the connection lock.
#include "request/request_list.h"

#include <cstring>

#include "qova_log.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

RequestItem* itemOf(const packet_t* entry) {
    RequestItem* item = nullptr;
    std::memcpy(&item, entry->p_buffer, sizeof(item));
    return item;
}

struct Waiting {
    RequestItem* item = nullptr;
    uint32_t frmNo = 0;
};

/// The oldest request of the op, which its answers reach first.
Waiting oldestOf(packet_fifo_t* list, uint32_t op) {
    Waiting found;
    if (list == nullptr) return found;
    qova_packet_FifoLock(list);
    for (packet_t* entry = qova_packet_FifoBegin(list); entry != nullptr;
         entry = qova_packet_FifoNext(entry)) {
        RequestItem* item = itemOf(entry);
        if (item->op_code == op) {
            found = {item, entry->i_frmNo};
            break;
        }
    }
    qova_packet_FifoUnlock(list);
    return found;
}

}  // namespace

bool addRequestItem(packet_fifo_t* list, RequestItem* item, uint32_t frmNo) {
    packet_t* entry = qova_packet_Alloc(&item, sizeof(item), nullptr, 0, 0);
    if (entry == nullptr) return false;
    entry->i_frmNo = frmNo;
    if (qova_packet_FifoPut(list, entry) != 0) return true;
    qova_packet_Release(entry);
    return false;
}

void completeRequest(AVConn* conn, RequestItem* item, int32_t error) {
    item->error_code = error;
    item->acked = true;
    conn->sendWaiters.notify();
}

}  // namespace pelx::av

using namespace pelx::av;

RequestItem* _get_request_item(AVConn* conn, packet_fifo_t* list, uint32_t ackOp, uint32_t serial) {
    const bool json = _is_remote_support_json_request(conn);
    if (list == nullptr || qova_packet_FifoCount(list) == 0) LOG_D("RequestList empty!");
    const uint32_t op = ackOp - 1;
    for (;;) {
        const Waiting oldest = oldestOf(list, op);
        if (oldest.item == nullptr) break;
        const int32_t order = json ? compareRequestSerial(serial, oldest.item->request_serial) : 0;
        if (order < 0) {
            LOG_D("request ack serial[%d] < request item serial[%d]", serial, oldest.item->request_serial);
            LOG_D("put request item back, drop this request ack");
            break;
        }
        qova_packet_FifoRemoveFrameByFrmNo(list, oldest.frmNo);
        if (order == 0) return oldest.item;
        // The device answers such requests with the serial of the latest: the older one gets no answer
        // any more, and its caller ends by its time-out.
        LOG_D("request ack serial[%d] > request item serial[%d]", serial, oldest.item->request_serial);
        LOG_D("drop request");
    }
    LOG_E("get NULL request item");
    return nullptr;
}
