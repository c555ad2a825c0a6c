// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-512 compression function built for AVX2 and BMI1/2: three-operand
// vector forms for the schedule, and rorx/andn, which spare the rounds most
// register copies. Only this file is built with -mavx2 -mbmi -mbmi2;
// sha512.cpp calls it only after the CPU reported them and the self-test
// passed. Keep its includes free of out-of-line inline functions.
#include "sha512_transforms.h"

#if defined(__x86_64__)

#include "sha512_simd_schedule.h"

namespace sha2_detail {

bool sha512_avx2_built()
{
    return true;
}

void sha512_transform_avx2(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                           const std::uint64_t* k)
{
    transform_simd_schedule(state, blocks, count, k);
}

}  // namespace sha2_detail

#else  // not x86-64: never selected, see sha512_avx2_built().

namespace sha2_detail {

bool sha512_avx2_built()
{
    return false;
}

void sha512_transform_avx2(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                           const std::uint64_t* k)
{
    sha512_transform_portable(state, blocks, count, k);
}

}  // namespace sha2_detail

#endif
