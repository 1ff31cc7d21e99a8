// SPDX-License-Identifier: Apache-2.0
// Runs of vyk-jtag through a vyk-jtag-server, whose memory outlives each run,
// and the node lock that keeps concurrent runs apart.
#include <cctype>
#include <cstdio>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <nlohmann/json.hpp>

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
    Process second({tool_path, "mem", "write", "0x200000", "-i", dir.file("b"), "--block", "4K"},
                   env, dir.file("second.out"), dir.file("second.err"));
    ASSERT_EQ(first.wait(std::chrono::seconds(60)), 0) << read_file(dir.file("first.err"));
    ASSERT_EQ(second.wait(std::chrono::seconds(60)), 0) << read_file(dir.file("second.err"));

    const ToolResult ra =
        tool_on(server.env(), {"mem", "read", "0", std::to_string(size), "--raw"});
    const ToolResult rb =
        tool_on(server.env(), {"mem", "read", "0x200000", std::to_string(size), "--raw"});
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

// A unix:PATH server name is longer than the record's 31 characters: info
// shows it whole, as scan does, in text and JSON; -v still shows the listing.
TEST(ToolServer, InfoShowsTheWholeServerName) {
    TempDir dir;
    // An entry that names no server is named by its server's address.
    write_file(dir.file("board.json"),
               R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "SIMDEV", "nodes": [
        { "kind": "tovera", "version": 1, "memory_size": 65536 } ] } ] } ] })");
    TestServer server(dir, dir.file("board.json"));
    const std::string name = "unix:" + dir.file("server.sock");
    ASSERT_GT(name.size(), 31u);
    ToolResult r = tool_on(server.env(), {"info", "--type", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nserver:         " + name + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    r = tool_on(server.env(), {"info", "--type", "2", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"server\": \"" + name + "\""), std::string::npos) << r.out;
    r = tool_on(server.env(), {"scan"});
    EXPECT_NE(r.out.find(" on " + name + " ["), std::string::npos) << r.out;
    r = tool_on(server.env(), {"info", "--type", "2", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" on " + name + " ["), std::string::npos) << r.err;
}

// An input from a pipe that passes the end of the address space is refused
// before any of it is written.
TEST(ToolServer, RefusedPipedInputWritesNothing) {
    TempDir dir;
    write_file(dir.file("board.json"),
               R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "SIMDEV", "nodes": [
        { "kind": "tovera", "version": 1, "memory_size": 65536, "address_width": 16 } ] } ] } ] })");
    TestServer server(dir, dir.file("board.json"));
    ASSERT_EQ(tool_on(server.env(), {"mem", "write", "0xff00", "--hex", "11223344"}).status, 0);
    Process writer({tool_path, "mem", "write", "0xff00", "--block", "256"}, {server.env()},
                   dir.file("w.out"), dir.file("w.err"));
    writer.write_stdin(std::string(300, '\xaa'));
    writer.close_stdin();
    EXPECT_EQ(writer.wait(std::chrono::seconds(30)), 1);
    EXPECT_EQ(read_file(dir.file("w.err")), "vyk-jtag: the range 0x0000ff00 + 300 bytes passes the "
                                            "end of the node's 16-bit address space\n");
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
    struct stat st {};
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
    const std::string purpose =
        "; it holds the per-node lock files that keep the bus transfers of vyk-jtag and "
        "the Python package apart, under XDG_RUNTIME_DIR=" +
        dir.path() +
        ": set that variable to a folder of your own, or unset it to use "
        "/tmp/vyk-jtag-" +
        std::to_string(geteuid()) + "\n";
    EXPECT_EQ(r.second, "vyk-jtag: the lock folder " + locks +
                            " is not the user's own, or others may write in it" + purpose);
    ASSERT_EQ(chmod(locks.c_str(), 0700), 0);

    // A link in place of the lock file is not followed, and its target not made.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), file.c_str()), 0);
    r = run();
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, "vyk-jtag: cannot open the node's lock file " + file + ": " +
                            std::strerror(ELOOP) + "\n");
    EXPECT_NE(access(dir.file("elsewhere").c_str(), F_OK), 0);

    // Nor one in place of the folder.
    ASSERT_EQ(std::system(("rm -rf '" + locks + "'").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("other").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("other").c_str(), locks.c_str()), 0);
    r = run();
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, "vyk-jtag: cannot open the folder " + locks + ": " +
                            std::strerror(ENOTDIR) + purpose);

    // XDG_RUNTIME_DIR names a folder that is gone (a removed /run/user/UID,
    // or another user's after su): said so, with the variable to change.
    const std::string gone = dir.file("gone");
    Process stale(
        {tool_path, "mem", "read", "0", "4"},
        {"XDG_RUNTIME_DIR=" + gone, "VYK_JTAG_SIM_BOARD=" + board, "VYK_JTAG_SERVER=embedded"},
        dir.file("out"), dir.file("err"));
    EXPECT_EQ(stale.wait(std::chrono::seconds(30)), 1);
    EXPECT_EQ(read_file(dir.file("err")),
              "vyk-jtag: cannot open the folder " + gone + ": " + std::strerror(ENOENT) +
                  "; it holds the per-node lock files that keep the bus transfers of vyk-jtag and "
                  "the Python "
                  "package apart, under XDG_RUNTIME_DIR=" +
                  gone +
                  ": set that variable to a folder of your own, or unset it to use /tmp/vyk-jtag-" +
                  std::to_string(geteuid()) + "\n");
    EXPECT_EQ(read_file(dir.file("out")), "");
}

// While another program holds the node's lock, a transfer waits for it,
// and a signal still ends the wait (and the run, by that signal).
TEST(ToolServer, AWaitForTheNodeLockEndsOnSignal) {
    if (thread_sanitizer)
        GTEST_SKIP()
            << "ThreadSanitizer holds a signal's handler back until the blocked flock returns";
    if (read_file("/proc/self/syscall").empty())
        GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    const std::string locks = dir.file("vyk-jtag/locks");
    ASSERT_EQ(mkdir(dir.file("vyk-jtag").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
    const int held =
        open((locks + "/embedded_SimCable_localhost_sim-0_SIMDEV_110-2-0.lock").c_str(),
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

// The lock files that a folder holds, by name.
std::vector<std::string> lock_files(const TempDir &dir) {
    const std::string names = dir.file("names");
    if (std::system(
            ("ls '" + dir.file("vyk-jtag/locks") + "' > '" + names + "' 2>/dev/null").c_str()) != 0)
        return {}; // not made yet
    return lines_of(read_file(names));
}

// A node's lock held by this test: its file, locked, with this process's id
// in it as a tool would leave it.
struct HeldLock {
    int fd;
    explicit HeldLock(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
        const std::string pid = std::to_string(getpid()) + "\n";
        EXPECT_EQ(pwrite(fd, pid.data(), pid.size(), 0), ssize_t(pid.size()));
    }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~HeldLock() { release(); }
};

// A failure's cause as the client library says it on its "vyk_sim:" line
// is the "cause" of the --json error document; a server lost in the middle
// of a run is named in the error line. The lost server: the run waits for
// the node's lock, connected, while the server is killed.
TEST(ToolServer, FailuresCarryTheirCause) {
    TempDir dir;
    const struct {
        std::vector<std::string> env;
        const char *cause;
    } before[] = {
        {{"VYK_JTAG_SERVER=embedded", "VYK_JTAG_SIM_BOARD=" + dir.file("missing.json")},
         "board file /MISSING: cannot be read"},
        {{"VYK_JTAG_SERVER=unix:" + dir.file("none.sock")},
         "the JTAG server at unix:/NONE: cannot connect: No such file or directory"},
    };
    for (const auto &c : before) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        Process p({tool_path, "info", "--json"}, c.env, dir.file("out"), dir.file("err"));
        EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
        std::string cause = c.cause;
        for (const auto &[mark, path] :
             {std::pair<std::string, std::string>{"/MISSING", dir.file("missing.json")},
              {"/NONE", dir.file("none.sock")}})
            if (cause.find(mark) != std::string::npos)
                cause.replace(cause.find(mark), mark.size(), path);
        const auto doc = nlohmann::json::parse(read_file(dir.file("out")), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << read_file(dir.file("out"));
        EXPECT_EQ(doc["error"]["cause"], cause) << doc.dump();
        EXPECT_EQ(doc["error"]["message"], "jtag_init: JTAG_ERR_HARDWARE (-99)") << doc.dump();
        EXPECT_NE(read_file(dir.file("err")).find("vyk_sim: " + cause + "\n"), std::string::npos);
    }

    // A wrong secret over TCP: the cause is the client library's vyk_sim:
    // line of the refusal, which names the server and the wrong secret.
    {
        TempDir tcp_dir;
        write_file(tcp_dir.file("right"), "the right one\n");
        write_file(tcp_dir.file("wrong"), "another one\n");
        chmod(tcp_dir.file("right").c_str(), 0600);
        chmod(tcp_dir.file("wrong").c_str(), 0600);
        TestServer server(tcp_dir, "",
                          {"--listen", "127.0.0.1:0", "--secret-file", tcp_dir.file("right")});
        ASSERT_TRUE(eventually([&] { return server.tcp_port() > 0; })) << server.log();
        Process p({tool_path, "info", "--json"},
                  {"VYK_JTAG_SERVER=127.0.0.1:" + std::to_string(server.tcp_port()),
                   "VYK_JTAG_SECRET_FILE=" + tcp_dir.file("wrong")},
                  tcp_dir.file("out"), tcp_dir.file("err"));
        EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
        const std::string err = read_file(tcp_dir.file("err"));
        const size_t at = err.find("vyk_sim: ");
        ASSERT_NE(at, std::string::npos) << err;
        const std::string said = err.substr(at + 9, err.find('\n', at) - at - 9);
        const auto doc = nlohmann::json::parse(read_file(tcp_dir.file("out")), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << read_file(tcp_dir.file("out"));
        EXPECT_EQ(doc["error"]["cause"], said) << doc.dump();
        EXPECT_NE(said.find("127.0.0.1"), std::string::npos) << said;
        EXPECT_NE(said.find("wrong secret"), std::string::npos) << said;
    }

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        TempDir run_dir;
        TestServer server(run_dir);
        const std::string runtime = "XDG_RUNTIME_DIR=" + run_dir.path();
        {
            Process first({tool_path, "mem", "write", "0", "--hex", "01"}, {runtime, server.env()},
                          run_dir.file("out"), run_dir.file("err"));
            ASSERT_EQ(first.wait(std::chrono::seconds(30)), 0) << read_file(run_dir.file("err"));
        }
        const auto files = lock_files(run_dir);
        ASSERT_EQ(files.size(), 1u);
        HeldLock held(run_dir.file("vyk-jtag/locks/" + files[0]));
        std::vector<std::string> argv{tool_path, "mem", "write", "0", "--hex", "02"};
        if (json) argv.push_back("--json");
        Process waiting(argv, {runtime, server.env()}, run_dir.file("out"), run_dir.file("err"));
        ASSERT_TRUE(eventually([&] {
            return read_file(run_dir.file("err")).find("waiting for") != std::string::npos;
        })) << read_file(run_dir.file("err"));
        server.kill_now();
        held.release();
        EXPECT_EQ(waiting.wait(std::chrono::seconds(30)), 1);
        const auto lines = lines_of(read_file(run_dir.file("err")));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  "vyk-jtag: jtag_tovera_init: JTAG_ERR_LOCK (-93): the JTAG server was lost")
            << read_file(run_dir.file("err"));
        if (json) {
            const auto doc = nlohmann::json::parse(read_file(run_dir.file("out")), nullptr, false);
            EXPECT_EQ(doc["error"]["cause"], "the JTAG server was lost")
                << read_file(run_dir.file("out"));
        }
    }
}

// A held lock is waited for a bounded time (--lock-wait, else
// VYK_JTAG_LOCK_WAIT): after a second the wait is said, naming the holder's
// process, and at the bound the run gives up, naming it again. A lock let
// go in time lets the run go on.
TEST(ToolServer, TheWaitForANodeLockIsBoundedAndNamesTheHolder) {
    TempDir dir;
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir.path(), "VYK_JTAG_SERVER=embedded",
                                       "VYK_JTAG_SIM_BOARD=", "VYK_JTAG_LOCK_WAIT="};
    {
        Process first({tool_path, "mem", "read", "0", "4"}, env, dir.file("out"), dir.file("err"));
        ASSERT_EQ(first.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
    }
    const auto files = lock_files(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string path = dir.file("vyk-jtag/locks/" + files[0]);
    const std::string me = std::to_string(getpid());
    HeldLock held(path);
    const struct {
        std::vector<std::string> args, env;
        const char *bound;
    } cases[] = {
        {{"--lock-wait", "1.5"}, {}, "1.5 s"},
        {{}, {"VYK_JTAG_LOCK_WAIT=1.25"}, "1.25 s"},
        {{"--lock-wait", "0"},
         {"VYK_JTAG_LOCK_WAIT=100"},
         nullptr}, // no wait, so nothing said before
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
        std::vector<std::string> argv{tool_path, "mem", "read", "0", "4"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> e = env;
        e.insert(e.end(), c.env.begin(), c.env.end());
        if (!c.env.empty()) e.erase(e.begin() + 3);
        Process p(argv, e, dir.file("out"), dir.file("err"));
        EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
        std::string expected;
        if (c.bound)
            expected = "vyk-jtag: waiting for the node's lock " + path + ", held by process " + me +
                       " (for at most " + c.bound + ")\n";
        expected += "vyk-jtag: the node's lock " + path + " is still held by process " + me +
                    " after " + (c.bound ? c.bound : "0 s") +
                    " (--lock-wait or VYK_JTAG_LOCK_WAIT sets how long to wait)\n";
        EXPECT_EQ(read_file(dir.file("err")), expected);
        EXPECT_EQ(read_file(dir.file("out")), "");
    }

    // Let go while the run waits: it goes on, and empties the file when it
    // lets go in turn.
    Process waiting({tool_path, "mem", "write", "0", "--hex", "aa"}, env, dir.file("out"),
                    dir.file("err"));
    EXPECT_TRUE(eventually([&] {
        return read_file(dir.file("err")).find("waiting for") != std::string::npos;
    })) << read_file(dir.file("err"));
    held.release();
    EXPECT_EQ(waiting.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
    EXPECT_EQ(read_file(path), "");
}

// A run stopped (Ctrl-Z) while it holds the node's lock: the next run names
// it, by the process id that it wrote, and gives up at the bound.
TEST(ToolServer, AStoppedRunIsNamedByTheNextOne) {
    TempDir dir;
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir.path(), "VYK_JTAG_SERVER=embedded",
                                       "VYK_JTAG_SIM_BOARD=", "VYK_JTAG_LOCK_WAIT="};
    Process dump(
        {tool_path, "mem", "dump", "0", "64M", "--block", "256", "-o", "/dev/null", "--quiet"}, env,
        dir.file("dump.out"), dir.file("dump.err"));
    std::string path;
    ASSERT_TRUE(eventually([&] {
        const auto files = lock_files(dir);
        if (files.size() == 1) path = dir.file("vyk-jtag/locks/" + files[0]);
        return !path.empty();
    }));
    // Stopped between two blocks it does not hold the lock: go on a little
    // and stop again until it holds it.
    const int probe = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool stopped_holding = eventually(
        [&] {
            kill(dump.pid(), SIGSTOP);
            std::string status;
            // Stopped for sure once /proc says so.
            eventually([&] {
                status = read_file("/proc/" + std::to_string(dump.pid()) + "/stat");
                return status.find(") T ") != std::string::npos;
            });
            // Held, its id written (it is not stopped between the two).
            if (flock(probe, LOCK_EX | LOCK_NB) != 0 &&
                read_file(path) == std::to_string(dump.pid()) + "\n")
                return true;
            flock(probe, LOCK_UN);
            kill(dump.pid(), SIGCONT);
            return false;
        },
        std::chrono::seconds(20));
    close(probe);
    ASSERT_TRUE(stopped_holding);
    Process next({tool_path, "mem", "read", "0", "4", "--lock-wait", "1.5"}, env, dir.file("out"),
                 dir.file("err"));
    EXPECT_EQ(next.wait(std::chrono::seconds(30)), 1);
    const std::string holder = "held by process " + std::to_string(dump.pid());
    const auto lines = lines_of(read_file(dir.file("err")));
    ASSERT_EQ(lines.size(), 2u) << read_file(dir.file("err"));
    EXPECT_NE(lines[0].find("waiting for the node's lock " + path + ", " + holder),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("is still " + holder + " after 1.5 s"), std::string::npos) << lines[1];
    kill(dump.pid(), SIGCONT);
    kill(dump.pid(), SIGTERM);
    dump.wait(std::chrono::seconds(30));
}

// Two servers that serve nodes of the same names: each node has a lock file
// of its own (named by the server's address too), and a run on one server
// is not held up by a lock held on the other.
TEST(ToolServer, SameNamedNodesOfTwoServersHaveTheirOwnLocks) {
    TempDir dir, one_dir, two_dir;
    TestServer one(one_dir), two(two_dir);
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir.path();
    for (const TestServer *s : {&one, &two}) {
        Process p({tool_path, "mem", "write", "0", "--hex", "01"}, {runtime, s->env()},
                  dir.file("out"), dir.file("err"));
        ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
    }
    const auto files = lock_files(dir);
    ASSERT_EQ(files.size(), 2u);
    // The address comes first, escaped: "unix:" + the socket path.
    std::string escaped_one;
    for (unsigned char c : "unix:" + one_dir.file("server.sock")) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        escaped_one +=
            std::isalnum(c) || c == '.' || c == '-' ? std::string(1, char(c)) : std::string(hex);
    }
    const std::string one_lock = files[0].rfind(escaped_one + "_", 0) == 0 ? files[0] : files[1];
    ASSERT_EQ(one_lock.rfind(escaped_one + "_", 0), 0u) << files[0] << " " << files[1];
    HeldLock held(dir.file("vyk-jtag/locks/" + one_lock));
    Process other({tool_path, "mem", "write", "0", "--hex", "02", "--lock-wait", "0"},
                  {runtime, two.env()}, dir.file("out"), dir.file("err"));
    EXPECT_EQ(other.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
    Process same({tool_path, "mem", "write", "0", "--hex", "02", "--lock-wait", "0"},
                 {runtime, one.env()}, dir.file("out"), dir.file("err"));
    EXPECT_EQ(same.wait(std::chrono::seconds(30)), 1) << read_file(dir.file("err"));
}

// mem load checks the file whole before its first write, and writes and
// verifies the bytes it checked: a file put in its place by rename while the
// load waits for the node's lock (a rebuild) is not what lands, and a change
// of the file itself stops the load before anything is written.
TEST(ToolServer, MemLoadWritesTheFileThatItChecked) {
    TempDir dir;
    TestServer server(dir);
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir.path();
    const std::string a = random_bytes(65536, 51), b = random_bytes(65536, 52);
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("b.bin"), b);
    const std::string d = "'" + dir.path() + "'/";
    for (const char *name : {"a", "b"})
        ASSERT_EQ(std::system(("objcopy -I binary -O ihex --change-addresses 0x1000 " + d + name +
                               ".bin " + d + name + ".hex")
                                  .c_str()),
                  0);
    const struct {
        const char *format;
        bool rename;
    } cases[] = {{"bin", true}, {"hex", true}, {"bin", false}, {"hex", false}};
    for (const auto &c : cases) {
        const std::string file = dir.file(std::string("load.") + c.format);
        SCOPED_TRACE(file + (c.rename ? ": replaced" : ": changed in place"));
        ASSERT_EQ(
            tool_on(server.env(), {"mem", "fill", "0x1000", "65536", "--pattern", "00"}).status, 0);
        write_file(file, read_file(dir.file(std::string("a.") + c.format)));
        const std::string other = dir.file(std::string("b.") + c.format);
        // Once, to make the lock file; then held here.
        {
            Process p({tool_path, "mem", "read", "0", "4"}, {runtime, server.env()},
                      dir.file("out"), dir.file("err"));
            ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
        }
        const auto files = lock_files(dir);
        ASSERT_EQ(files.size(), 1u);
        HeldLock held(dir.file("vyk-jtag/locks/" + files[0]));
        std::vector<std::string> argv{tool_path, "mem", "load", file, "--verify", "--block", "4K"};
        if (std::string(c.format) == "bin") argv.insert(argv.end(), {"--address", "0x1000"});
        Process load(argv, {runtime, server.env()}, dir.file("out"), dir.file("err"));
        // Checked, and waiting for the node.
        ASSERT_TRUE(eventually([&] {
            return read_file(dir.file("err")).find("waiting for") != std::string::npos;
        })) << read_file(dir.file("err"));
        if (c.rename) {
            const std::string copy = dir.file("copy");
            write_file(copy, read_file(other));
            ASSERT_EQ(rename(copy.c_str(), file.c_str()), 0);
        } else {
            // The same size, other bytes: written over in place.
            const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const std::string bytes = read_file(other);
            ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(fd);
        }
        held.release();
        const int status = load.wait(std::chrono::seconds(30));
        const auto lines = lines_of(read_file(dir.file("err")));
        const ToolResult memory =
            tool_on(server.env(), {"mem", "read", "0x1000", "65536", "--raw"});
        ASSERT_EQ(memory.status, 0) << memory.err;
        if (c.rename) {
            EXPECT_EQ(status, 0) << read_file(dir.file("err"));
            EXPECT_EQ(read_file(dir.file("out")),
                      "verified 65536 bytes in 1 run from " + file + "\n");
            EXPECT_TRUE(memory.out == a) << "the bytes loaded are not those of the file checked";
        } else {
            EXPECT_EQ(status, 1);
            ASSERT_EQ(lines.size(), 2u) << read_file(dir.file("err"));
            EXPECT_EQ(lines[1], "vyk-jtag: " + file + ": changed while it was being loaded");
            EXPECT_TRUE(memory.out == std::string(65536, '\0')) << "bytes were written";
        }
    }
}

// A default socket that no server answers on (its server died, or its
// start failed): the tools refuse with one line that names the socket and
// both ways on, and write into no board that nobody would see.
TEST(ToolServer, ADeadDefaultSocketIsRefusedWithTheWaysOn) {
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
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir.path(),
                                       "VYK_JTAG_SERVER=", "VYK_JTAG_SIM_BOARD="};
    const std::string said = "vyk_sim: no server answers at " + path +
                             " (Connection refused): start vyk-jtag-server, or set "
                             "VYK_JTAG_SERVER=embedded for the in-process board\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"mem", "write", "0x40", "--hex", "01"},
          std::vector<std::string>{"scan"}}) {
        std::vector<std::string> argv{tool_path};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv, env, dir.file("out"), dir.file("err"));
        EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1) << args[0];
        const std::string err = read_file(dir.file("err"));
        EXPECT_EQ(err.rfind(said, 0), 0u) << err;
        EXPECT_EQ(err.find("embedded board"), std::string::npos) << err;
        EXPECT_EQ(read_file(dir.file("out")), "");
    }
    // The second way on: the embedded board when asked for.
    std::vector<std::string> embedded(env);
    embedded[1] = "VYK_JTAG_SERVER=embedded";
    Process asked({tool_path, "scan"}, embedded, dir.file("out"), dir.file("err"));
    ASSERT_EQ(asked.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
    EXPECT_EQ(read_file(dir.file("err")), "");
    EXPECT_NE(read_file(dir.file("out")).find("  SimCable on localhost [sim-0]\n"),
              std::string::npos);

    // No socket at all: the embedded board without a word.
    ASSERT_EQ(unlink(path.c_str()), 0);
    Process quiet({tool_path, "scan"}, env, dir.file("out"), dir.file("err"));
    ASSERT_EQ(quiet.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
    EXPECT_EQ(read_file(dir.file("err")), "");
}

} // namespace
