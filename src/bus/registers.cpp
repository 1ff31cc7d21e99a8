// SPDX-License-Identifier: Apache-2.0
// Bus set-up: register widths, read-offset calibration, address and mode.
#include <cstring>

#include "bits.hpp"
#include "bus.hpp"

namespace vyk::bus {

// Reads a bus node's register widths into the record, then loads its address and mode registers
// with scans of exactly those widths. The status scan therefore has to come before any load, which
// jtag_tovera_init sees to.
int load_register(jtag_node *node, uint32_t instruction, uint32_t width, uint32_t value) {
    if (width > max_register_width) return JTAG_ERR_SCAN;
    // The 32-bit value little-endian, then zeros up to the widest register.
    uint8_t bits[(max_register_width + 7) / 8] = {};
    for (int i = 0; i < 4; ++i) bits[i] = uint8_t(value >> (8 * i));
    return jtag_command(node, instruction, width, bits, nullptr);
}

} // namespace vyk::bus

using namespace vyk::bus;

// A word of 0x22020 gives address width 32, data width 32 and mode width 2.
extern "C" int jtag_tovera_status(jtag_node *node) {
    uint32_t word = 0;
    const int rc = jtag_command(node, ir_address, 20, nullptr, &word);
    node->address_width = word & 255u;
    node->data_width = int32_t((word >> 8) & 255u);
    node->mode_width = (word >> 16) & 15u;
    return rc;
}

// Shifts a single 1 through a 32-bit read and derives from the reply how many leading bits packed
// reads must skip.
extern "C" int jtag_tovera_get_offset(jtag_node *node) {
    const int rc = load_register(node, ir_address, node->address_width, 0);
    if (rc != 0) return rc;
    uint32_t marker = 1, reply = 0;
    const int cal = jtag_command(node, ir_read, 32, &marker, &reply);
    node->offset = vyk::access::lowest_bit_plus_one(reply);
    return cal;
}

extern "C" int jtag_tovera_init(jtag_node *node) {
    jtag_tovera_status(node);
    // Other versions keep the offset already in the record, which jtag_init set to 0.
    if (node->version == 1) return jtag_tovera_get_offset(node);
    return 0;
}

extern "C" int jtag_tovera_address(jtag_node *node, uint32_t address) {
    return load_register(node, ir_address, node->address_width, address);
}

extern "C" int jtag_tovera_mode(jtag_node *node, uint32_t mode) {
    return load_register(node, ir_mode, node->mode_width, mode);
}
