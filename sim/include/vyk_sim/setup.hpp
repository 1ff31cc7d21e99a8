// SPDX-License-Identifier: Apache-2.0
// Kept for code that includes it by this name: one_node_board() is declared
// in vyk_sim/one_node_board.hpp; include that header now.
#ifndef VYK_SIM_SETUP_HPP
#define VYK_SIM_SETUP_HPP

#include "vyk_sim/one_node_board.hpp"

#endif
