// SPDX-License-Identifier: Apache-2.0
// The stand-in client library on the shared server path: process exit and
// fork, thread ends, forged and hostile values, addresses, and whose server
// and socket folder it trusts.
#include <atomic>
#include <thread>

#include <grp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "client_support.hpp"
#include "jtag_client.h"
#include "socket.hpp"
#include "vyk_jtaglib.h"
#include "vyk_sim/codes.h"

using namespace vyk_test;
using namespace std::chrono;
using vyk_sim::Op;

namespace {

// A record on the bus node of the demo board, set up; 0 on success.
int open_bus(jtag_node &n) {
    if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "test", 0, &n) != 0) return 1;
    return jtag_tovera_init(&n) == 0 ? 0 : 2;
}

template <class T>
T as(uint64_t v) {
    return reinterpret_cast<T>(uintptr_t(v));
}
uint64_t token(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A forked child running `body` (its result is the exit status) beside the
// test, which waits for it with wait_child.
pid_t spawn(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}
// The child's exit status (128 + signal), or -1 (and killed) past `timeout`.
int wait_child(pid_t pid, milliseconds timeout = milliseconds(20000)) {
    int ws = 0;
    if (!eventually([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, timeout)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// A pipe that carries one byte as a signal; both ends close with it.
struct Signal {
    int fd[2] = {-1, -1};
    Signal() { EXPECT_EQ(pipe(fd), 0); }
    ~Signal() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void give() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
    // Waits for the byte at most `ms`; false on time-out or end of file.
    bool take(int ms = 10000) {
        pollfd p{fd[0], POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && read(fd[0], &c, 1) == 1;
    }
};

// ---- process exit, fork and thread ends ----

// ThreadSanitizer lingers a second at every exit, and finds the race of an
// exit with a running thread in one round; a plain run needs a few rounds to
// meet the crash.
#if defined(__SANITIZE_THREAD__)
constexpr int exit_rounds = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int exit_rounds = 1;
#else
constexpr int exit_rounds = 12;
#endif
#else
constexpr int exit_rounds = 12;
#endif

// Rounds of a child whose exit() runs the static destructors while a worker
// thread is still in the middle of its reads: each must end as it was told.
void exit_while_a_worker_reads(const std::string &env) {
    auto body = [] {
        static jtag_node n{};
        if (open_bus(n) != 0) return 1;
        static std::atomic<int> reads{0};
        std::thread([] {
            uint8_t buf[256];
            for (;;) {
                jtag_tovera_read(&n, 0, buf, sizeof buf);
                ++reads;
            }
        }).detach();
        const auto start = steady_clock::now();
        while (reads < 2 && steady_clock::now() - start < seconds(5)) std::this_thread::yield();
        std::exit(0);
    };
    for (int round = 0, bad = 0; round < exit_rounds && bad < 3; ++round) {
        const int st = in_child(env, body, milliseconds(20000));
        if (st != 0) {
            ++bad;
            ADD_FAILURE() << env << ": round " << round << " ended with " << st;
        }
    }
}

TEST(ClientLifetime, ExitWhileAWorkerCallsTheEmbeddedBoard) {
    exit_while_a_worker_reads("VYK_JTAG_SERVER=embedded");
}

TEST(ClientLifetime, ExitWhileAWorkerCallsAServer) {
    TempDir dir;
    TestServer server(dir);
    exit_while_a_worker_reads(server.env());
}

TEST(ClientFork, AChildGivesUpItsParentsConnectionsAtFork) {
    TempDir dir;
    TestServer server(dir);
    Signal ready, release;
    // A client takes the bus node's lock and forks a child that lives on
    // without a call of its own; then the client is killed.
    const pid_t holder = spawn([&] {
        set_env(server.env());
        jtag_node n{};
        if (open_bus(n) != 0 || kji_lock(n.handle, 0, 1) != 0) return 1;
        if (fork() == 0) {
            close(release.fd[1]);
            release.fd[1] = -1;
            ready.give();
            release.take(20000); // until the test lets it go (end of file)
            _exit(0);
        }
        pause();
        return 2;
    });
    ASSERT_TRUE(ready.take());
    kill(holder, SIGKILL);
    EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
    // Its session ends at once, though the child still has the memory of it.
    EXPECT_TRUE(server.no_clients()) << server.log() << server.status();
    const int r = in_child(server.env(), [] {
        jtag_node n{};
        if (open_bus(n) != 0) return 1;
        return kji_lock(n.handle, 0, 1) == 0 ? 0 : 2;
    });
    EXPECT_EQ(r, 0);
    // The child ends when its pipe closes with the test's end of it.
}

TEST(ClientFork, AChildAfterTheFirstCallMakesASessionOfItsOwn) {
    TempDir dir;
    TestServer server(dir);
    const int r = in_child(server.env(), [] {
        jtag_node n{};
        if (open_bus(n) != 0 || kji_lock(n.handle, 0, 1) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            // Its parent's handle is not its own; a node of its own opens
            // (the parent holds the node's lock all along).
            jtag_node m{};
            if (kji_lock(n.handle, 0, 1) != KJI_SIM_ERR_BAD_HANDLE) _exit(1);
            if (kji_unlock(n.handle) != KJI_SIM_ERR_BAD_HANDLE) _exit(2);
            const int opened = jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "child", 0, &m);
            _exit(opened == 0 && jtag_close(&m) == 0 ? 0 : 3);
        }
        const int st = wait_child(child);
        if (st != 0) return 10 + st;
        // The parent's connections and its lock are as they were.
        if (kji_unlock(n.handle) != 0) return 4;
        uint8_t b[4];
        return jtag_tovera_read(&n, 0, b, 4) == 0 && jtag_close(&n) == 0 ? 0 : 5;
    });
    EXPECT_EQ(r, 0) << server.log();
    const std::string log = server.log();
    size_t arrived = 0;
    for (size_t at = 0; (at = log.find(" arrived: pid ", at)) != std::string::npos; ++at) ++arrived;
    EXPECT_EQ(arrived, 2u) << log;
}

TEST(ClientThreads, AThreadsLocksAreReleasedWhenItHasEnded) {
    TempDir dir;
    TestServer server(dir);
    // A thread ends holding the node lock; another takes it at once.
    const int r = in_child(server.env(), [] {
        jtag_node n{};
        if (open_bus(n) != 0) return 1;
        const auto end = steady_clock::now() + milliseconds(1500);
        for (int round = 0; round < 1500 && steady_clock::now() < end; ++round) {
            KJI_ERROR held = -1;
            std::thread([&] { held = kji_lock(n.handle, 0, 1); }).join();
            if (held != 0) return 2;
            const KJI_ERROR got = kji_lock(n.handle, 0, 1);
            if (got != 0) return got == KJI_SIM_ERR_HANDLE_BUSY ? 3 : 4;
            if (kji_unlock(n.handle) != 0) return 5;
        }
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// --max-clients counts connections, and a program holds one for each of its
// threads that calls: one for a single-threaded program.
TEST(ClientThreads, EachCallingThreadHoldsOneConnection) {
    TempDir dir;
    {
        TestServer server(dir, "", {"--max-clients", "1"});
        const auto scan = tool_on(server.env(), {"scan"});
        EXPECT_EQ(scan.status, 0) << scan.err << server.log();
        const auto read = tool_on(server.env(), {"mem", "read", "0x40", "4"});
        EXPECT_EQ(read.status, 0) << read.err << server.log();
    }
    TempDir two;
    TestServer server(two, "", {"--max-clients", "2"});
    const int r = in_child(server.env(), [] {
        jtag_node n{};
        if (open_bus(n) != 0) return 1;
        // A second thread that calls takes the second slot...
        Signal called, done;
        KJI_ERROR second = -1, third = -1;
        std::thread worker([&] {
            second = kji_lock(n.handle, 0, 1);
            if (second == 0) second = kji_unlock(n.handle);
            called.give();
            done.take();
        });
        if (!called.take()) return 2;
        // ...and a third, while both live, finds none.
        std::thread([&] { third = kji_lock(n.handle, 0, 1); }).join();
        done.give();
        worker.join();
        if (second != 0) return 3;
        if (third != KJI_SIM_ERR_SERVER_REFUSED) return 4;
        return jtag_close(&n) == 0 ? 0 : 5;
    });
    EXPECT_EQ(r, 0) << server.log();
    EXPECT_TRUE(server.log_has("(--max-clients 2)")) << server.log();
}

// The handles of a process outlive the thread that opened them, when that
// was its only calling thread: an idle connection keeps the session.
TEST(ClientThreads, HandlesOutliveTheLastCallingThread) {
    TempDir dir;
    TestServer server(dir, "", {"--max-clients", "2"});
    Signal ended, checked;
    const std::string env = server.env();
    const pid_t client = spawn([&] {
        set_env(env);
        jtag_node n{};
        int opened = -1;
        std::thread([&] { opened = open_bus(n); }).join();
        if (opened != 0) return 1;
        ended.give();
        if (!checked.take()) return 2;
        uint8_t b[4];
        if (jtag_tovera_read(&n, 0x40, b, sizeof b) != 0) return 3;
        return jtag_close(&n) == 0 ? 0 : 4;
    });
    ASSERT_TRUE(ended.take());
    // Its session is still there, on one connection.
    EXPECT_TRUE(server.comes_to([](const nlohmann::json &j) {
        return j["clients"].size() == 1 && j["clients"][0]["connections"] == 1 &&
               j["connections"]["unix"]["admitted"] == 1;
    })) << server.log()
        << server.status();
    EXPECT_EQ(server.log().find("client 1 left"), std::string::npos) << server.log();
    checked.give();
    EXPECT_EQ(wait_child(client), 0) << server.log();
}

// ---- values and answers that a call must not trust ----

TEST(ClientRemote, AValueTaggedWithAServerIndexPastTheListIsRefused) {
    TempDir dir;
    TestServer server(dir);
    const int r = in_child(server.env(), [] {
        jtag_node n{};
        if (open_bus(n) != 0) return 1;
        uint32_t count = 16;
        KJI_HARDWARE hw[16];
        if (kji_get_hardware(&count, hw, 0) != 0 || count == 0) return 2;
        const uint64_t chain = token(hw[0].chain) & ~uint64_t(15),
                       h = token(n.handle) & ~uint64_t(15);
        // One server: index 0 is the only one.
        for (uint64_t tag : {1, 2, 15}) {
            if (kji_lock_chain(as<KJI_CHAIN>(chain | tag), 0) != KJI_SIM_ERR_BAD_CHAIN) return 10;
            if (kji_lock(as<KJI_OPEN>(h | tag), 0, 1) != KJI_SIM_ERR_BAD_HANDLE) return 11;
            if (kji_close_device(as<KJI_OPEN>(h | tag)) != KJI_SIM_ERR_BAD_HANDLE) return 12;
        }
        return jtag_close(&n);
    });
    EXPECT_EQ(r, 0);
}

TEST(ClientRemote, AnOldHandleAfterAServerRestartAnswersServerLost) {
    TempDir dir;
    auto server = std::make_unique<TestServer>(dir);
    Signal opened, restarted;
    const std::string env = server->env();
    const pid_t client = spawn([&] {
        set_env(env);
        jtag_node n{};
        if (open_bus(n) != 0) return 1;
        opened.give();
        if (!restarted.take()) return 2;
        // The handle was the old server's: never a new server's "bad handle".
        for (int k = 0; k < 3; ++k)
            if (kji_lock(n.handle, 0, 1) != KJI_SIM_ERR_SERVER_LOST) return 3 + k;
        // A fresh search reaches the new server.
        jtag_node m{};
        return open_bus(m) == 0 && jtag_close(&m) == 0 ? 0 : 10;
    });
    ASSERT_TRUE(opened.take());
    server->kill_now();
    server.reset();
    TestServer again(dir);
    restarted.give();
    EXPECT_EQ(wait_child(client), 0);
}

TEST(ClientRemote, ALockWaitLongerThanTheReplyMarginIsATimeOut) {
    TempDir dir;
    TestServer server(dir);
    const int r = in_child(server.env(), [] {
        setenv("VYK_JTAG_SERVER_TIMEOUT_MS", "200", 1);
        jtag_node a{}, b{};
        if (open_bus(a) != 0 || open_bus(b) != 0) return 1;
        if (kji_lock(a.handle, 0, 1) != 0) return 2;
        const auto start = steady_clock::now();
        const KJI_ERROR got = kji_lock(b.handle, 700, 1);
        if (got != KJI_SIM_ERR_NODE_TIMEOUT) return got == KJI_SIM_ERR_SERVER_LOST ? 3 : 4;
        if (steady_clock::now() - start < milliseconds(650)) return 5;
        return kji_unlock(a.handle) == 0 ? 0 : 6;
    });
    EXPECT_EQ(r, 0);
}

TEST(ClientRemote, AReadWindowThroughAServerKeepsTheBitsAfterIt) {
    TempDir dir;
    TestServer server(dir);
    const int r = in_child(server.env(), [] {
        jtag_node n{};
        if (open_bus(n) != 0) return 1;
        if (kji_lock(n.handle, 0, 1) != 0 || kji_access_overlay(n.handle, 0, nullptr) != 0)
            return 2;
        // The 20-bit register word whole, then its first 12 bits alone.
        uint8_t whole[3] = {}, part[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        if (kji_access_dr(n.handle, 20, 15, 0, 0, nullptr, 0, 20, whole) != 0) return 3;
        if (kji_access_dr(n.handle, 20, 15, 0, 0, nullptr, 0, 12, part) != 0) return 4;
        if (part[0] != whole[0] || (part[1] & 0x0f) != (whole[1] & 0x0f)) return 5;
        if ((part[1] & 0xf0) != 0xa0 || part[2] != 0xaa || part[3] != 0xaa) return 6;
        return kji_unlock(n.handle) == 0 && jtag_close(&n) == 0 ? 0 : 7;
    });
    EXPECT_EQ(r, 0);
}

// Sixteen made-up list entries.
std::vector<protocol::Entry> sixteen() {
    std::vector<protocol::Entry> e(16);
    for (size_t k = 0; k < e.size(); ++k) {
        e[k].id = 0x100 * (k + 1);
        e[k].names[0] = "X";
    }
    return e;
}

// The first chain of the server, locked; null on failure.
KJI_CHAIN locked_chain() {
    uint32_t count = 16;
    KJI_HARDWARE hw[16];
    if (kji_get_hardware(&count, hw, 0) != 0 || count == 0) return nullptr;
    return kji_lock_chain(hw[0].chain, 0) == 0 ? hw[0].chain : nullptr;
}

TEST(ClientHostileServer, AnswersBeyondTheCallersArgumentsAreRefused) {
    TempDir dir;
    TestServer server(dir);
    const KJI_CLAIM claims[4] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};
    struct Case {
        const char *what;
        Rewrite rewrite;
        std::function<int()> call; // 0 when the client answered as it should
    } cases[] = {
        {"more devices than the caller has room for",
         [](const protocol::Request &rq, protocol::Reply &rp) {
             if (rq.op != Op::read_device_chain) return;
             rp.code = 0;
             rp.entries = sixteen();
             rp.count = 16;
         },
         [] {
             KJI_CHAIN chain = locked_chain();
             KJI_DEVICE dev[16];
             for (auto &d : dev) d = {0xdead, "guard"};
             uint32_t count = 2;
             if (!chain || kji_read_device_chain(chain, &count, dev, 1) != KJI_SIM_ERR_PROTOCOL)
                 return 1;
             for (int k = 2; k < 16; ++k)
                 if (dev[k].device_id != 0xdead || std::strcmp(dev[k].device_name, "guard") != 0)
                     return 2;
             return count == 2 ? 0 : 3;
         }},
        {"more node ids than the caller has room for",
         [](const protocol::Request &rq, protocol::Reply &rp) {
             if (rq.op != Op::get_nodes) return;
             rp.code = 0;
             rp.entries = sixteen();
             rp.count = 16;
         },
         [] {
             KJI_CHAIN chain = locked_chain();
             uint32_t ids[16], count = 2;
             std::fill(ids, ids + 16, 0xdead);
             if (!chain || kji_get_nodes(chain, 0, ids, &count) != KJI_SIM_ERR_PROTOCOL) return 1;
             for (int k = 2; k < 16; ++k)
                 if (ids[k] != 0xdead) return 2;
             return count == 2 ? 0 : 3;
         }},
        {"a handle for an open without a place for it",
         [](const protocol::Request &rq, protocol::Reply &rp) {
             if (rq.op != Op::open_node) return;
             rp.code = 0;
             rp.value = 0x12340;
         },
         [&claims] {
             KJI_CHAIN chain = locked_chain();
             return chain && kji_open_node(chain, 0, 0, nullptr, claims, 4, "t") ==
                                 KJI_SIM_ERR_PROTOCOL
                        ? 0
                        : 1;
         }},
        {"a node information word without a place for it",
         [](const protocol::Request &rq, protocol::Reply &rp) {
             if (rq.op == Op::get_node_info) rp.code = 0;
         },
         [] {
             jtag_node n{};
             if (open_bus(n) != 0) return 1;
             return kji_get_node_info(n.handle, nullptr, nullptr) == KJI_SIM_ERR_PROTOCOL ? 0 : 2;
         }},
        {"a chain tagged as if it were another server's",
         [](const protocol::Request &rq, protocol::Reply &rp) {
             if (rq.op == Op::get_hardware)
                 for (auto &e : rp.entries) e.id |= 1;
         },
         [] {
             uint32_t count = 16;
             KJI_HARDWARE hw[16];
             return kji_get_hardware(&count, hw, 0) == KJI_SIM_ERR_PROTOCOL ? 0 : 1;
         }},
        {"a handle tagged as if it were another server's",
         [](const protocol::Request &rq, protocol::Reply &rp) {
             if (rq.op == Op::open_node) rp.value |= 1;
         },
         [&claims] {
             KJI_CHAIN chain = locked_chain();
             KJI_OPEN h = nullptr;
             uint32_t ids[16], count = 16;
             if (!chain || kji_get_nodes(chain, 0, ids, &count) != 0 || count == 0) return 1;
             return kji_open_node(chain, 0, ids[0], &h, claims, 4, "t") == KJI_SIM_ERR_PROTOCOL ? 0
                                                                                                : 2;
         }},
    };
    for (const auto &c : cases) {
        LyingServer liar(dir, server.socket(), c.rewrite);
        EXPECT_EQ(in_child(liar.env(), c.call), 0) << c.what;
        unlink(dir.file("lying.sock").c_str());
    }
}

TEST(ClientTcp, AnEntryThatNamesNoServerIsNamedByItsAddress) {
    TempDir dir;
    // The demo board, its entry naming no server, served over TCP.
    std::string board = read_file(board_path("demo.json"));
    const std::string named = R"("server_name": "localhost",)";
    ASSERT_NE(board.find(named), std::string::npos);
    board.erase(board.find(named), named.size());
    write_file(dir.file("board.json"), board);
    write_file(dir.file("secret"), "a secret");
    chmod(dir.file("secret").c_str(), 0600);
    TestServer server(dir, dir.file("board.json"),
                      {"--listen", "127.0.0.1:0", "--secret-file", dir.file("secret")});
    ASSERT_TRUE(eventually([&] { return server.tcp_port() > 0; })) << server.log();
    const std::string address = "127.0.0.1:" + std::to_string(server.tcp_port());
    const std::string secret = dir.file("secret");
    const int r = in_child("VYK_JTAG_SERVER=" + address, [&] {
        setenv("VYK_JTAG_SECRET_FILE", secret.c_str(), 1);
        uint32_t count = 16;
        KJI_HARDWARE hw[16];
        if (kji_get_hardware(&count, hw, 0) != 0 || count == 0) return 1;
        if (hw[0].server_name == nullptr || hw[0].server_name != address) return 2;
        // The server filter of a search selects it by that name.
        jtag_node n{};
        if (jtag_init(nullptr, address.c_str(), nullptr, nullptr, 2, -1, "t", 0, &n) != 0) return 3;
        return n.server_name == address && jtag_close(&n) == 0 ? 0 : 4;
    });
    EXPECT_EQ(r, 0) << server.log();
}

TEST(ClientUnix, AnEntryThatNamesNoServerIsNamedByItsSocket) {
    TempDir dir;
    std::string board = read_file(board_path("demo.json"));
    const std::string named = R"("server_name": "localhost",)";
    ASSERT_NE(board.find(named), std::string::npos);
    board.erase(board.find(named), named.size());
    write_file(dir.file("board.json"), board);
    TestServer server(dir, dir.file("board.json"));
    const std::string address = "unix:" + server.socket();
    // scan shows which server each entry came from, and --server selects it.
    const ToolResult scan = tool_on(server.env(), {"scan", "--json"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(nlohmann::json::parse(scan.out).at("hardware").at(0).at("server"), address)
        << scan.out;
    const ToolResult info = tool_on(server.env(), {"info", "--server", address, "--type", "2"});
    EXPECT_EQ(info.status, 0) << info.err;
    // The same board in process: no server, so none is named.
    const ToolResult embedded = run_tool({"scan", "--json"}, dir.file("board.json"));
    ASSERT_EQ(embedded.status, 0) << embedded.err;
    EXPECT_TRUE(nlohmann::json::parse(embedded.out).at("hardware").at(0).at("server").is_null())
        << embedded.out;
}

// ---- addresses ----

TEST(ClientAddress, PortsOutsideTheirRangeAreRefusedOnBothSides) {
    // Digits past what any number type holds, and leading zeros.
    const std::string huge = "127.0.0.1:" + std::string(30, '9');
    struct Case {
        std::string address;
        bool valid;
    } cases[] = {
        {"127.0.0.1:1", true},
        {"127.0.0.1:65535", true},
        {"[::1]:0", true},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:99999", false},
        {"[::1]:70000", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:123456", false},
        {huge, false},
        {"127.0.0.1:" + std::string(25, '0') + "1", false},
    };
    for (const auto &c : cases) {
        std::string host, port;
        bool valid = !c.valid;
        EXPECT_NO_THROW(valid = protocol::split_host_port(c.address, host, port)) << c.address;
        EXPECT_EQ(valid, c.valid) << c.address;
    }
    TempDir dir;
    write_file(dir.file("secret"), "a secret");
    chmod(dir.file("secret").c_str(), 0600);
    for (const std::string &address :
         {std::string("127.0.0.1:65536"), std::string("127.0.0.1:99999"), huge}) {
        // The server does not start; the client does not read the entry.
        Process p({server_path, "--socket", "none", "--listen", address, "--secret-file",
                   dir.file("secret")},
                  {}, dir.file("out"), dir.file("err"));
        EXPECT_EQ(p.wait(milliseconds(5000)), 1) << address;
        const auto err = lines_of(read_file(dir.file("err")));
        ASSERT_EQ(err.size(), 1u) << read_file(dir.file("err"));
        EXPECT_NE(err[0].find("HOST:PORT"), std::string::npos) << err[0];
        const auto tool = tool_on(std::string("VYK_JTAG_SERVER=") + address, {"scan"});
        EXPECT_EQ(tool.status, 1);
        EXPECT_NE(tool.err.find("cannot read the entry '" + std::string(address) + "'"),
                  std::string::npos)
            << tool.err;
    }
}

TEST(ClientAddress, AFailedNameLookupSaysSo) {
    // A label of 64 characters cannot go into a DNS query: the lookup fails
    // on this machine, and no packet leaves it.
    const std::string host = std::string(64, 'a') + ".invalid";
    const auto r = tool_on("VYK_JTAG_SERVER=" + host + ":1234", {"scan"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot resolve '" + host + "': "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No route to host"), std::string::npos) << r.err;
}

// ---- whose folder and server the client trusts ----

// A made-up user, and a stand-in server run by it that counts the bytes its
// clients send: it greets each connection, then takes what comes.
struct Squatter {
    pid_t pid = -1;
    int counts[2] = {-1, -1}, stop[2] = {-1, -1};
    Squatter(uid_t uid, const std::string &path) {
        EXPECT_EQ(pipe(counts), 0);
        EXPECT_EQ(pipe(stop), 0);
        Signal listening;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(stop[1]);
            close(counts[0]);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
            const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a;
            protocol::unix_address(path, a);
            if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l, 8) != 0)
                _exit(2);
            chmod(path.c_str(), 0777);
            listening.give();
            uint32_t total = 0;
            const auto end = steady_clock::now() + seconds(3);
            while (steady_clock::now() < end) {
                pollfd p[2] = {{l, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (poll(p, 2, 100) <= 0) continue;
                if (!(p[0].revents & POLLIN)) break; // stop, with no client waiting
                const int c = ::accept(l, nullptr, nullptr);
                std::vector<uint8_t> hello;
                protocol::encode(hello, protocol::ServerHello{});
                ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
                pollfd q{c, POLLIN, 0};
                char buf[512];
                ssize_t got = 0;
                if (poll(&q, 1, 2000) == 1 && (got = ::recv(c, buf, sizeof buf, 0)) > 0)
                    total += uint32_t(got);
                ::close(c);
            }
            _exit(write(counts[1], &total, sizeof total) == sizeof total ? 0 : 3);
        }
        EXPECT_TRUE(listening.take());
    }
    // The bytes that its clients sent, once it has stopped.
    uint32_t bytes() {
        close(stop[1]);
        stop[1] = -1;
        uint32_t total = ~0u;
        pollfd p{counts[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || read(counts[0], &total, sizeof total) != sizeof total)
            ADD_FAILURE() << "no count";
        return total;
    }
    ~Squatter() {
        if (stop[1] >= 0) close(stop[1]);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        for (int f : {counts[0], counts[1], stop[0]}) close(f);
    }
};

// Runs a client as `uid` without XDG_RUNTIME_DIR: its kji_get_hardware
// code, with what it printed in `err`.
int hardware_as(uid_t uid, const std::string &server, const std::string &err_file) {
    return wait_child(spawn([&] {
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 250;
        unsetenv("XDG_RUNTIME_DIR");
        if (server.empty())
            unsetenv("VYK_JTAG_SERVER");
        else
            setenv("VYK_JTAG_SERVER", server.c_str(), 1);
        uint32_t count = 16;
        KJI_HARDWARE hw[16];
        return int(kji_get_hardware(&count, hw, 2000));
    }));
}

TEST(ClientDefaultSocket, AnotherUsersFolderOrServerIsRefusedBeforeAByteIsSent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients and servers as other users";
    // Users of this run alone, so that their default places are free.
    const uid_t me = 200000 + uid_t(getpid() % 50000) * 2, other = me + 1;
    if (wait_child(spawn([&] { return setgid(me) == 0 && setuid(me) == 0 ? 0 : 1; })) != 0)
        GTEST_SKIP() << "cannot switch to a made-up user here";
    const std::string place = "/tmp/vyk-jtag-" + std::to_string(me);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    struct Case {
        const char *what;
        uid_t folder_owner;
        mode_t folder_mode;
        bool link; // the place is a symbolic link to the folder
        uid_t server_user;
        bool named; // VYK_JTAG_SERVER=unix:PATH in place of the default
        KJI_ERROR code;
    } cases[] = {
        {"another user's folder", other, 0755, false, other, false, KJI_SIM_ERR_SERVER_REFUSED},
        {"a folder open to others", me, 0755, false, me, false, KJI_SIM_ERR_SERVER_REFUSED},
        {"a link to the user's folder", me, 0700, true, me, false, KJI_SIM_ERR_SERVER_REFUSED},
        {"another user's server, named", other, 0755, false, other, true,
         KJI_SIM_ERR_SERVER_REFUSED},
        // The user's own: the hello goes out (and the squatter never answers it).
        {"the user's own folder and server", me, 0700, false, me, false, KJI_SIM_ERR_SERVER_LOST},
    };
    // The place and the folder go after each case, whatever happened in it.
    struct Clean {
        std::string cmd;
        ~Clean() { EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd; }
    };
    for (const auto &c : cases) {
        Clean clean{"rm -rf '" + place + "' '" + dir.file("folder") + "'"};
        const std::string folder = c.link || c.named ? dir.file("folder") : place;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        if (c.link) {
            ASSERT_EQ(symlink(folder.c_str(), place.c_str()), 0);
        }
        const std::string sock = folder + "/server.sock";
        uint32_t sent = 0;
        int code = -1;
        {
            Squatter squatter(c.server_user, sock);
            code = hardware_as(me, c.named ? "unix:" + sock : "", dir.file("err"));
            sent = squatter.bytes();
        }
        const auto err = lines_of(read_file(dir.file("err")));
        EXPECT_EQ(code, c.code) << c.what << ": " << read_file(dir.file("err"));
        if (c.code == KJI_SIM_ERR_SERVER_REFUSED) {
            EXPECT_EQ(sent, 0u) << c.what;
            ASSERT_EQ(err.size(), 1u) << c.what << ": " << read_file(dir.file("err"));
            EXPECT_EQ(err[0].rfind("vyk_sim: ", 0), 0u) << err[0];
        } else {
            EXPECT_GT(sent, 0u) << c.what;
        }
    }
}

} // namespace

// ---- the status document ----

namespace {

TEST(ServerStatus, CountsClientsHandlesLocksAndTheChainsOwner) {
    TempDir dir;
    TestServer server(dir);
    Signal ready, release;
    // A client with the bus node open and locked, and the chain's lock.
    const pid_t holder = spawn([&] {
        set_env(server.env());
        jtag_node n{};
        if (open_bus(n) != 0 || kji_lock(n.handle, 0, 1) != 0) return 1;
        KJI_HARDWARE hw[1];
        uint32_t count = 1;
        if (kji_get_hardware(&count, hw, 1000) != 0 || kji_lock_chain(hw[0].chain, 1000) != 0)
            return 2;
        ready.give();
        release.take(20000);
        return 0;
    });
    ASSERT_TRUE(ready.take());
    // The start's probe of the socket may still be in its hello exchange on
    // a loaded machine: the document is read once that connection is gone.
    nlohmann::json held;
    ASSERT_TRUE(server.comes_to([&](const nlohmann::json &j) {
        held = j;
        return j["connections"]["unix"]["handshake"] == 0;
    })) << server.log()
        << held;
    EXPECT_EQ(held["format"], 1);
    EXPECT_EQ(held["pid"], server.pid());
    ASSERT_EQ(held["clients"].size(), 1u) << held;
    const nlohmann::json &c = held["clients"][0];
    EXPECT_EQ(c["id"], 1);
    EXPECT_EQ(c["pid"], holder);
    EXPECT_EQ(c["handles"], 1) << held;
    EXPECT_EQ(c["node_locks"], 1) << held;
    EXPECT_EQ(c["connections"], 1) << held;
    EXPECT_EQ(held["connections"]["unix"]["admitted"], 1) << held;
    EXPECT_EQ(held["connections"]["unix"]["handshake"], 0) << held;
    EXPECT_EQ(held["connections"]["tcp"]["open"], 0) << held;
    EXPECT_EQ(held["handles"], 1);
    EXPECT_EQ(held["node_locks"], 1);
    ASSERT_FALSE(held["chains"].empty());
    EXPECT_EQ(held["chains"][0]["owner"], "library") << held;
    EXPECT_NE(held["chains"][0]["owner_thread"], 0) << held;
    EXPECT_EQ(held["chains"][0]["node_locks"], 1) << held;
    EXPECT_EQ(held["chains"][0]["handles"], 1) << held;
    EXPECT_TRUE(held["remote_bitbang"].empty());
    // Written for this user alone, renamed into place (nothing left beside).
    struct stat st {};
    ASSERT_EQ(lstat(server.status_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(lstat((server.status_file() + ".next").c_str(), &st), 0);

    // Killed: its session, handle and locks go, and the chain has no owner.
    kill(holder, SIGKILL);
    EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
    ASSERT_TRUE(server.idle()) << server.log() << server.status();
    const nlohmann::json after = server.status();
    EXPECT_GT(after["sequence"], held["sequence"]);
    EXPECT_EQ(after["chains"][0]["owner"], "none") << after;
    EXPECT_EQ(after["chains"][0]["owner_thread"], 0) << after;
    EXPECT_EQ(after["chains"][0]["handles"], 0) << after;
    EXPECT_EQ(after["connections"]["unix"]["admitted"], 0) << after;
    // The status file goes with the server.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(lstat(server.status_file().c_str(), &st), 0);
}

// A status file that cannot be written is said in the log; the server
// serves on.
TEST(ServerStatus, AFileThatCannotBeWrittenIsLogged) {
    TempDir dir;
    TestServer server(dir, "", {"--status-file", dir.file("no/such/folder/status.json")});
    EXPECT_TRUE(
        server.log_has("cannot write the status file " + dir.file("no/such/folder/status.json")))
        << server.log();
    const int r = in_child(server.env(), [] {
        jtag_node n{};
        return open_bus(n) == 0 && jtag_close(&n) == 0 ? 0 : 1;
    });
    EXPECT_EQ(r, 0) << server.log();
}

} // namespace
