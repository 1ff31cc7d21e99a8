// SPDX-License-Identifier: Apache-2.0
// vyk-jtag terminal: standard input and output bridged with a byte-stream
// node.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <termios.h>
#include <unistd.h>

#include "commands.hpp"
#include "json_output.hpp"
#include "numbers.hpp"
#include "output.hpp"
#include "selected_node.hpp"
#include "signals.hpp"
#include "status.hpp"
#include "stream_pump.hpp"

namespace vyk_tool {
namespace {

struct TerminalOptions {
    NodeOptions node;
    int idle_ms = default_idle_ms;
    bool quiet = false, json = false;
};

// Bytes as hexadecimal digit pairs.
std::string hex_text(const std::string &bytes) {
    static const char digit[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const unsigned char c : bytes) {
        out += digit[c >> 4];
        out += digit[c & 15];
    }
    return out;
}

// Runs the set-up with the library's output held back: the two calibration
// lines are shown only with --verbose, anything else as it came.
template <class F>
void setup_quietly(bool verbose, F f) {
    CaptureLibraryOutput capture;
    auto forward = [&] {
        const std::string text = capture.take();
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.empty()) continue;
            const bool calibration =
                line.rfind("  offset=", 0) == 0 || line.rfind("  node->data_length=", 0) == 0;
            if (verbose || !calibration) message(line);
        }
    };
    try {
        f();
    } catch (...) {
        forward();
        throw;
    }
    forward();
}

StreamSetup setup_stream(jtag_node &node, bool verbose) {
    StreamSetup s;
    setup_quietly(verbose, [&] { s = vyk_tool::setup_stream(node); });
    return s;
}

// Raw mode on a terminal for the life of the object.
class RawMode {
public:
    explicit RawMode(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0)
            throw Failure(std::string("standard input: ") + std::strerror(errno));
        termios raw = saved_;
        cfmakeraw(&raw);
        if (tcsetattr(fd_, TCSAFLUSH, &raw) != 0)
            throw Failure(std::string("standard input: ") + std::strerror(errno));
    }
    ~RawMode() { tcsetattr(fd_, TCSADRAIN, &saved_); }
    RawMode(const RawMode &) = delete;
    RawMode &operator=(const RawMode &) = delete;

private:
    int fd_;
    termios saved_;
};

void run_terminal(const TerminalOptions &o) {
    const bool terminal = isatty(0) == 1;
    // A document is the end of a piped session: what was sent, and what the
    // node said, kept for it in place of going out as it comes.
    if (o.json && terminal)
        throw UsageError("--json is for a piped session: standard input is a terminal");
    SelectedNode session(o.node, stream_type);
    jtag_node &node = session.node();
    const StreamSetup s = setup_stream(node, o.node.verbose);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<RawMode> raw;
    if (terminal) {
        // The line is a note: --quiet leaves it out (Ctrl-] still leaves).
        // Raw mode first: keys pressed once the line is shown go to the node
        // as they are, never through the line discipline (which would echo
        // them, or turn Ctrl-C into a signal). Raw output needs its own CR.
        raw = std::make_unique<RawMode>(0);
        if (!o.quiet)
            message(std::string("vyk-jtag: connected to the byte-stream node on ") +
                    node.hardware_name + " [" + node.port_name + "], " + node.device_name +
                    "; press Ctrl-] to leave" + (isatty(2) ? "\r" : ""));
    }
    PumpEnds ends;
    std::string received;
    uint64_t sent = 0;
    if (o.json)
        ends.output = [&received](const uint8_t *data, size_t size) {
            received.append(reinterpret_cast<const char *>(data), size);
        };
    else
        ends.output = [](const uint8_t *data, size_t size) { write_data(data, size); };
    ends.check = check_signal;
    ends.taken = [&sent](size_t n) { sent += n; };
    pump(node, s, ends, terminal, o.idle_ms);
    raw.reset();
    session.close();
    if (!o.json) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const nlohmann::json doc = {
        {"hardware", node.hardware_name},
        {"port", node.port_name},
        {"device", node.device_name},
        {"instance", node.instance_id},
        {"sent", sent},
        {"received", received.size()},
        {"seconds", seconds},
        // The node's bytes exactly as hexadecimal, and as text (UTF-8, with
        // U+FFFD for bytes that are not).
        {"output_hex", hex_text(received)},
    };
    nlohmann::json with_text = doc;
    with_text["output"] = received;
    write_data(with_text.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

} // namespace

void describe_stream(jtag_node &node, std::string &out, bool verbose) {
    const StreamSetup s = setup_stream(node, verbose);
    out += "offset:         " + std::to_string(node.offset) + "\n";
    out += "slot width:     " + bits_text(node.data_length) + "\n";
    out += "write depth:    " + std::to_string(s.write_depth) + " characters (host to design)\n";
    out += "read depth:     " + std::to_string(s.read_depth) + " characters (design to host)\n";
}

void add_terminal_command(CLI::App &app, Action &action) {
    auto o = std::make_shared<TerminalOptions>();
    CLI::App *cmd = app.add_subcommand(
        "terminal",
        "Bridge standard input and output with a byte-stream node. On a terminal: raw mode, "
        "Ctrl-] leaves. Otherwise: sends all of standard input, then reads until the node has "
        "been quiet for --idle milliseconds.");
    add_node_options(cmd, o->node, stream_type);
    cmd->add_option("--idle", o->idle_ms,
                    "Milliseconds of quiet after which a piped session ends (and after which a "
                    "node that takes nothing fails it)")
        ->check(CLI::Range(1, 3600 * 1000))
        ->capture_default_str();
    cmd->add_flag("-q,--quiet", o->quiet,
                  "No line on standard error when the session begins on a terminal");
    cmd->add_flag(
        "--json", o->json,
        "A piped session only: end with one JSON document of the bytes sent and received, holding "
        "what the node sent in place of writing it as it comes (fields in docs/tool.md)");
    cmd->callback([o, &action] { action = [o] { run_terminal(*o); }; });
}

} // namespace vyk_tool
