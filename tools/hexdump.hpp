// SPDX-License-Identifier: Apache-2.0
// The hex dump that `vyk-jtag mem read` prints.
#ifndef VYK_TOOL_HEXDUMP_HPP
#define VYK_TOOL_HEXDUMP_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vyk_tool {

// Lines of 16 bytes: the address of the line's first byte (8 hexadecimal
// digits, more when it needs them), the bytes in hexadecimal with an extra
// blank after the eighth, and the bytes as text between bars, '.' standing
// for every byte that is not printable ASCII. A short last line keeps the
// text column in place:
//
//   00001000  48 65 6c 6c 6f 0a 00 01  02 03 04 05 06 07 08 09  |Hello...........|
//   00001010  ff                                                |.|
std::string hex_dump(const uint8_t *data, size_t size, uint64_t address);

// The same dump of a range that arrives in pieces of any size: the lines
// handed to `sink`, a bounded number at a time, are those of one hex_dump
// of the whole range.
class HexDumpStream {
public:
    using Sink = std::function<void(const std::string &lines)>;
    HexDumpStream(uint64_t address, Sink sink) : address_(address), sink_(std::move(sink)) {}
    void add(const uint8_t *data, size_t size);
    // Hands on the short last line, if any.
    void finish();

private:
    uint64_t address_; // of the first byte not yet dumped
    Sink sink_;
    uint8_t line_[16];
    size_t held_ = 0; // bytes of line_ that wait for the rest of their line
};

} // namespace vyk_tool

#endif
