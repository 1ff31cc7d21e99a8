// SPDX-License-Identifier: Apache-2.0
// vyk-jtag terminal: piped sessions on loopback nodes, and sessions on a
// pseudo-terminal (raw mode, the escape key, signals).
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <algorithm>

#include "tool_run.hpp"

using vyk_test::random_bytes;
using vyk_test::run_tool;
using vyk_test::TempDir;
using vyk_test::write_file;

namespace {

// One stream node; `fields` are its board-file fields.
std::string stream_board(const std::string &fields) {
    return R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "DEV", "nodes": [
        { "kind": "brennic", )" +
           fields + " } ] } ] } ] }";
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
        {"packed, version 2",
         R"("version": 2, "width": 10, "offset": 5, "write_depth": 8, "read_depth": 32)"},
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
    EXPECT_NE(r.err.find("  offset=2\n  node->data_length=10"), std::string::npos) << r.err;
}

TEST(ToolTerminal, AFailedScanEndsTheSession) {
    // kji_access_dr calls 1 to 5 are the calibration, the stall clear and the
    // status; the sixth is the first block.
    TempDir dir;
    std::string board = stream_board(R"("write_depth": 4)");
    board.insert(board.rfind('}'),
                 R"(, "faults": [ { "op": "kji_access_dr", "call": 6, "code": 99 } ])");
    write_file(dir.file("b.json"), board);
    const auto r = run_tool({"terminal", "--idle", "100"}, dir.file("b.json"), "abc");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("kji_access_dr(), err=99"), 0u) << r.err;
    EXPECT_EQ(vyk_test::lines_of(r.err).back(),
              "vyk-jtag: jtag_brennic_transfer: JTAG_ERR_SCAN (-90)")
        << r.err;
}

TEST(ToolTerminal, RefusesANodeThatIsNoStream) {
    TempDir dir;
    // A generic node with type 1: its calibration finds no slot for a character.
    write_file(dir.file("b.json"), R"({ "hardware": [ { "devices": [ { "nodes": [
        { "kind": "generic", "type": 1, "width": 0 } ] } ] } ] })");
    const auto r = run_tool({"terminal"}, dir.file("b.json"), "x");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        vyk_test::lines_of(r.err).back().rfind("vyk-jtag: the byte-stream node's slot is ", 0), 0u)
        << r.err;
}

// An idle piped session on a paced cable at 24 MHz, 125 us per round trip:
// a byte written to its input comes back from the loopback node within
// 20 ms (the median of five), and over the whole session the cable was busy
// at most 2 % of the time.
TEST(ToolTerminal, IdleSessionAnswersAtOnceAndLeavesTheCableFree) {
    TempDir dir;
    std::string board = vyk_test::read_file(vyk_test::board_path("demo.json"));
    const std::string at = "\"server_name\": \"localhost\",";
    board.insert(board.find(at) + at.size(), R"( "cable": "usb-hs", "pace": true,)");
    write_file(dir.file("b.json"), board);

    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const std::string err = dir.file("err");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(e, 2);
        for (int fd : {in[0], in[1], out[0], out[1], e}) close(fd);
        setenv("VYK_JTAG_SIM_BOARD", dir.file("b.json").c_str(), 1);
        setenv("VYK_JTAG_SIM_STATS", "1", 1);
        execl(vyk_test::tool_path.c_str(), vyk_test::tool_path.c_str(), "terminal", "--idle", "200",
              (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::vector<double> ms;
    for (int key = 0; key < 5; ++key) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400)); // idle: the polls far apart
        const char c = char('a' + key);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(write(in[1], &c, 1), 1);
        pollfd p{out[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        char back = 0;
        ASSERT_EQ(read(out[0], &back, 1), 1);
        EXPECT_EQ(back, c);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    const double session_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::sort(ms.begin(), ms.end());
    EXPECT_LE(ms[2], 20.0) << "slowest " << ms.back() << " ms";
    const std::string text = vyk_test::read_file(err);
    const size_t figures = text.find("usb-hs: 24000000 Hz, 125 us per round trip, paced): ");
    ASSERT_NE(figures, std::string::npos) << text;
    double busy_ms = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + text.find("TCK bits, ", figures),
                          "TCK bits, %lf ms modeled", &busy_ms),
              1);
    EXPECT_LE(busy_ms, 0.02 * session_ms)
        << busy_ms << " ms of cable time in a session of " << session_ms << " ms";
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
            if (board.empty())
                unsetenv("VYK_JTAG_SIM_BOARD");
            else
                setenv("VYK_JTAG_SIM_BOARD", board.c_str(), 1);
            execl(vyk_test::tool_path.c_str(), vyk_test::tool_path.c_str(), "terminal",
                  (char *)nullptr);
            _exit(127);
        }
        return pid;
    }
    void send(const std::string &s) {
        ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size()));
    }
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
    EXPECT_NE(pty.read_until("press Ctrl-] to leave").find("press Ctrl-] to leave"),
              std::string::npos);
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
