// SPDX-License-Identifier: Apache-2.0
// Byte-stream channel: the two transfer methods behind the exported calls.
#ifndef VYK_STREAM_STREAM_HPP
#define VYK_STREAM_STREAM_HPP

#include <cstdint>

#include "vyk_jtaglib.h"

namespace vyk::stream {

// Virtual instructions of a byte-stream node.
constexpr uint32_t ir_data = 0;
constexpr uint32_t ir_status = 1;

// Fields of the per-character word and of a packed slot, from its first bit.
constexpr uint32_t read_request = 1u << 8;
constexpr uint32_t write_valid = 1u << 9;

// Version 0: one scan per character.
int char_write(jtag_node *node, const uint8_t *data, int32_t count, int32_t *available,
               int32_t *flag_index);
int char_read(jtag_node *node, uint8_t *buffer, int32_t count, int32_t *received,
              int32_t *flag_index);
int char_transfer(jtag_node *node, const uint8_t *data, int32_t write_count, uint8_t *buffer,
                  int32_t read_count, int32_t *received, int32_t *flag_index);

// Every other version: one marker-framed scan per call. `count_out` is
// `received`, or `available` for a write.
int packed_transfer(jtag_node *node, const uint8_t *data, int32_t write_count, uint8_t *buffer,
                    int32_t read_count, int32_t *count_out, int32_t *flag_index);

} // namespace vyk::stream

#endif
