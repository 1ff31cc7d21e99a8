// SPDX-License-Identifier: Apache-2.0
// Parsing of the numbers and hexadecimal values that vyk-jtag takes on its
// command line. Every parser throws std::invalid_argument with a short text
// that says what is wrong ("must be ...").
#ifndef VYK_TOOL_NUMBERS_HPP
#define VYK_TOOL_NUMBERS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyk_tool {

// An address or a length: decimal ("4096"), hexadecimal with 0x ("0x1000"),
// either with an optional K (x 1024) or M (x 1048576) suffix ("4K", "0x10K").
// Refuses signs, other characters, and values above `max`.
uint64_t parse_size(const std::string &text, uint64_t max);

// Bytes written as hexadecimal digit pairs, in the order given: "deadbeef",
// "de ad be ef", "de:ad:be:ef", "0xde,0xad". Groups are separated by blanks,
// ':' or ','; each group holds an even number of digits and may start with 0x.
std::vector<uint8_t> parse_hex_bytes(const std::string &text);

// A hexadecimal number of at most `max_bits` significant bits ("0x1f",
// "1F", "dead_beef"; '_' separates digit groups). The result is
// little-endian: byte 0 holds bits 7..0. It has (max_bits + 7) / 8 bytes.
std::vector<uint8_t> parse_hex_value(const std::string &text, size_t max_bits);

// Bits [0, nbits) of a little-endian bit buffer as "0x" followed by
// (nbits + 3) / 4 hexadecimal digits, most significant first ("0x0" for 0 bits).
std::string format_hex_value(const uint8_t *bits, size_t nbits);

// A bus address as vyk-jtag shows it: "0x" and at least 8 hexadecimal digits.
std::string format_address(uint64_t address);

// "1 bit", "12 bits".
inline std::string bits_text(long long n) {
    return std::to_string(n) + (n == 1 ? " bit" : " bits");
}

// The number of significant bits of a little-endian value (0 for zero).
size_t significant_bits(const std::vector<uint8_t> &value);

} // namespace vyk_tool

#endif
