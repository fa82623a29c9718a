// What the bodies of all message families are made of.
//
// A body is a plain record that is copied to and from the wire as it is; its UID and key have no terminator.
// Messages grew over time by adding fields at the end, so the header's Length tells the forms apart. Each
// form repeats the fields of the shorter ones, which keeps designated initialisers usable for all of them.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "pelx/core/types.h"

/// Heads each of the typed units that follow some bodies, with no padding in between.
struct QovaDataUnit_s {
    int8_t QDUType;
    uint8_t reserve;
    uint16_t DataSize;  ///< Of the data that follows.
};

namespace pelx {

inline constexpr size_t kMaxLanAddresses = 4;
inline constexpr size_t kMaxWanAddresses = 8;

/// The record has this size and no padding, through which a sender's stack could leak.
template <class Record, size_t Size>
inline constexpr bool kIsWireRecord =
    sizeof(Record) == Size&& std::has_unique_object_representations_v<Record>;

}  // namespace pelx

static_assert(pelx::kIsWireRecord<sockaddr_in, 16>);
static_assert(pelx::kIsWireRecord<QovaDataUnit_s, 4>);
