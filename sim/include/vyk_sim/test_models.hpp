// SPDX-License-Identifier: Apache-2.0
// Node models that serve discovery and scan tests.
#ifndef VYK_SIM_TEST_MODELS_HPP
#define VYK_SIM_TEST_MODELS_HPP

#include <deque>
#include <mutex>

#include "vyk_sim/model.hpp"

namespace vyk_sim {

// A plain shift register of `width` bits (0..64) that loads `capture` at the
// start of every scan: captured bit i is capture bit i for i < width, then
// the bits shifted in, delayed by `width`. The same under every instruction.
// Board file: "kind": "generic", "width" (default 32), "capture" (default 0).
class GenericNode : public NodeModel {
public:
    explicit GenericNode(unsigned width = 32, uint64_t capture = 0);
    void scan(uint32_t instruction, Scan &scan) override;
    // Nothing waits for Update-DR: a cut scan answers as any other.
    void abandon(uint32_t instruction, Scan &scan) override { this->scan(instruction, scan); }

private:
    unsigned width_;
    uint64_t capture_;
};

// A node that replays scripted replies and records every scan: for tests of
// exact bit patterns. Each scan takes the next queued reply (bits from bit 0;
// captured bits past the reply read 0) or, once the queue is empty, zeros.
class ScriptNode : public NodeModel {
public:
    struct Record {
        uint32_t instruction;
        uint32_t length;
        std::vector<uint8_t> in; // the shifted-in bits, (length + 7) / 8 bytes
    };

    void reply(std::vector<uint8_t> bits);
    void reply_word(uint64_t word); // a reply of up to 64 bits, little-endian
    std::vector<Record> scans() const;
    void clear();

    void scan(uint32_t instruction, Scan &scan) override;

private:
    mutable std::mutex mutex_;
    std::deque<std::vector<uint8_t>> replies_;
    std::vector<Record> scans_;
};

} // namespace vyk_sim

#endif
