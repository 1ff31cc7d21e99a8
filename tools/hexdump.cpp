// SPDX-License-Identifier: Apache-2.0
#include "hexdump.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vyk_tool {

// Formats bytes as dump lines, either from one buffer or from a range that comes in pieces.
// hex_dump does the formatting and pads a short last line with blanks so that its text column
// stays aligned. HexDumpStream holds back an incomplete line, fills it from the next piece and
// dumps whole lines directly from the caller's data, so finish must follow the last add.
std::string hex_dump(const uint8_t *data, size_t size, uint64_t address) {
    static const char digit[] = "0123456789abcdef";
    std::string out;
    out.reserve((size + 15) / 16 * 78);
    for (size_t line = 0; line < size; line += 16) {
        char addr[24];
        std::snprintf(addr, sizeof addr, "%08" PRIx64 "  ", address + line);
        out += addr;
        std::string text = "|";
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (line + i < size) {
                const uint8_t b = data[line + i];
                out += digit[b >> 4];
                out += digit[b & 15];
                out += ' ';
                text += (b >= 0x20 && b < 0x7f) ? char(b) : '.';
            } else {
                out += "   ";
            }
        }
        out += ' ';
        out += text;
        out += "|\n";
    }
    return out;
}

void HexDumpStream::add(const uint8_t *data, size_t size) {
    if (held_ > 0) {
        // With 10 bytes held and 20 arriving, 6 complete the line; the other 14 make no whole line
        // and are held in turn.
        const size_t take = std::min(size, sizeof line_ - held_);
        std::memcpy(line_ + held_, data, take);
        held_ += take;
        data += take;
        size -= take;
        if (held_ < sizeof line_) return;
        sink_(hex_dump(line_, held_, address_));
        address_ += held_;
        held_ = 0;
    }
    // Whole lines straight from the data, 64 KiB of bytes at a time.
    constexpr size_t piece = 64 * 1024;
    const size_t whole = size - size % sizeof line_;
    for (size_t at = 0; at < whole; at += piece) {
        const size_t n = std::min(piece, whole - at);
        sink_(hex_dump(data + at, n, address_));
        address_ += n;
    }
    // No bytes are held at this point, so the remainder, at most 15 bytes, goes to the front of
    // line_.
    held_ = size - whole;
    std::memcpy(line_, data + whole, held_);
}

void HexDumpStream::finish() {
    if (held_ == 0) return;
    sink_(hex_dump(line_, held_, address_));
    address_ += held_;
    held_ = 0;
}

} // namespace vyk_tool
