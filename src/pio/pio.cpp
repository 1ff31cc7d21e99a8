// SPDX-License-Identifier: Apache-2.0
// The parallel I/O channel: port widths, reading the outputs, writing the
// inputs. Every operation is zero, one or two jtag_command scans.
#include "vyk_jtaglib.h"

namespace vyk::pio {
namespace {

// Virtual instructions of a parallel I/O node.
constexpr uint32_t ir_read_outputs = 0;
constexpr uint32_t ir_write_inputs = 1;
constexpr uint32_t ir_first_port_width = 2;
constexpr uint32_t ir_second_port_width = 3;

constexpr uint32_t width_bits = 11;

// One 11-bit width scan into a word set to 0 first, so that bits 11..31 stay 0.
int read_width(jtag_node *node, uint32_t instruction, int32_t *width) {
    uint32_t word = 0;
    const int rc = jtag_command(node, instruction, width_bits, nullptr, &word);
    *width = int32_t(word);
    return rc;
}

} // namespace
} // namespace vyk::pio

using namespace vyk::pio;

extern "C" int jtag_pio_init(jtag_node *) { return 0; }

extern "C" int jtag_pio_status(jtag_node *node, int32_t *first_width, int32_t *second_width) {
    // The first scan's result shows only in its message and its width.
    read_width(node, ir_first_port_width, first_width);
    const int rc = read_width(node, ir_second_port_width, second_width);
    node->data_length = *first_width > *second_width ? *first_width : *second_width;
    return rc;
}

// A negative scan length can only be one the host wrote into the record; as an
// unsigned length it would reach far past any buffer, so it is refused.
extern "C" int jtag_pio_read_outputs(jtag_node *node, void *outputs) {
    if (node->data_length < 0) return JTAG_ERR_SCAN;
    return jtag_command(node, ir_read_outputs, uint32_t(node->data_length), nullptr, outputs);
}

extern "C" int jtag_pio_write_inputs(jtag_node *node, const void *inputs) {
    if (node->data_length < 0) return JTAG_ERR_SCAN;
    return jtag_command(node, ir_write_inputs, uint32_t(node->data_length), inputs, nullptr);
}
