// The address that jtag_tovera_read and jtag_tovera_write take for "no
// address phase": the transfer goes on from where the node's address register
// stands. Shared by the library and vyk-jtag.
#ifndef VYK_BUS_NO_ADDRESS_HPP
#define VYK_BUS_NO_ADDRESS_HPP

#include <cstdint>

namespace vyk::bus {

constexpr uint32_t no_address = 0xFFFFFFFFu;

} // namespace vyk::bus

#endif
