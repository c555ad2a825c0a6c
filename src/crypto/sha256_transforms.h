// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-256 block transforms behind SHA256::transform. Internal to the
// SHA-2 sources: the dispatcher in sha2.cpp picks one of them at first use.
//
// Deliberately free of any include that defines inline functions: it is
// part of sha256_shani.cpp, which is built with instruction-set flags, and an
// inline function emitted there could be picked by the linker for the whole
// program and then run on a CPU without those instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sha2_detail {

// Runs `count` 64-byte blocks starting at `blocks` (any alignment) through
// the compression function, updating `state` (a..h). `k` is the round
// constant table SHA256::sha256_k.
using Sha256Transform = void (*)(std::uint32_t* state, const unsigned char* blocks, std::size_t count,
                                 const std::uint32_t* k);

void sha256_transform_portable(std::uint32_t* state, const unsigned char* blocks, std::size_t count,
                               const std::uint32_t* k);

// True when sha256_transform_shani was built with the SHA-NI body (x86-64);
// elsewhere the transform is a stub that must never be selected.
bool sha256_shani_built();
void sha256_transform_shani(std::uint32_t* state, const unsigned char* blocks, std::size_t count,
                            const std::uint32_t* k);

}  // namespace sha2_detail
