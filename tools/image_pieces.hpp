// SPDX-License-Identifier: Apache-2.0
// The pieces in which mem load hands an image to the bus: bytes that arrive
// in parts of any size (records, or reads of a file), cut into pieces of one
// block from the first address of each run of contiguous bytes, as mem write
// cuts its input. No piece is longer than a block, so that the bytes held
// stay below two blocks whatever the parts' sizes.
#ifndef VYK_TOOL_IMAGE_PIECES_HPP
#define VYK_TOOL_IMAGE_PIECES_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vyk_tool {

class PieceCutter {
public:
    // `run_end`: the piece is the last one of its run.
    using Sink =
        std::function<void(uint64_t address, const uint8_t *data, size_t size, bool run_end)>;

    // `block` of at least 1.
    PieceCutter(uint64_t block, Sink sink) : block_(block), sink_(std::move(sink)) {
        pending_.reserve(size_t(block) + 256);
    }

    // Bytes at `address`: they continue the open run when they follow its
    // last byte; else that run ends and they begin the next.
    void add(uint64_t address, const uint8_t *data, size_t size) {
        if (open_ && address != pending_at_ + pending_.size()) end_run();
        if (!open_) pending_at_ = address;
        open_ = true;
        pending_.insert(pending_.end(), data, data + size);
        // A part longer than a block leaves more than one whole block.
        while (pending_.size() > block_) emit(size_t(block_), false);
    }

    // Ends the open run, if any: what is left of it goes on as its last piece.
    void end_run() {
        if (!open_) return;
        open_ = false;
        emit(pending_.size(), true);
    }

private:
    void emit(size_t n, bool run_end) {
        sink_(pending_at_, pending_.data(), n, run_end);
        pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(n));
        pending_at_ += n;
    }

    uint64_t block_;
    Sink sink_;
    std::vector<uint8_t> pending_; // the bytes of the open run not yet handed on
    uint64_t pending_at_ = 0;
    bool open_ = false;
};

} // namespace vyk_tool

#endif
