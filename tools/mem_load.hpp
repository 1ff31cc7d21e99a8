// SPDX-License-Identifier: Apache-2.0
// vyk-jtag mem load, mem dump and mem fill: program and data files, and
// patterns, moved to and from the memory behind a bus-master node.
#ifndef VYK_TOOL_MEM_LOAD_HPP
#define VYK_TOOL_MEM_LOAD_HPP

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace vyk_tool {

// Adds load, dump and fill to the mem subcommand.
void add_image_commands(CLI::App *mem, Action &action);

} // namespace vyk_tool

#endif
