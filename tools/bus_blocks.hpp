// SPDX-License-Identifier: Apache-2.0
// Block transfers with the memory behind a bus-master node, as vyk-jtag
// mem makes them.
#ifndef VYK_TOOL_BUS_BLOCKS_HPP
#define VYK_TOOL_BUS_BLOCKS_HPP

#include <cstdint>
#include <functional>
#include <string>

#include "node_lock.hpp"
#include "vyk_jtaglib.h"

namespace vyk_tool {

// Bytes per block when the command line names no size, and that size as
// the command line writes it. Each block costs four round trips (address
// phase and data scan, each with its selection): with 1 MiB they take less
// than 1 % of the cable time of a transfer of 1 MiB or more, also at 6 MHz
// with 1 ms per round trip.
constexpr uint64_t default_block = uint64_t(1) << 20;
inline std::string default_block_text() {
    return default_block % (uint64_t(1) << 20) == 0 ? std::to_string(default_block >> 20) + "M"
                                                    : std::to_string(default_block >> 10) + "K";
}

// Moves ranges of bytes in blocks of whole bus words, one jtag_tovera_read
// or jtag_tovera_write per block, each with its own address. The node stores
// whole words: a write whose range ends inside a word completes that word
// with the bytes the memory holds, so the bytes after the range keep their
// values. Failures throw Failure naming the call and its status.
//
// The set-up and every block (with the read and write back of a part word)
// run under the node's NodeLock, so that the blocks of two tools on one node
// never take each other's address.
class BusBlocks {
public:
    // Called after every block with its size; may throw to stop the transfer.
    using Progress = std::function<void(uint64_t bytes)>;

    // Opens the node's lock and sets the node up (jtag_tovera_init). `block`: bytes per transfer,
    // rounded down to whole bus words; one below a word throws UsageError. Refuses a data width
    // below 8 bits. `lock_wait`: seconds to wait for the node's lock at each block (NodeLock).
    BusBlocks(jtag_node &node, uint64_t block, double lock_wait = default_lock_wait());

    // Throws Failure unless [address, address + size) lies in the 32-bit
    // address space and in the node's address_width bits, and begins below
    // 0xffffffff (which the library takes for "no address phase").
    void check_range(uint64_t address, uint64_t size) const;
    // check_range, and also refuses a range that ends inside a bus word that
    // begins at 0xffffffff: that word cannot be read and written back whole.
    void check_write_range(uint64_t address, uint64_t size) const;

    void read(uint64_t address, uint8_t *data, uint64_t size, const Progress &progress) const;
    // Refuses, before any transfer, a range that check_write_range refuses
    // for its last word.
    void write(uint64_t address, const uint8_t *data, uint64_t size,
               const Progress &progress) const;

    uint64_t word_bytes() const { return word_bytes_; }
    uint64_t block() const { return block_; }

private:
    jtag_node &node_;
    NodeLock lock_;
    uint64_t word_bytes_ = 0, block_ = 0;
};

} // namespace vyk_tool

#endif
