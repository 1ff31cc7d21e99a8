// SPDX-License-Identifier: Apache-2.0
// The three stream transfers: version 0 is served one character per scan,
// every other version in one packed scan per call.
#include "stream.hpp"

namespace vyk::stream {
namespace {

// Routes each exported stream call by node->version: 0 goes to the character functions, every
// other value to packed_transfer, and the chosen function's result is returned unchanged. The
// version is read on each call, so the node record must be filled in beforehand. The two bytes
// overloads turn the host's untyped pointers into byte pointers and keep const on data that is
// only sent.
const uint8_t *bytes(const void *p) { return static_cast<const uint8_t *>(p); }
uint8_t *bytes(void *p) { return static_cast<uint8_t *>(p); }

} // namespace
} // namespace vyk::stream

using namespace vyk::stream;

extern "C" int jtag_brennic_write(jtag_node *node, const void *write_data, int32_t write_count,
                                  int32_t *available, int32_t *flag_index) {
    if (node->version == 0)
        return char_write(node, bytes(write_data), write_count, available, flag_index);
    // A write is a packed transfer with a null buffer and a read count of 0; available takes the
    // count_out place.
    return packed_transfer(node, bytes(write_data), write_count, nullptr, 0, available, flag_index);
}

extern "C" int jtag_brennic_read(jtag_node *node, void *read_buffer, int32_t read_count,
                                 int32_t *received, int32_t *flag_index) {
    if (node->version == 0)
        return char_read(node, bytes(read_buffer), read_count, received, flag_index);
    // Here nothing is sent, so count_out is received.
    return packed_transfer(node, nullptr, 0, bytes(read_buffer), read_count, received, flag_index);
}

extern "C" int jtag_brennic_transfer(jtag_node *node, const void *write_data, int32_t write_count,
                                     void *read_buffer, int32_t read_count, int32_t *received,
                                     int32_t *flag_index) {
    if (node->version == 0)
        return char_transfer(node, bytes(write_data), write_count, bytes(read_buffer), read_count,
                             received, flag_index);
    return packed_transfer(node, bytes(write_data), write_count, bytes(read_buffer), read_count,
                           received, flag_index);
}
