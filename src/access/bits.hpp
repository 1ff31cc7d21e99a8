// SPDX-License-Identifier: Apache-2.0
// Bit-buffer helpers shared by the channels.
//
// Bit i of a buffer is bit (i % 8) of byte (i / 8). Every helper touches only
// the bytes that hold the bits it was asked for: a read reads no byte past
// the last bit it returns, a write changes no bit outside its range.
//
// The simulated server's shift loops (sim/board/scan.cpp) do the same work
// without these helpers on purpose: the simulated server is the oracle that
// the library is tested against, so the two must not share a fault.
#ifndef VYK_ACCESS_BITS_HPP
#define VYK_ACCESS_BITS_HPP

#include <cstdint>
#include <cstring>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the word-wise bit copy assumes a little-endian host"
#endif

namespace vyk::access {

inline void set_bit(uint8_t *buf, uint64_t pos) {
    buf[pos >> 3] = uint8_t(buf[pos >> 3] | (1u << (pos & 7)));
}

// n (0..64) bits from bit `pos`, bit `pos` as bit 0 of the result.
inline uint64_t get_bits(const uint8_t *buf, uint64_t pos, unsigned n) {
    if (n == 0) return 0;
    const uint64_t first = pos >> 3, last = (pos + n - 1) >> 3;
    const unsigned r = unsigned(pos & 7);
    uint64_t v = uint64_t(buf[first]) >> r;
    for (uint64_t b = first + 1; b <= last; ++b) v |= uint64_t(buf[b]) << (8 * (b - first) - r);
    return n == 64 ? v : v & ((uint64_t(1) << n) - 1);
}

// Sets bits [pos, pos + n) to the low n (0..64) bits of `value`.
inline void put_bits(uint8_t *buf, uint64_t pos, uint64_t value, unsigned n) {
    while (n > 0) {
        const unsigned r = unsigned(pos & 7);
        const unsigned take = n < 8 - r ? n : 8 - r;
        const uint8_t mask = uint8_t(((1u << take) - 1) << r);
        uint8_t &byte = buf[pos >> 3];
        byte = uint8_t((byte & ~mask) | ((uint8_t(value) << r) & mask));
        value >>= take;
        pos += take;
        n -= take;
    }
}

// ORs the low n (0..64) bits of `value` into bits [pos, pos + n).
inline void or_bits(uint8_t *buf, uint64_t pos, uint64_t value, unsigned n) {
    if (n == 0) return;
    if (n < 64) value &= (uint64_t(1) << n) - 1;
    const unsigned r = unsigned(pos & 7);
    uint8_t *p = buf + (pos >> 3);
    const uint64_t bytes = (r + n + 7) / 8; // 1..9
    p[0] = uint8_t(p[0] | uint8_t(value << r));
    for (uint64_t b = 1; b < bytes; ++b) p[b] = uint8_t(p[b] | uint8_t(value >> (8 * b - r)));
}

// Two 64-bit lanes, shifted lane by lane (SSE2 on every x86-64).
typedef uint64_t Lanes __attribute__((vector_size(16)));

// Copies n bits from src bit `src_pos` to dst bit `dst_pos`, a byte, a
// 64-bit word or 32 bytes at a time. The two ranges must not overlap.
inline void copy_bits(uint8_t *dst, uint64_t dst_pos, const uint8_t *src, uint64_t src_pos,
                      uint64_t n) {
    // Head: bring the destination to a byte boundary.
    const unsigned head_gap = unsigned((8 - (dst_pos & 7)) & 7);
    const unsigned head = n < head_gap ? unsigned(n) : head_gap;
    if (head) {
        put_bits(dst, dst_pos, get_bits(src, src_pos, head), head);
        dst_pos += head;
        src_pos += head;
        n -= head;
    }
    uint8_t *d = dst + (dst_pos >> 3);
    const uint64_t whole = n >> 3;
    const uint64_t q = src_pos >> 3;
    const unsigned r = unsigned(src_pos & 7);
    if (r == 0) {
        if (whole) std::memcpy(d, src + q, whole);
    } else {
        // Every source byte read here holds bits of the range being copied.
        // Output byte k is (s[k] >> r) | (s[k + 1] << (8 - r)): 32 bytes at a
        // time as four 64-bit lanes, each taking its top bits from the byte
        // after it (the lanes loaded one byte on), then 8 bytes at a time.
        const uint8_t *s = src + q;
        uint64_t k = 0;
        for (; k + 32 <= whole; k += 32) {
            Lanes a0, b0, a1, b1;
            std::memcpy(&a0, s + k, 16);
            std::memcpy(&b0, s + k + 1, 16);
            std::memcpy(&a1, s + k + 16, 16);
            std::memcpy(&b1, s + k + 17, 16);
            const Lanes o0 = (a0 >> r) | ((b0 >> 56) << (64 - r));
            const Lanes o1 = (a1 >> r) | ((b1 >> 56) << (64 - r));
            std::memcpy(d + k, &o0, 16);
            std::memcpy(d + k + 16, &o1, 16);
        }
        for (; k + 8 <= whole; k += 8) {
            uint64_t lo;
            std::memcpy(&lo, src + q + k, 8);
            lo = (lo >> r) | (uint64_t(src[q + k + 8]) << (64 - r));
            std::memcpy(d + k, &lo, 8);
        }
        for (; k < whole; ++k) d[k] = uint8_t((src[q + k] >> r) | (src[q + k + 1] << (8 - r)));
    }
    const unsigned tail = unsigned(n & 7);
    if (tail) put_bits(d + whole, 0, get_bits(src, src_pos + 8 * whole, tail), tail);
}

// Position of the lowest set bit of `word` plus 1; 0 when no bit is set.
inline int32_t lowest_bit_plus_one(uint64_t word) {
    return word == 0 ? 0 : int32_t(__builtin_ctzll(word)) + 1;
}

// n (0..57) bits from bit `pos`, taken from one unaligned 64-bit load: the
// buffer must hold the 8 bytes from byte pos / 8 on. For hot decoding loops
// whose buffers have that slack; get_bits() reads only the bytes it needs.
inline uint64_t peek_bits(const uint8_t *buf, uint64_t pos, unsigned n) {
    uint64_t w;
    std::memcpy(&w, buf + (pos >> 3), 8);
    return (w >> (pos & 7)) & ((uint64_t(1) << n) - 1);
}

// Writes fields one after another from bit 0 of a zero-filled buffer, a
// 64-bit word at a time (whole words are stored, so bits skipped over read
// 0). finish() stores the last, partial word; no byte at or past the one
// that holds bit position() - 1 is written.
class BitAppender {
public:
    explicit BitAppender(uint8_t *buf) : out_(buf) {}

    // Appends the low n (0..64) bits of `value`.
    void put(uint64_t value, unsigned n) {
        if (n == 0) return;
        if (n < 64) value &= (uint64_t(1) << n) - 1;
        acc_ |= value << fill_;
        const unsigned end = fill_ + n;
        if (end < 64) {
            fill_ = end;
            return;
        }
        store();
        acc_ = fill_ ? value >> (64 - fill_) : 0;
        fill_ = end - 64;
    }
    // Appends n zero bits.
    void skip(uint64_t n) {
        const uint64_t end = fill_ + n;
        if (end < 64) {
            fill_ = unsigned(end);
            return;
        }
        store();
        acc_ = 0;
        word_ += end / 64 - 1;
        fill_ = unsigned(end % 64);
    }
    void finish() { std::memcpy(out_ + 8 * word_, &acc_, (fill_ + 7) / 8); }
    uint64_t position() const { return 64 * word_ + fill_; }

private:
    void store() {
        std::memcpy(out_ + 8 * word_, &acc_, 8);
        ++word_;
    }
    uint8_t *out_;
    uint64_t acc_ = 0;
    uint64_t word_ = 0;
    unsigned fill_ = 0;
};

} // namespace vyk::access

#endif
