// SPDX-License-Identifier: Apache-2.0
// Node selection on the command line, and the node it opens.
#ifndef VYK_TOOL_SELECTED_NODE_HPP
#define VYK_TOOL_SELECTED_NODE_HPP

#include <string>

#include <CLI/CLI.hpp>

#include "vyk_jtaglib.hpp"

namespace vyk_tool {

// Type numbers of the node kinds, as the simulated models carry them.
constexpr int stream_type = 1;
constexpr int bus_type = 2;
constexpr int pio_type = 3;

struct NodeOptions {
    std::string hardware, server, port, device;
    CLI::Option *hardware_opt = nullptr, *server_opt = nullptr, *port_opt = nullptr,
                *device_opt = nullptr;
    int type = -1;
    int instance = -1;
    bool verbose = false;
    double lock_wait = 30; // seconds; bus-master commands only (--lock-wait)
};
// Adds --hardware, --server, --port, --device, --type (default
// `default_type`), --instance and --verbose to `cmd`.
void add_node_options(CLI::App *cmd, NodeOptions &options, int default_type);

// The node that the options select, opened with jtag_init through
// vyk::jtag::Node; closed by close() or, after a failure, by the destructor.
// `kind`: the type number of the channel that the command uses (stream_type,
// bus_type, pio_type), or -1 for any node. A node that carries the number of another of these kinds
// is refused with Failure: its channel would answer nonsense, not fail. Other numbers are taken,
// for hardware that numbers its kinds otherwise.
class SelectedNode {
public:
    // full_server: the server's whole name is taken from the library's
    // listing of the search (the record's field holds 31 characters).
    explicit SelectedNode(const NodeOptions &options, int kind = -1, bool full_server = false);

    jtag_node &node() { return node_.record(); }
    // The node's server as the library named it: whole with full_server,
    // else as the record holds it ("" for none).
    const std::string &server_name() const { return server_name_; }
    // Closes the node; a failure of jtag_close throws Failure.
    void close();

private:
    vyk::jtag::Node node_;
    std::string server_name_;
};

} // namespace vyk_tool

#endif
