// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-512 compression function with its message schedule in SSE2
// registers, two words each. SSE2 is part of every x86-64 CPU, so this file
// needs no flags of its own; it is still chosen only after the self-test.
#include "sha512_transforms.h"

#if defined(__x86_64__)

#include "sha512_simd_schedule.h"

namespace sha2_detail {

bool sha512_sse2_built()
{
    return true;
}

void sha512_transform_sse2(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                           const std::uint64_t* k)
{
    transform_simd_schedule(state, blocks, count, k);
}

}  // namespace sha2_detail

#else  // not x86-64: never selected, see sha512_sse2_built().

namespace sha2_detail {

bool sha512_sse2_built()
{
    return false;
}

void sha512_transform_sse2(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                           const std::uint64_t* k)
{
    sha512_transform_portable(state, blocks, count, k);
}

}  // namespace sha2_detail

#endif
