// SPDX-License-Identifier: Apache-2.0
// vyk-jtag info: the selected node's identity, names and channel set-up.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <memory>

#include "activity.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "output.hpp"
#include "selected_node.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

// Shows who the selected node is and how its channel is set up, as aligned text or as one JSON
// document. Parsing fills the options and stores an action, which main runs later. That action
// opens the node, collects the identity lines, settles which channel to describe and has the
// matching describe function produce the figures. Text goes out in two steps, identity first,
// while JSON is built from the node's fields and the re-parsed figures after the session is
// closed.
struct InfoOptions {
    NodeOptions node;
    std::string channel = "auto";
    bool json = false;
};

// Pads the name to 16 columns so that the values line up. Only the name goes through the fixed
// buffer; the value is appended whole, whatever its length.
void line(std::string &out, const char *name, const std::string &value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-16s", name);
    out += head + value + "\n";
}

// The figures of describe_*'s "name:   value" lines as JSON fields: the name
// with '_' for blanks, the value's leading number ("10 bits": 10), or the
// whole value where it has none.
nlohmann::json figures_of(const std::string &lines) {
    // Starts as an object, so that input without a usable line gives {} and not null.
    nlohmann::json doc = nlohmann::json::object();
    for (const std::string &line : split_lines(lines)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // For example, "buffer size:   64 bytes" becomes "buffer_size": 64.
        std::replace(key.begin(), key.end(), ' ', '_');
        const size_t start = line.find_first_not_of(' ', colon + 1);
        const std::string value = start == std::string::npos ? "" : line.substr(start);
        size_t digits = 0;
        long long number = 0;
        try {
            // Both exceptions of stoll, for no number and for one out of range, are logic errors,
            // so such values stay strings.
            number = std::stoll(value, &digits);
        } catch (const std::logic_error &) {
            digits = 0;
        }
        if (digits > 0)
            doc[key] = number;
        else
            doc[key] = value;
    }
    return doc;
}

void run_info(const InfoOptions &o) {
    Activity doing("showing the node");
    SelectedNode session(o.node, -1, true);
    jtag_node &n = session.node();
    std::string out;
    line(out, "manufacturer:", std::to_string(n.manufacturer_id));
    line(out, "type:", std::to_string(n.type_id));
    line(out, "version:", std::to_string(n.version));
    line(out, "instance:", std::to_string(n.instance_id));
    line(out, "hardware:", n.hardware_name);
    line(out, "server:", session.server_name());
    line(out, "port:", n.port_name);
    line(out, "device:", n.device_name);

    std::string channel = o.channel;
    // Only "auto" looks at the node's type; a channel named by the user is taken even where the
    // type differs.
    if (channel == "auto") {
        channel = n.type_id == stream_type ? "stream"
                  : n.type_id == bus_type  ? "bus"
                  : n.type_id == pio_type  ? "pio"
                                           : "none";
    }
    line(out, "channel:",
         channel == "stream" ? "byte stream"
         : channel == "bus"  ? "bus master"
         : channel == "pio"  ? "parallel I/O"
                             : "none");
    // The channel's set-up may fail; the identity is shown in any case
    // (but for --json, which writes a document only for a complete result).
    if (!o.json) write_data(out);
    std::string figures;
    if (channel == "stream")
        describe_stream(n, figures, o.node.verbose);
    else if (channel == "bus")
        describe_bus(n, figures);
    else if (channel == "pio")
        describe_pio(n, figures);
    if (!o.json) write_data(figures);
    // Closing comes before the JSON is written: if it throws, standard output is still empty and
    // main can write its error document there.
    session.close();
    if (!o.json) return;
    nlohmann::json doc = {
        {"manufacturer", n.manufacturer_id},
        {"type", n.type_id},
        {"version", n.version},
        {"instance", n.instance_id},
        {"hardware", n.hardware_name},
        {"server",
         !session.server_name().empty() ? nlohmann::json(session.server_name()) : nlohmann::json()},
        {"port", n.port_name},
        {"device", n.device_name},
        {"channel", channel},
    };
    // With channel "none" the key is absent, not null.
    if (channel != "none") doc["setup"] = figures_of(figures);
    write_json(doc);
}

} // namespace

void add_info_command(CLI::App &app, Action &action) {
    auto o = std::make_shared<InfoOptions>();
    CLI::App *cmd = app.add_subcommand(
        "info", "Open the selected node and show its identity, its names and the set-up "
                "figures of its channel.");
    add_node_options(cmd, o->node, -1);
    cmd->add_option("--channel", o->channel,
                    "Channel to set up: stream, bus, pio, none, or auto (by the node's type: "
                    "1 stream, 2 bus, 3 pio)")
        ->check(CLI::IsMember({"auto", "stream", "bus", "pio", "none"}))
        ->capture_default_str();
    add_json_flag(cmd, o->json);
    // The lambdas share ownership of the options, which must outlive this function because parsing
    // writes into them and the action reads them afterwards.
    cmd->callback([o, &action] { action = [o] { run_info(*o); }; });
}

} // namespace vyk_tool
