// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-512/384 (FIPS 180-4) and the choice of the SHA-512 transform. No CPU
// this runs on has SHA-512 instructions, so the speed comes from the shape
// of the transforms (sha512_rounds.h); the portable one keeps the message
// schedule in scalar registers, the SSE2 and AVX2 + BMI2 ones in vector
// registers, each built in a file of its own and chosen at run time.
#include "sha2.h"

#include "sha2_bytes.h"
#include "sha512_transforms.h"

#include <atomic>
#include <cstring>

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

// Runs `transform` over hand-padded known messages placed at an odd address
// (the transforms must not assume alignment) and compares the state with the
// published digests: one single-block and one two-block call.
bool transform_passes_self_test(sha2_detail::Sha512Transform transform)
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
        transform(state, padded, blocks, SHA512::sha512_k);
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
        sse2_usable =
            sha2_detail::sha512_sse2_built() && transform_passes_self_test(sha2_detail::sha512_transform_sse2);
        avx2_usable = cpu_has_avx2_bmi2() && sha2_detail::sha512_avx2_built() &&
                      transform_passes_self_test(sha2_detail::sha512_transform_avx2);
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
    case Sha512Path::Avx2:
        sha2_detail::sha512_transform_avx2(m_h, blocks, block_count, sha512_k);
        return;
    case Sha512Path::Sse2:
        sha2_detail::sha512_transform_sse2(m_h, blocks, block_count, sha512_k);
        return;
    case Sha512Path::Portable:
        break;
    }
    sha2_detail::sha512_transform_portable(m_h, blocks, block_count, sha512_k);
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
