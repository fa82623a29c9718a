/*
 * Builds Reed-Solomon codecs for n data and k parity shards and applies them. reed_solomon_new
 * derives the coding matrix for a shape; encoding applies its lower k rows to the data, while
 * decoding inverts the rows of n surviving shards and recomputes just the erased ones.
 * reed_solomon_reconstruct turns loss marks into the index lists that reed_solomon_decode takes.
 * codecForShape keeps the current codec of each thread, so that a run of groups with one shape
 * pays for the matrix work once. Shard buffers belong to the caller.
 */
#include "packet/reed_solomon.h"

#include <algorithm>

#include "allocation.h"
#include "packet/galois.h"
#include "scope.h"

// The code is the Vandermonde construction made systematic. V[r][c] = r^c has n + k distinct rows,
// so any n of them are independent; multiplying by the inverse of its top square turns the top into
// the identity without losing that. Data shards then pass through unchanged, and parity shard j is
// row n + j applied to the data. To rebuild, take any n surviving shards with their rows: that square
// maps the data to what survived, so its inverse maps what survived back to the data.

namespace {

using pelx::av::addmul;
using pelx::av::galMultiply;
using pelx::av::mul;

// reed_solomon_new holds n + k to this limit, which is why index and pointer arrays of this size
// on the stack are large enough.
constexpr int32_t kMaxShards = 255;

using Matrix = pelx::Block<uint8_t>;

// Row 0 is 1, 0, 0 and so on, because galExp takes 0^0 as 1; row 2 begins 1, 2, 4. The result is
// empty when memory is short.
Matrix vandermonde(int32_t rows, int32_t columns) {
    Matrix matrix = pelx::makeBlock<uint8_t>(static_cast<size_t>(rows) * columns);
    if (!matrix) return matrix;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns; ++c)
            matrix[r * columns + c] = pelx::av::galExp(static_cast<uint8_t>(r), c);
    }
    return matrix;
}

/// a (rows × inner) times b (inner × columns).
Matrix multiply1(const uint8_t* a, int32_t rows, int32_t inner, const uint8_t* b, int32_t columns) {
    Matrix product = pelx::makeBlock<uint8_t>(static_cast<size_t>(rows) * columns);
    if (!product) return product;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns; ++c) {
            uint8_t sum = 0;
            // Addition in the field is XOR, so sums neither carry nor overflow.
            for (int32_t i = 0; i < inner; ++i) sum ^= galMultiply(a[r * inner + i], b[i * columns + c]);
            product[r * columns + c] = sum;
        }
    }
    return product;
}

/// Inverts the n × n matrix in place by Gauss-Jordan elimination. -1 when it is singular or memory is short.
int32_t invert_mat(uint8_t* matrix, int32_t n) {
    const int32_t width = 2 * n;
    Matrix work = pelx::makeBlock<uint8_t>(static_cast<size_t>(n) * width);
    if (!work) return -1;
    for (int32_t r = 0; r < n; ++r) {
        std::copy_n(matrix + r * n, n, &work[r * width]);
        // The right half starts as the identity and ends as the inverse. Only its diagonal is
        // written here, so the rest must come zeroed from makeBlock.
        work[r * width + n + r] = 1;
    }
    for (int32_t column = 0; column < n; ++column) {
        // A zero pivot has no inverse, so a lower row with a nonzero entry is swapped in. Any
        // nonzero entry will do, since field arithmetic does not round.
        int32_t pivot = column;
        while (pivot < n && work[pivot * width + column] == 0) ++pivot;
        // The caller's matrix is still unchanged at this point; it is written only after the
        // elimination has succeeded.
        if (pivot == n) return -1;
        if (pivot != column)
            std::swap_ranges(&work[pivot * width], &work[pivot * width] + width, &work[column * width]);
        uint8_t* row = &work[column * width];
        // The factor is passed by value, so it survives the scaling of the very row it was read
        // from. The pivot becomes 1.
        mul(row, row, pelx::av::inverse[row[column]], width);
        for (int32_t other = 0; other < n; ++other) {
            // Clears the column above the pivot as well as below it, so no back substitution is
            // needed.
            if (other != column) addmul(&work[other * width], row, work[other * width + column], width);
        }
    }
    for (int32_t r = 0; r < n; ++r) std::copy_n(&work[r * width + n], n, matrix + r * n);
    return 0;
}

/// Every output is its row of `rows` (outputs × n) applied to the n inputs.
void code_some_shards(const uint8_t* rows, uint8_t* const* inputs, int32_t n, uint8_t* const* outputs,
                      int32_t outputCount, size_t size) {
    for (int32_t o = 0; o < outputCount; ++o) {
        const uint8_t* row = rows + static_cast<ptrdiff_t>(o) * n;
        // The first input overwrites the output and the others are added to it. Outputs therefore
        // need no clearing, but must not share memory with an input.
        mul(outputs[o], inputs[0], row[0], size);
        for (int32_t i = 1; i < n; ++i) addmul(outputs[o], inputs[i], row[i], size);
    }
}

/// The values are below the limit and none repeats.
bool areDistinctBelow(const uint32_t* values, int32_t count, uint32_t limit) {
    bool seen[kMaxShards] = {};
    for (int32_t i = 0; i < count; ++i) {
        // The range test comes first because the value is then used as an index into seen.
        if (values[i] >= limit || seen[values[i]]) return false;
        seen[values[i]] = true;
    }
    return true;
}

}  // namespace

reed_solomon* reed_solomon_new(int32_t data_shards, int32_t parity_shards) {
    if (data_shards < 1 || parity_shards < 1 || data_shards + parity_shards > kMaxShards) return nullptr;
    fec_init();
    const int32_t shards = data_shards + parity_shards;
    const Matrix v = vandermonde(shards, data_shards);
    Matrix top = pelx::makeBlock<uint8_t>(static_cast<size_t>(data_shards) * data_shards);
    if (!v || !top) return nullptr;
    std::copy_n(v.get(), static_cast<size_t>(data_shards) * data_shards, top.get());
    // The top square is always invertible, since its rows belong to distinct field elements; a
    // failure here means that memory ran short.
    if (invert_mat(top.get(), data_shards) != 0) return nullptr;
    // For n = 2 and k = 1, the rows (1,0), (1,1), (1,2) become (1,0), (0,1), (3,2), so the parity
    // shard is 3 · d0 ^ 2 · d1.
    Matrix m = multiply1(v.get(), shards, data_shards, top.get(), data_shards);
    auto* rs = pelx::create<reed_solomon>();
    if (!m || rs == nullptr) {
        pelx::destroy(rs);
        return nullptr;
    }
    *rs = {.data_shards = data_shards, .parity_shards = parity_shards, .shards = shards, .m = m.release()};
    // Points into m, past the n identity rows (offset 16 for n = 4), and so must not be freed on
    // its own.
    rs->parity = rs->m + static_cast<ptrdiff_t>(data_shards) * data_shards;
    return rs;
}

void reed_solomon_release(reed_solomon* rs) {
    if (rs == nullptr) return;
    qova_platform_free(rs->m);
    pelx::destroy(rs);
}

int32_t reed_solomon_encode(reed_solomon* rs, uint8_t** data_blocks, uint8_t** fec_blocks,
                            int32_t block_size) {
    if (block_size < 0) return -1;
    code_some_shards(rs->parity, data_blocks, rs->data_shards, fec_blocks, rs->parity_shards,
                     static_cast<size_t>(block_size));
    return 0;
}

int32_t reed_solomon_decode(reed_solomon* rs, uint8_t** data_blocks, int32_t block_size, uint8_t** fec_blocks,
                            const uint32_t* fec_block_nos, const uint32_t* erased_blocks,
                            int32_t nr_fec_blocks) {
    const int32_t n = rs->data_shards;
    // Each erased shard needs one parity shard, so there can be no more of them than k. A repeated
    // number would put the same row in twice and make the square singular.
    if (block_size < 0 || nr_fec_blocks < 0 || nr_fec_blocks > std::min(n, rs->parity_shards) ||
        !areDistinctBelow(erased_blocks, nr_fec_blocks, static_cast<uint32_t>(n)) ||
        !areDistinctBelow(fec_block_nos, nr_fec_blocks, static_cast<uint32_t>(rs->parity_shards))) {
        return -1;
    }
    if (nr_fec_blocks == 0) return 0;
    uint32_t erased[kMaxShards];
    std::copy_n(erased_blocks, nr_fec_blocks, erased);
    // The loop below walks the erased numbers in step with i and needs them ascending. The
    // caller's list keeps its order, and fec_block_nos may come in any order as long as fec_blocks
    // matches it.
    std::sort(erased, erased + nr_fec_blocks);

    Matrix rows = pelx::makeBlock<uint8_t>(static_cast<size_t>(n) * n);
    if (!rows) return -1;
    uint8_t* taken[kMaxShards];
    int32_t count = 0;
    // With n = 4 and shard 1 erased, this takes rows 0, 2 and 3; the parity row then fills the
    // fourth place. Row and shard must enter at the same position, or the inverse would be applied
    // to the wrong inputs.
    for (int32_t i = 0, e = 0; i < n; ++i) {
        if (e < nr_fec_blocks && erased[e] == static_cast<uint32_t>(i)) {
            ++e;
            continue;
        }
        std::copy_n(rs->m + static_cast<ptrdiff_t>(i) * n, n, &rows[count * n]);
        taken[count++] = data_blocks[i];
    }
    for (int32_t j = 0; count < n && j < nr_fec_blocks; ++j) {
        std::copy_n(rs->parity + static_cast<ptrdiff_t>(fec_block_nos[j]) * n, n, &rows[count * n]);
        taken[count++] = fec_blocks[j];
    }
    if (count < n || invert_mat(rows.get(), n) != 0) return -1;

    for (int32_t e = 0; e < nr_fec_blocks; ++e) {
        uint8_t* output = data_blocks[erased[e]];
        // Row erased[e] of the inverse yields that data shard. The erased buffers are not among
        // the inputs taken, so writing one does not disturb the next.
        code_some_shards(&rows[erased[e] * n], taken, n, &output, 1, static_cast<size_t>(block_size));
    }
    return 0;
}

// A nonzero mark means the shard is lost. The data shards of all stripes come first, then all
// parity: with n = 4, k = 2 and 12 shards, stripe 1 has data at 4 to 7 and parity at 10 and 11.
// Lost parity shards are not recomputed.
int32_t reed_solomon_reconstruct(reed_solomon* rs, uint8_t** shards, const uint8_t* marks, int32_t nr_shards,
                                 int32_t block_size) {
    const int32_t n = rs->data_shards;
    const int32_t k = rs->parity_shards;
    if (nr_shards < 0 || nr_shards % rs->shards != 0) return -1;
    const int32_t stripes = nr_shards / rs->shards;
    const int32_t parityBase = stripes * n;
    for (int32_t stripe = 0; stripe < stripes; ++stripe) {
        uint8_t** data = shards + static_cast<ptrdiff_t>(stripe) * n;
        const uint8_t* dataMarks = marks + static_cast<ptrdiff_t>(stripe) * n;
        const int32_t parityAt = parityBase + stripe * k;
        uint32_t erased[kMaxShards];
        uint32_t parityNos[kMaxShards];
        uint8_t* parity[kMaxShards];
        int32_t missing = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (dataMarks[i] != 0) erased[missing++] = static_cast<uint32_t>(i);
        }
        int32_t found = 0;
        // Stops at as many parity shards as are missing, because reed_solomon_decode expects the
        // two lists to be equally long.
        for (int32_t j = 0; j < k && found < missing; ++j) {
            if (marks[parityAt + j] != 0) continue;
            parityNos[found] = static_cast<uint32_t>(j);
            parity[found++] = shards[parityAt + j];
        }
        // Stripes before this one have already been rebuilt in place, and the marks do not show
        // it.
        if (found < missing) return -1;
        if (reed_solomon_decode(rs, data, block_size, parity, parityNos, erased, missing) != 0) return -1;
    }
    return 0;
}

// Each thread has its own codec, so sending and receiving need no lock. The result stays owned
// here: callers must not release it, nor use it after asking for another shape on the same thread.
// When building fails the result is null and the next call tries again.
reed_solomon* pelx::av::codecForShape(int32_t data_shards, int32_t parity_shards) {
    thread_local pelx::Handle<reed_solomon, reed_solomon_release> kept;
    if (!kept || kept->data_shards != data_shards || kept->parity_shards != parity_shards)
        kept.reset(reed_solomon_new(data_shards, parity_shards));
    return kept.get();
}
