// SPDX-License-Identifier: GPL-3.0-or-later
// The portable SHA-256 compression function (FIPS 180-4, 6.2.2): the
// fallback on CPUs without SHA-NI and the only transform elsewhere.
//
// Rounds are unrolled 16 at a time with the working variables renamed rather
// than shifted, and the message schedule kept in a rolling window of 16
// words, so the compiler keeps as much of it in registers as there are.
#include "sha2_bytes.h"
#include "sha256_transforms.h"

namespace sha2_detail {

namespace {

inline std::uint32_t Ch(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    return z ^ (x & (y ^ z));
}

inline std::uint32_t Sigma0(std::uint32_t x)
{
    return Rotr32(x, 2) ^ Rotr32(x, 13) ^ Rotr32(x, 22);
}

inline std::uint32_t Sigma1(std::uint32_t x)
{
    return Rotr32(x, 6) ^ Rotr32(x, 11) ^ Rotr32(x, 25);
}

inline std::uint32_t sigma0(std::uint32_t x)
{
    return Rotr32(x, 7) ^ Rotr32(x, 18) ^ (x >> 3);
}

inline std::uint32_t sigma1(std::uint32_t x)
{
    return Rotr32(x, 17) ^ Rotr32(x, 19) ^ (x >> 10);
}

// One round; the caller rotates the roles of a..h instead of moving values.
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next
// round's b ^ c, so it is carried in `bc` and costs one operation less.
inline void Round(std::uint32_t a, std::uint32_t b, [[maybe_unused]] std::uint32_t c, std::uint32_t& d,
                  std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t& h,
                  std::uint32_t& bc, std::uint32_t k_plus_w)
{
    const std::uint32_t t1 = h + k_plus_w + Ch(e, f, g) + Sigma1(e);
    const std::uint32_t ab = a ^ b;
    const std::uint32_t t2 = Sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

}  // namespace

// W(i) is message word i of the current window; SCHED(i) advances it by 16.
#define SHA256_SCHED(i, i1, i9, i14) (w##i += sigma1(w##i14) + w##i9 + sigma0(w##i1))

// Sixteen rounds starting at round r, each word produced by W(i).
#define SHA256_16_ROUNDS(W)                               \
    Round(a, b, c, d, e, f, g, h, bc, k[r + 0] + W(0));   \
    Round(h, a, b, c, d, e, f, g, bc, k[r + 1] + W(1));   \
    Round(g, h, a, b, c, d, e, f, bc, k[r + 2] + W(2));   \
    Round(f, g, h, a, b, c, d, e, bc, k[r + 3] + W(3));   \
    Round(e, f, g, h, a, b, c, d, bc, k[r + 4] + W(4));   \
    Round(d, e, f, g, h, a, b, c, bc, k[r + 5] + W(5));   \
    Round(c, d, e, f, g, h, a, b, bc, k[r + 6] + W(6));   \
    Round(b, c, d, e, f, g, h, a, bc, k[r + 7] + W(7));   \
    Round(a, b, c, d, e, f, g, h, bc, k[r + 8] + W(8));   \
    Round(h, a, b, c, d, e, f, g, bc, k[r + 9] + W(9));   \
    Round(g, h, a, b, c, d, e, f, bc, k[r + 10] + W(10)); \
    Round(f, g, h, a, b, c, d, e, bc, k[r + 11] + W(11)); \
    Round(e, f, g, h, a, b, c, d, bc, k[r + 12] + W(12)); \
    Round(d, e, f, g, h, a, b, c, bc, k[r + 13] + W(13)); \
    Round(c, d, e, f, g, h, a, b, bc, k[r + 14] + W(14)); \
    Round(b, c, d, e, f, g, h, a, bc, k[r + 15] + W(15))

#define SHA256_LOAD(i) (w##i = ReadBE32(blocks + 4 * (i)))
#define SHA256_NEXT_0() SHA256_SCHED(0, 1, 9, 14)
#define SHA256_NEXT_1() SHA256_SCHED(1, 2, 10, 15)
#define SHA256_NEXT_2() SHA256_SCHED(2, 3, 11, 0)
#define SHA256_NEXT_3() SHA256_SCHED(3, 4, 12, 1)
#define SHA256_NEXT_4() SHA256_SCHED(4, 5, 13, 2)
#define SHA256_NEXT_5() SHA256_SCHED(5, 6, 14, 3)
#define SHA256_NEXT_6() SHA256_SCHED(6, 7, 15, 4)
#define SHA256_NEXT_7() SHA256_SCHED(7, 8, 0, 5)
#define SHA256_NEXT_8() SHA256_SCHED(8, 9, 1, 6)
#define SHA256_NEXT_9() SHA256_SCHED(9, 10, 2, 7)
#define SHA256_NEXT_10() SHA256_SCHED(10, 11, 3, 8)
#define SHA256_NEXT_11() SHA256_SCHED(11, 12, 4, 9)
#define SHA256_NEXT_12() SHA256_SCHED(12, 13, 5, 10)
#define SHA256_NEXT_13() SHA256_SCHED(13, 14, 6, 11)
#define SHA256_NEXT_14() SHA256_SCHED(14, 15, 7, 12)
#define SHA256_NEXT_15() SHA256_SCHED(15, 0, 8, 13)
#define SHA256_NEXT(i) SHA256_NEXT_##i()

void sha256_transform_portable(std::uint32_t* state, const unsigned char* blocks, std::size_t count,
                               const std::uint32_t* k)
{
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        std::uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;

        std::uint32_t bc = b ^ c;
        unsigned r = 0;
        SHA256_16_ROUNDS(SHA256_LOAD);
        for (r = 16; r < 64; r += 16) {
            SHA256_16_ROUNDS(SHA256_NEXT);
        }

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef SHA256_SCHED
#undef SHA256_16_ROUNDS
#undef SHA256_LOAD
#undef SHA256_NEXT_0
#undef SHA256_NEXT_1
#undef SHA256_NEXT_2
#undef SHA256_NEXT_3
#undef SHA256_NEXT_4
#undef SHA256_NEXT_5
#undef SHA256_NEXT_6
#undef SHA256_NEXT_7
#undef SHA256_NEXT_8
#undef SHA256_NEXT_9
#undef SHA256_NEXT_10
#undef SHA256_NEXT_11
#undef SHA256_NEXT_12
#undef SHA256_NEXT_13
#undef SHA256_NEXT_14
#undef SHA256_NEXT_15
#undef SHA256_NEXT

}  // namespace sha2_detail
