// SPDX-License-Identifier: Apache-2.0
// The subcommands of vyk-jtag, one source file each.
#ifndef VYK_TOOL_COMMANDS_HPP
#define VYK_TOOL_COMMANDS_HPP

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "vyk_jtaglib.h"

namespace vyk_tool {

// A subcommand adds itself to the app and stores what it will run, once the
// command line has been parsed, in `action`.
using Action = std::function<void()>;
void add_scan_command(CLI::App &app, Action &action);
void add_info_command(CLI::App &app, Action &action);
void add_terminal_command(CLI::App &app, Action &action);
void add_mem_command(CLI::App &app, Action &action);
void add_pio_command(CLI::App &app, Action &action);

// Each channel's set-up, as `info` shows it: calls the channel's set-up
// operations on an open node and writes "name: value" lines of its figures.
// verbose: the stream's calibration lines are shown on standard error.
void describe_stream(jtag_node &node, std::string &out, bool verbose);
void describe_bus(jtag_node &node, std::string &out);
void describe_pio(jtag_node &node, std::string &out);

} // namespace vyk_tool

#endif
