// SPDX-License-Identifier: Apache-2.0
#include "bus_blocks.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "numbers.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

constexpr uint64_t address_space = uint64_t(1) << 32;
constexpr uint32_t no_address = JTAG_NO_ADDRESS;

} // namespace

BusBlocks::BusBlocks(jtag_node &node, uint64_t block, double lock_wait)
    : node_(node), lock_(node, lock_wait) {
    {
        // Calibration reads at wherever the address register stands, and so
        // moves it under another tool's block.
        const NodeLock::Held held(lock_);
        check("jtag_tovera_init", jtag_tovera_init(&node_));
    }
    if (node_.data_width < 8)
        throw Failure("the node's data width is " + std::to_string(node_.data_width) +
                      " bits: less than a byte per bus word");
    word_bytes_ = uint64_t(node_.data_width) / 8;
    // A block below one word would be one word all the same: the figure the
    // user gave would not be the one used.
    if (block < word_bytes_)
        throw UsageError("--block " + std::to_string(block) +
                         " is less than the node's bus word of " + std::to_string(word_bytes_) +
                         " bytes");
    block_ = block - block % word_bytes_;
}

void BusBlocks::check_range(uint64_t address, uint64_t size) const {
    if (address == no_address)
        throw Failure("address 0xffffffff cannot be loaded into the address register");
    const unsigned bits = node_.address_width < 32 ? node_.address_width : 32;
    const uint64_t space = bits < 32 ? uint64_t(1) << bits : address_space;
    if (address > space || size > space - address)
        throw Failure("the range " + format_address(address) + " + " + std::to_string(size) +
                      " bytes passes the end of the node's " + std::to_string(bits) +
                      "-bit address space");
}

namespace {

// Bytes of a write up to its last, part word; `size` itself when the range
// ends on a whole word.
uint64_t whole_words(uint64_t size, uint64_t word_bytes) { return size - size % word_bytes; }

// A part word at 0xffffffff would need an address phase there to be read
// and written back, which that address cannot have.
void check_last_word(uint64_t address, uint64_t size, uint64_t word_bytes) {
    const uint64_t whole = whole_words(size, word_bytes);
    if (whole != size && address + whole == no_address)
        throw Failure("the bus word at 0xffffffff cannot be completed");
}

} // namespace

void BusBlocks::check_write_range(uint64_t address, uint64_t size) const {
    check_range(address, size);
    check_last_word(address, size, word_bytes_);
}

void BusBlocks::read(uint64_t address, uint8_t *data, uint64_t size,
                     const Progress &progress) const {
    for (uint64_t at = 0; at < size; at += block_) {
        // A later block that begins at 0xffffffff needs no address phase:
        // the address register stands there after the block before.
        const uint64_t n = std::min(block_, size - at);
        {
            const NodeLock::Held held(lock_);
            check("jtag_tovera_read",
                  jtag_tovera_read(&node_, uint32_t(address + at), data + at, int32_t(n)));
        }
        if (progress) progress(n);
    }
}

void BusBlocks::write(uint64_t address, const uint8_t *data, uint64_t size,
                      const Progress &progress) const {
    check_last_word(address, size, word_bytes_);
    const uint64_t whole = whole_words(size, word_bytes_);
    for (uint64_t at = 0; at < whole; at += block_) {
        const uint64_t n = std::min(block_, whole - at);
        {
            const NodeLock::Held held(lock_);
            check("jtag_tovera_write",
                  jtag_tovera_write(&node_, uint32_t(address + at), data + at, int32_t(n)));
        }
        if (progress) progress(n);
    }
    if (whole == size) return;
    // The last, part word: read it, put the new bytes in, write it back.
    const uint64_t at = address + whole;
    std::vector<uint8_t> word(word_bytes_);
    {
        // One hold for both, so that no other tool's write lands between.
        const NodeLock::Held held(lock_);
        check("jtag_tovera_read",
              jtag_tovera_read(&node_, uint32_t(at), word.data(), int32_t(word.size())));
        std::copy(data + whole, data + size, word.begin());
        check("jtag_tovera_write",
              jtag_tovera_write(&node_, uint32_t(at), word.data(), int32_t(word.size())));
    }
    if (progress) progress(size - whole);
}

} // namespace vyk_tool
