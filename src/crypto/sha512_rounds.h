// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-512 rounds every transform shares: rounds unrolled 16 at a time
// with the working variables renamed rather than moved. Included only by
// the transform sources.
//
// Everything here has internal linkage (an unnamed namespace, its own
// rotation instead of sha2_bytes.h's): sha512_avx2.cpp includes it with
// instruction-set flags, and an inline function with external linkage
// emitted there could be picked by the linker for the whole program.
#pragma once

#include <cstdint>

namespace {

constexpr std::uint64_t RotateRight64(std::uint64_t x, unsigned n)
{
    return (x >> n) | (x << (64 - n));
}

inline std::uint64_t Ch(std::uint64_t x, std::uint64_t y, std::uint64_t z)
{
    return z ^ (x & (y ^ z));
}

inline std::uint64_t Sigma0(std::uint64_t x)
{
    return RotateRight64(x, 28) ^ RotateRight64(x, 34) ^ RotateRight64(x, 39);
}

inline std::uint64_t Sigma1(std::uint64_t x)
{
    return RotateRight64(x, 14) ^ RotateRight64(x, 18) ^ RotateRight64(x, 41);
}

inline std::uint64_t sigma0(std::uint64_t x)
{
    return RotateRight64(x, 1) ^ RotateRight64(x, 8) ^ (x >> 7);
}

inline std::uint64_t sigma1(std::uint64_t x)
{
    return RotateRight64(x, 19) ^ RotateRight64(x, 61) ^ (x >> 6);
}

// One round; the caller rotates the roles of a..h instead of moving values.
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next
// round's b ^ c, so it is carried in `bc` and costs one operation less.
inline void Round(std::uint64_t a, std::uint64_t b, [[maybe_unused]] std::uint64_t c, std::uint64_t& d,
                  std::uint64_t e, std::uint64_t f, std::uint64_t g, std::uint64_t& h,
                  std::uint64_t& bc, std::uint64_t k_plus_w)
{
    const std::uint64_t t1 = h + k_plus_w + Ch(e, f, g) + Sigma1(e);
    const std::uint64_t ab = a ^ b;
    const std::uint64_t t2 = Sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

}  // namespace

// Sixteen rounds starting at round r. KW(i) yields K[r + i] + W[r + i];
// AFTER_PAIR(j) runs after rounds r + 2j and r + 2j + 1.
#define SHA512_16_ROUNDS(KW, AFTER_PAIR)       \
    Round(a, b, c, d, e, f, g, h, bc, KW(0));  \
    Round(h, a, b, c, d, e, f, g, bc, KW(1));  \
    AFTER_PAIR(0);                             \
    Round(g, h, a, b, c, d, e, f, bc, KW(2));  \
    Round(f, g, h, a, b, c, d, e, bc, KW(3));  \
    AFTER_PAIR(1);                             \
    Round(e, f, g, h, a, b, c, d, bc, KW(4));  \
    Round(d, e, f, g, h, a, b, c, bc, KW(5));  \
    AFTER_PAIR(2);                             \
    Round(c, d, e, f, g, h, a, b, bc, KW(6));  \
    Round(b, c, d, e, f, g, h, a, bc, KW(7));  \
    AFTER_PAIR(3);                             \
    Round(a, b, c, d, e, f, g, h, bc, KW(8));  \
    Round(h, a, b, c, d, e, f, g, bc, KW(9));  \
    AFTER_PAIR(4);                             \
    Round(g, h, a, b, c, d, e, f, bc, KW(10)); \
    Round(f, g, h, a, b, c, d, e, bc, KW(11)); \
    AFTER_PAIR(5);                             \
    Round(e, f, g, h, a, b, c, d, bc, KW(12)); \
    Round(d, e, f, g, h, a, b, c, bc, KW(13)); \
    AFTER_PAIR(6);                             \
    Round(c, d, e, f, g, h, a, b, bc, KW(14)); \
    Round(b, c, d, e, f, g, h, a, bc, KW(15)); \
    AFTER_PAIR(7)

#define SHA512_NOTHING(j) \
    do {                  \
    } while (0)
