// A systematic Reed-Solomon erasure code over GF(2^8): n data shards and k parity shards, of which any
// n rebuild the data. A codec is read only once built, so one may serve any number of encodes and decodes.
#pragma once

#include <cstdint>

#include "pelx/export.h"

struct reed_solomon {
    int32_t data_shards;    ///< n
    int32_t parity_shards;  ///< k
    int32_t shards;         ///< n + k
    uint8_t* m;             ///< The (n + k) × n encoding matrix, whose top n rows are the identity.
    uint8_t* parity;        ///< Its last k rows.
};

PELX_BEGIN_EXPORTS

/// A codec, or null when n < 1, k < 1, n + k > 255 or memory is short. Freed by reed_solomon_release.
reed_solomon* reed_solomon_new(int32_t data_shards, int32_t parity_shards);
void reed_solomon_release(reed_solomon* rs);

/// Fills the k parity blocks from the n data blocks, block_size bytes each. 0, or -1 for a bad size.
int32_t reed_solomon_encode(reed_solomon* rs, uint8_t** data_blocks, uint8_t** fec_blocks,
                            int32_t block_size);

/// Rebuilds the nr_fec_blocks data blocks at the positions erased_blocks (whose slots in data_blocks
/// receive them) from the others and from the parity blocks fec_blocks with the parity indices
/// fec_block_nos (0 to k-1). 0, or -1 when a position or index is out of range or repeated.
int32_t reed_solomon_decode(reed_solomon* rs, uint8_t** data_blocks, int32_t block_size, uint8_t** fec_blocks,
                            const uint32_t* fec_block_nos, const uint32_t* erased_blocks,
                            int32_t nr_fec_blocks);

/// Whole stripes: shards holds the data shards of every stripe, then their parity shards; a non-zero
/// mark flags a missing shard. Rebuilds every missing data shard; -1 when a stripe has too few parity
/// shards left, or nr_shards is not a whole number of stripes.
int32_t reed_solomon_reconstruct(reed_solomon* rs, uint8_t** shards, const uint8_t* marks, int32_t nr_shards,
                                 int32_t block_size);

PELX_END_EXPORTS

namespace pelx::av {

/// The codec of this shape, built once and kept by the calling thread for the next group of the same
/// shape: building one inverts a matrix, and the groups of a stream change shape only every hundred
/// groups. Null as reed_solomon_new. Not to be released; a later call with another shape replaces it.
reed_solomon* codecForShape(int32_t data_shards, int32_t parity_shards);

}  // namespace pelx::av
