// SPDX-License-Identifier: Apache-2.0
// Bus block reads and writes: word mode (version 0) and packed mode.
#include <cstring>

#include "bits.hpp"
#include "bus.hpp"
#include "scratch.hpp"

namespace vyk::bus {
namespace {

using vyk::access::copy_bits;
using vyk::access::Scratch;

// Longest scan that jtag_command can make.
constexpr uint64_t max_scan = 0xFFFFFFFFu;

int address_phase(jtag_node *node, uint32_t address) {
    if (address == JTAG_NO_ADDRESS) return 0;
    return load_register(node, ir_address, node->address_width, address);
}

// byte_count rounded up to whole bus words; 0 for a count of 0 or less.
int64_t word_count(int32_t byte_count, int64_t bytes_per_word) {
    return byte_count <= 0 ? 0 : (int64_t(byte_count) + bytes_per_word - 1) / bytes_per_word;
}

uint64_t bytes_for(uint64_t bits) { return (bits + 7) / 8; }

// Word mode keeps the last word of a block, which may reach past the host's
// bytes, in a local buffer of the widest register.
constexpr int32_t max_word_width = int32_t(max_register_width);

// Word mode: the address phase, then one scan per word. `word(first, whole)`
// scans the word that begins at byte `first`; `whole` says whether all its
// bits lie inside the host's bytes. Stops at the first failed scan.
template <class Word>
int word_mode(jtag_node *node, uint32_t address, int32_t byte_count, Word word) {
    const int32_t width = node->data_width;
    if (width < 8 || width > max_word_width) return JTAG_ERR_SCAN;
    int rc = address_phase(node, address);
    if (rc != 0) return rc;
    const int64_t per_word = width / 8, words = word_count(byte_count, per_word);
    const int64_t end_bit = 8 * int64_t(byte_count);
    for (int64_t i = 0; i < words && rc == 0; ++i) {
        const int64_t first = i * per_word;
        rc = word(size_t(first), 8 * first + width <= end_bit);
    }
    return rc;
}

int word_write(jtag_node *node, uint32_t address, const uint8_t *data, int32_t byte_count) {
    const uint32_t width = uint32_t(node->data_width);
    return word_mode(node, address, byte_count, [&](size_t first, bool whole) {
        if (whole) return jtag_command(node, ir_write, width, data + first, nullptr);
        // Bits past the host's last byte go out as 0.
        uint8_t word[(max_word_width + 7) / 8] = {};
        std::memcpy(word, data + first, size_t(byte_count) - first);
        return jtag_command(node, ir_write, width, word, nullptr);
    });
}

int word_read(jtag_node *node, uint32_t address, uint8_t *data, int32_t byte_count) {
    const uint32_t width = uint32_t(node->data_width);
    return word_mode(node, address, byte_count, [&](size_t first, bool whole) {
        if (whole) return jtag_command(node, ir_read, width, nullptr, data + first);
        // Bits past the host's last byte are dropped; the host's bytes keep
        // their value where nothing was captured.
        uint8_t word[(max_word_width + 7) / 8] = {};
        const size_t kept = size_t(byte_count) - first;
        std::memcpy(word, data + first, kept);
        const int rc = jtag_command(node, ir_read, width, nullptr, word);
        std::memcpy(data + first, word, kept);
        return rc;
    });
}

int packed_write(jtag_node *node, uint32_t address, const uint8_t *data, int32_t byte_count) {
    const int32_t width = node->data_width;
    if (width < 8) return JTAG_ERR_SCAN;
    const uint64_t length = uint64_t(word_count(byte_count, width / 8)) * uint64_t(width) + 1;
    if (length > max_scan) return JTAG_ERR_SCAN;
    const int rc = address_phase(node, address);
    if (rc != 0 || byte_count < 0) return rc;
    Scratch scratch;
    uint8_t *stream = scratch.obtain(bytes_for(length));
    if (stream == nullptr) return JTAG_ERR_WRITE_BUFFER;
    // The marker bit, the bytes from bit 1, zeros after them.
    stream[0] = 1;
    if (byte_count > 0) copy_bits(stream, 1, data, 0, 8 * uint64_t(byte_count));
    return jtag_command(node, ir_write, uint32_t(length), stream, nullptr);
}

int packed_read(jtag_node *node, uint32_t address, uint8_t *data, int32_t byte_count) {
    const int32_t width = node->data_width, offset = node->offset;
    if (width < 8 || offset < 0) return JTAG_ERR_SCAN;
    const uint64_t length =
        uint64_t(word_count(byte_count, width / 8)) * uint64_t(width) + uint64_t(offset);
    if (length > max_scan) return JTAG_ERR_SCAN;
    int rc = address_phase(node, address);
    if (rc != 0 || byte_count < 0) return rc;
    const size_t count = size_t(byte_count);
    Scratch scratch;
    uint8_t *marker = scratch.obtain(bytes_for(length), Scratch::Use::head);
    if (marker == nullptr) {
        if (count) std::memset(data, 0, count);
        return JTAG_ERR_WRITE_BUFFER;
    }
    // The reply also covers the data bits, which lie inside the scan.
    uint8_t *reply = scratch.obtain(bytes_for(length));
    if (reply == nullptr) {
        if (count) std::memset(data, 0, count);
        return JTAG_ERR_READ_BUFFER;
    }
    marker[0] = 1;
    rc = jtag_command(node, ir_read, uint32_t(length), marker, reply);
    // Whatever the scan returned: a reply that captured nothing reads 0.
    if (count) copy_bits(data, 0, reply, uint64_t(offset), 8 * uint64_t(count));
    return rc;
}

} // namespace
} // namespace vyk::bus

using namespace vyk::bus;

extern "C" int jtag_tovera_write(jtag_node *node, uint32_t address, const void *data,
                                 int32_t byte_count) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (node->version == 0) return word_write(node, address, bytes, byte_count);
    return packed_write(node, address, bytes, byte_count);
}

extern "C" int jtag_tovera_read(jtag_node *node, uint32_t address, void *data, int32_t byte_count) {
    auto *bytes = static_cast<uint8_t *>(data);
    if (node->version == 0) return word_read(node, address, bytes, byte_count);
    return packed_read(node, address, bytes, byte_count);
}
