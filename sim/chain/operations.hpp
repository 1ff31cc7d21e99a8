// SPDX-License-Identifier: Apache-2.0
// The whole operations of a JTAG server on a chain, written once over any
// TAP port (port.hpp): each goes from Run-Test/Idle (reached first through
// Test-Logic-Reset when the TAP is elsewhere) back to Run-Test/Idle, and
// clocks only what is not in effect already, as far as the port can tell.
// A node scan takes the port's fast path where it offers one and clocks
// every bit otherwise; the TDO bits and the TCK count are the same.
#ifndef VYK_SIM_OPERATIONS_HPP
#define VYK_SIM_OPERATIONS_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "port.hpp"

namespace vyk_sim::tap {

// Five clocks of TMS high and one low.
void reset(TapPort &port);
// Loads `codes` (one per device) with one IR scan; answers what each
// device's instruction register captured.
std::vector<uint32_t> scan_ir(TapPort &port, const std::vector<uint32_t> &codes);
// Selects node `node` of `device` with virtual instruction `vir` (0 to 255):
// an IR scan that puts the device in ir_hub_select and the others in BYPASS
// (left out when they are so already), and a scan of the select register
// carrying the bypass bits. A selection already in effect (the same node,
// instruction and bypass bits, made since the last reset) clocks nothing.
// Throws std::out_of_range for a device or node that the chain does not have.
void select(TapPort &port, size_t device, uint32_t node, uint32_t vir);
// A data-register scan of the node: its selection and the ir_hub_data
// instruction are made first where they are not in effect. With the fast
// path the node sees `scan` itself; otherwise its bits cross the chain.
// Answers false when the node's design side failed the scan (DesignFailure):
// the node's bits then read 0. Throws as select() does.
bool scan(TapPort &port, size_t device, uint32_t node, uint32_t vir, Scan &scan);
// The fast path's half of the same scan: clocked on the chain (selection,
// IR, the walk and the bits), without the node: answers the node, whose scan
// of `length` bits the caller then makes, outside whatever guards the port.
// Throws std::logic_error on a port without a fast path.
std::shared_ptr<NodeModel> clock_scan(TapPort &port, size_t device, uint32_t node, uint32_t vir,
                                      uint32_t length);

} // namespace vyk_sim::tap

#endif
