// SPDX-License-Identifier: Apache-2.0
// The installed simulator headers under the names they had before: code
// written against vyk_sim/setup.hpp, vyk_sim/generic.hpp, WireFigures and
// WireCost still builds and gets the same board and types.

#include <gtest/gtest.h>

#include <type_traits>

#include "vyk_jtaglib.h"
#include "vyk_sim/cable.hpp"
#include "vyk_sim/generic.hpp"
#include "vyk_sim/setup.hpp"

namespace {

static_assert(std::is_same<vyk_sim::WireFigures, vyk_sim::CableFigures>::value, "");
static_assert(std::is_same<vyk_sim::WireCost, vyk_sim::CableCost>::value, "");

TEST(SimHeaderNames, TheOldHeadersStillSetUpABoardOfOneNode) {
    auto script = std::make_shared<vyk_sim::ScriptNode>();
    auto board = vyk_sim::one_node_board(script, 2, 1);
    vyk_sim::install(board);
    jtag_node node{};
    ASSERT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "names", 0, &node), 0);
    EXPECT_EQ(node.type_id, 2);
    EXPECT_EQ(std::string(node.device_name), "SIMDEV");
    EXPECT_EQ(jtag_close(&node), 0);
    vyk_sim::install(nullptr);
}

} // namespace
