// Arithmetic in GF(2^8), the field of the Reed-Solomon code: x^8 + x^4 + x^3 + x^2 + 1 with generator 2.
// The tables are built once, by whichever of the send and receive threads first needs them, and are
// only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelx/export.h"

PELX_BEGIN_EXPORTS

/// Builds the tables on the first call; later calls return at once. Every codec calls it.
void fec_init(void);

PELX_END_EXPORTS

namespace pelx::av {

inline constexpr uint32_t kFieldPolynomial = 0x11D;
inline constexpr int32_t kFieldOrder = 255;  ///< Of the multiplicative group.

/// 2^i for i up to 254, twice over, so that a sum of two logarithms needs no reduction.
extern uint8_t gf_exp[2 * kFieldOrder];
/// The inverse of gf_exp; the logarithm of 0 is stored as 255.
extern uint8_t gf_log[256];
extern uint8_t inverse[256];
extern uint8_t gf_mul_table[256][256];

/// An exponent reduced into 0..254.
constexpr int32_t modnn(int32_t x) {
    x %= kFieldOrder;
    return x < 0 ? x + kFieldOrder : x;
}

inline uint8_t galMultiply(uint8_t a, uint8_t b) {
    return gf_mul_table[a][b];
}

/// a to the power n, with 0^0 = 1.
uint8_t galExp(uint8_t a, int32_t n);

/// to = c · from, over size bytes.
void mul(uint8_t* to, const uint8_t* from, uint8_t c, size_t size);

/// to ^= c · from, over size bytes; nothing for c = 0.
void addmul(uint8_t* to, const uint8_t* from, uint8_t c, size_t size);

}  // namespace pelx::av
