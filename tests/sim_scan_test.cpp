// SPDX-License-Identifier: Apache-2.0
// The word-wise byte access of Scan against bit-by-bit access, for windows
// and positions of every alignment.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vyk_sim/model.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

bool bit(const Bytes &b, uint64_t i) { return (b[i / 8] >> (i % 8)) & 1; }

TEST(SimScan, ByteAccessMatchesBitAccess) {
    std::mt19937 gen(7);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(gen);
    };
    for (int round = 0; round < 3000; ++round) {
        const uint32_t length = pick(0, 400);
        const uint32_t in_offset = pick(0, length), in_length = pick(0, length - in_offset);
        const uint32_t out_offset = pick(0, length), out_length = pick(0, length - out_offset);
        Bytes in((in_length + 7) / 8 + 1), out((out_length + 7) / 8 + 1);
        for (auto &b : in) b = uint8_t(gen());
        for (auto &b : out) b = uint8_t(gen());
        const Bytes out_before = out;
        const uint64_t pos = pick(0, length + 16);
        const size_t nbytes = pick(0, 60);

        vyk_sim::Scan scan(length, in.data(), in_offset, in_length, out.data(), out_offset,
                           out_length);
        Bytes got(nbytes + 1, 0xcc);
        scan.in_bytes(pos, got.data(), nbytes);
        for (size_t i = 0; i < 8 * nbytes; ++i) {
            const int64_t b = int64_t(pos + i) - in_offset;
            const bool want = b >= 0 && uint64_t(b) < in_length && bit(in, uint64_t(b));
            ASSERT_EQ(bit(got, i), want) << "round " << round << ", bit " << i;
        }
        ASSERT_EQ(got[nbytes], 0xcc);

        Bytes src(nbytes);
        for (auto &b : src) b = uint8_t(gen());
        scan.out_bytes(pos, src.data(), nbytes);
        scan.finish();
        for (uint64_t i = 0; i < 8 * out.size(); ++i) {
            // Bit i of the caller's buffer is scan bit out_offset + i: the
            // written bit inside the window, 0 elsewhere in it, untouched outside.
            const uint64_t at = out_offset + i;
            bool want = bit(out_before, i);
            if (i < out_length)
                want = at < length && at >= pos && at < pos + 8 * nbytes && bit(src, at - pos);
            ASSERT_EQ(bit(out, i), want) << "round " << round << ", bit " << i;
        }
    }
}

// Writes of bits and of bytes in any order, then the end of the scan: every
// window bit is the last value written to it or 0, whatever the buffer held
// before.
TEST(SimScan, CapturedBitsNotWrittenReadZeroWhateverTheOrder) {
    std::mt19937 gen(11);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t length = gen() % 300, out_length = length ? gen() % (length + 1) : 0;
        Bytes out((out_length + 7) / 8 + 1);
        for (auto &b : out) b = uint8_t(gen());
        const Bytes before = out;
        std::vector<int> want(out_length, 0);
        vyk_sim::Scan scan(length, nullptr, 0, 0, out.data(), 0, out_length);
        for (int w = int(gen() % 6); w > 0; --w) {
            const uint64_t pos = gen() % (length + 8);
            if (gen() % 2) {
                const unsigned n = gen() % 65;
                const uint64_t v = (uint64_t(gen()) << 32) | gen();
                scan.out_bits(pos, n, v);
                for (unsigned i = 0; i < n; ++i)
                    if (pos + i < out_length) want[pos + i] = (v >> i) & 1;
            } else {
                Bytes src(gen() % 12);
                for (auto &b : src) b = uint8_t(gen());
                scan.out_bytes(pos, src.data(), src.size());
                for (uint64_t i = 0; i < 8 * src.size(); ++i)
                    if (pos + i < out_length) want[pos + i] = bit(src, i);
            }
        }
        scan.finish();
        for (uint64_t i = 0; i < 8 * out.size(); ++i)
            ASSERT_EQ(bit(out, i), i < out_length ? want[i] != 0 : bit(before, i))
                << "round " << round << ", bit " << i;
    }
}

// Byte writes long enough for the word-wise and 16-byte strides, at every
// alignment of the position and the window, against the bits written.
TEST(SimScan, LongByteWritesMatchBitWritesAtEveryAlignment) {
    std::mt19937 gen(13);
    for (size_t nbytes : {0, 1, 15, 16, 17, 18, 31, 32, 33, 47, 48, 100, 255})
        for (uint32_t out_offset = 0; out_offset < 8; ++out_offset)
            for (uint64_t pos = 0; pos < 24; ++pos) {
                const uint32_t length = uint32_t(pos + 8 * nbytes + 20);
                // The window ends inside the bytes or past them.
                for (uint32_t out_length :
                     {length - out_offset, uint32_t(pos + 8 * nbytes / 2 + 3)}) {
                    if (out_length > length - out_offset) continue;
                    Bytes out((out_length + 7) / 8 + 1);
                    for (auto &b : out) b = uint8_t(gen());
                    const Bytes before = out;
                    Bytes src(nbytes);
                    for (auto &b : src) b = uint8_t(gen());
                    vyk_sim::Scan scan(length, nullptr, 0, 0, out.data(), out_offset, out_length);
                    scan.out_bytes(pos, src.data(), nbytes);
                    scan.finish();
                    for (uint64_t i = 0; i < 8 * out.size(); ++i) {
                        const uint64_t at = out_offset + i;
                        bool want = bit(before, i);
                        if (i < out_length)
                            want = at >= pos && at < pos + 8 * nbytes && bit(src, at - pos);
                        ASSERT_EQ(bit(out, i), want)
                            << nbytes << " bytes at bit " << pos << ", window " << out_offset << "+"
                            << out_length << ": bit " << i;
                    }
                }
            }
}

} // namespace

// A node's bits past its own (a scan through the hub with a pad): a write
// of captured bits that begins before shifted_out() is stored, one that
// begins at it or later is dropped; shifted_out() is never below length().
TEST(SimScan, CapturedBitsGoOnUpToTheBitsShiftedOut) {
    uint8_t out[4] = {};
    vyk_sim::Scan scan(8, nullptr, 0, 0, out, 0, 24);
    scan.set_shifted_out(4); // fewer than its own: it keeps its length
    EXPECT_EQ(scan.shifted_out(), 8u);
    scan.out_bits(8, 8, 0xff);
    EXPECT_EQ(out[1], 0); // nothing shifted out past its own bits yet
    scan.set_shifted_out(12);
    scan.out_bits(8, 8, 0xff);
    scan.out_bits(16, 8, 0xff);
    scan.finish();
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0);
}
