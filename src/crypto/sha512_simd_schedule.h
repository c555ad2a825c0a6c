// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-512 transform with its message schedule in vector registers, as
// one always-inline body: sha512_sse2.cpp and sha512_avx2.cpp each compile it
// with their own instruction-set flags. Included only by those two files,
// and only on x86-64; internal linkage throughout (see sha512_rounds.h).
#pragma once

#include "sha512_rounds.h"
#include "sha512_transforms.h"

#include <emmintrin.h>

namespace {

// The same rounds, with the message schedule two words at a time in SSE2
// registers (part of every x86-64 CPU). The schedule then runs on the vector
// units alongside the scalar rounds instead of competing with them for the
// integer ones. x0..x7 hold the window W[r..r+15] as pairs; wk holds
// K + W for the sixteen rounds in flight. Everything here is always_inline
// so that each instantiation below is compiled for its own target.

inline __attribute__((always_inline)) __m128i ShiftXor5(__m128i x, int r1, int l1, int r2, int l2, int r3)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(x, r1), _mm_slli_epi64(x, l1)),
                                       _mm_xor_si128(_mm_srli_epi64(x, r2), _mm_slli_epi64(x, l2))),
                         _mm_srli_epi64(x, r3));
}

// W[t..t+1] from the pairs holding W[t-16..t-15], W[t-14..t-13],
// W[t-8..t-7], W[t-6..t-5] and W[t-2..t-1].
inline __attribute__((always_inline)) __m128i NextPair(__m128i w16, __m128i w14, __m128i w8, __m128i w6, __m128i w2)
{
    // The unaligned pairs W[t-15..t-14] and W[t-7..t-6].
    const __m128i w15 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(w16), _mm_castsi128_pd(w14), 1));
    const __m128i w7 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(w8), _mm_castsi128_pd(w6), 1));
    const __m128i s0 = ShiftXor5(w15, 1, 63, 8, 56, 7);   // sigma0
    const __m128i s1 = ShiftXor5(w2, 19, 45, 61, 3, 6);   // sigma1
    return _mm_add_epi64(_mm_add_epi64(w16, s0), _mm_add_epi64(w7, s1));
}

// Two big-endian words into a pair.
inline __attribute__((always_inline)) __m128i LoadPair(const unsigned char* p)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B);  // reverse 16-bit halves per word
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));  // and the bytes in each
}

inline __attribute__((always_inline)) void StoreKw(std::uint64_t* wk, __m128i w, const std::uint64_t* k)
{
    _mm_store_si128(reinterpret_cast<__m128i*>(wk),
                    _mm_add_epi64(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k))));
}

#define SHA512_KW(i) wk[i]
#define SHA512_X_NEXT(j, j1, j4, j5, j7) \
    (x##j = NextPair(x##j, x##j1, x##j4, x##j5, x##j7), StoreKw(&wk[2 * (j)], x##j, &sha512_k[r + 16 + 2 * (j)]))
#define SHA512_X_NEXT_0() SHA512_X_NEXT(0, 1, 4, 5, 7)
#define SHA512_X_NEXT_1() SHA512_X_NEXT(1, 2, 5, 6, 0)
#define SHA512_X_NEXT_2() SHA512_X_NEXT(2, 3, 6, 7, 1)
#define SHA512_X_NEXT_3() SHA512_X_NEXT(3, 4, 7, 0, 2)
#define SHA512_X_NEXT_4() SHA512_X_NEXT(4, 5, 0, 1, 3)
#define SHA512_X_NEXT_5() SHA512_X_NEXT(5, 6, 1, 2, 4)
#define SHA512_X_NEXT_6() SHA512_X_NEXT(6, 7, 2, 3, 5)
#define SHA512_X_NEXT_7() SHA512_X_NEXT(7, 0, 3, 4, 6)
#define SHA512_SCHEDULE_PAIR(j) SHA512_X_NEXT_##j()

inline __attribute__((always_inline)) void transform_simd_schedule(std::uint64_t* state, const unsigned char* blocks,
                                                                    std::size_t count, const std::uint64_t* sha512_k)
{
        alignas(16) std::uint64_t wk[16];
    for (; count > 0; --count, blocks += sha2_detail::kSha512BlockBytes) {
        __m128i x0 = LoadPair(blocks), x1 = LoadPair(blocks + 16), x2 = LoadPair(blocks + 32),
                x3 = LoadPair(blocks + 48), x4 = LoadPair(blocks + 64), x5 = LoadPair(blocks + 80),
                x6 = LoadPair(blocks + 96), x7 = LoadPair(blocks + 112);
        StoreKw(&wk[0], x0, &sha512_k[0]);
        StoreKw(&wk[2], x1, &sha512_k[2]);
        StoreKw(&wk[4], x2, &sha512_k[4]);
        StoreKw(&wk[6], x3, &sha512_k[6]);
        StoreKw(&wk[8], x4, &sha512_k[8]);
        StoreKw(&wk[10], x5, &sha512_k[10]);
        StoreKw(&wk[12], x6, &sha512_k[12]);
        StoreKw(&wk[14], x7, &sha512_k[14]);

        std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        std::uint64_t bc = b ^ c;
        // Each group's rounds consume wk and refill it for the next group.
        unsigned r;
        for (r = 0; r < 64; r += 16) {
            SHA512_16_ROUNDS(SHA512_KW, SHA512_SCHEDULE_PAIR);
        }
        SHA512_16_ROUNDS(SHA512_KW, SHA512_NOTHING);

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

}  // namespace
