// SPDX-License-Identifier: Apache-2.0
// Per-character stream transfers (version 0): one scan of the data
// instruction per character, over data_length bits of a 32-bit word.
#include "stream.hpp"

namespace vyk::stream {
namespace {

// Reply fields.
constexpr uint32_t valid_bit = 1u << 0;
constexpr uint32_t flag_bit = 1u << 1;
uint8_t reply_char(uint32_t reply) { return uint8_t(reply >> 2); }

// The words cover scans of 0 to 32 bits; a longer or negative length is
// refused before any scan.
bool length_fits(const jtag_node *node) {
    return node->data_length >= 0 && node->data_length <= 32;
}

// One character scan; `reply` is cleared first.
int scan(jtag_node *node, uint32_t word, uint32_t &reply) {
    reply = 0;
    return jtag_command(node, ir_data, uint32_t(node->data_length), &word, &reply);
}

void track_flag(int32_t &flag_index, uint32_t reply, int32_t i) {
    if (flag_index == -1 && (reply & flag_bit)) flag_index = i;
}

void store(int32_t *out, int32_t value) {
    if (out != nullptr) *out = value;
}

} // namespace

int char_write(jtag_node *node, const uint8_t *data, int32_t count, int32_t *available,
               int32_t *flag_index) {
    if (!length_fits(node)) return JTAG_ERR_SCAN;
    int32_t flag = -1;
    uint32_t reply = 0; // no scan: no character was reported
    for (int32_t i = 0; i < count; ++i) {
        const int r = scan(node, data[i] | write_valid, reply);
        if (r != 0) return r;
        track_flag(flag, reply, i);
    }
    store(available, int32_t(reply & valid_bit));
    store(flag_index, flag);
    return 0;
}

int char_read(jtag_node *node, uint8_t *buffer, int32_t count, int32_t *received,
              int32_t *flag_index) {
    if (!length_fits(node)) return JTAG_ERR_SCAN;
    int32_t flag = -1, got = 0;
    if (count >= 0) {
        const bool poll = count == 0;
        const int32_t scans = poll ? 1 : count;
        const uint32_t word = poll ? 0 : read_request;
        for (; got < scans; ++got) {
            uint32_t reply;
            const int r = scan(node, word, reply);
            if (r != 0) return r;
            track_flag(flag, reply, got);
            if (!(reply & valid_bit)) break;
            if (!poll && buffer != nullptr) buffer[got] = reply_char(reply);
        }
    }
    store(received, got);
    store(flag_index, flag);
    return 0;
}

int char_transfer(jtag_node *node, const uint8_t *data, int32_t write_count, uint8_t *buffer,
                  int32_t read_count, int32_t *received, int32_t *flag_index) {
    if (!length_fits(node)) return JTAG_ERR_SCAN;
    int32_t n = write_count > read_count ? write_count : read_count;
    if (n == 0) n = 1;
    int32_t flag = -1, got = 0;
    if (n > 0) {
        int32_t i = 0;
        for (; i < n; ++i) {
            uint32_t word = i < write_count ? (data[i] | write_valid) : 0;
            if (i < read_count) word |= read_request;
            uint32_t reply;
            const int r = scan(node, word, reply);
            if (r != 0) return r;
            track_flag(flag, reply, i);
            if (!(reply & valid_bit)) break;
            if (buffer != nullptr && i < read_count) buffer[i] = reply_char(reply);
        }
        // Stopped early: the scans before the stop; all valid: as many as were
        // asked for, or the valid bit of the one reply when none were.
        got = i < n ? i : (read_count != 0 ? n : 1);
    }
    store(received, got);
    store(flag_index, flag);
    return 0;
}

} // namespace vyk::stream
