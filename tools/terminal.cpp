// vyk-jtag terminal: standard input and output bridged with a byte-stream
// node.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "commands.hpp"
#include "numbers.hpp"
#include "output.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

constexpr uint8_t escape_key = 0x1d; // Ctrl-]
// Longest pause between two polls of an idle node.
constexpr int max_backoff_ms = 50;
// Input read ahead of what the node has taken.
constexpr size_t input_ahead = 64 * 1024;

struct TerminalOptions {
    NodeOptions node;
    int idle_ms = 500;
};

// The stream's set-up figures.
struct StreamSetup {
    int32_t write_depth = 0, read_depth = 0;
    size_t char_bytes = 1; // bytes that one received character takes in the read buffer
};

// Runs the set-up with the library's output held back: the two calibration
// lines are shown only with --verbose, anything else as it came.
template <class F> void setup_quietly(bool verbose, F f) {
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
            const bool calibration = line.rfind("  offset=", 0) == 0 || line.rfind("  node->data_length=", 0) == 0;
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

// jtag_brennic_init calibrates a version 1 node only; any other is
// calibrated here, then its stall cleared with the calibrated slot.
StreamSetup setup_stream(jtag_node &node, bool verbose) {
    StreamSetup s;
    setup_quietly(verbose, [&] {
        check("jtag_brennic_init", jtag_brennic_init(&node));
        if (node.version != 1) {
            check("jtag_brennic_get_offset", jtag_brennic_get_offset(&node));
            check("jtag_brennic_clearstall", jtag_brennic_clearstall(&node));
        }
        check("jtag_brennic_status", jtag_brennic_status(&node, &s.write_depth, &s.read_depth));
    });
    // A slot carries a read request, a write-valid bit and 8 character bits.
    if (node.data_length < 10)
        throw Failure("the byte-stream node's slot is " + std::to_string(node.data_length) +
                      " bits wide: too narrow for a character");
    if (node.version == 0 && node.data_length > 32)
        throw Failure("the version 0 byte-stream node's slot is " + std::to_string(node.data_length) +
                      " bits wide: more than 32");
    if (node.version != 0) s.char_bytes = size_t(node.data_length + 5) / 8;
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

using clock = std::chrono::steady_clock;

int ms_since(clock::time_point t) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count());
}

// Moves characters both ways until the input ends (or the escape key comes)
// and the node has been quiet for `idle_ms`.
void pump(jtag_node &node, const StreamSetup &s, bool terminal, int idle_ms) {
    std::vector<uint8_t> pending; // read from the input, not yet taken by the node
    size_t sent = 0;              // of pending
    std::vector<uint8_t> in(input_ahead);
    std::vector<uint8_t> reply(size_t(s.read_depth) * s.char_bytes + 1);
    std::vector<uint8_t> out(size_t(s.read_depth));
    bool input_open = true;
    clock::time_point last_move = clock::now();
    int backoff_ms = 0;

    for (;;) {
        check_signal();
        const size_t waiting = pending.size() - sent;

        // Input, as much as is there without waiting.
        if (input_open && waiting < input_ahead) {
            pollfd p{0, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                const ssize_t n = ::read(0, in.data(), input_ahead - waiting);
                if (n < 0 && errno != EINTR && errno != EAGAIN)
                    throw Failure(std::string("standard input: ") + std::strerror(errno));
                if (n == 0) input_open = false;
                if (n > 0) {
                    size_t keep = size_t(n);
                    if (terminal) {
                        const uint8_t *esc = static_cast<const uint8_t *>(std::memchr(in.data(), escape_key, keep));
                        if (esc != nullptr) {
                            keep = size_t(esc - in.data());
                            input_open = false;
                        }
                    }
                    if (sent > 0) {
                        pending.erase(pending.begin(), pending.begin() + ptrdiff_t(sent));
                        sent = 0;
                    }
                    pending.insert(pending.end(), in.begin(), in.begin() + ptrdiff_t(keep));
                    backoff_ms = 0;
                }
            }
        }

        bool moved = false;
        // Send a block of at most the write FIFO's depth. A flag at index f:
        // the node took the first f characters and stalled; the rest go again.
        if (sent < pending.size()) {
            const int32_t n = int32_t(std::min(pending.size() - sent, size_t(s.write_depth)));
            int32_t available = 0, flag = -1;
            check("jtag_brennic_write", jtag_brennic_write(&node, pending.data() + sent, n, &available, &flag));
            const int32_t taken = flag < 0 ? n : std::min(flag, n);
            sent += size_t(taken);
            if (taken > 0) moved = true;
            if (flag >= 0) check("jtag_brennic_clearstall", jtag_brennic_clearstall(&node));
        }
        // Receive a block of at most the read FIFO's depth.
        int32_t received = 0, flag = -1;
        check("jtag_brennic_read", jtag_brennic_read(&node, reply.data(), s.read_depth, &received, &flag));
        if (received > 0) {
            for (int32_t c = 0; c < received; ++c) out[size_t(c)] = reply[size_t(c) * s.char_bytes];
            write_data(out.data(), size_t(received));
            moved = true;
        }

        const bool all_sent = sent == pending.size();
        // A terminal session ends as soon as what was typed before Ctrl-] is
        // sent, however much the node still has to say.
        if (terminal && !input_open && all_sent) return;
        if (moved) {
            last_move = clock::now();
            backoff_ms = 0;
            continue;
        }
        if (!input_open && all_sent && ms_since(last_move) >= idle_ms) return;
        if (!all_sent && ms_since(last_move) >= idle_ms) {
            // The node takes nothing and sends nothing. On a terminal the user
            // decides (Ctrl-] leaves); a pipe is not left waiting for ever.
            if (!input_open && terminal) return;
            if (!terminal)
                throw Failure("terminal: the node took no character for " + std::to_string(idle_ms) +
                              " ms; " + std::to_string(pending.size() - sent) + " bytes were not sent");
        }

        // Nothing moved: wait a little longer each time, or until input comes.
        backoff_ms = backoff_ms == 0 ? 1 : std::min(2 * backoff_ms, max_backoff_ms);
        pollfd p{0, POLLIN, 0};
        const bool watch_input = input_open && pending.size() - sent < input_ahead;
        poll(&p, watch_input ? 1 : 0, backoff_ms);
    }
}

void run_terminal(const TerminalOptions &o) {
    Session session(o.node);
    jtag_node &node = session.node();
    const StreamSetup s = setup_stream(node, o.node.verbose);
    const bool terminal = isatty(0) == 1;
    std::unique_ptr<RawMode> raw;
    if (terminal) {
        message(std::string("vyk-jtag: connected to the byte-stream node on ") + node.hardware_name +
                " [" + node.port_name + "], " + node.device_name + "; press Ctrl-] to leave");
        raw = std::make_unique<RawMode>(0);
    }
    pump(node, s, terminal, o.idle_ms);
    raw.reset();
    session.close();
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
    cmd->callback([o, &action] { action = [o] { run_terminal(*o); }; });
}

} // namespace vyk_tool
