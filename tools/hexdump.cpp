#include "hexdump.hpp"

#include <cinttypes>
#include <cstdio>

namespace vyk_tool {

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

} // namespace vyk_tool
