// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-2 family against published digests and against OpenSSL, through
// every SHA-256 and SHA-512 transform this CPU can run.
#include "crypto/sha2.h"
#include "test_bytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using bildirim_test::random_bytes;

// ---------------------------------------------------------------------------
// Helpers

// The four hashes, each reachable three ways: the free function, the class
// API, and OpenSSL's EVP digest as the reference.
struct Algorithm {
    const char* name;
    std::string (*hex)(std::string);
    // Feeds `data` to a fresh object in the pieces `splits` (sizes summing to
    // the length) and returns the digest as hex.
    std::string (*class_hex)(const std::string& data, const std::vector<std::size_t>& splits);
    const EVP_MD* (*md)();
    std::size_t digest_size;
};

std::string to_hex(const unsigned char* bytes, std::size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 0x0f];
    }
    return hex;
}

template <typename Hash>
std::string class_hex(const std::string& data, const std::vector<std::size_t>& splits)
{
    Hash hash;
    hash.init();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t offset = 0;
    for (std::size_t piece : splits) {
        hash.update(p + offset, static_cast<unsigned int>(piece));
        offset += piece;
    }
    EXPECT_EQ(offset, data.size()) << "splits must cover the data";
    unsigned char digest[Hash::DIGEST_SIZE];
    hash.final(digest);
    return to_hex(digest, sizeof digest);
}

const Algorithm kAlgorithms[] = {
    {"SHA-224", sha224, class_hex<SHA224>, EVP_sha224, SHA224::DIGEST_SIZE},
    {"SHA-256", sha256, class_hex<SHA256>, EVP_sha256, SHA256::DIGEST_SIZE},
    {"SHA-384", sha384, class_hex<SHA384>, EVP_sha384, SHA384::DIGEST_SIZE},
    {"SHA-512", sha512, class_hex<SHA512>, EVP_sha512, SHA512::DIGEST_SIZE},
};

std::string openssl_hex(const EVP_MD* md, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr) != 1) {
        ADD_FAILURE() << "EVP_Digest failed";
        return {};
    }
    return to_hex(digest, size);
}

bool is_lowercase_hex(const std::string& s, std::size_t digest_size)
{
    if (s.size() != 2 * digest_size)
        return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Random piece sizes summing to `size`: many tiny and empty pieces, some
// around the block sizes, some large, so every buffering state occurs.
std::vector<std::size_t> random_splits(std::mt19937_64& rng, std::size_t size)
{
    std::vector<std::size_t> splits;
    std::size_t left = size;
    while (left > 0) {
        std::size_t limit = 0;
        switch (rng() % 4) {
        case 0:
            limit = 3;
            break;
        case 1:
            limit = 300;
            break;
        default:
            limit = left;
            break;
        }
        const std::size_t piece = std::min<std::size_t>(left, rng() % (limit + 1));
        splits.push_back(piece);
        left -= piece;
    }
    splits.push_back(0);  // an empty update at the end changes nothing
    return splits;
}

// Checks one message through both of our interfaces against OpenSSL.
void expect_matches_openssl(const Algorithm& algorithm, const std::string& data,
                            const std::vector<std::size_t>& splits)
{
    const std::string expected = openssl_hex(algorithm.md(), data);
    const std::string whole = algorithm.hex(data);
    EXPECT_TRUE(is_lowercase_hex(whole, algorithm.digest_size)) << algorithm.name << ": " << whole;
    EXPECT_EQ(whole, expected) << algorithm.name << ", " << data.size() << " bytes, whole";
    EXPECT_EQ(algorithm.class_hex(data, splits), expected)
        << algorithm.name << ", " << data.size() << " bytes in " << splits.size() << " pieces";
}

// Whether the CPU itself has what a path needs, found independently of the
// library, so that a path the library rejects on a capable CPU (for example
// through a failed self-test) fails here instead of being skipped.
bool cpu_has_sha_ni()
{
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    const bool ssse3_sse41 = (ecx & bit_SSSE3) != 0 && (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return ssse3_sse41 && (ebx & bit_SHA) != 0;
#else
    return false;
#endif
}

bool cpu_has_avx2_bmi2()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

bool x86_64_build()
{
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

// One transform of one family under test; the other family stays portable.
struct PathCase {
    const char* name;
    Sha256Path sha256;
    Sha512Path sha512;
    bool (*cpu_has_it)();
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const PathCase& path, std::ostream* os)
{
    *os << path.name;
}

bool always()
{
    return true;
}

const PathCase kPathCases[] = {
    {"Portable", Sha256Path::Portable, Sha512Path::Portable, always},
    {"ShaNi", Sha256Path::ShaNi, Sha512Path::Portable, cpu_has_sha_ni},
    {"Sse2", Sha256Path::Portable, Sha512Path::Sse2, x86_64_build},
    {"Avx2", Sha256Path::Portable, Sha512Path::Avx2, cpu_has_avx2_bmi2},
};

// Each test of this fixture runs once per transform, forced for its
// duration; a transform the CPU lacks is skipped, never silently replaced.
class Sha2OnPath : public testing::TestWithParam<PathCase> {
protected:
    void SetUp() override
    {
        const PathCase& path = GetParam();
        if (!path.cpu_has_it())
            GTEST_SKIP() << path.name << " is not available on this CPU";
        ASSERT_TRUE(sha256_path_supported(path.sha256)) << path.name << " rejected on a CPU that has it";
        ASSERT_TRUE(sha512_path_supported(path.sha512)) << path.name << " rejected on a CPU that has it";
        saved256_ = sha256_active_path();
        saved512_ = sha512_active_path();
        sha256_force_path(path.sha256);
        sha512_force_path(path.sha512);
        ASSERT_EQ(sha256_active_path(), path.sha256);
        ASSERT_EQ(sha512_active_path(), path.sha512);
    }

    void TearDown() override
    {
        sha256_force_path(saved256_);
        sha512_force_path(saved512_);
    }

private:
    Sha256Path saved256_ = Sha256Path::Portable;
    Sha512Path saved512_ = Sha512Path::Portable;
};

INSTANTIATE_TEST_SUITE_P(AllPaths, Sha2OnPath, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& param_info) { return param_info.param.name; });

TEST(Sha2Paths, TheFastestSupportedPathIsTheDefault)
{
    EXPECT_TRUE(sha256_path_supported(Sha256Path::Portable));
    EXPECT_TRUE(sha512_path_supported(Sha512Path::Portable));
    EXPECT_EQ(sha256_path_supported(Sha256Path::ShaNi), cpu_has_sha_ni());
    EXPECT_EQ(sha512_path_supported(Sha512Path::Sse2), x86_64_build());
    EXPECT_EQ(sha512_path_supported(Sha512Path::Avx2), cpu_has_avx2_bmi2());

    EXPECT_EQ(sha256_active_path(), cpu_has_sha_ni() ? Sha256Path::ShaNi : Sha256Path::Portable);
    const Sha512Path fastest512 = cpu_has_avx2_bmi2() ? Sha512Path::Avx2
                                  : x86_64_build()    ? Sha512Path::Sse2
                                                      : Sha512Path::Portable;
    EXPECT_EQ(sha512_active_path(), fastest512);
}

// ---------------------------------------------------------------------------
// Known answers (FIPS 180-4 examples and the NIST test vectors)

struct KnownAnswer {
    std::string message;
    const char* sha224;
    const char* sha256;
    const char* sha384;
    const char* sha512;
};

const KnownAnswer kKnownAnswers[] = {
    {"",
     "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc",
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "c97ca9a559850ce97a04a96def6d99a9e0e0e2ab14e6b8df265fc0b3",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {std::string(1000000, 'a'),
     "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST_P(Sha2OnPath, KnownAnswers)
{
    for (const KnownAnswer& known : kKnownAnswers) {
        SCOPED_TRACE(known.message.size() > 120 ? "one million 'a'" : known.message);
        EXPECT_EQ(sha224(known.message), known.sha224);
        EXPECT_EQ(sha256(known.message), known.sha256);
        EXPECT_EQ(sha384(known.message), known.sha384);
        EXPECT_EQ(sha512(known.message), known.sha512);
        // The class API, one byte at a time for the short ones.
        const std::vector<std::size_t> splits(known.message.size() > 120 ? 1 : known.message.size(),
                                              known.message.size() > 120 ? known.message.size() : 1);
        EXPECT_EQ(class_hex<SHA224>(known.message, splits), known.sha224);
        EXPECT_EQ(class_hex<SHA256>(known.message, splits), known.sha256);
        EXPECT_EQ(class_hex<SHA384>(known.message, splits), known.sha384);
        EXPECT_EQ(class_hex<SHA512>(known.message, splits), known.sha512);
    }
}

// ---------------------------------------------------------------------------
// Differential against OpenSSL

TEST_P(Sha2OnPath, EveryLengthUpTo300MatchesOpenSsl)
{
    std::mt19937_64 rng(0x5a2);
    for (std::size_t length = 0; length <= 300; ++length) {
        const std::string data = random_bytes(rng, length);
        const std::vector<std::size_t> splits = random_splits(rng, length);
        for (const Algorithm& algorithm : kAlgorithms)
            expect_matches_openssl(algorithm, data, splits);
    }
}

TEST_P(Sha2OnPath, RandomLengthsUpToFourMiBMatchOpenSsl)
{
    std::mt19937_64 rng(20240601);
    constexpr int kMessages = 12;
    constexpr std::size_t kLongest = 4u << 20;
    for (int i = 0; i < kMessages; ++i) {
        const std::size_t length = rng() % (kLongest + 1);
        const std::string data = random_bytes(rng, length);
        const std::vector<std::size_t> splits = random_splits(rng, length);
        for (const Algorithm& algorithm : kAlgorithms)
            expect_matches_openssl(algorithm, data, splits);
    }
}

// Around the padding boundaries of both block sizes, split at every offset,
// so the pending count before final() takes every value near them.
TEST_P(Sha2OnPath, BlockBoundariesAtEverySplitMatchOpenSsl)
{
    static const std::size_t kBoundaries[] = {55, 56, 63, 64, 65, 111, 112, 127, 128, 129};
    std::mt19937_64 rng(77);
    for (std::size_t length : kBoundaries) {
        const std::string data = random_bytes(rng, length);
        for (std::size_t cut = 0; cut <= length; ++cut)
            for (const Algorithm& algorithm : kAlgorithms)
                expect_matches_openssl(algorithm, data, {cut, length - cut});
    }
}

TEST_P(Sha2OnPath, ZeroBytesAreHashedLikeAnyOther)
{
    const std::string cases[] = {
        std::string(1, '\0'),
        std::string("a\0b", 3),
        std::string("abc\0", 4),
        std::string("\0abc", 4),
        std::string(1000, '\0'),
    };
    for (const std::string& data : cases) {
        for (const Algorithm& algorithm : kAlgorithms) {
            expect_matches_openssl(algorithm, data, {data.size()});
            // Truncating at the zero byte would give the digest of a prefix.
            EXPECT_NE(algorithm.hex(data), algorithm.hex(data.substr(0, data.find('\0'))))
                << algorithm.name << ", " << data.size() << " bytes";
        }
    }
}

// ---------------------------------------------------------------------------
// The class API itself

TEST_P(Sha2OnPath, ObjectsAreReusableAfterInitAndWorkThroughTheBase)
{
    const std::string data = "The quick brown fox jumps over the lazy dog";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());

    SHA224 h224;
    SHA256 h256;
    SHA384 h384;
    SHA512 h512;
    struct Use {
        SHA2& hash;
        const Algorithm& algorithm;
    };
    const Use uses[] = {{h224, kAlgorithms[0]}, {h256, kAlgorithms[1]}, {h384, kAlgorithms[2]}, {h512, kAlgorithms[3]}};
    for (const Use& use : uses) {
        const std::string expected = openssl_hex(use.algorithm.md(), data);
        for (int round = 0; round < 2; ++round) {
            unsigned char digest[64];
            use.hash.init();
            use.hash.update(bytes, 10);
            use.hash.update(nullptr, 0);
            use.hash.update(bytes + 10, static_cast<unsigned int>(data.size() - 10));
            use.hash.final(digest);
            EXPECT_EQ(to_hex(digest, use.algorithm.digest_size), expected) << use.algorithm.name << ", round " << round;
        }
    }
}

// ---------------------------------------------------------------------------
// Long messages

// 2^29 + 3 bytes: the bit length no longer fits in 32 bits. Default path.
TEST(Sha2LongMessage, PastTwoToThe29BytesMatchesOpenSsl)
{
    const std::size_t length = (std::size_t{1} << 29) + 3;
    // Random bytes repeating with a period that is no multiple of either
    // block size, filled by doubling to keep the test quick.
    std::mt19937_64 rng(29);
    const std::size_t period = 4093;
    std::string data = random_bytes(rng, period);
    data.reserve(length);
    while (data.size() < length)
        data.append(data, 0, std::min(data.size(), length - data.size()));
    ASSERT_EQ(data.size(), length);

    const std::string expected256 = openssl_hex(EVP_sha256(), data);
    const std::string expected512 = openssl_hex(EVP_sha512(), data);
    EXPECT_EQ(sha256(data), expected256);
    EXPECT_EQ(sha512(std::move(data)), expected512);
}

}  // namespace
