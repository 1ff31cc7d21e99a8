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
            entries.back()["devices"].push_back({{"name", line.substr(4, cut - 4)},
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
                 {"server",
                  on == std::string::npos ? nlohmann::json() : nlohmann::json(head.substr(on + 4))},
                 {"port", line.substr(bracket + 2, line.size() - bracket - 3)},
                 {"devices", nlohmann::json::array()}});
        }
    }
    return {{"hardware", entries}};
}

// The filters of scan, as the other commands take them: a name filter must
// occur in the name (an entry without a server passes no --server), a number
// must equal the node's. -1: any.
struct ScanFilters {
    std::string hardware, server, port, device;
    CLI::Option *hardware_opt = nullptr, *server_opt = nullptr, *port_opt = nullptr,
                *device_opt = nullptr;
    int type = -1, instance = -1;
};

bool given(const CLI::Option *opt) { return opt != nullptr && opt->count() > 0; }
bool contains(const std::string &name, const std::string &part) {
    return name.find(part) != std::string::npos;
}

// The listing's lines that pass the filters: a hardware entry with the
// devices and nodes that pass. Where a device or node filter is given, a
// device without a node left, and an entry without a device left, are left
// out as well.
std::string filtered(const std::string &listing, const ScanFilters &f) {
    const bool node_filter = f.type >= 0 || f.instance >= 0;
    const bool device_filter = node_filter || given(f.device_opt);
    std::string out, entry, device;
    bool entry_passes = false, device_passes = false, entry_has = false, device_has = false;
    auto end_device = [&] {
        if (device_passes && (device_has || !node_filter)) {
            entry += device;
            entry_has = true;
        }
        device.clear();
        device_passes = false;
        device_has = false;
    };
    auto end_entry = [&] {
        end_device();
        if (entry_passes && (entry_has || !device_filter)) out += entry;
        entry.clear();
        entry_passes = false;
        entry_has = false;
    };
    for (const std::string &line : split_lines(listing)) {
        if (line.empty()) continue;
        if (starts(line, "      ")) {
            unsigned m, t, v, i;
            if (std::sscanf(line.c_str(), "%x:%x:%x:%x", &m, &t, &v, &i) != 4) continue;
            if ((f.type < 0 || unsigned(f.type) == t) &&
                (f.instance < 0 || unsigned(f.instance) == i)) {
                device += line + "\n";
                device_has = true;
            }
        } else if (starts(line, "    ")) {
            end_device();
            const size_t cut = line.rfind(", (");
            device = line + "\n";
            device_passes = !given(f.device_opt) || (cut != std::string::npos &&
                                                     contains(line.substr(4, cut - 4), f.device));
        } else if (starts(line, "  ")) {
            end_entry();
            entry = line + "\n";
            const size_t bracket = line.rfind(" [");
            if (bracket == std::string::npos || line.back() != ']') continue;
            const std::string head = line.substr(2, bracket - 2);
            const size_t on = head.rfind(" on ");
            const std::string name = on == std::string::npos ? head : head.substr(0, on);
            const std::string port = line.substr(bracket + 2, line.size() - bracket - 3);
            entry_passes = (!given(f.hardware_opt) || contains(name, f.hardware)) &&
                           (!given(f.server_opt) ||
                            (on != std::string::npos && contains(head.substr(on + 4), f.server))) &&
                           (!given(f.port_opt) || contains(port, f.port));
        } else {
            end_entry();
            out += line + "\n";
        }
    }
    end_entry();
    return out;
}

void run_scan(bool json, const ScanFilters &filters) {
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
        if (line.compare(0, 4, "kji_") == 0)
            message(line);
        else
            out += line + "\n";
    }
    out = filtered(out, filters);
    const bool failed = rc != 0 && rc != JTAG_ERR_NODE;
    if (!json)
        write_data(out);
    else if (!failed)
        write_json(listing_json(out));
    if (failed) fail_call("jtag_init", rc);
}

} // namespace

void add_scan_command(CLI::App &app, Action &action) {
    CLI::App *cmd = app.add_subcommand(
        "scan",
        "List every node that the JTAG server can reach: each hardware entry, the "
        "devices on its chain, and each node as manufacturer:type:version:instance in "
        "hexadecimal. The node options narrow the listing: entries, devices and nodes "
        "that pass them (with a device or node filter, those left without any are left out).");
    auto json = std::make_shared<bool>(false);
    auto f = std::make_shared<ScanFilters>();
    const char *group = "Node selection";
    f->hardware_opt =
        cmd->add_option("--hardware", f->hardware, "Only hardware whose name contains this text")
            ->group(group);
    f->server_opt = cmd->add_option("--server", f->server,
                                    "Only hardware on a server whose name contains this text")
                        ->group(group);
    f->port_opt =
        cmd->add_option("--port", f->port, "Only hardware whose port name contains this text")
            ->group(group);
    f->device_opt = cmd->add_option("--device", f->device,
                                    "Only devices whose name contains this text (case-sensitive)")
                        ->group(group);
    cmd->add_option("--type", f->type, "Only nodes of this type number, -1 for any")
        ->check(CLI::Range(-1, 255))
        ->capture_default_str()
        ->group(group);
    cmd->add_option("--instance", f->instance, "Only nodes of this instance number, -1 for any")
        ->check(CLI::Range(-1, 255))
        ->capture_default_str()
        ->group(group);
    add_json_flag(cmd, *json);
    cmd->callback([json, f, &action] { action = [json, f] { run_scan(*json, *f); }; });
}

} // namespace vyk_tool
