// SPDX-License-Identifier: Apache-2.0
// Peer-backed nodes served by vyk-jtag-server: a slow peer holds up only the
// client whose scan waits for it, the server logs which peer failed and why,
// and a console on a pseudo-terminal reaches vyk-jtag terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "server_support.hpp"

using namespace vyk_test;
using namespace std::chrono;

namespace {

std::string board_of(const std::string &nodes) {
    return R"({"hardware":[{"hardware_name":"SimCable","devices":[{"device_id":1,"device_name":"D","nodes":[)" +
           nodes + "]}]}]}";
}

std::vector<std::string> lines_in(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// Nothing at `path`, not even a dangling link.
bool link_gone(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

TEST(ServerPeer, ALatePeerHoldsUpOnlyItsOwnClient) {
    TempDir dir;
    TestPeer late(dir.file("late.sock"), TestPeer::Mode::late);
    late.late_ms = 3000;
    write_file(
        dir.file("board.json"),
        board_of(R"({"kind":"tovera","instance":0,"windows":[{"base":256,"size":4,"peer":"unix:)" +
                 dir.file("late.sock") + R"("}]},
                           {"kind":"tovera","instance":1})"));
    TestServer server(dir, dir.file("board.json"));

    const std::string tool = std::string(VYK_BINARY_DIR) + "/tools/vyk-jtag";
    const auto start = steady_clock::now();
    Process waiting({tool, "mem", "read", "--instance", "0", "0x100", "4"}, {server.env()},
                    dir.file("a.out"), dir.file("a.err"));
    ASSERT_TRUE(eventually([&] { return late.arrived > 0; }));
    // Meanwhile another client works on the other node, and on the same node's memory
    // once the slow scan has failed.
    const ToolResult other =
        tool_on(server.env(), {"mem", "write", "--instance", "1", "0", "--hex", "cafe"});
    const ToolResult back = tool_on(server.env(), {"mem", "read", "--instance", "1", "0", "2"});
    // The slow client still waits (for the default 1 s) while the others are done.
    EXPECT_EQ(waiting.wait(milliseconds(0)), -1);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_NE(back.out.find("ca fe"), std::string::npos) << back.out;

    EXPECT_EQ(waiting.wait(milliseconds(10000)), 1);
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(1000));
    // The library's diagnostic, then the tool's one line.
    const auto err = lines_in(read_file(dir.file("a.err")));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "vyk-jtag: jtag_tovera_read: JTAG_ERR_SCAN (-90)");
    int tool_lines = 0;
    for (const auto &l : err) tool_lines += l.rfind("vyk-jtag: ", 0) == 0;
    EXPECT_EQ(tool_lines, 1) << read_file(dir.file("a.err"));
    EXPECT_TRUE(server.log_has("peer unix:" + dir.file("late.sock") +
                               " (bus window 0x100..0x103): no answer within 1000 ms"))
        << server.log();
    EXPECT_TRUE(server.idle());
}

TEST(ServerPeer, ConsoleOnAPtyReachesTheTerminalAndBack) {
    TempDir dir;
    const std::string link = dir.file("console");
    write_file(dir.file("board.json"),
               board_of(R"({"kind":"brennic","target":{"pty":")" + link + R"("}})"));
    {
        TestServer server(dir, dir.file("board.json"));
        // The firmware model: its banner waits in the terminal for the host.
        const int fw = open(link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fw, 0) << server.log();
        ASSERT_EQ(write(fw, "FW 1.0 ready\r\n> ", 16), 16);
        const ToolResult r = tool_on(server.env(), {"terminal", "--idle", "300"}, "help\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "FW 1.0 ready\r\n> ");
        EXPECT_EQ(read_fd(fw, 5), "help\n");
        close(fw);
        EXPECT_EQ(server.stop(), 0) << server.log();
    }
    EXPECT_TRUE(link_gone(link)) << "the link outlived the server";
}

// The embedded board is never destroyed; its pseudo-terminal's link still
// goes when the tool ends, whichever way it ends cleanly.
TEST(ServerPeer, APtyLinkGoesWithEveryRunOnTheEmbeddedBoard) {
    TempDir dir;
    const std::string link = dir.file("console");
    write_file(dir.file("board.json"),
               board_of(R"({"kind":"brennic","target":{"pty":")" + link + R"("}})"));
    const std::vector<std::string> env = {"VYK_JTAG_SERVER=embedded",
                                          "VYK_JTAG_SIM_BOARD=" + dir.file("board.json")};
    const std::string tool = std::string(VYK_BINARY_DIR) + "/tools/vyk-jtag";
    const struct {
        const char *how;
        std::vector<std::string> args;
        int signal; // sent once the link is there; 0: the run ends by itself
        int status;
    } table[] = {
        {"a terminal run that succeeds", {"terminal", "--idle", "100"}, 0, 0},
        {"a failing command", {"mem", "read", "0", "4"}, 0, 1},
        {"a terminal stopped by SIGINT", {"terminal"}, SIGINT, 128 + SIGINT},
        {"a terminal stopped by SIGTERM", {"terminal"}, SIGTERM, 128 + SIGTERM},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.how);
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Process run(argv, env, dir.file("out"), dir.file("err"));
        if (row.signal != 0) {
            ASSERT_TRUE(eventually([&] { return !link_gone(link); })) << read_file(dir.file("err"));
            kill(run.pid(), row.signal);
        } else {
            run.close_stdin();
        }
        EXPECT_EQ(run.wait(milliseconds(20000)), row.status) << read_file(dir.file("err"));
        EXPECT_TRUE(link_gone(link)) << "the link outlived the run";
    }
}
