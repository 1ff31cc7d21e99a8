// vyk-jtag info: the selected node's identity, names and channel set-up.
#include <cstdio>
#include <memory>

#include "activity.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "session.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

struct InfoOptions {
    NodeOptions node;
    std::string channel = "auto";
};

void line(std::string &out, const char *name, const std::string &value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-16s", name);
    out += head + value + "\n";
}

void run_info(const InfoOptions &o) {
    Activity doing("showing the node");
    Session session(o.node);
    jtag_node &n = session.node();
    std::string out;
    line(out, "manufacturer:", std::to_string(n.manufacturer_id));
    line(out, "type:", std::to_string(n.type_id));
    line(out, "version:", std::to_string(n.version));
    line(out, "instance:", std::to_string(n.instance_id));
    line(out, "hardware:", n.hardware_name);
    line(out, "server:", n.server_name);
    line(out, "port:", n.port_name);
    line(out, "device:", n.device_name);

    std::string channel = o.channel;
    if (channel == "auto") {
        channel = n.type_id == stream_type ? "stream"
                  : n.type_id == bus_type  ? "bus"
                  : n.type_id == pio_type  ? "pio"
                                           : "none";
    }
    line(out, "channel:", channel == "stream" ? "byte stream"
                          : channel == "bus"  ? "bus master"
                          : channel == "pio"  ? "parallel I/O"
                                              : "none");
    // The channel's set-up may fail; the identity is shown in any case.
    write_data(out);
    out.clear();
    if (channel == "stream") describe_stream(n, out, o.node.verbose);
    else if (channel == "bus") describe_bus(n, out);
    else if (channel == "pio") describe_pio(n, out);
    write_data(out);
    session.close();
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
    cmd->callback([o, &action] { action = [o] { run_info(*o); }; });
}

} // namespace vyk_tool
