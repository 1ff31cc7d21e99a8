// The hex dump that `vyk-jtag mem read` prints.
#ifndef VYK_TOOL_HEXDUMP_HPP
#define VYK_TOOL_HEXDUMP_HPP

#include <cstddef>
#include <cstdint>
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

} // namespace vyk_tool

#endif
