// SPDX-License-Identifier: Apache-2.0
// Boards of one node, as tests, fuzz targets and benchmarks set them up.
//
//   auto board = vyk_sim::one_node_board(model, /*type*/ 2, /*version*/ 1);
//   vyk_sim::install(board);
//   jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "test", 0, &node);
#ifndef VYK_SIM_ONE_NODE_BOARD_HPP
#define VYK_SIM_ONE_NODE_BOARD_HPP

#include "vyk_sim/board.hpp"

namespace vyk_sim {

// A board (not yet installed) of one hardware entry, "SimCable" on
// "localhost", port "sim-0", with one device, 0x10001ffd "SIMDEV", that holds
// `model` as node 0 of manufacturer 110 with the given type, version and
// instance. The device is device 0 of the board, so that more nodes can be
// added to it.
std::shared_ptr<Board> one_node_board(std::shared_ptr<NodeModel> model, uint32_t type,
                                      uint32_t version, uint32_t instance = 0);

} // namespace vyk_sim

#endif
