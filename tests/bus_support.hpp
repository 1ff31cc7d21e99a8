// SPDX-License-Identifier: Apache-2.0
// A bus-master node on a scripted model, for the exact-bit tests.
#ifndef VYK_TESTS_BUS_SUPPORT_HPP
#define VYK_TESTS_BUS_SUPPORT_HPP

#include "support.hpp"

namespace vyk_test {

// A bus-master node of the given version that replays scripted replies;
// the call counters start at 0 after the open.
struct ScriptedBus {
    std::shared_ptr<vyk_sim::ScriptNode> script = std::make_shared<vyk_sim::ScriptNode>();
    OneNode one;
    jtag_node &node = one.node;
    vyk_sim::Board &board = *one.board;
    explicit ScriptedBus(uint32_t version = 1) : one(script, 2, version) { board.reset_counters(); }
    // Sets the widths as jtag_tovera_status would.
    ScriptedBus &widths(uint32_t address_width, int32_t data_width, uint32_t mode_width = 4) {
        node.address_width = address_width;
        node.data_width = data_width;
        node.mode_width = mode_width;
        return *this;
    }
};

inline std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

} // namespace vyk_test

#endif
