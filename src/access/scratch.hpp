// SPDX-License-Identifier: Apache-2.0
// Scratch buffers of the packed transfers.
#ifndef VYK_ACCESS_SCRATCH_HPP
#define VYK_ACCESS_SCRATCH_HPP

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace vyk::access {

// Up to two zero-filled buffers that live for one transfer. They are
// released when the object goes, in the order they were obtained: the
// byte-stream channel releases its shift-in buffer before its reply buffer,
// and the bus channel's order is free, so one order serves both. Nothing is
// kept between transfers.
//
// A small buffer comes from calloc, which checks the size and may hand back
// pages that are zero already. A large one is a mapping of its own: its
// pages are zero when first touched, so nothing is filled by hand; no heap is
// grown for it (and trimmed again, only for the next transfer to fault every
// page back in); and it asks for huge pages, so that the pages a transfer
// touches cost a fault every 2 MiB rather than every 4 KiB. Where the system
// gives no huge pages, the mapping works all the same, a page at a time.
class Scratch {
public:
    Scratch() = default;
    ~Scratch() {
        for (unsigned i = 0; i < count_; ++i) {
            if (map_size_[i] != 0)
                ::munmap(map_[i], map_size_[i]);
            else
                std::free(buf_[i]);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    // How much of a buffer the caller writes: all of it, or only bytes of
    // its first page (a bus read's marker: one bit, then zeros that are
    // only read). A large buffer of the second kind keeps its first page
    // out of the huge pages, so that writing it clears one small page, not
    // 2 MiB; the zeros after it are read from the shared zero page.
    enum class Use { whole, head };

    // A new buffer of `bytes` (at least one byte is asked for), or nullptr
    // when there is no memory for it. At most two per object.
    uint8_t *obtain(uint64_t bytes, Use use = Use::whole) {
        if (count_ == 2) return nullptr;
        if (bytes < mapped_from) {
            auto *p = static_cast<uint8_t *>(std::calloc(bytes ? size_t(bytes) : 1, 1));
            if (p != nullptr) buf_[count_++] = p;
            return p;
        }
        if (bytes > max_mapped) return nullptr;
        // A huge page's worth more, so that the buffer starts on a boundary.
        const size_t used = size_t((bytes + huge - 1) / huge * huge), size = used + huge;
        void *m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        // With Use::head, the first page lies just below the boundary and
        // the huge pages begin after it (the mapping has room: the boundary
        // at or after m + page is at most m + huge).
        const uintptr_t lead = use == Use::head ? page : 0;
        const uintptr_t from = uintptr_t(m) + lead;
        auto *p = static_cast<uint8_t *>(m) + (huge - from % huge) % huge;
#ifdef MADV_HUGEPAGE
        ::madvise(p + lead, used, MADV_HUGEPAGE);
#endif
        map_[count_] = m;
        map_size_[count_] = size;
        buf_[count_++] = p;
        return p;
    }

private:
    static constexpr uint64_t mapped_from = uint64_t(1) << 20;
    static constexpr uint64_t max_mapped = uint64_t(1) << 40;
    static constexpr uint64_t huge = uint64_t(2) << 20;
    static constexpr uintptr_t page = 4096;
    uint8_t *buf_[2] = {};
    void *map_[2] = {};
    size_t map_size_[2] = {};
    unsigned count_ = 0;
};

} // namespace vyk::access

#endif
