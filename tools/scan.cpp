// SPDX-License-Identifier: Apache-2.0
// vyk-jtag scan: every node that the server can reach, as the library lists
// them while it searches.
#include <cstdio>
#include <memory>

#include "activity.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "numbers.hpp"
#include "output.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

// A type that no node carries (type numbers have 8 bits): the search walks
// every chain, lists every node and matches none.
constexpr int32_t no_type = 256;

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The listing as a document. Its lines are the library's: "  NAME on SERVER
// [PORT]" or "  NAME [PORT]", "    NAME, (DEVICE ID)", "      mm:tt:vv:ii".
// A hardware entry splits at its last " [" and then at its last " on ":
// server names hold no blanks.
nlohmann::json listing_json(const std::string &listing) {
    nlohmann::json entries = nlohmann::json::array();
    for (const std::string &line : split_lines(listing)) {
        if (starts(line, "      ")) {
            unsigned m, t, v, i;
            if (entries.empty() || entries.back()["devices"].empty() ||
                std::sscanf(line.c_str(), "%x:%x:%x:%x", &m, &t, &v, &i) != 4)
                continue;
            entries.back()["devices"].back()["nodes"].push_back(
                {{"manufacturer", m}, {"type", t}, {"version", v}, {"instance", i}});
        } else if (starts(line, "    ")) {
            const size_t cut = line.rfind(", (");
            if (entries.empty() || cut == std::string::npos) continue;
            const unsigned long id = std::stoul(line.substr(cut + 3), nullptr, 16);
            entries.back()["devices"].push_back(
                {{"name", line.substr(4, cut - 4)},
                 {"id", id},
                 {"id_hex", format_address(id)},
                 {"nodes", nlohmann::json::array()}});
        } else if (starts(line, "  ")) {
            const size_t bracket = line.rfind(" [");
            if (bracket == std::string::npos || line.back() != ']') continue;
            const std::string head = line.substr(2, bracket - 2);
            const size_t on = head.rfind(" on ");
            entries.push_back(
                {{"name", on == std::string::npos ? head : head.substr(0, on)},
                 {"server", on == std::string::npos ? nlohmann::json() : nlohmann::json(head.substr(on + 4))},
                 {"port", line.substr(bracket + 2, line.size() - bracket - 3)},
                 {"devices", nlohmann::json::array()}});
        }
    }
    return {{"hardware", entries}};
}

void run_scan(bool json) {
    Activity doing("listing the nodes");
    jtag_node node{};
    std::string listing;
    int rc;
    {
        CaptureLibraryOutput capture;
        rc = jtag_init(nullptr, nullptr, nullptr, nullptr, no_type, -1, "vyk-jtag", 1, &node);
        listing = capture.take();
    }
    if (rc == 0 || node.handle != nullptr) jtag_close(&node);

    // The listing goes to the data output; the library's reports of failed
    // server calls stay diagnostics, and its closing "cannot find JTAG node"
    // is only the end of the walk.
    std::string out;
    for (std::string line : split_lines(listing)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty() || line == "cannot find JTAG node") continue;
        if (line.compare(0, 4, "kji_") == 0) message(line);
        else out += line + "\n";
    }
    const bool failed = rc != 0 && rc != JTAG_ERR_NODE;
    if (!json) write_data(out);
    else if (!failed) write_json(listing_json(out));
    if (failed) fail_call("jtag_init", rc);
}

} // namespace

void add_scan_command(CLI::App &app, Action &action) {
    CLI::App *cmd = app.add_subcommand(
        "scan", "List every node that the JTAG server can reach: each hardware entry, the "
                "devices on its chain, and each node as manufacturer:type:version:instance in "
                "hexadecimal.");
    auto json = std::make_shared<bool>(false);
    add_json_flag(cmd, *json);
    cmd->callback([json, &action] { action = [json] { run_scan(*json); }; });
}

} // namespace vyk_tool
