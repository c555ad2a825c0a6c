// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-256 compression function on the x86 SHA extensions. Only this file
// is built with -msha -msse4.1; sha2.cpp calls it only after CPUID reported
// SHA, SSE4.1 and SSSE3 and a known-digest self-test passed.
//
// Keep the includes here to headers without out-of-line inline functions
// (see sha256_transforms.h): nothing built with these flags may leak into
// code that runs before the CPUID check.
#include "sha256_transforms.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace sha2_detail {

namespace {

inline __attribute__((always_inline)) __m128i LoadWords(const unsigned char* p, __m128i byte_swap)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
}

// Four rounds over message words `w` and the round constants at `k`.
// rnds2 does two rounds with the low two words of its third operand.
inline __attribute__((always_inline)) void Rounds4(__m128i& abef, __m128i& cdgh, __m128i w, const std::uint32_t* k)
{
    const __m128i wk = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[t..t+3] from W[t-16..t-1] given as four quads, oldest first:
// msg1 adds sigma0 of the following words, alignr supplies W[t-7..t-4],
// msg2 adds sigma1 of W[t-2..] (including the two words it produces).
inline __attribute__((always_inline)) __m128i Schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(t, w3);
}

}  // namespace

bool sha256_shani_built()
{
    return true;
}

void sha256_transform_shani(std::uint32_t* state, const unsigned char* blocks, std::size_t count,
                            const std::uint32_t* k)
{
    // Big-endian words to lanes.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    // rnds2 wants the state as {A,B,E,F} and {C,D,G,H} (high lane first).
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));       // D C B A
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // H G F E
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                            // C D A B
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                          // E F G H
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                                  // A B E F
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                       // C D G H

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;

        __m128i w0 = LoadWords(blocks, byte_swap);
        Rounds4(abef, cdgh, w0, k + 0);
        __m128i w1 = LoadWords(blocks + 16, byte_swap);
        Rounds4(abef, cdgh, w1, k + 4);
        __m128i w2 = LoadWords(blocks + 32, byte_swap);
        Rounds4(abef, cdgh, w2, k + 8);
        __m128i w3 = LoadWords(blocks + 48, byte_swap);
        Rounds4(abef, cdgh, w3, k + 12);

        for (unsigned t = 16; t < 64; t += 16) {
            w0 = Schedule(w0, w1, w2, w3);
            Rounds4(abef, cdgh, w0, k + t);
            w1 = Schedule(w1, w2, w3, w0);
            Rounds4(abef, cdgh, w1, k + t + 4);
            w2 = Schedule(w2, w3, w0, w1);
            Rounds4(abef, cdgh, w2, k + t + 8);
            w3 = Schedule(w3, w0, w1, w2);
            Rounds4(abef, cdgh, w3, k + t + 12);
        }

        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    // Back to a..h order.
    tmp = _mm_shuffle_epi32(abef, 0x1B);          // F E B A
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);         // D C H G
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);      // D C B A
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);         // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

}  // namespace sha2_detail

#else  // not x86-64: never selected, see sha256_shani_built().

namespace sha2_detail {

bool sha256_shani_built()
{
    return false;
}

void sha256_transform_shani(std::uint32_t* state, const unsigned char* blocks, std::size_t count,
                            const std::uint32_t* k)
{
    sha256_transform_portable(state, blocks, count, k);
}

}  // namespace sha2_detail

#endif
