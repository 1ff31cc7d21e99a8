// What every vyk-jtag subcommand shares: the node-selection options, the
// open node, the split of output between data and diagnostics, failures
// and signals.
#ifndef VYK_TOOL_COMMON_HPP
#define VYK_TOOL_COMMON_HPP

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "status.hpp"
#include "vyk_jtaglib.h"

namespace vyk_tool {

// Type numbers of the node kinds, as the simulated models carry them.
constexpr int stream_type = 1;
constexpr int bus_type = 2;
constexpr int pio_type = 3;

// "1 bit", "12 bits".
inline std::string bits_text(long long n) { return std::to_string(n) + (n == 1 ? " bit" : " bits"); }

// ---- output ----
// Moves the library's standard output onto standard error. Data go on a
// duplicate of the original standard output, reached through write_data.
void route_library_output();
void write_data(const void *data, size_t size);
inline void write_data(const std::string &s) { write_data(s.data(), s.size()); }
// One line on standard error, begun on a line of its own even when the
// library's last message (which never ends in a line feed) is still open.
void message(const std::string &line);
// Ends the line that the library's last message left open on standard error.
void end_open_line();
// Text on standard error that updates itself (a progress line: "\r...").
void progress(const std::string &text);
void end_progress();
// Captures the library's output into a string instead of standard error
// while the object lives.
class CaptureLibraryOutput {
public:
    CaptureLibraryOutput();
    ~CaptureLibraryOutput();
    std::string take();

private:
    bool done_ = false;
};

// ---- signals ----
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE are noted instead of ending
// the process, so that the commands can clean up (terminal mode, temporary
// files, the open node). main() then ends the process with that signal.
void catch_signals();
int caught_signal();
// Throws Interrupted when a signal has been noted.
class Interrupted : public std::exception {};
void check_signal();

// ---- node selection and the open node ----
struct NodeOptions {
    std::string hardware, server, port, device;
    CLI::Option *hardware_opt = nullptr, *server_opt = nullptr, *port_opt = nullptr,
                *device_opt = nullptr;
    int type = -1;
    int instance = -1;
    bool verbose = false;
};
// Adds --hardware, --server, --port, --device, --type (default
// `default_type`), --instance and --verbose to `cmd`.
void add_node_options(CLI::App *cmd, NodeOptions &options, int default_type);

// The node that the options select, opened with jtag_init; closed by close()
// or, after a failure, by the destructor.
class Session {
public:
    explicit Session(const NodeOptions &options);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    jtag_node &node() { return node_; }
    // Closes the node; a failure of jtag_close throws Failure.
    void close();

private:
    jtag_node node_{};
    bool open_ = false;
};

// ---- the subcommands (one source file each) ----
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
