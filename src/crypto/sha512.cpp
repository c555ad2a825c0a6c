// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-512/384 (FIPS 180-4). No CPU this runs on has SHA-512 instructions, so
// the speed comes from the shape of the code: rounds unrolled 16 at a time
// with the working variables renamed rather than moved, and the message
// schedule in a rolling window of 16 words. The portable transform keeps that
// window in scalar registers; on x86-64 it lives in SSE2 registers instead,
// two words each, and the same source is also built for AVX2 + BMI2 and
// chosen at run time when the CPU has them.
#include "sha2.h"

#include "sha2_bytes.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

using sha2_detail::ReadBE64;
using sha2_detail::Rotr64;
using sha2_detail::WriteBE64;

const std::uint64_t SHA512::sha512_k[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

namespace {

// FIPS 180-4, 5.3.5 and 5.3.4.
constexpr std::uint64_t kSha512Iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                        0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                        0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
constexpr std::uint64_t kSha384Iv[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                                        0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                        0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};

inline std::uint64_t Ch(std::uint64_t x, std::uint64_t y, std::uint64_t z)
{
    return z ^ (x & (y ^ z));
}

inline std::uint64_t Sigma0(std::uint64_t x)
{
    return Rotr64(x, 28) ^ Rotr64(x, 34) ^ Rotr64(x, 39);
}

inline std::uint64_t Sigma1(std::uint64_t x)
{
    return Rotr64(x, 14) ^ Rotr64(x, 18) ^ Rotr64(x, 41);
}

inline std::uint64_t sigma0(std::uint64_t x)
{
    return Rotr64(x, 1) ^ Rotr64(x, 8) ^ (x >> 7);
}

inline std::uint64_t sigma1(std::uint64_t x)
{
    return Rotr64(x, 19) ^ Rotr64(x, 61) ^ (x >> 6);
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

// Scalar schedule: w0..w15 are the rolling window, W[r + i] lives in w<i>.
#define SHA512_SCHED(i, i1, i9, i14) (w##i += sigma1(w##i14) + w##i9 + sigma0(w##i1))
#define SHA512_LOAD(i) (sha512_k[r + i] + (w##i = ReadBE64(blocks + 8 * (i))))
#define SHA512_NEXT_0() SHA512_SCHED(0, 1, 9, 14)
#define SHA512_NEXT_1() SHA512_SCHED(1, 2, 10, 15)
#define SHA512_NEXT_2() SHA512_SCHED(2, 3, 11, 0)
#define SHA512_NEXT_3() SHA512_SCHED(3, 4, 12, 1)
#define SHA512_NEXT_4() SHA512_SCHED(4, 5, 13, 2)
#define SHA512_NEXT_5() SHA512_SCHED(5, 6, 14, 3)
#define SHA512_NEXT_6() SHA512_SCHED(6, 7, 15, 4)
#define SHA512_NEXT_7() SHA512_SCHED(7, 8, 0, 5)
#define SHA512_NEXT_8() SHA512_SCHED(8, 9, 1, 6)
#define SHA512_NEXT_9() SHA512_SCHED(9, 10, 2, 7)
#define SHA512_NEXT_10() SHA512_SCHED(10, 11, 3, 8)
#define SHA512_NEXT_11() SHA512_SCHED(11, 12, 4, 9)
#define SHA512_NEXT_12() SHA512_SCHED(12, 13, 5, 10)
#define SHA512_NEXT_13() SHA512_SCHED(13, 14, 6, 11)
#define SHA512_NEXT_14() SHA512_SCHED(14, 15, 7, 12)
#define SHA512_NEXT_15() SHA512_SCHED(15, 0, 8, 13)
#define SHA512_NEXT(i) (sha512_k[r + i] + SHA512_NEXT_##i())

namespace {

void transform_portable(std::uint64_t* state, const unsigned char* blocks, std::size_t count)
{
    const std::uint64_t* const sha512_k = SHA512::sha512_k;
    for (; count > 0; --count, blocks += SHA512::BLOCK_SIZE) {
        std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        std::uint64_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;

        std::uint64_t bc = b ^ c;
        unsigned r = 0;
        SHA512_16_ROUNDS(SHA512_LOAD, SHA512_NOTHING);
        for (r = 16; r < 80; r += 16) {
            SHA512_16_ROUNDS(SHA512_NEXT, SHA512_NOTHING);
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

#if defined(__x86_64__)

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
                                                                    std::size_t count)
{
    const std::uint64_t* const sha512_k = SHA512::sha512_k;
    alignas(16) std::uint64_t wk[16];
    for (; count > 0; --count, blocks += SHA512::BLOCK_SIZE) {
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

void transform_sse2(std::uint64_t* state, const unsigned char* blocks, std::size_t count)
{
    transform_simd_schedule(state, blocks, count);
}

// The same source built for AVX2 and BMI1/2: three-operand vector forms for
// the schedule, and rorx/andn, which spare the rounds most register copies.
__attribute__((target("avx2,bmi,bmi2"))) void transform_avx2(std::uint64_t* state, const unsigned char* blocks,
                                                               std::size_t count)
{
    transform_simd_schedule(state, blocks, count);
}

#undef SHA512_KW
#undef SHA512_X_NEXT
#undef SHA512_X_NEXT_0
#undef SHA512_X_NEXT_1
#undef SHA512_X_NEXT_2
#undef SHA512_X_NEXT_3
#undef SHA512_X_NEXT_4
#undef SHA512_X_NEXT_5
#undef SHA512_X_NEXT_6
#undef SHA512_X_NEXT_7
#undef SHA512_SCHEDULE_PAIR

#endif  // __x86_64__

#undef SHA512_16_ROUNDS
#undef SHA512_NOTHING
#undef SHA512_SCHED
#undef SHA512_LOAD
#undef SHA512_NEXT_0
#undef SHA512_NEXT_1
#undef SHA512_NEXT_2
#undef SHA512_NEXT_3
#undef SHA512_NEXT_4
#undef SHA512_NEXT_5
#undef SHA512_NEXT_6
#undef SHA512_NEXT_7
#undef SHA512_NEXT_8
#undef SHA512_NEXT_9
#undef SHA512_NEXT_10
#undef SHA512_NEXT_11
#undef SHA512_NEXT_12
#undef SHA512_NEXT_13
#undef SHA512_NEXT_14
#undef SHA512_NEXT_15
#undef SHA512_NEXT

using Transform = void (*)(std::uint64_t* state, const unsigned char* blocks, std::size_t count);

// Runs `transform` over hand-padded known messages placed at an odd address
// (the transforms must not assume alignment) and compares the state with the
// published digests: one single-block and one two-block call.
bool transform_passes_self_test(Transform transform)
{
    struct Case {
        const char* message;
        std::uint64_t digest[8];
    };
    static const Case cases[] = {
        {"abc",
         {0xddaf35a193617abaULL, 0xcc417349ae204131ULL, 0x12e6fa4e89a97ea2ULL, 0x0a9eeee64b55d39aULL,
          0x2192992a274fc1a8ULL, 0x36ba3c23a3feebbdULL, 0x454d4423643ce80eULL, 0x2a9ac94fa54ca49fULL}},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         {0x8e959b75dae313daULL, 0x8cf4f72814fc143fULL, 0x8f7779c6eb9f7fa1ULL, 0x7299aeadb6889018ULL,
          0x501d289e4900f7e4ULL, 0x331b99dec4b5433aULL, 0xc7d329eeb6dd2654ULL, 0x5e96e55b874be909ULL}},
    };
    for (const Case& c : cases) {
        alignas(16) unsigned char buffer[1 + 2 * SHA512::BLOCK_SIZE] = {};
        unsigned char* padded = buffer + 1;
        const std::size_t length = std::strlen(c.message);
        const std::size_t blocks = length + 17 <= SHA512::BLOCK_SIZE ? 1 : 2;
        std::memcpy(padded, c.message, length);
        padded[length] = 0x80;
        WriteBE64(padded + blocks * SHA512::BLOCK_SIZE - 8, std::uint64_t{length} * 8);

        std::uint64_t state[8];
        std::memcpy(state, kSha512Iv, sizeof state);
        transform(state, padded, blocks);
        if (std::memcmp(state, c.digest, sizeof state) != 0)
            return false;
    }
    return true;
}

bool cpu_has_avx2_bmi2()
{
#if defined(__x86_64__)
    // Also checks that the OS saves the AVX registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

// Chosen once, at the first SHA-512 computation (thread-safe static init):
// the fastest path that the CPU has and that passes the self-test.
struct Sha512Dispatch {
    Sha512Dispatch()
    {
#if defined(__x86_64__)
        sse2_usable = transform_passes_self_test(transform_sse2);
        avx2_usable = cpu_has_avx2_bmi2() && transform_passes_self_test(transform_avx2);
#endif
        active.store(avx2_usable ? Sha512Path::Avx2 : sse2_usable ? Sha512Path::Sse2 : Sha512Path::Portable);
    }

    bool sse2_usable = false;
    bool avx2_usable = false;
    std::atomic<Sha512Path> active{Sha512Path::Portable};
};

Sha512Dispatch& sha512_dispatch()
{
    static Sha512Dispatch dispatch;
    return dispatch;
}

}  // namespace

bool sha512_path_supported(Sha512Path path)
{
    switch (path) {
    case Sha512Path::Portable:
        return true;
    case Sha512Path::Sse2:
        return sha512_dispatch().sse2_usable;
    case Sha512Path::Avx2:
        return sha512_dispatch().avx2_usable;
    }
    return false;
}

void sha512_force_path(Sha512Path path)
{
    if (sha512_path_supported(path))
        sha512_dispatch().active.store(path, std::memory_order_relaxed);
}

Sha512Path sha512_active_path()
{
    return sha512_dispatch().active.load(std::memory_order_relaxed);
}

void SHA512::transform(const unsigned char* blocks, unsigned int block_count)
{
    switch (sha512_dispatch().active.load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
    case Sha512Path::Avx2:
        transform_avx2(m_h, blocks, block_count);
        return;
    case Sha512Path::Sse2:
        transform_sse2(m_h, blocks, block_count);
        return;
#endif
    default:
        transform_portable(m_h, blocks, block_count);
        return;
    }
}

void SHA512::init()
{
    std::memcpy(m_h, kSha512Iv, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA512::update(const unsigned char* message, unsigned int len)
{
    // Also keeps memcpy away from a null pointer with nothing to copy.
    if (len == 0)
        return;
    const unsigned int room = BLOCK_SIZE - m_len;
    const unsigned int first = len < room ? len : room;
    std::memcpy(&m_block[m_len], message, first);
    if (len < room) {
        m_len += len;
        return;
    }

    // The buffered block is full; whole blocks after it are hashed in place.
    const unsigned int rest = len - first;
    const unsigned int block_nb = rest / BLOCK_SIZE;
    const unsigned char* shifted = message + first;
    transform(m_block, 1);
    transform(shifted, block_nb);

    m_len = rest % BLOCK_SIZE;
    std::memcpy(m_block, &shifted[std::size_t{block_nb} * BLOCK_SIZE], m_len);
    m_tot_len += (std::uint64_t{block_nb} + 1) * BLOCK_SIZE;
}

void SHA512::finish(unsigned char* digest, unsigned int words)
{
    // 0x80 and the 16-byte length must fit after the pending bytes.
    const unsigned int block_nb = m_len <= BLOCK_SIZE - 17 ? 1 : 2;
    const unsigned int padded_len = block_nb * BLOCK_SIZE;
    const std::uint64_t byte_len = m_tot_len + m_len;

    std::memset(m_block + m_len, 0, padded_len - m_len);
    m_block[m_len] = 0x80;
    // The bit length as 128 bits: the top bits of the byte count go high.
    WriteBE64(m_block + padded_len - 16, byte_len >> 61);
    WriteBE64(m_block + padded_len - 8, byte_len << 3);
    transform(m_block, block_nb);

    for (unsigned int i = 0; i < words; ++i)
        WriteBE64(&digest[8 * i], m_h[i]);
}

void SHA512::final(unsigned char* digest)
{
    finish(digest, DIGEST_SIZE / 8);
}

void SHA384::init()
{
    std::memcpy(m_h, kSha384Iv, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA384::update(const unsigned char* message, unsigned int len)
{
    SHA512::update(message, len);
}

void SHA384::final(unsigned char* digest)
{
    finish(digest, DIGEST_SIZE / 8);
}
