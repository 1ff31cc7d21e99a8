// SPDX-License-Identifier: Apache-2.0
// The generic shift-register node and the scripted node.
#include <algorithm>

#include "vyk_sim/test_models.hpp"

namespace vyk_sim {

// Widths over 64 are cut to 64 because the captured value is held in a single 64-bit word.
GenericNode::GenericNode(unsigned width, uint64_t capture)
    : width_(width > 64 ? 64 : width), capture_(capture) {}

// Acts as a plain shift register for any instruction: the captured value goes out first, then the
// input delayed by width_ bits. With width 8 and 20 bits shifted out, bits 0 to 7 are the capture
// and bits 8 to 19 repeat input bits 0 to 11.
void GenericNode::scan(uint32_t, Scan &scan) {
    if (!scan.captures()) return;
    const uint64_t n = scan.shifted_out();
    const unsigned head = unsigned(n < width_ ? n : width_);
    scan.out_bits(0, head, capture_);
    // After the register's own bits come the bits shifted in, `width` later.
    for (uint64_t pos = width_; pos < n; pos += 64) {
        // in_bits and out_bits pass at most one 64-bit word, so the delayed input moves in pieces
        // of up to 64 bits.
        const unsigned chunk = unsigned(n - pos < 64 ? n - pos : 64);
        scan.out_bits(pos, chunk, scan.in_bits(pos - width_, chunk));
    }
}

// Replies queue up in call order, and each scan uses up one of them.
void ScriptNode::reply(std::vector<uint8_t> bits) {
    std::lock_guard<std::mutex> g(mutex_);
    replies_.push_back(std::move(bits));
}

// Queues eight bytes, lowest first. It must not lock mutex_ itself, as reply() does.
void ScriptNode::reply_word(uint64_t word) {
    std::vector<uint8_t> bits(8);
    for (size_t i = 0; i < 8; ++i) bits[i] = uint8_t(word >> (8 * i));
    reply(std::move(bits));
}

std::vector<ScriptNode::Record> ScriptNode::scans() const {
    std::lock_guard<std::mutex> g(mutex_);
    return scans_;
}

// Drops the replies not yet used as well as the records.
void ScriptNode::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    replies_.clear();
    scans_.clear();
}

void ScriptNode::scan(uint32_t instruction, Scan &scan) {
    std::lock_guard<std::mutex> g(mutex_);
    // The record is stored before the reply queue is looked at, so a scan that finds no reply is
    // still listed in scans().
    Record rec{instruction, scan.length(), std::vector<uint8_t>((uint64_t(scan.length()) + 7) / 8)};
    scan.in_bytes(0, rec.in.data(), rec.in.size());
    scans_.push_back(std::move(rec));
    if (replies_.empty()) return;
    const std::vector<uint8_t> bits = std::move(replies_.front());
    replies_.pop_front();
    // A reply longer than the scan is cut to its bytes; a shorter one leaves the rest of the
    // scan's output unset by this node.
    const size_t fit = std::min(bits.size(), (size_t(scan.length()) + 7) / 8);
    scan.out_bytes(0, bits.data(), fit);
}

static const bool registered =
    register_model_kind("generic", ModelKind{0, [](const Params &p) -> std::shared_ptr<NodeModel> {
                                                 return std::make_shared<GenericNode>(
                                                     unsigned(p.number("width", 32, 0, 64)),
                                                     p.number("capture", 0, 0, ~0ull));
                                             }});

} // namespace vyk_sim
