// SPDX-License-Identifier: Apache-2.0
// The library's word-wise bit copy against a bit-by-bit copy, for every
// alignment of both ends and lengths around each of its strides (the head
// bits, 8-byte words and 32-byte blocks), and its scratch buffers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bits.hpp"
#include "scratch.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using vyk::access::copy_bits;
using vyk::access::Scratch;

bool bit(const Bytes &b, uint64_t i) { return (b[i / 8] >> (i % 8)) & 1; }

TEST(AccessBits, CopyMatchesABitByBitCopy) {
    std::mt19937 gen(5);
    // Lengths in bits: short, then around 8-byte words and 32-byte blocks.
    std::vector<uint64_t> lengths = {0, 1, 7, 8, 9, 63, 64, 65};
    for (uint64_t bytes : {31, 32, 33, 63, 64, 65, 100, 257})
        for (int64_t d : {-1, 0, 1, 7}) lengths.push_back(uint64_t(int64_t(8 * bytes) + d));
    for (uint64_t n : lengths)
        for (uint64_t src_pos = 0; src_pos < 16; ++src_pos)
            for (uint64_t dst_pos = 0; dst_pos < 16; ++dst_pos) {
                // The source holds exactly the bytes of its bits, so that a
                // read past them is a fault under the address sanitizer.
                Bytes src((src_pos + n + 7) / 8);
                for (auto &b : src) b = uint8_t(gen());
                Bytes dst((dst_pos + n + 7) / 8 + 2);
                for (auto &b : dst) b = uint8_t(gen());
                const Bytes before = dst;
                copy_bits(dst.data(), dst_pos, src.data(), src_pos, n);
                for (uint64_t i = 0; i < 8 * dst.size(); ++i) {
                    const bool inside = i >= dst_pos && i < dst_pos + n;
                    const bool want = inside ? bit(src, src_pos + i - dst_pos) : bit(before, i);
                    ASSERT_EQ(bit(dst, i), want) << "n " << n << ", from bit " << src_pos
                                                 << " to bit " << dst_pos << ": bit " << i;
                }
            }
}

// A large buffer is a mapping of its own, whichever part the caller writes:
// zero throughout, and writable from its first byte to its last.
TEST(AccessBits, LargeScratchBuffersAreZeroAndWholeForEitherUse) {
    for (auto use : {Scratch::Use::whole, Scratch::Use::head})
        for (uint64_t bytes : {uint64_t(1) << 20, (uint64_t(3) << 20) + 5}) {
            Scratch s;
            uint8_t *p = s.obtain(bytes, use);
            ASSERT_NE(p, nullptr);
            uint64_t nonzero = 0;
            for (uint64_t i = 0; i < bytes; ++i) nonzero += p[i] != 0;
            EXPECT_EQ(nonzero, 0u);
            for (uint64_t i = 0; i < bytes; i += 4096) p[i] = 1;
            p[bytes - 1] = 2;
            EXPECT_EQ(p[0], 1);
            EXPECT_EQ(p[bytes - 1], 2);
        }
}

} // namespace
