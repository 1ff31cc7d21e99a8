// SPDX-License-Identifier: Apache-2.0
// The byte stream as vyk-jtag terminal moves it: the channel's set-up and
// the loop that carries characters between an input and an output.
#ifndef VYK_TOOL_STREAM_PUMP_HPP
#define VYK_TOOL_STREAM_PUMP_HPP

#include <cstddef>
#include <cstdint>
#include <functional>

#include "vyk_jtaglib.h"

namespace vyk_tool {

// Milliseconds of quiet after which a piped session ends.
constexpr int default_idle_ms = 500;

// The stream's set-up figures.
struct StreamSetup {
    int32_t write_depth = 0, read_depth = 0;
    size_t char_bytes = 1; // bytes that one received character takes in the read buffer
};

// jtag_brennic_init calibrates a version 1 node only; any other is
// calibrated here, then its stall cleared with the calibrated slot. Throws
// Failure for a failed call or a slot that cannot carry a character. The
// library prints its calibration lines on standard output.
StreamSetup setup_stream(jtag_node &node);

// Where the characters come from and go to.
struct PumpEnds {
    int input = 0;                                       // read with poll and read
    std::function<void(const uint8_t *, size_t)> output; // what the node sent
    std::function<void()> check;                         // once a round; may throw to stop
    std::function<void(size_t)> taken;                   // characters the node took (may be empty)
};

// Moves characters both ways until the input ends and the node has been
// quiet for `idle_ms`. `terminal`: the input is a terminal in raw mode; the
// escape key (Ctrl-]) ends the input, and the session ends once what came
// before it is sent. A piped session whose node takes nothing for `idle_ms`
// while input waits fails (Failure).
void pump(jtag_node &node, const StreamSetup &s, const PumpEnds &ends, bool terminal, int idle_ms);

} // namespace vyk_tool

#endif
