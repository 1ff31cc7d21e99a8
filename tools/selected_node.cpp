// SPDX-License-Identifier: Apache-2.0
#include "selected_node.hpp"

#include <optional>

#include "output.hpp"
#include "status.hpp"

namespace vyk_tool {

void add_node_options(CLI::App *cmd, NodeOptions &o, int default_type) {
    const char *group = "Node selection";
    o.type = default_type;
    o.hardware_opt =
        cmd->add_option("--hardware", o.hardware, "Only hardware whose name contains this text")
            ->group(group);
    o.server_opt = cmd->add_option("--server", o.server,
                                   "Only hardware on a server whose name contains this text")
                       ->group(group);
    o.port_opt =
        cmd->add_option("--port", o.port, "Only hardware whose port name contains this text")
            ->group(group);
    o.device_opt = cmd->add_option("--device", o.device,
                                   "Only devices whose name contains this text (case-sensitive)")
                       ->group(group);
    cmd->add_option("--type", o.type, "Node type number, -1 for any")
        ->check(CLI::Range(-1, 255))
        ->capture_default_str()
        ->group(group);
    cmd->add_option("--instance", o.instance, "Node instance number, -1 for any")
        ->check(CLI::Range(-1, 255))
        ->capture_default_str()
        ->group(group);
    cmd->add_flag("-v,--verbose", o.verbose,
                  "Let the library list the nodes that it scans (on standard error)")
        ->group(group);
}

namespace {
const char *filter(const CLI::Option *opt, const std::string &value) {
    return opt != nullptr && opt->count() > 0 ? value.c_str() : nullptr;
}

// A text filter for Node::open, which passes an empty text as NULL (any
// name, an absent one included). An option given as '' matches only names
// that are there, as jtag_init does with "": a text of one NUL byte is not
// empty for Node::open, and jtag_init reads it as "".
std::string text_filter(const CLI::Option *opt, const std::string &value) {
    if (filter(opt, value) == nullptr) return "";
    return value.empty() ? std::string(1, '\0') : value;
}

// The filters of a search, as the command line gave them: "--type 2
// --device 'DEV'" ("" for none).
std::string filters_text(const NodeOptions &o) {
    std::string text;
    auto add = [&text](const std::string &part) { text += (text.empty() ? "" : " ") + part; };
    const std::pair<const CLI::Option *, const std::string *> texts[] = {
        {o.hardware_opt, &o.hardware},
        {o.server_opt, &o.server},
        {o.port_opt, &o.port},
        {o.device_opt, &o.device}};
    for (const auto &t : texts)
        if (filter(t.first, *t.second) != nullptr)
            add(t.first->get_name() + " '" + *t.second + "'");
    if (o.type >= 0) add("--type " + std::to_string(o.type));
    if (o.instance >= 0) add("--instance " + std::to_string(o.instance));
    return text;
}
} // namespace

namespace {
const char *kind_name(int type) {
    switch (type) {
    case stream_type:
        return "a byte-stream node";
    case bus_type:
        return "a bus-master node";
    case pio_type:
        return "a parallel I/O node";
    default:
        return nullptr;
    }
}
} // namespace

namespace {
// The server of the last hardware entry of a search's listing: that of the
// node that matched (the search ends there). Entries are "  NAME on SERVER
// [PORT]" or "  NAME [PORT]"; server names hold no blanks. "" where none.
std::string listed_server(const std::string &listing) {
    std::string server;
    for (const std::string &line : split_lines(listing)) {
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ' ||
            line.back() != ']')
            continue;
        const size_t bracket = line.rfind(" [");
        if (bracket == std::string::npos) continue;
        const std::string head = line.substr(2, bracket - 2);
        const size_t on = head.rfind(" on ");
        server = on == std::string::npos ? "" : head.substr(on + 4);
    }
    return server;
}

// The listing's lines that are not of the listing itself (the reports of
// failed calls), each with the line feed before it that the library wrote.
std::string without_listing(const std::string &text) {
    std::string kept;
    for (const std::string &line : split_lines(text)) {
        if (line.empty() || line.compare(0, 2, "  ") == 0 || line == "scanning jtag ..." ||
            line == "cannot find JTAG node")
            continue;
        kept += "\n" + line;
    }
    return kept;
}
} // namespace

SelectedNode::SelectedNode(const NodeOptions &o, int kind, bool full_server) {
    vyk::jtag::Filter wanted;
    wanted.hardware = text_filter(o.hardware_opt, o.hardware);
    wanted.server = text_filter(o.server_opt, o.server);
    wanted.port = text_filter(o.port_opt, o.port);
    wanted.device = text_filter(o.device_opt, o.device);
    wanted.type = o.type;
    wanted.instance = o.instance;
    wanted.app_name = "vyk-jtag";
    wanted.verbose = o.verbose || full_server;
    std::string listing;
    int rc = 0;
    {
        // With full_server the search lists what it walks; that listing is
        // shown only where --verbose asked for it.
        std::optional<CaptureLibraryOutput> capture;
        if (full_server) capture.emplace();
        try {
            // A failed chain release after a match leaves no node open.
            node_ = vyk::jtag::Node::open(wanted);
        } catch (const vyk::jtag::Error &e) {
            rc = e.code().value();
        }
        if (capture) {
            listing = capture->take();
            pass_library_output(o.verbose ? listing : without_listing(listing));
        }
    }
    if (rc != 0) {
        if (rc == JTAG_ERR_NODE) {
            const std::string filters = filters_text(o);
            throw Failure("jtag_init: " + status_text(rc) + ": " +
                              (filters.empty() ? "no node found" : "no node matches " + filters),
                          rc);
        }
        fail_call("jtag_init", rc);
    }
    server_name_ = node_.server_name();
    if (full_server) {
        // The listed name where it is the record's, cut.
        const std::string listed = listed_server(listing);
        if (listed.compare(0, server_name_.size(), server_name_) == 0) server_name_ = listed;
    }
    const char *is = kind_name(node_.type_id());
    if (kind >= 0 && node_.type_id() != kind && is != nullptr) {
        close();
        throw Failure("the node of type " + std::to_string(node_.type_id()) + " is " + is +
                      ", not " + kind_name(kind) + " (type " + std::to_string(kind) + ")");
    }
}

void SelectedNode::close() {
    try {
        node_.close();
    } catch (const vyk::jtag::Error &e) {
        fail_call("jtag_close", e.code().value());
    }
}

} // namespace vyk_tool
