// SPDX-License-Identifier: Apache-2.0
// The --json documents of vyk-jtag: one JSON document on standard output.
#ifndef VYK_TOOL_JSON_OUTPUT_HPP
#define VYK_TOOL_JSON_OUTPUT_HPP

#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "output.hpp"

namespace vyk_tool {

inline void add_json_flag(CLI::App *cmd, bool &json) {
    cmd->add_flag("--json", json, "Write the result as one JSON document (fields in docs/tool.md)");
}

// The document, indented, and a line feed.
inline void write_json(const nlohmann::json &doc) { write_data(doc.dump(2) + "\n"); }

} // namespace vyk_tool

#endif
