// SPDX-License-Identifier: Apache-2.0
// The bus-master node model: a memory behind address, data and mode registers.
//
// Virtual instructions:
//   0  address register, `address_width` bits. Every scan captures the width
//      word (bits 7..0 address_width, 15..8 data_width, 19..16 mode_width)
//      in its first 20 bits and loads the register like a JTAG shift
//      register: after a scan of n >= width bits it holds shifted-in bits
//      n - width .. n - 1; a shorter scan shifts n bits in from the top.
//   1  write data, 2  read data: one bus word per scan on a version 0 node;
//      one block per scan, framed by a marker bit, on any other version
//      (see below).
//   3  mode register, `mode_width` bits: captures the mode it held and
//      loads like the address register.
// Other instructions capture zeros and do nothing.
//
// The address register holds a byte address. Each bus word is
// data_width / 8 bytes of memory, and the node steps its address by that
// many bytes after every word, wrapping within address_width bits. Mode bit 0
// ("hold") keeps the address where it is: every word of a transfer then goes
// to, or comes from, the same address. A node with mode_width 0 has no hold
// bit and always steps.
//
// Word mode (version 0): a write scan stores shifted-in bits
// 0 .. data_width - 1 as one word; a read scan captures one word in bits
// 0 .. data_width - 1.
//
// Packed mode (version 1 and above): a write scan that begins with a marker
// bit 1 stores shifted-in bits from bit 1 on as (length - 1) / data_width
// whole words; without the marker nothing is stored. A read scan on a
// version 1 node that begins with the marker answers it with a 1 at captured
// bit `latency` and sends words from bit latency + 1 on, as many as the scan
// has room for (the last one cut short); without the marker it captures
// zeros. The calibration of the library therefore finds offset latency + 1.
// The latency is at least 1: the marker comes in while captured bit 0 goes
// out, so no node can answer it at bit 0.
// A node of version 2 or above sends its words from captured bit 0, with no
// answer to the marker, and needs no calibration.
//
// Bytes outside the memory are never touched: a write to them is dropped and
// a read of them gives 0; out_of_range() counts them.
//
// The memory is held in pages of page_bytes, each made (zeroed) on the first
// write into it; a read of a page never written gives 0 and makes nothing, so
// a large memory costs only the pages that the host or the design wrote.
//
// Board file: "kind": "tovera" (type 2 unless the file says), with
//   "memory_size"      bytes, 1 to 4 GiB (default 65536)
//   "address_width"    1 to 64 (default 32)
//   "data_width"       multiple of 8, 8 to 248 (default 32)
//   "mode_width"       0 to 15 (default 4)
//   "latency"          1 to 31, version 1 only (default 1)
//   "mode"             initial mode register (default 0)
//   "preload"          bytes (text or an array of 0..255) put into the memory
//   "preload_address"  where the preload begins (default 0)
//   "windows"          up to 16 objects { "base": ADDR, "size": N,
//                      "peer": "unix:PATH", "timeout_ms": N (1000) }: bus
//                      bytes from base to base + size - 1 are read from and
//                      written to the peer (vyk_sim/peer.hpp) instead of the
//                      memory. Windows lie in the address space and do not
//                      overlap.
// The node's "version" (or "node_info") chooses word or packed mode.
//
// Windows. A transfer is cut where windows begin and end: each part inside a
// window is one read or write of the window's target (absolute addresses, as
// the address register holds them), the rest is memory. In hold mode every
// word at a window is an access of its own, as a register would see it. A
// target that fails fails the scan (DesignFailure) and leaves the address
// register as it was before the scan.
#ifndef VYK_SIM_TOVERA_HPP
#define VYK_SIM_TOVERA_HPP

#include <memory>
#include <mutex>
#include <unordered_map>

#include "vyk_sim/model.hpp"
#include "vyk_sim/peer.hpp"

namespace vyk_sim {

struct ToveraConfig {
    size_t memory_size = 65536;
    unsigned address_width = 32;
    unsigned data_width = 32;
    unsigned mode_width = 4;
    unsigned version = 1;
    unsigned latency = 1; // version 1: 1 to 31
    uint32_t mode = 0;
};

class ToveraNode : public NodeModel {
public:
    static constexpr uint64_t max_memory = uint64_t(1) << 32;
    static constexpr uint64_t page_bytes = uint64_t(1) << 16;

    // Throws std::invalid_argument for a configuration outside the ranges above.
    explicit ToveraNode(const ToveraConfig &config);

    void scan(uint32_t instruction, Scan &scan) override;
    // A cut scan: the bits shifted out answer as in a scan of that length,
    // and the words that came in whole before the cut are written (the bus
    // saw them); the address and mode registers, which load at Update-DR,
    // keep their values, and a word-mode write (at Update-DR too) writes
    // nothing.
    void abandon(uint32_t instruction, Scan &scan) override;

    // ---- design side ----
    const ToveraConfig &config() const { return config_; }
    uint32_t width_word() const;
    // Copies bytes into the memory; throws std::out_of_range past its end.
    void load(size_t address, const std::vector<uint8_t> &bytes);
    // n bytes of the memory from `address`; throws std::out_of_range past its end.
    std::vector<uint8_t> peek(size_t address, size_t n) const;
    uint64_t address() const;
    uint32_t mode() const;
    // Bytes of bus accesses that fell outside the memory, since the start.
    uint64_t out_of_range() const;
    // Bytes of memory held in pages.
    uint64_t resident() const;
    // Sends bus bytes base .. base + size - 1 to `target`. Throws
    // std::invalid_argument for a window outside the address space, one that
    // overlaps another, or more than max_windows.
    static constexpr size_t max_windows = 16;
    void attach(uint64_t base, uint64_t size, std::shared_ptr<BusTarget> target);

private:
    bool holds() const { return config_.mode_width > 0 && (mode_ & 1u); }
    // The byte at `address` (in the memory) and those after it in its page.
    uint8_t *writable(uint64_t address);
    const uint8_t *readable(uint64_t address) const;
    // Runs `each(at, pos, n)` over [address, address + bytes) cut where
    // pages begin: n bytes from `at`, `pos` bytes into the range.
    template <class F>
    static void by_page(uint64_t address, uint64_t bytes, F each);
    // Runs `each(memory, block_pos, n)` over the pieces of `bytes` bus bytes
    // from the current address that lie in the memory, each within one page;
    // steps past them when `advance` is set. Counts and returns the bytes
    // outside the memory.
    template <bool Write, class F>
    uint64_t block(uint64_t bytes, bool advance, F each);
    void transfer(uint32_t instruction, Scan &scan);
    void write_words(Scan &scan, uint64_t first_bit, uint64_t words);
    void read_words(Scan &scan, uint64_t first_bit, uint64_t words);
    void read_past(Scan &scan, uint64_t first_bit, uint64_t from_word) const;

    struct Window {
        uint64_t base, last; // first and last address
        std::shared_ptr<BusTarget> target;
    };
    // The window holding `address`, or nullptr; then `piece` is cut to end
    // before the next window.
    const Window *window_at(uint64_t address, uint64_t &piece) const;
    bool any_window(uint64_t address, uint64_t n) const;
    template <bool Write, class F>
    static void window_io(const Window &w, uint64_t address, uint64_t n, uint64_t pos, F &each);

    ToveraConfig config_;
    std::vector<Window> windows_; // by base
    uint64_t address_mask_;
    uint64_t word_bytes_;
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
    uint64_t address_ = 0;
    uint32_t mode_;
    uint64_t out_of_range_ = 0;
};

} // namespace vyk_sim

#endif
