#include "packet/checksum.h"

#include <numeric>

uint16_t avCalculate_checksum(AVFrameHead* head, const uint8_t* payload, int32_t size) {
    head->reserved[0] = 0;
    head->reserved[1] = 0;
    const pelx::Bytes data = pelx::bytesAt(payload, size > 0 ? static_cast<size_t>(size) : 0);
    const pelx::Bytes header = pelx::bytesOf(*head);
    uint16_t sum = std::accumulate(data.begin(), data.end(), uint16_t{0}, [](uint16_t total, uint8_t byte) {
        return static_cast<uint16_t>(total + byte);
    });
    sum = std::accumulate(header.begin(), header.end(), sum,
                          [](uint16_t total, uint8_t byte) { return static_cast<uint16_t>(total + byte); });
    head->reserved[0] = static_cast<uint8_t>(sum & 0xFF);
    head->reserved[1] = static_cast<uint8_t>(sum >> 8);
    return sum;
}

namespace pelx::av {

bool readRebuiltPacket(Bytes shard, AVFrameHead& head, Bytes& payload) {
    ByteReader reader(shard);
    head = reader.read<AVFrameHead>();
    if (!reader.ok() || head.nPayload == 0 || head.nPayload > kMaxAVPayload) return false;
    payload = reader.take(head.nPayload);
    AVFrameHead copy = head;
    const uint16_t carried = static_cast<uint16_t>(head.reserved[0] | head.reserved[1] << 8);
    return reader.ok() && avCalculate_checksum(&copy, payload.data(), head.nPayload) == carried;
}

}  // namespace pelx::av
