// SPDX-License-Identifier: Apache-2.0
// Runs of vyk-jtag through a vyk-jtag-server, whose memory outlives each run,
// and the node lock that keeps concurrent runs apart.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "server_support.hpp"

using namespace vyk_test;

namespace {

// A bus transfer is an address scan and then a data scan; without the node
// lock the other run's blocks move the address register between the two.
TEST(ToolServer, ConcurrentWritesOnOneNodeStayInTheirRanges) {
    TempDir dir;
    TestServer server(dir);
    const size_t size = 512 << 10;
    const std::string a = random_bytes(size, 1), b = random_bytes(size, 2);
    write_file(dir.file("a"), a);
    write_file(dir.file("b"), b);
    const std::vector<std::string> env{server.env()};
    Process first({tool_path, "mem", "write", "0", "-i", dir.file("a"), "--block", "4K"}, env,
                  dir.file("first.out"), dir.file("first.err"));
    Process second({tool_path, "mem", "write", "0x200000", "-i", dir.file("b"), "--block", "4K"}, env,
                   dir.file("second.out"), dir.file("second.err"));
    ASSERT_EQ(first.wait(std::chrono::seconds(60)), 0) << read_file(dir.file("first.err"));
    ASSERT_EQ(second.wait(std::chrono::seconds(60)), 0) << read_file(dir.file("second.err"));

    const ToolResult ra = tool_on(server.env(), {"mem", "read", "0", std::to_string(size), "--raw"});
    const ToolResult rb = tool_on(server.env(), {"mem", "read", "0x200000", std::to_string(size), "--raw"});
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_TRUE(ra.out == a) << "the first range differs";
    EXPECT_TRUE(rb.out == b) << "the second range differs";
}

// info on a bus node calibrates it, which reads at wherever the address
// register stands: it too takes the lock, or a writer's block lands off its
// address.
TEST(ToolServer, InfoDuringAWriteLeavesTheWriteExact) {
    TempDir dir;
    TestServer server(dir);
    const size_t size = 512 << 10;
    const std::string a = random_bytes(size, 3);
    write_file(dir.file("a"), a);
    const std::vector<std::string> env{server.env()};
    Process writer({tool_path, "mem", "write", "0", "-i", dir.file("a"), "--block", "4K"}, env,
                   dir.file("w.out"), dir.file("w.err"));
    for (int i = 0; i < 20 && !writer.ended(); ++i) {
        Process info({tool_path, "info", "--type", "2"}, env, dir.file("i.out"), dir.file("i.err"));
        ASSERT_EQ(info.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("i.err"));
        writer.wait(std::chrono::milliseconds(0));
    }
    ASSERT_EQ(writer.wait(std::chrono::seconds(60)), 0) << read_file(dir.file("w.err"));
    const ToolResult r = tool_on(server.env(), {"mem", "read", "0", std::to_string(size), "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == a) << "the range differs";
}

// An input from a pipe that passes the end of the address space is refused
// before any of it is written.
TEST(ToolServer, RefusedPipedInputWritesNothing) {
    TempDir dir;
    write_file(dir.file("board.json"), R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "SIMDEV", "nodes": [
        { "kind": "tovera", "version": 1, "memory_size": 65536, "address_width": 16 } ] } ] } ] })");
    TestServer server(dir, dir.file("board.json"));
    ASSERT_EQ(tool_on(server.env(), {"mem", "write", "0xff00", "--hex", "11223344"}).status, 0);
    Process writer({tool_path, "mem", "write", "0xff00", "--block", "256"}, {server.env()}, dir.file("w.out"),
                   dir.file("w.err"));
    writer.write_stdin(std::string(300, '\xaa'));
    writer.close_stdin();
    EXPECT_EQ(writer.wait(std::chrono::seconds(30)), 1);
    EXPECT_EQ(read_file(dir.file("w.err")),
              "vyk-jtag: the range 0x0000ff00 + 300 bytes passes the end of the node's 16-bit address space\n");
    const ToolResult r = tool_on(server.env(), {"mem", "read", "0xff00", "4", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\x11\x22\x33\x44");
}

// The lock files live in a folder of the user's own under XDG_RUNTIME_DIR:
// made 0700, each file 0600. A folder that others may write in, or a link
// in place of the folder or the file, is refused before any transfer.
TEST(ToolServer, TheNodeLockIsAFileOfTheUsersOwn) {
    TempDir dir;
    const std::string board = dir.file("board.json");
    // The demo board, its device named with a character that a file name
    // escapes.
    std::string text = read_file(board_path("demo.json"));
    const std::string device = R"("device_name": "SIMDEV")";
    ASSERT_NE(text.find(device), std::string::npos);
    text.replace(text.find(device), device.size(), R"("device_name": "SIMDEV@1")");
    write_file(board, text);
    const std::string locks = dir.file("vyk-jtag/locks");
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir.path();
    const auto run = [&] {
        Process p({tool_path, "mem", "write", "0", "--hex", "01"},
                  {runtime, "VYK_JTAG_SIM_BOARD=" + board, "VYK_JTAG_SERVER=embedded"},
                  dir.file("out"), dir.file("err"));
        const int status = p.wait(std::chrono::seconds(30));
        return std::make_pair(status, read_file(dir.file("err")));
    };
    auto r = run();
    ASSERT_EQ(r.first, 0) << r.second;
    struct stat st{};
    ASSERT_EQ(stat(locks.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> files;
    ASSERT_EQ(std::system(("ls '" + locks + "' > '" + dir.file("names") + "'").c_str()), 0);
    files = lines_of(read_file(dir.file("names")));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "embedded_SimCable_localhost_sim-0_SIMDEV%401_110-2-0.lock");
    const std::string file = locks + "/" + files[0];
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(chmod(locks.c_str(), 0777), 0);
    r = run();
    EXPECT_EQ(r.first, 1);
    const std::string purpose = "; it holds the per-node lock files that keep the bus transfers of vyk-jtag and "
                                "the Python package apart, under XDG_RUNTIME_DIR=" +
                                dir.path() + ": set that variable to a folder of your own, or unset it to use "
                                "/tmp/vyk-jtag-" + std::to_string(geteuid()) + "\n";
    EXPECT_EQ(r.second, "vyk-jtag: the lock folder " + locks + " is not the user's own, or others may write in it" +
                            purpose);
    ASSERT_EQ(chmod(locks.c_str(), 0700), 0);

    // A link in place of the lock file is not followed, and its target not made.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), file.c_str()), 0);
    r = run();
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, "vyk-jtag: cannot open the node's lock file " + file + ": " + std::strerror(ELOOP) + "\n");
    EXPECT_NE(access(dir.file("elsewhere").c_str(), F_OK), 0);

    // Nor one in place of the folder.
    ASSERT_EQ(std::system(("rm -rf '" + locks + "'").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("other").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("other").c_str(), locks.c_str()), 0);
    r = run();
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, "vyk-jtag: cannot open the folder " + locks + ": " + std::strerror(ENOTDIR) + purpose);

    // XDG_RUNTIME_DIR names a folder that is gone (a removed /run/user/UID,
    // or another user's after su): said so, with the variable to change.
    const std::string gone = dir.file("gone");
    Process stale({tool_path, "mem", "read", "0", "4"},
                  {"XDG_RUNTIME_DIR=" + gone, "VYK_JTAG_SIM_BOARD=" + board, "VYK_JTAG_SERVER=embedded"},
                  dir.file("out"), dir.file("err"));
    EXPECT_EQ(stale.wait(std::chrono::seconds(30)), 1);
    EXPECT_EQ(read_file(dir.file("err")),
              "vyk-jtag: cannot open the folder " + gone + ": " + std::strerror(ENOENT) +
                  "; it holds the per-node lock files that keep the bus transfers of vyk-jtag and the Python "
                  "package apart, under XDG_RUNTIME_DIR=" + gone +
                  ": set that variable to a folder of your own, or unset it to use /tmp/vyk-jtag-" +
                  std::to_string(geteuid()) + "\n");
    EXPECT_EQ(read_file(dir.file("out")), "");
}

// While another program holds the node's lock, a transfer waits for it,
// and a signal still ends the wait (and the run, by that signal).
TEST(ToolServer, AWaitForTheNodeLockEndsOnSignal) {
    if (thread_sanitizer)
        GTEST_SKIP() << "ThreadSanitizer holds a signal's handler back until the blocked flock returns";
    if (read_file("/proc/self/syscall").empty()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    const std::string locks = dir.file("vyk-jtag/locks");
    ASSERT_EQ(mkdir(dir.file("vyk-jtag").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
    const int held = open((locks + "/embedded_SimCable_localhost_sim-0_SIMDEV_110-2-0.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Process p({tool_path, "mem", "write", "0", "--hex", "01"},
              {"XDG_RUNTIME_DIR=" + dir.path(), "VYK_JTAG_SERVER=embedded", "VYK_JTAG_SIM_BOARD="},
              dir.file("out"), dir.file("err"));
    // Blocked in flock (the system call's number first in /proc/PID/syscall).
    const std::string syscall = "/proc/" + std::to_string(p.pid()) + "/syscall";
    const std::string flock_nr = std::to_string(SYS_flock) + " ";
    EXPECT_TRUE(eventually([&] { return read_file(syscall).rfind(flock_nr, 0) == 0; }))
        << read_file(syscall) << read_file(dir.file("err"));
    ASSERT_FALSE(p.ended());
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 128 + SIGINT) << read_file(dir.file("err"));
    close(held);
}

// A default socket that no server answers on (its server died): one line
// says so, and the embedded board answers.
TEST(ToolServer, ADeadDefaultSocketIsSaidBeforeTheEmbeddedBoard) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("vyk-jtag").c_str(), 0700), 0);
    const std::string path = dir.file("vyk-jtag/server.sock");
    // Bound and closed, never listened on: the file stays, connect is refused.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    close(fd);
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir.path(), "VYK_JTAG_SERVER=",
                                       "VYK_JTAG_SIM_BOARD="};
    Process p({tool_path, "scan"}, env, dir.file("out"), dir.file("err"));
    ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
    EXPECT_EQ(read_file(dir.file("err")),
              "vyk_sim: no server answers at " + path + " (Connection refused): using the embedded board\n");
    EXPECT_NE(read_file(dir.file("out")).find("  SimCable on localhost [sim-0]\n"), std::string::npos);

    // No socket at all: the embedded board without a word.
    ASSERT_EQ(unlink(path.c_str()), 0);
    Process quiet({tool_path, "scan"}, env, dir.file("out"), dir.file("err"));
    ASSERT_EQ(quiet.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
    EXPECT_EQ(read_file(dir.file("err")), "");
}

} // namespace
