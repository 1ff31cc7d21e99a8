// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server: one simulated board served to many clients over Unix and
// TCP sockets.
#ifndef VYK_SIM_SERVER_HPP
#define VYK_SIM_SERVER_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "log.hpp"
#include "vyk_sim/board.hpp"

namespace vyk_sim::server {

struct Options {
    std::string board_file; // empty: the built-in demo board
    std::string socket;     // empty: the default socket
    bool no_socket = false; // --socket none: TCP only
    std::vector<std::string> listen;
    std::string secret_file;
    size_t max_clients = 256;
    std::string trace_file;
    // The bytes that the frames of all connections may hold at once: the
    // requests as they arrive and the bits of replies.
    size_t frame_memory = size_t(1) << 30;
    // Once a request has begun, the rest of it must come within this time;
    // and a reply must be sent within it.
    int frame_timeout_ms = 60000;
    // A TCP peer that acknowledges nothing for this long is given up.
    int dead_peer_ms = 45000;
    std::vector<std::string> remote_bitbang; // [ENTRY=]ADDRESS, see remote_bitbang.hpp
    // Where the status document goes (status.cpp); empty: nowhere.
    std::string status_file;
    log::Level log_level = log::Level::info;
};

// Serves until SIGINT or SIGTERM; answers the process's exit status. Every
// failure to start is one line on standard error and status 1.
int run(const Options &options);

} // namespace vyk_sim::server

#endif
