// SPDX-License-Identifier: GPL-3.0-or-later
// Byte order and rotation helpers of the SHA-2 sources (internal).
// memcpy keeps the loads free of alignment and aliasing assumptions; the
// compiler turns each helper into a single load/store plus bswap, and each
// rotation into one ror.
#pragma once

#include <cstdint>
#include <cstring>

namespace sha2_detail {

inline std::uint32_t ReadBE32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void WriteBE32(unsigned char* p, std::uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

inline std::uint64_t ReadBE64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void WriteBE64(unsigned char* p, std::uint64_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

// 0 < n < width in every use, so neither shift is undefined.
constexpr std::uint32_t Rotr32(std::uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

constexpr std::uint64_t Rotr64(std::uint64_t x, unsigned n)
{
    return (x >> n) | (x << (64 - n));
}

}  // namespace sha2_detail
