// SPDX-License-Identifier: Apache-2.0
// Boards of one node.
#include "vyk_sim/one_node_board.hpp"

namespace vyk_sim {

// Builds a complete board around one model: a cable entry, a device on it and a node on that
// device, each step needing the value returned by the one before.
std::shared_ptr<Board> one_node_board(std::shared_ptr<NodeModel> model, uint32_t type,
                                      uint32_t version, uint32_t instance) {
    auto board = std::make_shared<Board>();
    const size_t hw = board->add_hardware("SimCable", "sim-0", "localhost");
    const size_t dev = board->add_device(hw, 0x10001ffd, "SIMDEV");
    board->add_node(dev, 0, node_info(instance, 110, type, version), std::move(model));
    return board;
}

} // namespace vyk_sim
