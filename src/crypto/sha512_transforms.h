// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-512 block transforms behind SHA512::transform, one source file per
// instruction set. Internal to the SHA-2 sources: sha512.cpp picks one of
// them at first use, after a known-digest self-test.
//
// Free of any include that defines inline functions, for the reason given in
// sha256_transforms.h: sha512_avx2.cpp is built with instruction-set flags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sha2_detail {

constexpr std::size_t kSha512BlockBytes = 128;

// Runs `count` 128-byte blocks starting at `blocks` (any alignment) through
// the compression function, updating `state` (a..h). `k` is the round
// constant table SHA512::sha512_k.
using Sha512Transform = void (*)(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                                 const std::uint64_t* k);

void sha512_transform_portable(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                               const std::uint64_t* k);

// True when the transform was built with its vector body (x86-64); elsewhere
// it is a stub that must never be selected.
bool sha512_sse2_built();
void sha512_transform_sse2(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                           const std::uint64_t* k);
bool sha512_avx2_built();
void sha512_transform_avx2(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                           const std::uint64_t* k);

}  // namespace sha2_detail
