// SPDX-License-Identifier: Apache-2.0
#include "numbers.hpp"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace vyk_tool {
namespace {

// Yields 0 to 15, or -1 for any other character, so callers can test the sign both to refuse a
// character and to find where a run of digits ends.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size test comes first, so neither index can run past the end. A bare "0x" also matches:
// callers must check themselves that digits follow.
bool has_hex_prefix(const std::string &s, size_t at) {
    return s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X');
}

[[noreturn]] void bad(const std::string &why) { throw std::invalid_argument(why); }

} // namespace

// "0x10K" is taken apart from both ends: the suffix sets scale to 1024, the prefix sets base 16,
// the digits between give 16, and the result is 16384.
uint64_t parse_size(const std::string &text, uint64_t max) {
    const std::string what = "must be a number (decimal, or hexadecimal with 0x; K and M suffixes)";
    size_t end = text.size();
    uint64_t scale = 1;
    if (end > 0) {
        const char last = text[end - 1];
        if (last == 'K' || last == 'k')
            scale = 1024, --end;
        else if (last == 'M' || last == 'm')
            scale = 1024 * 1024, --end;
    }
    const bool hex = has_hex_prefix(text, 0);
    const size_t begin = hex ? 2 : 0;
    // Nothing is left between prefix and suffix: this catches "", "K", "0x" and "0xK".
    if (begin >= end) bad(what);
    const unsigned base = hex ? 16 : 10;
    uint64_t value = 0;
    bool overflow = false;
    for (size_t i = begin; i < end; ++i) {
        const int d =
            hex ? hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0) bad(what);
        // Tested by division before the multiplication, which could wrap. The loop goes on after
        // an overflow so that a bad character further along is still reported as such, not as a
        // number that is too large.
        if (value > (UINT64_MAX - uint64_t(d)) / base)
            overflow = true;
        else
            value = value * base + uint64_t(d);
    }
    if (!overflow && value > UINT64_MAX / scale) overflow = true;
    // The overflow flag must be tested first: only when it is clear is value * scale known not to
    // wrap.
    if (overflow || value * scale > max) bad("must be at most " + std::to_string(max));
    return value * scale;
}

std::vector<uint8_t> parse_hex_bytes(const std::string &text) {
    std::vector<uint8_t> out;
    size_t i = 0;
    bool any_group = false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == ',') {
            ++i;
            continue;
        }
        // The prefix is skipped only at the start of a group. In "de0xad" the 0 counts as a digit
        // and the x is then refused.
        if (has_hex_prefix(text, i)) i += 2;
        size_t digits = 0;
        int high = -1;
        for (; i < text.size() && hex_digit(text[i]) >= 0; ++i, ++digits) {
            if (high < 0) {
                high = hex_digit(text[i]);
            } else {
                // The first digit of a pair is the high half: "de" gives 13 << 4 | 14, or 222.
                out.push_back(uint8_t(high << 4 | hex_digit(text[i])));
                high = -1;
            }
        }
        if (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                                 text[i] == '\r' || text[i] == ':' || text[i] == ','))
            bad(std::string("must be hexadecimal bytes; '") + text[i] + "' is not a hex digit");
        // Without a prefix, a group starting with a non-digit has already failed above, so zero
        // digits here means a lone "0x".
        if (digits == 0) bad("must be hexadecimal bytes; 0x without digits");
        if (digits % 2) bad("must be hexadecimal bytes: two digits per byte");
        any_group = true;
    }
    // Reached with an empty text or one made of separators alone.
    if (!any_group) bad("must hold at least one hexadecimal byte");
    return out;
}

std::vector<uint8_t> parse_hex_value(const std::string &text, size_t max_bits) {
    std::vector<uint8_t> out((max_bits + 7) / 8, 0);
    const size_t begin = has_hex_prefix(text, 0) ? 2 : 0;
    size_t bit = 0, digits = 0;
    // Digits from the least significant end, four bits each.
    for (size_t i = text.size(); i > begin; --i) {
        const char c = text[i - 1];
        if (c == '_') continue;
        const int d = hex_digit(c);
        if (d < 0) bad(std::string("must be a hexadecimal number; '") + c + "' is not a hex digit");
        ++digits;
        for (int k = 0; k < 4; ++k, ++bit) {
            if (!((d >> k) & 1)) continue;
            // Only set bits are measured, so leading zeros are free: with max_bits 4, "0x0f"
            // passes and "0x1f" fails at bit 4. The test also keeps bit / 8 inside the buffer.
            if (bit >= max_bits) bad("must fit in " + std::to_string(max_bits) + " bits");
            out[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    }
    // Refuses "", "0x" and texts of underscores alone, which the loop lets through.
    if (digits == 0) bad("must be a hexadecimal number");
    return out;
}

std::string format_hex_value(const uint8_t *bits, size_t nbits) {
    static const char digit[] = "0123456789abcdef";
    const size_t ndigits = nbits == 0 ? 1 : (nbits + 3) / 4;
    std::string s = "0x";
    for (size_t d = ndigits; d-- > 0;) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const size_t b = d * 4 + k;
            // Bits at or past nbits count as 0 and their bytes are not read. Two 0xff bytes with
            // nbits 9 give "0x1ff", whatever the rest of the second byte holds.
            if (b < nbits && ((bits[b / 8] >> (b % 8)) & 1)) v |= 1u << k;
        }
        s += digit[v];
    }
    return s;
}

std::string format_address(uint64_t address) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char s[24];
    std::snprintf(s, sizeof s, "0x%08" PRIx64, address);
    return s;
}

// Scans down from the last byte to the highest set bit: {0x00, 0x01} gives 1 * 8 + 0 + 1 = 9. An
// empty vector gives 0.
size_t significant_bits(const std::vector<uint8_t> &value) {
    for (size_t i = value.size(); i-- > 0;)
        if (value[i])
            for (int b = 7; b >= 0; --b)
                if ((value[i] >> b) & 1) return i * 8 + size_t(b) + 1;
    return 0;
}

} // namespace vyk_tool
