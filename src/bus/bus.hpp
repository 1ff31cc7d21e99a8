// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the bus-master channel.
#ifndef VYK_BUS_BUS_HPP
#define VYK_BUS_BUS_HPP

#include <cstdint>

#include "vyk_jtaglib.h"

namespace vyk::bus {

// Virtual instructions of a bus-master node.
constexpr uint32_t ir_address = 0;
constexpr uint32_t ir_write = 1;
constexpr uint32_t ir_read = 2;
constexpr uint32_t ir_mode = 3;

// Widest register the width word can report; the short register scans use
// a local buffer of this many bits.
constexpr uint32_t max_register_width = 255;

// Shifts the low `width` bits of `value` into register `instruction`, bit 0
// first; bits above bit 31 are shifted in as 0. Refuses a width above
// max_register_width with JTAG_ERR_SCAN, before any scan.
int load_register(jtag_node *node, uint32_t instruction, uint32_t width, uint32_t value);

} // namespace vyk::bus

#endif
