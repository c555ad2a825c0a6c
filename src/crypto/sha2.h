// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-2 family (FIPS 180-4): SHA-224, SHA-256, SHA-384 and SHA-512, as
// incremental classes and as one-call functions returning lowercase hex.
//
// SHA-256 (and so SHA-224) runs on SHA-NI when the CPU has it, chosen once at
// run time and checked against known digests first; otherwise, and on any
// other architecture, on a portable transform. SHA-512/384 have no such
// instructions; on x86-64 their message schedule runs in vector registers
// (see Sha512Path), chosen and checked the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The incremental interface shared by the four hashes:
// init(), any number of update() calls, final() writing DIGEST_SIZE bytes.
// After final() the object must be init()ed again before reuse.
class SHA2 {
public:
    virtual void init() = 0;
    virtual void update(const unsigned char* message, unsigned int len) = 0;
    virtual void final(unsigned char* digest) = 0;

protected:
    // Objects are used by value, never deleted through a SHA2*.
    SHA2() = default;
    SHA2(const SHA2&) = default;
    SHA2& operator=(const SHA2&) = default;
    ~SHA2() = default;
};

class SHA256 : public SHA2 {
public:
    static constexpr unsigned int DIGEST_SIZE = 256 / 8;
    static constexpr unsigned int BLOCK_SIZE = 512 / 8;

    SHA256() { SHA256::init(); }

    void init() override;
    void update(const unsigned char* message, unsigned int len) override;
    void final(unsigned char* digest) override;

    // FIPS 180-4, 4.2.2.
    static const std::uint32_t sha256_k[64];

protected:
    // Runs whole blocks through the compression function of the selected path.
    void transform(const unsigned char* blocks, unsigned int block_count);
    // Pads, transforms and writes the first `words` state words big-endian.
    void finish(unsigned char* digest, unsigned int words);

    std::uint64_t m_tot_len;  // bytes already transformed
    unsigned int m_len;       // bytes waiting in m_block
    unsigned char m_block[2 * BLOCK_SIZE];
    std::uint32_t m_h[8];
};

class SHA224 : public SHA256 {
public:
    static constexpr unsigned int DIGEST_SIZE = 224 / 8;

    SHA224() { SHA224::init(); }

    void init() override;
    void update(const unsigned char* message, unsigned int len) override;
    void final(unsigned char* digest) override;
};

class SHA512 : public SHA2 {
public:
    static constexpr unsigned int DIGEST_SIZE = 512 / 8;
    static constexpr unsigned int BLOCK_SIZE = 1024 / 8;

    SHA512() { SHA512::init(); }

    void init() override;
    void update(const unsigned char* message, unsigned int len) override;
    void final(unsigned char* digest) override;

    // FIPS 180-4, 4.2.3.
    static const std::uint64_t sha512_k[80];

protected:
    void transform(const unsigned char* blocks, unsigned int block_count);
    void finish(unsigned char* digest, unsigned int words);

    std::uint64_t m_tot_len;  // bytes already transformed
    unsigned int m_len;       // bytes waiting in m_block
    unsigned char m_block[2 * BLOCK_SIZE];
    std::uint64_t m_h[8];
};

class SHA384 : public SHA512 {
public:
    static constexpr unsigned int DIGEST_SIZE = 384 / 8;

    SHA384() { SHA384::init(); }

    void init() override;
    void update(const unsigned char* message, unsigned int len) override;
    void final(unsigned char* digest) override;
};

// The digest of `input` (every byte, zero bytes included) in lowercase hex:
// 56, 64, 96 and 128 characters. Any length; nothing is allocated but the
// result.
std::string sha224(std::string input);
std::string sha256(std::string input);
std::string sha384(std::string input);
std::string sha512(std::string input);

// The SHA-256 of `size` bytes at `data`, read where they lie: for callers
// that hold a message in a buffer of their own and must not copy it only to
// hash it. REQUIRES: data points to size readable bytes (any, when size is 0).
std::string sha256(const void* data, std::size_t size);

// For tests and benchmarks: which SHA-256 transform runs. By default the
// fastest supported one is chosen at first use.
enum class Sha256Path { Portable, ShaNi };

// Whether `path` can run here: built for this architecture, present in the
// CPU, and passing the known-digest self-test. Portable always can.
bool sha256_path_supported(Sha256Path path);
// Makes every later SHA-256/224 computation, in any thread, use `path`.
// An unsupported path is ignored.
void sha256_force_path(Sha256Path path);
Sha256Path sha256_active_path();

// For tests and benchmarks: which SHA-512/384 transform runs. By default
// the fastest supported one is chosen at first use. Sse2 keeps the message
// schedule in SSE2 registers (every x86-64 CPU); Avx2 is the same built for
// AVX2 + BMI1/BMI2, used when the CPU has them; Portable runs everywhere.
enum class Sha512Path { Portable, Sse2, Avx2 };

bool sha512_path_supported(Sha512Path path);
// Makes every later SHA-512/384 computation, in any thread, use `path`.
// An unsupported path is ignored.
void sha512_force_path(Sha512Path path);
Sha512Path sha512_active_path();
