// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256/224 (FIPS 180-4), the choice of the SHA-256 transform, and the
// one-call hex functions of the whole family.
#include "sha2.h"

#include "sha2_bytes.h"
#include "sha256_transforms.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

using sha2_detail::WriteBE32;

// One constant per round, in round order. SHA256::transform() and the self-test pass this table as
// `k` to the transform they run; the SHA-NI one reads it four entries at a time with unaligned
// loads.
alignas(16) const std::uint32_t SHA256::sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// FIPS 180-4, 5.3.3 and 5.3.2.
constexpr std::uint32_t kSha256Iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
// SHA-224 differs from SHA-256 only in this start state and in dropping the last state word from
// the digest.
constexpr std::uint32_t kSha224Iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                        0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

bool cpu_has_sha_ni()
{
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    // These two bits must be taken from ecx before the leaf 7 query below overwrites all four
    // registers.
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    // __get_cpuid_count checks that leaf 7 exists.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    // The SHA bit alone is not enough: sha256_transform_shani also uses byte shuffles and alignr
    // (SSSE3) and a 16-bit blend (SSE4.1).
    return sha && ssse3 && sse41;
#else
    return false;
#endif
}

// Runs `transform` over hand-padded known messages placed at an odd address
// (the transforms must not assume alignment) and compares the state with the
// published digests: one single-block and one two-block call.
bool transform_passes_self_test(sha2_detail::Sha256Transform transform)
{
    struct Case {
        const char* message;
        std::uint32_t digest[8];
    };
    static const Case cases[] = {
        {"abc",
         {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223, 0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad}},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         {0x248d6a61, 0xd20638b8, 0xe5c02693, 0x0c3e6039, 0xa33ce459, 0x64ff2167, 0xf6ecedd4, 0x19db06c1}},
    };
    for (const Case& c : cases) {
        // The zero fill supplies the padding between 0x80 and the length, so only those two are
        // written below. The extra byte in front makes `padded` odd.
        alignas(16) unsigned char buffer[1 + 2 * SHA256::BLOCK_SIZE] = {};
        unsigned char* padded = buffer + 1;
        const std::size_t length = std::strlen(c.message);
        // The 9 is the 0x80 byte plus the 8-byte length: "abc" needs 3 + 9 = 12 bytes, one block;
        // the 56-character message needs 65, so two.
        const std::size_t blocks = length + 9 <= SHA256::BLOCK_SIZE ? 1 : 2;
        std::memcpy(padded, c.message, length);
        padded[length] = 0x80;
        sha2_detail::WriteBE64(padded + blocks * SHA256::BLOCK_SIZE - 8, std::uint64_t{length} * 8);

        std::uint32_t state[8];
        std::memcpy(state, kSha256Iv, sizeof state);
        // The transform is called directly, not through a SHA256 object: that would re-enter
        // sha256_dispatch() while its static is still being constructed. Comparing state words
        // also avoids any byte-order conversion.
        transform(state, padded, blocks, SHA256::sha256_k);
        if (std::memcmp(state, c.digest, sizeof state) != 0)
            return false;
    }
    return true;
}

// Chosen once, at the first SHA-256 computation (thread-safe static init).
struct Sha256Dispatch {
    // The order of the && operands matters: the self-test executes SHA instructions, so it may run
    // only after the CPUID check has succeeded.
    Sha256Dispatch()
        : sha_ni_usable(cpu_has_sha_ni() && sha2_detail::sha256_shani_built() &&
                        transform_passes_self_test(sha2_detail::sha256_transform_shani)),
          active(sha_ni_usable ? Sha256Path::ShaNi : Sha256Path::Portable)
    {
    }

    // Must stay declared before `active`, whose initializer reads it; members are initialized in
    // declaration order.
    const bool sha_ni_usable;
    // Relaxed access suffices because no other data is published through this value. Both
    // transforms keep the state in the same a..h form between calls, so a switch in the middle of
    // a message does not change its digest.
    std::atomic<Sha256Path> active;
};

Sha256Dispatch& sha256_dispatch()
{
    static Sha256Dispatch dispatch;
    return dispatch;
}

// Hashes `input` in pieces that fit update()'s unsigned int length, then
// writes the digest as lowercase hex into the only allocation made.
template <typename Hash>
std::string hex_digest(const void* bytes, std::size_t size)
{
    // A whole number of blocks of either family, far below UINT_MAX.
    constexpr std::size_t kPiece = std::size_t{1} << 30;

    Hash hash;
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    std::size_t left = size;
    // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. With size 0 the loop is skipped, `bytes` is
    // never read, and final() hashes the padding alone.
    while (left > 0) {
        const std::size_t piece = left < kPiece ? left : kPiece;
        hash.update(data, static_cast<unsigned int>(piece));
        data += piece;
        left -= piece;
    }
    unsigned char digest[Hash::DIGEST_SIZE];
    hash.final(digest);

    static const char kHex[] = "0123456789abcdef";
    std::string hex(2 * sizeof digest, '0');
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace

bool sha256_path_supported(Sha256Path path)
{
    switch (path) {
    case Sha256Path::Portable:
        return true;
    case Sha256Path::ShaNi:
        return sha256_dispatch().sha_ni_usable;
    }
    return false;
}

void sha256_force_path(Sha256Path path)
{
    // For either path the dispatcher is constructed before the store, so its own default cannot
    // overwrite the forced choice.
    if (sha256_path_supported(path))
        sha256_dispatch().active.store(path, std::memory_order_relaxed);
}

Sha256Path sha256_active_path()
{
    return sha256_dispatch().active.load(std::memory_order_relaxed);
}

// A block_count of 0 is valid and leaves m_h unchanged, since both transforms loop on the count;
// update() relies on this.
void SHA256::transform(const unsigned char* blocks, unsigned int block_count)
{
    if (sha256_dispatch().active.load(std::memory_order_relaxed) == Sha256Path::ShaNi)
        sha2_detail::sha256_transform_shani(m_h, blocks, block_count, sha256_k);
    else
        sha2_detail::sha256_transform_portable(m_h, blocks, block_count, sha256_k);
}

void SHA256::init()
{
    std::memcpy(m_h, kSha256Iv, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA256::update(const unsigned char* message, unsigned int len)
{
    // Also keeps memcpy away from a null pointer with nothing to copy.
    if (len == 0)
        return;
    // m_len stays below BLOCK_SIZE between calls, so `room` is 1 to 64. With m_len 60 and len 200:
    // first is 4, rest 196, block_nb 3, and 4 bytes remain buffered.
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
    // The buffered block holds the earlier bytes, so it must go first, and before the tail is
    // copied over it below.
    transform(m_block, 1);
    transform(shifted, block_nb);

    m_len = rest % BLOCK_SIZE;
    std::memcpy(m_block, &shifted[std::size_t{block_nb} * BLOCK_SIZE], m_len);
    // The + 1 counts the buffered block: in the example above, 4 blocks or 256 bytes, which with
    // the 4 pending make 60 + 200.
    m_tot_len += (std::uint64_t{block_nb} + 1) * BLOCK_SIZE;
}

void SHA256::finish(unsigned char* digest, unsigned int words)
{
    // 0x80 and the 8-byte length must fit after the pending bytes.
    const unsigned int block_nb = m_len <= BLOCK_SIZE - 9 ? 1 : 2;
    // 55 pending bytes still fit one block (55 + 9 = 64); 56 need a second, which is why m_block
    // holds two.
    const unsigned int padded_len = block_nb * BLOCK_SIZE;
    const std::uint64_t bit_len = (m_tot_len + m_len) << 3;

    // Clearing has to precede the 0x80 marker and the length, or it would erase them.
    std::memset(m_block + m_len, 0, padded_len - m_len);
    m_block[m_len] = 0x80;
    sha2_detail::WriteBE64(m_block + padded_len - 8, bit_len);
    transform(m_block, block_nb);

    // `digest` needs room for 4 * words bytes. The padded state stays in m_h, hence the init()
    // before reuse.
    for (unsigned int i = 0; i < words; ++i)
        WriteBE32(&digest[4 * i], m_h[i]);
}

void SHA256::final(unsigned char* digest)
{
    finish(digest, DIGEST_SIZE / 4);
}

void SHA224::init()
{
    // The SHA256 base constructor has already loaded its own start state; this replaces it.
    std::memcpy(m_h, kSha224Iv, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA224::update(const unsigned char* message, unsigned int len)
{
    SHA256::update(message, len);
}

void SHA224::final(unsigned char* digest)
{
    // DIGEST_SIZE is SHA224's own 28 here, giving 7 words. Inheriting SHA256::final() would write
    // 8, past a 28-byte buffer.
    finish(digest, DIGEST_SIZE / 4);
}

std::string sha224(std::string input)
{
    // Passing size() rather than relying on a terminator keeps embedded zero bytes in the hash.
    return hex_digest<SHA224>(input.data(), input.size());
}

std::string sha256(const void* data, std::size_t size)
{
    return hex_digest<SHA256>(data, size);
}

std::string sha256(std::string input)
{
    return hex_digest<SHA256>(input.data(), input.size());
}

std::string sha384(std::string input)
{
    return hex_digest<SHA384>(input.data(), input.size());
}

std::string sha512(std::string input)
{
    return hex_digest<SHA512>(input.data(), input.size());
}
