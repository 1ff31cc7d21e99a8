// SPDX-License-Identifier: Apache-2.0
// Bit access to the caller's buffers of one scan, windowed and word-wise.
//
// Written apart from the library's bit helpers (src/access/bits.hpp) on
// purpose: the simulated server is the oracle that the library is tested
// against, so the two must not share a fault.
#include <algorithm>
#include <cstring>

#include "vyk_sim/model.hpp"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the simulated server assumes a little-endian host"
#endif

namespace vyk_sim {
namespace {

// Two 64-bit words, shifted word by word in one instruction.
typedef uint64_t Pair __attribute__((vector_size(16)));

uint64_t mask_of(unsigned n) { return n >= 64 ? ~0ull : ((1ull << n) - 1); }

// 64 bits of `buf` from bit `pos`; bits outside [0, bits) read 0.
uint64_t read64(const uint8_t *buf, uint64_t bits, int64_t pos) {
    if (buf == nullptr || bits == 0) return 0;
    if (pos >= 0) {
        const uint64_t q = uint64_t(pos) >> 3, r = uint64_t(pos) & 7;
        if (q + 9 <= bits / 8) { // nine whole bytes inside the window
            uint64_t lo;
            std::memcpy(&lo, buf + q, 8);
            return r ? (lo >> r) | (uint64_t(buf[q + 8]) << (64 - r)) : lo;
        }
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < 64; i += 8) {
        // Byte i/8 of the result: bits pos+i .. pos+i+7.
        for (unsigned j = 0; j < 8; ++j) {
            const int64_t b = pos + int64_t(i + j);
            if (b < 0 || uint64_t(b) >= bits) continue;
            if ((buf[uint64_t(b) >> 3] >> (uint64_t(b) & 7)) & 1) v |= 1ull << (i + j);
        }
    }
    return v;
}

// Sets bits [pos, pos + n) of `buf` that lie inside [0, bits) to `value`.
void write64(uint8_t *buf, uint64_t bits, int64_t pos, uint64_t value, unsigned n) {
    if (buf == nullptr || n == 0) return;
    if (pos >= 0 && n == 64) {
        const uint64_t q = uint64_t(pos) >> 3, r = uint64_t(pos) & 7;
        if (q + 9 <= bits / 8) {
            uint64_t lo;
            std::memcpy(&lo, buf + q, 8);
            if (r == 0) {
                std::memcpy(buf + q, &value, 8);
                return;
            }
            const uint64_t keep = (1ull << r) - 1;
            lo = (lo & keep) | (value << r);
            std::memcpy(buf + q, &lo, 8);
            buf[q + 8] = uint8_t((buf[q + 8] & ~keep) | (value >> (64 - r)));
            return;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        const int64_t b = pos + int64_t(i);
        if (b < 0) continue;
        if (uint64_t(b) >= bits) break;
        uint8_t &byte = buf[uint64_t(b) >> 3];
        const uint8_t m = uint8_t(1u << (uint64_t(b) & 7));
        byte = ((value >> i) & 1) ? uint8_t(byte | m) : uint8_t(byte & ~m);
    }
}

} // namespace

Scan::Scan(uint32_t length, const uint8_t *in, uint32_t in_offset, uint32_t in_length, uint8_t *out,
           uint32_t out_offset, uint32_t out_length)
    : length_(length), shifted_out_(length), in_(in), in_offset_(in_offset), in_length_(in_length),
      out_(out), out_offset_(out_offset), out_length_(out_length) {}

bool Scan::in(uint64_t bit) const { return in_bits(bit, 1) != 0; }

uint64_t Scan::in_bits(uint64_t pos, unsigned n) const {
    if (n == 0 || pos >= length_) return 0;
    return read64(in_, in_length_, int64_t(pos) - int64_t(in_offset_)) & mask_of(n);
}

void Scan::in_bytes(uint64_t pos, uint8_t *dst, size_t nbytes) const {
    const int64_t base = int64_t(pos) - int64_t(in_offset_);
    size_t k = 0;
    // Whole bytes of the window, copied or shifted 8 bytes at a time.
    if (in_ != nullptr && base >= 0) {
        const uint64_t q = uint64_t(base) >> 3, whole = in_length_ / 8;
        const unsigned r = unsigned(base & 7);
        const uint8_t *src = in_ + q;
        if (r == 0 && q < whole) {
            k = size_t(std::min<uint64_t>(nbytes, whole - q));
            if (k) std::memcpy(dst, src, k);
        } else if (r != 0) {
            for (; k + 8 <= nbytes && q + k + 9 <= whole; k += 8) {
                uint64_t lo;
                std::memcpy(&lo, src + k, 8);
                lo = (lo >> r) | (uint64_t(src[k + 8]) << (64 - r));
                std::memcpy(dst + k, &lo, 8);
            }
        }
    }
    for (; k + 8 <= nbytes; k += 8) {
        const uint64_t w = read64(in_, in_length_, base + int64_t(8 * k));
        std::memcpy(dst + k, &w, 8);
    }
    if (k < nbytes) {
        const uint64_t w = read64(in_, in_length_, base + int64_t(8 * k));
        std::memcpy(dst + k, &w, nbytes - k);
    }
}

void Scan::reach(int64_t rel) {
    if (out_ == nullptr || rel <= int64_t(clean_)) return;
    const uint64_t end = std::min<uint64_t>(uint64_t(rel), out_length_);
    uint64_t a = clean_;
    // Head bits up to a byte boundary, whole bytes, then tail bits.
    while (a < end && (a & 7)) {
        out_[a >> 3] = uint8_t(out_[a >> 3] & ~(1u << (a & 7)));
        ++a;
    }
    if (end - a >= 8) {
        std::memset(out_ + (a >> 3), 0, size_t((end - a) >> 3));
        a += (end - a) & ~uint64_t(7);
    }
    for (; a < end; ++a) out_[a >> 3] = uint8_t(out_[a >> 3] & ~(1u << (a & 7)));
    clean_ = end;
}

void Scan::advance(int64_t rel_end) {
    if (rel_end > int64_t(clean_)) clean_ = std::min<uint64_t>(uint64_t(rel_end), out_length_);
}

void Scan::finish() { reach(int64_t(out_length_)); }

void Scan::out(uint64_t bit, bool value) { out_bits(bit, 1, value ? 1 : 0); }

void Scan::out_bits(uint64_t pos, unsigned n, uint64_t value) {
    if (pos >= shifted_out_) return;
    if (n > 64) n = 64;
    const int64_t rel = int64_t(pos) - int64_t(out_offset_);
    reach(rel);
    write64(out_, out_length_, rel, value, n);
    advance(rel + int64_t(n));
}

void Scan::out_bytes(uint64_t pos, const uint8_t *src, size_t nbytes) {
    if (!captures()) return;
    const int64_t base = int64_t(pos) - int64_t(out_offset_);
    reach(base);
    advance(base + int64_t(8 * nbytes));
    size_t k = 0;
    // The source bytes whose bits land in whole bytes of the window: stored
    // 8 bytes at a time, each carrying its top bits into the next.
    if (base >= 0) {
        const uint64_t q = uint64_t(base) >> 3, whole = out_length_ / 8;
        const unsigned r = unsigned(base & 7);
        const uint64_t room = q + (r ? 1 : 0) <= whole ? whole - q - (r ? 1 : 0) : 0;
        const size_t m = size_t(std::min<uint64_t>(nbytes, room));
        uint8_t *d = out_ + q;
        if (r == 0) {
            if (m) std::memcpy(d, src, m);
            k = m;
        } else if (m > 0) {
            const uint8_t low = uint8_t((1u << r) - 1);
            // Byte 0 keeps its low bits; byte k >= 1 is src[k] << r with the
            // top bits of src[k - 1]: 16 at a time as two 64-bit lanes, each
            // lane's carry read from the lane loaded one byte before it.
            d[0] = uint8_t((d[0] & low) | (src[0] << r));
            k = 1;
            for (; k + 16 <= m; k += 16) {
                Pair v, before;
                std::memcpy(&v, src + k, 16);
                std::memcpy(&before, src + k - 1, 16);
                const Pair w = (v << r) | ((before << 56) >> (64 - r));
                std::memcpy(d + k, &w, 16);
            }
            for (; k < m; ++k) d[k] = uint8_t((src[k] << r) | (src[k - 1] >> (8 - r)));
            d[m] = uint8_t((d[m] & ~low) | (src[m - 1] >> (8 - r)));
        }
    }
    for (; k + 8 <= nbytes; k += 8) {
        uint64_t w;
        std::memcpy(&w, src + k, 8);
        write64(out_, out_length_, base + int64_t(8 * k), w, 64);
    }
    if (k < nbytes) {
        uint64_t w = 0;
        std::memcpy(&w, src + k, nbytes - k);
        write64(out_, out_length_, base + int64_t(8 * k), w, unsigned(8 * (nbytes - k)));
    }
}

} // namespace vyk_sim
