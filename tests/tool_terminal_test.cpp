// vyk-jtag terminal: piped sessions on loopback nodes, and sessions on a
// pseudo-terminal (raw mode, the escape key, signals).
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <random>

#include "tool_run.hpp"

using vyk_test::run_tool;
using vyk_test::TempDir;
using vyk_test::write_file;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(rng());
    return s;
}

// One stream node; `fields` are its board-file fields.
std::string stream_board(const std::string &fields) {
    return R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "USB-0",
      "devices": [ { "device_id": 1, "device_name": "DEV", "nodes": [
        { "kind": "brennic", )" + fields + " } ] } ] } ] }";
}

TEST(ToolTerminal, PipedMebibyteThroughTheDemoNodeExactly) {
    const std::string data = random_bytes(1 << 20, 1);
    const auto r = run_tool({"terminal", "--idle", "300"}, "", data, std::chrono::seconds(300));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data) << "the bytes that came back differ from those sent";
}

TEST(ToolTerminal, PipedBytesThroughOtherLoopbackNodesExactly) {
    const std::string data = random_bytes(128 << 10, 2);
    TempDir dir;
    const struct {
        const char *name;
        std::string fields;
    } cases[] = {
        // FIFOs so small that the node stalls on most writes: the tool clears
        // the stall and sends the characters it did not take again.
        {"packed, wide slot, small FIFOs",
         R"("version": 1, "width": 12, "offset": 3, "write_depth": 2, "read_depth": 1)"},
        {"packed, version 2", R"("version": 2, "width": 10, "offset": 5, "write_depth": 8, "read_depth": 32)"},
        {"per character", R"("version": 0, "width": 10, "write_depth": 4, "read_depth": 4)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("b.json"), stream_board(c.fields));
        const auto r = run_tool({"terminal", "--idle", "300"}, dir.file("b.json"), data,
                                std::chrono::seconds(300));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), data.size());
        EXPECT_TRUE(r.out == data) << "the bytes that came back differ from those sent";
    }
}

TEST(ToolTerminal, PipedSessionShowsWhatTheDesignSends) {
    TempDir dir;
    write_file(dir.file("b.json"),
               stream_board(R"("loopback": false, "feed": "hello from the design\n")"));
    auto r = run_tool({"terminal", "--idle", "200"}, dir.file("b.json"), "ignored by the design");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello from the design\n");
    // --verbose also shows the library's scan listing and calibration, on standard error.
    r = run_tool({"terminal", "--idle", "50", "--verbose"}, dir.file("b.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello from the design\n");
    EXPECT_NE(r.err.find("scanning jtag ..."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  offset=1\n  node->data_length=10"), std::string::npos) << r.err;
}

TEST(ToolTerminal, AFailedScanEndsTheSession) {
    // kji_access_dr calls 1 to 5 are the calibration, the stall clear and the
    // status; the sixth is the first block.
    TempDir dir;
    std::string board = stream_board(R"("write_depth": 4)");
    board.insert(board.rfind('}'), R"(, "faults": [ { "op": "kji_access_dr", "call": 6, "code": 99 } ])");
    write_file(dir.file("b.json"), board);
    const auto r = run_tool({"terminal", "--idle", "100"}, dir.file("b.json"), "abc");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("kji_access_dr(), err=99"), 0u) << r.err;
    EXPECT_EQ(vyk_test::lines_of(r.err).back(), "vyk-jtag: jtag_brennic_transfer: JTAG_ERR_SCAN (-90)") << r.err;
}

TEST(ToolTerminal, RefusesANodeThatIsNoStream) {
    TempDir dir;
    // A generic node with type 1: its calibration finds no slot for a character.
    write_file(dir.file("b.json"), R"({ "hardware": [ { "devices": [ { "nodes": [
        { "kind": "generic", "type": 1, "width": 0 } ] } ] } ] })");
    const auto r = run_tool({"terminal"}, dir.file("b.json"), "x");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(vyk_test::lines_of(r.err).back().rfind("vyk-jtag: the byte-stream node's slot is ", 0), 0u) << r.err;
}

// ---- on a pseudo-terminal ----

class Pty {
public:
    Pty() {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        tcgetattr(slave_, &cooked_);
    }
    ~Pty() {
        close(master_);
        close(slave_);
    }
    // Starts vyk-jtag terminal with the pseudo-terminal as its standard
    // input, output and error.
    pid_t start(const std::string &board) {
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
            if (board.empty()) unsetenv("VYK_JTAG_SIM_BOARD");
            else setenv("VYK_JTAG_SIM_BOARD", board.c_str(), 1);
            execl(vyk_test::tool_path.c_str(), vyk_test::tool_path.c_str(), "terminal", (char *)nullptr);
            _exit(127);
        }
        return pid;
    }
    void send(const std::string &s) { ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size())); }
    // Reads from the terminal until `text` has come, for up to 10 s.
    std::string read_until(const std::string &text) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[256];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) got.append(buf, size_t(n));
            }
        }
        return got;
    }
    bool raw() const {
        termios t;
        tcgetattr(slave_, &t);
        return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
    }
    bool restored() const {
        termios t;
        tcgetattr(slave_, &t);
        return t.c_lflag == cooked_.c_lflag && t.c_iflag == cooked_.c_iflag &&
               t.c_oflag == cooked_.c_oflag && t.c_cflag == cooked_.c_cflag;
    }

private:
    int master_ = -1, slave_ = -1;
    termios cooked_{};
};

int wait_status(pid_t pid) {
    int w = 0;
    for (int i = 0; i < 1000 && waitpid(pid, &w, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &w, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &w, 0);
        ADD_FAILURE() << "vyk-jtag did not end";
    }
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
}

TEST(ToolTerminalPty, RawModeUntilTheEscapeKey) {
    Pty pty;
    const pid_t pid = pty.start("");
    EXPECT_NE(pty.read_until("press Ctrl-] to leave").find("press Ctrl-] to leave"), std::string::npos);
    // The demo node loops back: what is typed comes back, unchanged by any
    // line discipline (no echo of its own, no CR to CR LF).
    pty.send("ab\rc\x03");
    EXPECT_EQ(pty.read_until("ab\rc\x03"), "ab\rc\x03");
    EXPECT_TRUE(pty.raw());
    pty.send("\x1d");
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_TRUE(pty.restored());
}

TEST(ToolTerminalPty, SignalsRestoreTheTerminal) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Pty pty;
        const pid_t pid = pty.start("");
        pty.read_until("press Ctrl-] to leave");
        pty.send("x");
        pty.read_until("x");
        EXPECT_TRUE(pty.raw());
        kill(pid, sig);
        EXPECT_EQ(wait_status(pid), 128 + sig);
        EXPECT_TRUE(pty.restored());
    }
}

} // namespace
