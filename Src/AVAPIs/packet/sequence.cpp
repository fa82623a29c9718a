/*
 * Orders wrapping counters by the shorter way round their range, and hands out the next values
 * from a connection's counters.
 */
#include "packet/sequence.h"

#include "qova_platform_inline.h"

namespace {

template <class Number, Number Half>
int32_t compareWrapping(Number a, Number b) {
    if (a == b) return 0;
    const Number distance = a > b ? static_cast<Number>(a - b) : static_cast<Number>(b - a);
    const bool aIsLarger = a > b;
    // Beyond Half the counter has wrapped, so the smaller number is the later: for 16-bit a = 2, b
    // = 65535 the distance 65533 exceeds 32768 and a is not larger, giving 1.
    return (distance <= Half) == aIsLarger ? 1 : -1;
}

}  // namespace

int32_t compareUint16(uint16_t a, uint16_t b) {
    return compareWrapping<uint16_t, 0x8000>(a, b);
}

int32_t comparePacketNo(uint16_t a, uint16_t b) {
    return compareUint16(a, b);
}

int32_t compareUint32(uint32_t a, uint32_t b) {
    return compareWrapping<uint32_t, 0x80000000U>(a, b);
}

int32_t compareFrmNo(uint32_t a, uint32_t b) {
    return compareUint32(a, b);
}

uint64_t GetTimeInMicroSecond(void) {
    return qova_platform_GetMonotonicMicroSecond();
}

// A plain read and increment, unlike the atomic serial: unguarded concurrent calls could hand out
// one number twice.
void _getPacketNo(AVSendNumbers* numbers, uint16_t* no) {
    *no = numbers->m_packetNo++;
}

void _getSerialNo(AVSendNumbers* numbers, uint16_t* no) {
    // The sender thread and the read thread both take serials; each datagram must have its own.
    *no = __atomic_fetch_add(&numbers->m_serialNo, 1, __ATOMIC_RELAXED);
}

void _getIOPacketNo(AVSendNumbers* numbers, uint16_t* no) {
    *no = numbers->m_IOPacketNo++;
}

// The next _getPacketNo returns no itself.
void _setPacketNo(AVSendNumbers* numbers, uint16_t no) {
    numbers->m_packetNo = no;
}
