// SPDX-License-Identifier: Apache-2.0
// The bus-master node model.
#include <algorithm>
#include <cstdio>

#include "vyk_sim/tovera.hpp"

namespace vyk_sim {
namespace {

// What a page never written holds.
const uint8_t zero_page[ToveraNode::page_bytes] = {};

// Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
uint64_t mask_of(unsigned width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

// A JTAG data register of `width` (0..64) bits after the scan: bit 0 of the
// scan ends up lowest, and bits shifted through fall out at the bottom.
uint64_t shift_into(uint64_t old, unsigned width, const Scan &scan) {
    // With n >= width only the last `width` bits remain. A shorter scan moves the old value down
    // and enters at the top: width 8, old 0xb5 and three bits 101 give 0x16 | 0xa0 = 0xb6.
    // Returning early for n = 0 also avoids a shift by 64.
    const uint64_t n = scan.length();
    if (width == 0) return 0;
    if (n == 0) return old;
    if (n >= width) return scan.in_bits(n - width, width);
    return ((old >> n) | (scan.in_bits(0, unsigned(n)) << (width - n))) & mask_of(width);
}

} // namespace

// The derived fields are computed before the checks run, but a bad configuration throws before the
// node can be used.
ToveraNode::ToveraNode(const ToveraConfig &config)
    : config_(config), address_mask_(mask_of(config.address_width)),
      word_bytes_(config.data_width / 8), mode_(config.mode) {
    if (config.memory_size == 0 || config.memory_size > max_memory)
        throw std::invalid_argument("memory_size must be from 1 byte to 4 GiB");
    if (config.address_width < 1 || config.address_width > 64)
        throw std::invalid_argument("address_width must be from 1 to 64");
    if (config.data_width < 8 || config.data_width > 248 || config.data_width % 8 != 0)
        throw std::invalid_argument("data_width must be a multiple of 8 from 8 to 248");
    if (config.mode_width > 15) throw std::invalid_argument("mode_width must be from 0 to 15");
    if (config.version > 31) throw std::invalid_argument("version must be from 0 to 31");
    if (config.latency > 31) throw std::invalid_argument("latency must be from 0 to 31");
    // The marker is shifted in with captured bit 0 going out: the earliest
    // bit that can answer it is bit 1.
    if (config.version == 1 && config.latency < 1)
        throw std::invalid_argument("latency must be from 1 to 31 on a version 1 node");
    // Bits of the configured mode that the register has no room for are dropped, as shift_into
    // does for scanned values.
    mode_ &= uint32_t(mask_of(config.mode_width));
}

// Address width in bits 0 to 7, data width in bits 8 to 15, mode width in bits 16 to 19. Widths
// 32, 32 and 4 give 0x42020.
uint32_t ToveraNode::width_word() const {
    return (config_.address_width & 255u) | ((config_.data_width & 255u) << 8) |
           ((config_.mode_width & 15u) << 16);
}

// Calls each(address, offset into the range, count) for pieces that never cross a page boundary.
// The pointers from writable and readable are good only up to the end of their page, so longer
// copies have to go through here. An empty range makes no call.
template <class F>
void ToveraNode::by_page(uint64_t address, uint64_t bytes, F each) {
    for (uint64_t pos = 0; pos < bytes;) {
        const uint64_t at = address + pos;
        const uint64_t n = std::min(bytes - pos, page_bytes - at % page_bytes);
        each(at, pos, n);
        pos += n;
    }
}

// Creates the page on first use; make_unique zeroes it, so bytes not yet written read the same as
// before the page existed.
uint8_t *ToveraNode::writable(uint64_t address) {
    std::unique_ptr<uint8_t[]> &page = pages_[address / page_bytes];
    if (!page) page = std::make_unique<uint8_t[]>(page_bytes);
    return page.get() + address % page_bytes;
}

// Reading does not create a page: an absent one is served from the shared zero_page, which keeps
// resident() down to what was written.
const uint8_t *ToveraNode::readable(uint64_t address) const {
    const auto it = pages_.find(address / page_bytes);
    return (it == pages_.end() ? zero_page : it->second.get()) + address % page_bytes;
}

// Goes straight to the memory, past the windows and the address register, and leaves the
// out-of-range count alone.
void ToveraNode::load(size_t address, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    // Subtracting after the first test avoids the overflow that address + size could have. Zero
    // bytes at the very end of the memory are accepted.
    if (address > config_.memory_size || bytes.size() > config_.memory_size - address)
        throw std::out_of_range("the bytes do not fit in the memory");
    by_page(address, bytes.size(), [&](uint64_t at, uint64_t pos, uint64_t n) {
        std::copy_n(bytes.data() + pos, n, writable(at));
    });
}

std::vector<uint8_t> ToveraNode::peek(size_t address, size_t n) const {
    std::lock_guard<std::mutex> g(mutex_);
    if (address > config_.memory_size || n > config_.memory_size - address)
        throw std::out_of_range("the range lies outside the memory");
    std::vector<uint8_t> out(n);
    by_page(address, n, [&](uint64_t at, uint64_t pos, uint64_t k) {
        std::copy_n(readable(at), k, out.data() + pos);
    });
    return out;
}

uint64_t ToveraNode::address() const {
    std::lock_guard<std::mutex> g(mutex_);
    return address_;
}

uint32_t ToveraNode::mode() const {
    std::lock_guard<std::mutex> g(mutex_);
    return mode_;
}

uint64_t ToveraNode::out_of_range() const {
    std::lock_guard<std::mutex> g(mutex_);
    return out_of_range_;
}

// Counts whole pages, so a single written byte adds page_bytes.
uint64_t ToveraNode::resident() const {
    std::lock_guard<std::mutex> g(mutex_);
    return pages_.size() * page_bytes;
}

void ToveraNode::attach(uint64_t base, uint64_t size, std::shared_ptr<BusTarget> target) {
    if (!target) throw std::invalid_argument("a window needs a target");
    if (size == 0) throw std::invalid_argument("a window holds at least one byte");
    // Compares size - 1 with the room after base, so a window that ends at the last address, even
    // of a 64-bit space, passes without overflow.
    if (base > address_mask_ || size - 1 > address_mask_ - base)
        throw std::invalid_argument("the window lies outside the node's address space");
    // Windows store their last address, inclusive: base 0x1000 and size 0x1000 give 0x1fff, and a
    // window from 0x2000 on does not overlap it.
    const uint64_t last = base + (size - 1);
    std::lock_guard<std::mutex> g(mutex_);
    if (windows_.size() >= max_windows)
        throw std::invalid_argument("a node has at most " + std::to_string(max_windows) +
                                    " windows");
    for (const Window &w : windows_)
        if (base <= w.last && w.base <= last)
            throw std::invalid_argument("the window overlaps another");
    // Keeps windows_ sorted by base. With no overlaps the last addresses are then sorted too, and
    // window_at depends on this order.
    auto at = std::find_if(windows_.begin(), windows_.end(),
                           [&](const Window &w) { return w.base > base; });
    windows_.insert(at, Window{base, last, std::move(target)});
}

// Returns the window that holds `address`, or null, and shortens `piece` so that it lies wholly
// inside that window or wholly before the next one. `piece` must be at least 1 on entry.
const ToveraNode::Window *ToveraNode::window_at(uint64_t address, uint64_t &piece) const {
    for (const Window &w : windows_) {
        if (w.last < address) continue;
        if (w.base <= address) {
            // Tested before adding 1, because the distance plus 1 can overflow for a window over
            // the full 64-bit space. In 0x1000..0x1fff at address 0x1ff0, a piece of 0x40 becomes
            // 0xf + 1 = 0x10.
            if (w.last - address < piece) piece = w.last - address + 1;
            return &w;
        }
        // The first window that does not end before `address` starts after it: the piece stops
        // where that window begins.
        piece = std::min(piece, w.base - address);
        return nullptr;
    }
    return nullptr;
}

bool ToveraNode::any_window(uint64_t address, uint64_t n) const {
    for (const Window &w : windows_)
        if (address <= w.last && w.base - address < n) return true;
    return false;
}

// Through a buffer, a part at a time: a write gathers the bus bytes into it
// and hands them over; a read fills it and hands it to the scan.
template <bool Write, class F>
void ToveraNode::window_io(const Window &w, uint64_t address, uint64_t n, uint64_t pos, F &each) {
    // Limits the buffer to 1 MiB; a transfer of 2.5 MiB reaches the target as calls of 1, 1 and
    // 0.5 MiB. If a later call throws, the earlier ones have already been made.
    constexpr uint64_t part = uint64_t(1) << 20;
    std::vector<uint8_t> buf(size_t(std::min(n, part)));
    for (uint64_t at = 0; at < n; at += part) {
        const size_t k = size_t(std::min(part, n - at));
        if constexpr (Write) {
            each(buf.data(), pos + at, k);
            w.target->write(address + at, buf.data(), k);
        } else {
            w.target->read(address + at, buf.data(), k);
            each(static_cast<const uint8_t *>(buf.data()), pos + at, k);
        }
    }
}

// Moves `bytes` bytes between the bus at address_ and the scan, calling each(memory, offset,
// count) for those that a window or the memory answers. A window takes precedence over memory at
// the same address. Bytes that neither answers are skipped, added to out_of_range_ and returned as
// a count. With `advance` false the address register ends where it began.
template <bool Write, class F>
uint64_t ToveraNode::block(uint64_t bytes, bool advance, F each) {
    const uint64_t start = address_;
    uint64_t outside = 0;
    for (uint64_t pos = 0; pos < bytes;) {
        uint64_t piece = bytes - pos;
        // Bytes left before the address register wraps to 0 (none: 2^64).
        const uint64_t room = (address_mask_ - address_) + 1;
        // Splits the transfer at the top of the address space. With 16-bit addresses, 4 bytes from
        // 0xfffe go as 2 bytes there and 2 from address 0.
        if (room != 0) piece = std::min(piece, room);
        uint64_t inside = 0;
        if (const Window *w = windows_.empty() ? nullptr : window_at(address_, piece)) {
            window_io<Write>(*w, address_, piece, pos, each);
            inside = piece;
        } else if (address_ < config_.memory_size) {
            // The piece may run past the end of the memory; the remainder counts as outside.
            inside = std::min<uint64_t>(piece, config_.memory_size - address_);
            by_page(address_, inside, [&](uint64_t at, uint64_t in_piece, uint64_t n) {
                if constexpr (Write)
                    each(writable(at), pos + in_piece, n);
                else
                    each(readable(at), pos + in_piece, n);
            });
        }
        outside += piece - inside;
        address_ = (address_ + piece) & address_mask_;
        pos += piece;
    }
    // Not reached if a target throws, so scan() and abandon() put the address back themselves.
    if (!advance) address_ = start;
    out_of_range_ += outside;
    return outside;
}

void ToveraNode::write_words(Scan &scan, uint64_t first_bit, uint64_t words) {
    if (!holds()) {
        // When the address advances, consecutive words lie next to each other both on the bus and
        // in the scan, so they move as one block.
        block<true>(words * word_bytes_, true, [&](uint8_t *mem, uint64_t pos, uint64_t n) {
            scan.in_bytes(first_bit + 8 * pos, mem, size_t(n));
        });
        return;
    }
    if (any_window(address_, word_bytes_)) {
        // A register sees every word.
        for (uint64_t j = 0; j < words; ++j)
            block<true>(word_bytes_, false, [&](uint8_t *mem, uint64_t pos, uint64_t n) {
                scan.in_bytes(first_bit + j * config_.data_width + 8 * pos, mem, size_t(n));
            });
        return;
    }
    // Every word goes to the same address: the last one stays.
    if (words == 0) return;
    const uint64_t last = first_bit + (words - 1) * config_.data_width;
    const uint64_t outside =
        block<true>(word_bytes_, false, [&](uint8_t *mem, uint64_t pos, uint64_t n) {
            scan.in_bytes(last + 8 * pos, mem, size_t(n));
        });
    // block() has counted one word; the others missed by the same amount. Five 4-byte words wholly
    // outside add 4 here in block() and 16 more, 20 in all.
    out_of_range_ += outside * (words - 1);
}

void ToveraNode::read_words(Scan &scan, uint64_t first_bit, uint64_t words) {
    // Bytes outside the memory are left alone in the scan: they read 0.
    if (!holds()) {
        // The block runs even when the scan captures nothing, because the address register still
        // has to move and the targets still have to be read.
        block<false>(words * word_bytes_, true, [&](const uint8_t *mem, uint64_t pos, uint64_t n) {
            if (scan.captures()) scan.out_bytes(first_bit + 8 * pos, mem, size_t(n));
        });
        return;
    }
    if (any_window(address_, word_bytes_)) {
        // A register is read once for every word.
        for (uint64_t j = 0; j < words; ++j)
            block<false>(word_bytes_, false, [&](const uint8_t *mem, uint64_t pos, uint64_t n) {
                if (scan.captures())
                    scan.out_bytes(first_bit + j * config_.data_width + 8 * pos, mem, size_t(n));
            });
        return;
    }
    // Every word comes from the same address: the same bytes, repeated.
    if (words == 0) return;
    // The repeated word is laid out 64 times, so 150 words go out in three calls of 64, 64 and 22.
    constexpr uint64_t per_chunk = 64;
    // 31 bytes hold the widest word, 248 bits. Starting from 0 makes bytes outside the memory read
    // 0.
    uint8_t word[31] = {};
    const uint64_t outside =
        block<false>(word_bytes_, false, [&](const uint8_t *mem, uint64_t pos, uint64_t n) {
            std::copy(mem, mem + n, word + pos);
        });
    out_of_range_ += outside * (words - 1);
    if (!scan.captures()) return;
    uint8_t chunk[31 * per_chunk];
    for (uint64_t j = 0; j < per_chunk; ++j)
        std::copy(word, word + word_bytes_, chunk + j * word_bytes_);
    for (uint64_t j = 0; j < words; j += per_chunk) {
        const uint64_t n = std::min(per_chunk, words - j);
        scan.out_bytes(first_bit + j * config_.data_width, chunk, size_t(n * word_bytes_));
    }
}

// The bits that the node shifts out past its own (the hub's pad): the
// words that follow, as the node fetches them ahead, from word `from_word`
// of the scan on. The address register has moved past the words read; these
// are read from the memory without effect, and bytes in a window read 0
// (no target is asked for a word that no scan takes).
void ToveraNode::read_past(Scan &scan, uint64_t first_bit, uint64_t from_word) const {
    const uint64_t reach = scan.shifted_out(), width = config_.data_width;
    if (!scan.captures() || reach <= first_bit + from_word * width) return;
    // Rounds up so that a word shifted out in part is included. With width 32, first_bit 2,
    // from_word 3 and reach 130, `to` is 4 and only word 3 is added. The test above keeps reach -
    // first_bit from wrapping.
    const uint64_t to = (reach - first_bit + width - 1) / width;
    for (uint64_t j = from_word; j < to; ++j) {
        const uint64_t k = j - from_word;
        // The address wraps within address_width, both from word to word and, below, from byte to
        // byte.
        const uint64_t at = holds() ? address_ : (address_ + k * word_bytes_) & address_mask_;
        uint8_t word[31] = {};
        for (unsigned b = 0; b < word_bytes_; ++b) {
            const uint64_t a = (at + b) & address_mask_;
            if (a < config_.memory_size && !any_window(a, 1)) word[b] = *readable(a);
        }
        scan.out_bytes(first_bit + j * width, word, word_bytes_);
    }
}

void ToveraNode::scan(uint32_t instruction, Scan &scan) {
    std::lock_guard<std::mutex> g(mutex_);
    // A failed window leaves the registers as they were before the scan.
    const uint64_t address = address_, outside = out_of_range_;
    try {
        transfer(instruction, scan);
    } catch (const DesignFailure &) {
        address_ = address;
        out_of_range_ = outside;
        throw;
    }
}

// Runs the transfer but then puts address and mode back, since those registers load at the end of
// a complete scan. Memory and window accesses made on the way remain, and so does the out-of-range
// count unless a target fails.
void ToveraNode::abandon(uint32_t instruction, Scan &scan) {
    std::lock_guard<std::mutex> g(mutex_);
    const uint64_t address = address_, outside = out_of_range_;
    const uint32_t mode = mode_;
    try {
        if (config_.version == 0 && instruction == 1) {
            // The word is written at Update-DR: nothing but the reply bits.
        } else {
            transfer(instruction, scan);
        }
    } catch (const DesignFailure &) {
        out_of_range_ = outside;
        address_ = address;
        throw;
    }
    address_ = address;
    mode_ = mode;
}

// Carries out one instruction and relies on its caller to hold mutex_ and to restore the registers
// if a target throws.
void ToveraNode::transfer(uint32_t instruction, Scan &scan) {
    const uint64_t length = scan.length();
    const unsigned width = config_.data_width;
    switch (instruction) {
    case 0:
        // The reply to an address scan is the width word, not the old address.
        scan.out_bits(0, 20, width_word());
        address_ = shift_into(address_, config_.address_width, scan);
        break;
    case 3:
        // The old mode has to go out before the next line replaces it.
        scan.out_bits(0, config_.mode_width, mode_);
        mode_ = uint32_t(shift_into(mode_, config_.mode_width, scan));
        break;
    case 1:
        // Version 0 takes one word per scan. Other versions need a 1 at bit 0 and then take as
        // many whole words as follow: 71 bits at width 32 hold two words, and the 6 bits left over
        // are ignored.
        if (config_.version == 0)
            write_words(scan, 0, 1);
        else if (scan.in(0))
            write_words(scan, 1, (length - 1) / width);
        break;
    case 2: {
        if (config_.version == 0) {
            read_words(scan, 0, 1);
            break;
        }
        uint64_t first = 0;
        if (config_.version == 1) {
            if (!scan.in(0)) break;
            // The node's own marker goes out at bit `latency` and the data follows directly: with
            // latency 1 the first word starts at bit 2.
            scan.out(config_.latency, true);
            first = config_.latency + 1;
        }
        const uint64_t bits = length > first ? length - first : 0;
        // Unlike a write, a read rounds up. A last word that the scan takes only in part is still
        // fetched whole, and the address register moves past it.
        const uint64_t words = (bits + width - 1) / width;
        read_words(scan, first, words);
        read_past(scan, first, words);
        break;
    }
    default:
        break;
    }
}

static std::shared_ptr<NodeModel> make_tovera(const Params &p) {
    ToveraConfig c;
    // node_info, when given, takes precedence over version: its top five bits are the version, so
    // 0x08000000 means version 1.
    c.version = p.has("node_info") ? unsigned(p.number("node_info", 0, 0xffffffffu) >> 27)
                                   : unsigned(p.number("version", 1, 0, 31));
    c.memory_size = size_t(p.number("memory_size", c.memory_size, 1, ToveraNode::max_memory));
    c.address_width = unsigned(p.number("address_width", c.address_width, 1, 64));
    c.data_width = unsigned(p.number("data_width", c.data_width, 8, 248));
    if (c.data_width % 8 != 0) p.fail("data_width", "must be a multiple of 8");
    c.mode_width = unsigned(p.number("mode_width", c.mode_width, 0, 15));
    if (p.has("latency") && c.version != 1) p.fail("latency", "applies to version 1 nodes only");
    // Version 1 answers the marker at bit `latency`, never at bit 0, where
    // the marker itself comes in.
    c.latency = c.version == 1 ? unsigned(p.number("latency", 1, 1, 31))
                               : unsigned(p.number("latency", 0, 0, 31));
    // The limit follows from mode_width; with width 0 only mode 0 is accepted.
    c.mode = uint32_t(p.number("mode", 0, 0, (1u << c.mode_width) - 1));
    auto node = std::make_shared<ToveraNode>(c);
    const std::vector<uint8_t> preload = p.bytes("preload");
    // Limited to memory_size, so the subtraction in the next check cannot go below 0.
    const uint64_t at = p.number("preload_address", 0, 0, c.memory_size);
    if (preload.size() > c.memory_size - at) p.fail("preload", "does not fit in the memory");
    node->load(size_t(at), preload);
    p.objects("windows", [&](const Params &w) {
        const uint64_t mask = c.address_width >= 64 ? ~0ull : (1ull << c.address_width) - 1;
        const uint64_t base = w.number("base", 0, mask);
        // A window may reach to the end of the address space. For base 0 in a 64-bit space that
        // size would be 2^64, which wraps to 0, so the limit becomes the largest 64-bit number.
        const uint64_t size = w.number("size", 1, mask - base + 1 == 0 ? ~0ull : mask - base + 1);
        const std::string peer = w.text("peer", "");
        const std::string bad = peers::check_address(peer);
        if (!bad.empty()) w.fail("peer", bad);
        const auto timeout =
            uint32_t(w.number("timeout_ms", peers::default_timeout_ms, 1, peers::max_timeout_ms));
        // The longest text, with two 16-digit addresses, is 49 characters and fits with its
        // terminator.
        char what[96];
        std::snprintf(what, sizeof what, "bus window 0x%llx..0x%llx",
                      static_cast<unsigned long long>(base),
                      static_cast<unsigned long long>(base + (size - 1)));
        // attach() refuses an overlap or one window too many with invalid_argument; this turns it
        // into a configuration error at the window's base.
        try {
            node->attach(base, size, peers::bus_peer(peer, timeout, what));
        } catch (const std::invalid_argument &e) {
            w.fail("base", e.what());
        }
    });
    return node;
}

static const bool registered = register_model_kind("tovera", ModelKind{2, make_tovera});

} // namespace vyk_sim
