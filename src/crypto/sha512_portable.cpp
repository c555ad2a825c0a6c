// SPDX-License-Identifier: GPL-3.0-or-later
// The SHA-512 compression function in portable C++: the message schedule in
// a rolling window of 16 scalar words.
#include "sha2_bytes.h"
#include "sha512_rounds.h"
#include "sha512_transforms.h"

// Scalar schedule: w0..w15 are the rolling window, W[r + i] lives in w<i>.
#define SHA512_SCHED(i, i1, i9, i14) (w##i += sigma1(w##i14) + w##i9 + sigma0(w##i1))
// Sets w<i> as a side effect, because the later groups build their words from it. The macro
// argument lands in a by-value parameter of Round, so the load happens once per round.
#define SHA512_LOAD(i) (sha512_k[r + i] + (w##i = ReadBE64(blocks + 8 * (i))))
// Each step overwrites W[t-16] with W[t], the other indices being i+1, i+9 and i+14 modulo 16. For
// t = 18, w2 takes in w3 = W[3], w11 = W[11] and w0 = W[16], so steps 0 to 15 must run in
// ascending order.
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
// Token pasting needs a literal index here, not a variable.
#define SHA512_NEXT(i) (sha512_k[r + i] + SHA512_NEXT_##i())

namespace sha2_detail {

void sha512_transform_portable(std::uint64_t* state, const unsigned char* blocks, std::size_t count,
                               const std::uint64_t* sha512_k)
{
    for (; count > 0; --count, blocks += kSha512BlockBytes) {
        std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        std::uint64_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;

        // Seeds the carry for the first round; after that each Round leaves its own a ^ b here.
        std::uint64_t bc = b ^ c;
        unsigned r = 0;
        SHA512_16_ROUNDS(SHA512_LOAD, SHA512_NOTHING);
        // Four groups, r = 16, 32, 48 and 64. Sixteen rounds turn the eight roles twice, so a..h
        // are back in place after each group.
        for (r = 16; r < 80; r += 16) {
            SHA512_16_ROUNDS(SHA512_NEXT, SHA512_NOTHING);
        }

        // Adds the state from before the block, modulo 2^64; the next block starts from these
        // sums.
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

}  // namespace sha2_detail
