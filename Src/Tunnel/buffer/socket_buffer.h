// The ring of bytes that a channel holds from the peer until the sender has written them into the
// channel's non-blocking local socket. No lock of its own: the channel's lockBuffer guards it.
#pragma once

#include <cstddef>
#include <cstdint>

struct SocketBuffer {
    size_t size_;      ///< Bytes held.
    size_t capacity_;  ///< Bytes allocated.
    char* data_;       ///< Null before the first initialisation and after a release.
    int32_t begin_;    ///< Offset of the first byte held; the bytes go on at 0 past the end.
};

inline constexpr size_t SOCKET_BUFFER_MINIMUM_CAPACITY = 16;

/// 1 when the storage was allocated, 0 when not.
int32_t SocketBuffer_Initialize(SocketBuffer* buffer, size_t capacity);
void SocketBuffer_Deinitialize(SocketBuffer* buffer);
void SocketBuffer_Clear(SocketBuffer* buffer);
size_t SocketBuffer_Size(const SocketBuffer* buffer);
size_t SocketBuffer_Capacity(const SocketBuffer* buffer);
/// Room for n bytes in all: -1 without storage, 1 when memory ran out (nothing changed), else 0.
int32_t SocketBuffer_Reserve(SocketBuffer* buffer, size_t n);
/// -1 without storage, 1 when memory ran out (nothing appended), else 0.
int32_t SocketBuffer_Push(SocketBuffer* buffer, const char* data, size_t n);
void SocketBuffer_Pop(SocketBuffer* buffer, size_t n);
/// Writes what it can and removes it: -1 without storage, 0 when empty, the count, or send's result.
int32_t SocketBuffer_Send(SocketBuffer* buffer, int32_t socket);
