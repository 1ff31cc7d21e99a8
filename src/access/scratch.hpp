// SPDX-License-Identifier: Apache-2.0
// Scratch buffers of the packed transfers.
#ifndef VYK_ACCESS_SCRATCH_HPP
#define VYK_ACCESS_SCRATCH_HPP

#include <cstdint>
#include <cstdlib>

namespace vyk::access {

// Up to two zero-filled heap buffers that live for one transfer. They are
// released when the object goes, in the order they were obtained: the
// byte-stream channel releases its shift-in buffer before its reply buffer,
// and the bus channel's order is free, so one order serves both. calloc
// checks the size and may hand back pages that are zero already.
class Scratch {
public:
    Scratch() = default;
    ~Scratch() {
        for (unsigned i = 0; i < count_; ++i) std::free(buf_[i]);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    // A new buffer of `bytes` (at least one byte is asked for), or nullptr
    // when the heap has none. At most two per object.
    uint8_t *obtain(uint64_t bytes) {
        if (count_ == 2) return nullptr;
        auto *p = static_cast<uint8_t *>(std::calloc(bytes ? size_t(bytes) : 1, 1));
        if (p != nullptr) buf_[count_++] = p;
        return p;
    }

private:
    uint8_t *buf_[2] = {};
    unsigned count_ = 0;
};

} // namespace vyk::access

#endif
