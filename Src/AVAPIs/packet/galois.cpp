/*
 * Builds the exponent, logarithm, inverse and product tables of the field and uses them to scale
 * shards and to add scaled shards together. fec_init must have returned before a table is read;
 * pthread_once makes a second thread wait until the first has finished building.
 */
#include "packet/galois.h"

#include <pthread.h>

namespace pelx::av {

uint8_t gf_exp[2 * kFieldOrder];
uint8_t gf_log[256];
uint8_t inverse[256];
uint8_t gf_mul_table[256][256];

namespace {

// The loops over a shard go 16 bytes a step, which lets the compiler keep the table row in reach.
constexpr size_t kStep = 16;

pthread_once_t gFieldBuilt = PTHREAD_ONCE_INIT;

void generate_gf() {
    uint32_t value = 1;
    for (int32_t i = 0; i < kFieldOrder; ++i) {
        gf_exp[i] = static_cast<uint8_t>(value);
        gf_exp[i + kFieldOrder] = static_cast<uint8_t>(value);
        gf_log[value] = static_cast<uint8_t>(i);
        value <<= 1;
        // Brings the value back into 8 bits: 0x80 doubles to 0x100, which becomes 0x1D.
        if ((value & 0x100) != 0) value ^= kFieldPolynomial;
    }
    // Zero has no logarithm, so users of gf_log test for zero before they look it up.
    gf_log[0] = kFieldOrder;
    inverse[0] = 0;
    // For x = 1 the index is 255, which the second copy of the powers answers with 1.
    for (int32_t x = 1; x < 256; ++x) inverse[x] = gf_exp[kFieldOrder - gf_log[x]];
}

void init_mul_table() {
    for (int32_t a = 0; a < 256; ++a) {
        for (int32_t b = 0; b < 256; ++b) {
            // The sum is at most 254 + 254 = 508, inside the 510 entries.
            gf_mul_table[a][b] = a == 0 || b == 0 ? 0 : gf_exp[gf_log[a] + gf_log[b]];
        }
    }
}

void buildField() {
    generate_gf();
    init_mul_table();
}

}  // namespace

uint8_t galExp(uint8_t a, int32_t n) {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return gf_exp[modnn(gf_log[a] * n)];
}

// Works in place, as each byte is read before it is overwritten; invert_mat relies on that.
void mul(uint8_t* to, const uint8_t* from, uint8_t c, size_t size) {
    const uint8_t* row = gf_mul_table[c];
    size_t i = 0;
    for (; i + kStep <= size; i += kStep) {
        for (size_t j = 0; j < kStep; ++j) to[i + j] = row[from[i + j]];
    }
    for (; i < size; ++i) to[i] = row[from[i]];
}

void addmul(uint8_t* to, const uint8_t* from, uint8_t c, size_t size) {
    if (c == 0) return;
    const uint8_t* row = gf_mul_table[c];
    size_t i = 0;
    for (; i + kStep <= size; i += kStep) {
        for (size_t j = 0; j < kStep; ++j) to[i + j] ^= row[from[i + j]];
    }
    for (; i < size; ++i) to[i] ^= row[from[i]];
}

}  // namespace pelx::av

void fec_init(void) {
    pthread_once(&pelx::av::gFieldBuilt, pelx::av::buildField);
}
