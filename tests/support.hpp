// SPDX-License-Identifier: Apache-2.0
// Shared test helpers: boards with one scripted node, stdout capture, and
// reading the server journal.
#ifndef VYK_TESTS_SUPPORT_HPP
#define VYK_TESTS_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vyk_jtaglib.h"
#include "vyk_sim/board.hpp"
#include "vyk_sim/test_models.hpp"
#include "vyk_sim/one_node_board.hpp"

namespace vyk_test {

// Library output captured from standard output for the life of the object.
class Stdout {
public:
    Stdout() { testing::internal::CaptureStdout(); }
    ~Stdout() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// A board of one hardware entry, one device and one node of model `model`,
// installed and opened; the journal is on. Closes the node at the end.
struct OneNode {
    std::shared_ptr<vyk_sim::Board> board;
    jtag_node node{};

    OneNode(std::shared_ptr<vyk_sim::NodeModel> model, uint32_t type, uint32_t version,
            uint32_t instance = 0)
        : board(vyk_sim::one_node_board(std::move(model), type, version, instance)) {
        vyk_sim::install(board);
        Stdout quiet;
        const int rc = jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "test", 0, &node);
        quiet.take();
        EXPECT_EQ(rc, 0);
        board->enable_journal();
    }
    ~OneNode() {
        if (node.handle != nullptr) jtag_close(&node);
        vyk_sim::install(nullptr);
    }

    // The access_dr entries of the journal, in order.
    std::vector<vyk_sim::JournalEntry> scans() const {
        std::vector<vyk_sim::JournalEntry> out;
        for (auto &e : board->journal())
            if (e.op == vyk_sim::Op::access_dr) out.push_back(e);
        return out;
    }
    // The operations of the journal, in order.
    std::vector<vyk_sim::Op> ops() const {
        std::vector<vyk_sim::Op> out;
        for (auto &e : board->journal()) out.push_back(e.op);
        return out;
    }
};

// Bits [0, n) of a byte buffer as a string of '0' and '1', bit 0 first.
inline std::string bit_string(const std::vector<uint8_t> &bytes, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (i / 8 < bytes.size() && ((bytes[i / 8] >> (i % 8)) & 1)) ? '1' : '0';
    return s;
}

} // namespace vyk_test

#endif
