// SPDX-License-Identifier: Apache-2.0
// A decoded request served from the board.
#ifndef VYK_SIM_SERVER_DISPATCH_HPP
#define VYK_SIM_SERVER_DISPATCH_HPP

#include <string>
#include <vector>

#include "protocol.hpp"
#include "service.hpp"

namespace vyk_sim::server {

// Serves `rq` for `who` into `rp`; a scan's captured bits go to `bits`
// (empty when none). Answers false, with `why`, for a request that no client
// of this protocol sends.
bool dispatch(Board &b, const Caller &who, const protocol::Request &rq, protocol::Reply &rp,
              std::vector<uint8_t> &bits, std::string &why);

} // namespace vyk_sim::server

#endif
