// The two kinds of FIFO that both entry families come in.
#pragma once

#include <cstdint>

enum PacketTreeType : uint32_t {
    PACKET_LIST_TREE = 0,    ///< Entries in insertion order.
    PACKET_BINARY_TREE = 1,  ///< Entries grouped by frame number, in position order within a frame.
};
