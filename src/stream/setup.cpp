// SPDX-License-Identifier: Apache-2.0
// Byte-stream set-up: calibration, status and the stall clear.
#include "bits.hpp"
#include "diag.hpp"
#include "stream.hpp"

namespace vyk::stream {
namespace {

// Stall-clearing words: character bit 7 alone for a character scan; for a
// packed scan the marker and slot 0 with only character bit 0.
constexpr uint32_t char_stall_clear = 128;
constexpr uint32_t packed_stall_clear = 9;
constexpr uint32_t packed_stall_clear_length = 4;

} // namespace
} // namespace vyk::stream

using namespace vyk::stream;

extern "C" int jtag_brennic_get_offset(jtag_node *node) {
    const uint32_t marker = 1;
    uint32_t m = 0;
    jtag_command(node, ir_data, 32, &marker, &m);
    const int32_t offset = vyk::access::lowest_bit_plus_one(m);
    vyk::access::diag("\n  offset=%d", offset);

    // The status register answers with its own bits and then with the bits
    // shifted in; where the all-ones and all-zeros replies agree is its length.
    const uint64_t ones = ~uint64_t(0), zeros = 0;
    uint64_t a = 0, b = 0;
    jtag_command(node, ir_status, 64, &ones, &a);
    const int result = jtag_command(node, ir_status, 64, &zeros, &b);
    const int32_t k = __builtin_popcountll(~(a ^ b) >> 4);
    node->data_length = k + 5 - offset;
    vyk::access::diag("\n  node->data_length=%d", node->data_length);
    node->offset = offset;
    return result;
}

extern "C" int jtag_brennic_status(jtag_node *node, int32_t *first_depth, int32_t *second_depth) {
    uint32_t word = 0;
    const int result = jtag_command(node, ir_status, 10, nullptr, &word);
    *first_depth = int32_t(1) << (word & 15);
    *second_depth = int32_t(1) << ((word >> 4) & 15);
    return result;
}

extern "C" int jtag_brennic_clearstall(jtag_node *node) {
    if (node->version == 0) {
        // The character word is 32 bits wide: no longer scan can be made from it.
        if (node->data_length < 0 || node->data_length > 32) return JTAG_ERR_SCAN;
        return jtag_command(node, ir_data, uint32_t(node->data_length), &char_stall_clear, nullptr);
    }
    return jtag_command(node, ir_data, packed_stall_clear_length, &packed_stall_clear, nullptr);
}

extern "C" int jtag_brennic_init(jtag_node *node) {
    if (node->version == 1) jtag_brennic_get_offset(node);
    jtag_brennic_clearstall(node);
    return 0;
}
