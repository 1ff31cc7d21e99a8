// SPDX-License-Identifier: Apache-2.0
// The cable of each hardware entry inside the board: its queue (a modeled
// clock), its figures, and the charge that the selection and the data scan
// make (the costs are in vyk_sim/cable.hpp).
#ifndef VYK_SIM_CABLE_STATE_HPP
#define VYK_SIM_CABLE_STATE_HPP

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "vyk_sim/board.hpp"
#include "vyk_sim/cable.hpp"

namespace vyk_sim {

using cable_clock = std::chrono::steady_clock;

struct CableState {
    std::optional<Cable> params; // none: scans take no time, figures are still kept
    uint64_t free_at_ns = 0;     // modeled time at which the cable is next free
    CableFigures total;
    std::map<uint64_t, CableFigures> clients;
};

// What a charged call still owes: with "pace", the time at which its scan
// ends on the cable. wait() sleeps until then; call it without the board's
// mutex held.
struct CableWait {
    std::optional<cable_clock::time_point> until;
    uint64_t start_ns = 0; // modeled time at which the call's scan begins
    void wait() const;
};

} // namespace vyk_sim

#endif
