// The channel's ring of bytes from the peer. Run by the message reader (push), the sender (send) and
// a release (free), each under the channel's lockBuffer.
#include "buffer/socket_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "qova_platform.h"

namespace {

/// The bytes from begin_ to the end of the storage, or all that is held when they do not wrap.
size_t firstPart(const SocketBuffer& buffer) {
    return std::min(buffer.size_, buffer.capacity_ - static_cast<size_t>(buffer.begin_));
}

ssize_t sendBytes(int32_t socket, const char* data, size_t count) {
    // A peer that closed gives an error, not a signal that ends the process.
    return send(socket, data, count, MSG_NOSIGNAL);
}

}  // namespace

int32_t SocketBuffer_Initialize(SocketBuffer* buffer, size_t capacity) {
    capacity = std::max(capacity, SOCKET_BUFFER_MINIMUM_CAPACITY);
    buffer->size_ = 0;
    buffer->begin_ = 0;
    buffer->capacity_ = 0;
    buffer->data_ = capacity <= INT32_MAX
                        ? static_cast<char*>(qova_platform_malloc(static_cast<int32_t>(capacity)))
                        : nullptr;
    if (buffer->data_ == nullptr) return 0;
    buffer->capacity_ = capacity;
    return 1;
}

void SocketBuffer_Deinitialize(SocketBuffer* buffer) {
    if (buffer->data_ != nullptr) qova_platform_free(buffer->data_);
    buffer->data_ = nullptr;
    buffer->size_ = 0;
    buffer->capacity_ = 0;
    buffer->begin_ = 0;
}

void SocketBuffer_Clear(SocketBuffer* buffer) {
    if (buffer->data_ == nullptr) return;
    buffer->size_ = 0;
    buffer->begin_ = 0;
}

size_t SocketBuffer_Size(const SocketBuffer* buffer) {
    return buffer->size_;
}

size_t SocketBuffer_Capacity(const SocketBuffer* buffer) {
    return buffer->capacity_;
}

int32_t SocketBuffer_Reserve(SocketBuffer* buffer, size_t n) {
    if (buffer->data_ == nullptr) return -1;
    const size_t old = buffer->capacity_;
    size_t capacity = old;
    while (capacity < n) {
        if (capacity > INT32_MAX / 2) return 1;  // the allocator counts in 32 bits
        capacity *= 2;
    }
    if (capacity == old) return 0;
    char* data = static_cast<char*>(qova_platform_realloc(buffer->data_, static_cast<int32_t>(capacity)));
    if (data == nullptr) return 1;
    const size_t begin = static_cast<size_t>(buffer->begin_);
    if (begin + buffer->size_ > old) {
        // The part before the old end moves to the new end, so that the ring reads on in order.
        const size_t tail = old - begin;
        std::memmove(data + capacity - tail, data + begin, tail);
        buffer->begin_ = static_cast<int32_t>(begin + (capacity - old));
    }
    buffer->data_ = data;
    buffer->capacity_ = capacity;
    return 0;
}

int32_t SocketBuffer_Push(SocketBuffer* buffer, const char* data, size_t n) {
    if (buffer->data_ == nullptr) return -1;
    if (n > SIZE_MAX - buffer->size_ || SocketBuffer_Reserve(buffer, buffer->size_ + n) != 0) return 1;
    const size_t at = (static_cast<size_t>(buffer->begin_) + buffer->size_) % buffer->capacity_;
    const size_t first = std::min(n, buffer->capacity_ - at);
    std::memcpy(buffer->data_ + at, data, first);
    std::memcpy(buffer->data_, data + first, n - first);
    buffer->size_ += n;
    return 0;
}

void SocketBuffer_Pop(SocketBuffer* buffer, size_t n) {
    if (buffer->data_ == nullptr) return;
    const size_t m = std::min(n, buffer->size_);
    buffer->begin_ = static_cast<int32_t>((static_cast<size_t>(buffer->begin_) + m) % buffer->capacity_);
    buffer->size_ -= m;
    if (buffer->size_ == 0) buffer->begin_ = 0;
}

int32_t SocketBuffer_Send(SocketBuffer* buffer, int32_t socket) {
    if (buffer->data_ == nullptr) return -1;
    if (buffer->size_ == 0) return 0;
    const size_t first = firstPart(*buffer);
    const ssize_t sent = sendBytes(socket, buffer->data_ + buffer->begin_, first);
    if (sent <= 0) return static_cast<int32_t>(sent);
    SocketBuffer_Pop(buffer, static_cast<size_t>(sent));
    if (static_cast<size_t>(sent) < first || buffer->size_ == 0) return static_cast<int32_t>(sent);
    // The rest starts at offset 0 now.
    const ssize_t rest = sendBytes(socket, buffer->data_, buffer->size_);
    if (rest < 0) return static_cast<int32_t>(sent);
    SocketBuffer_Pop(buffer, static_cast<size_t>(rest));
    return static_cast<int32_t>(sent + rest);
}
