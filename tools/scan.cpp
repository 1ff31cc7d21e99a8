// vyk-jtag scan: every node that the server can reach, as the library lists
// them while it searches.
#include "activity.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

// A type that no node carries (type numbers have 8 bits): the search walks
// every chain, lists every node and matches none.
constexpr int32_t no_type = 256;

void run_scan() {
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
    size_t pos = 0;
    while (pos <= listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty() || line == "cannot find JTAG node") continue;
        if (line.compare(0, 4, "kji_") == 0) message(line);
        else out += line + "\n";
    }
    write_data(out);
    if (rc != 0 && rc != JTAG_ERR_NODE) fail_call("jtag_init", rc);
}

} // namespace

void add_scan_command(CLI::App &app, Action &action) {
    CLI::App *cmd = app.add_subcommand(
        "scan", "List every node that the JTAG server can reach: each hardware entry, the "
                "devices on its chain, and each node as manufacturer:type:version:instance in "
                "hexadecimal.");
    cmd->callback([&action] { action = run_scan; });
}

} // namespace vyk_tool
