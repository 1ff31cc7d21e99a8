// SPDX-License-Identifier: Apache-2.0
// One vyk-jtag-server shared by many programs: state that outlives a tool's
// run, locks between clients, clients and servers that die.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/file.h>

#include <nlohmann/json.hpp>

#include "jtag_client.h"
#include "server_support.hpp"
#include "vyk_jtaglib.h"
#include "vyk_sim/codes.h"

using namespace vyk_test;
using namespace std::chrono;

namespace {

// A record on the bus node of the demo board, set up; 0 on success.
int open_bus(jtag_node &n) {
    if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "test", 0, &n) != 0) return 1;
    return jtag_tovera_init(&n) == 0 ? 0 : 2;
}

// Writes the demo board to `path` with the text `from` replaced by `to`.
void demo_board_with(const std::string &path, const std::string &from, const std::string &to) {
    std::string board = read_file(board_path("demo.json"));
    const size_t at = board.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    board.replace(at, from.size(), to);
    write_file(path, board);
}

TEST(ServerSharing, StateOutlivesEachToolRun) {
    TempDir dir;
    TestServer server(dir);
    const auto w = tool_on(server.env(), {"mem", "write", "0x100", "--hex", "00112233"});
    ASSERT_EQ(w.status, 0) << w.err;
    const auto r = tool_on(server.env(), {"mem", "read", "0x100", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("00 11 22 33"), std::string::npos) << r.out;

    // The demo node loops its inputs back to its outputs.
    ASSERT_EQ(tool_on(server.env(), {"pio", "write", "0x5a5a"}).status, 0);
    const auto p = tool_on(server.env(), {"pio", "read"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("5a5a"), std::string::npos) << p.out;

    // Each run was a client that came and left.
    EXPECT_TRUE(server.log_has("client 4 left"));
    EXPECT_NE(server.log().find("application \"vyk-jtag\""), std::string::npos);
}

// A child that opens the bus node and holds its lock until released (or
// killed). The constructor returns once the lock is held.
class LockHolder {
public:
    explicit LockHolder(const std::string &env) {
        child_ = std::make_unique<vyk_test::Child>(
            [&] {
                ready_.close_read();
                release_.close_write();
                jtag_node n{};
                if (open_bus(n) != 0 || kji_lock(n.handle, 0, 1) != 0) return 1;
                char c = 1;
                if (!ready_.write(&c, 1)) return 2;
                // Released, or the test's end (its end of the pipe closed).
                release_.read_byte(c, std::chrono::minutes(5));
                return kji_unlock(n.handle) == 0 ? 0 : 4;
            },
            std::vector<std::string>{env});
        ready_.close_write();
        release_.close_read();
        char c;
        std::string why;
        const bool held = ready_.read_byte(c, std::chrono::seconds(20), &why);
        EXPECT_TRUE(held) << "the child holds no lock: " << why << "; its exit status "
                          << (held ? -1 : child_->kill_now());
    }
    ~LockHolder() {
        child_.reset(); // killed by its pid if it still runs
    }
    // Lets go of the lock; the child's exit status.
    int release() {
        char c = 1;
        EXPECT_TRUE(release_.write(&c, 1));
        return reap();
    }
    void kill_now() { child_->kill_now(); }

private:
    int reap() { return child_->wait(std::chrono::milliseconds(20000)); }
    ChildPipe ready_, release_;
    std::unique_ptr<vyk_test::Child> child_;
};

TEST(ServerSharing, ALockHeldPastTheTimeOutThenReleased) {
    TempDir dir;
    TestServer server(dir);
    LockHolder holder(server.env());
    const auto blocked = tool_on(server.env(), {"mem", "read", "0", "4"});
    EXPECT_EQ(blocked.status, 1);
    const std::string said = blocked.out + blocked.err;
    EXPECT_NE(said.find("kji_lock(), err=" + std::to_string(KJI_SIM_ERR_NODE_TIMEOUT)),
              std::string::npos)
        << said;
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(tool_on(server.env(), {"mem", "read", "0", "4"}).status, 0);
}

TEST(ServerSharing, AKilledClientsLockIsFreedAtOnce) {
    TempDir dir;
    TestServer server(dir);
    LockHolder holder(server.env());
    holder.kill_now();
    ASSERT_TRUE(server.no_clients()) << server.log() << server.status();

    // Were the lock still held, the tool's lock would time out and it would fail.
    const auto r = tool_on(server.env(), {"mem", "read", "0", "4"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The server holds nothing of either client.
    EXPECT_TRUE(server.idle());
}

TEST(ServerSharing, AServerKilledDuringTransfersFailsItsClientsInBoundedTime) {
    TempDir dir;
    TestServer server(dir);
    // A library client reading in a loop (it says so once its first read is
    // done), and a terminal polling the stream.
    ChildPipe ready;
    vyk_test::Child reader(
        [&] {
            ready.close_read();
            jtag_node n{};
            if (open_bus(n) != 0) return 10;
            std::vector<uint8_t> buf(1 << 20);
            for (bool first = true;; first = false) {
                if (jtag_tovera_read(&n, 0, buf.data(), int32_t(buf.size())) != 0) return 0;
                const char c = 1;
                if (first && !ready.write(&c, 1)) return 11;
            }
        },
        std::vector<std::string>{server.env()});
    ready.close_write();
    char c;
    std::string why;
    if (!ready.read_byte(c, seconds(20), &why)) {
        const int status = reader.kill_now();
        FAIL() << "the reader read nothing: " << why << "; its exit status " << status << "\n"
               << server.log();
    }
    Process terminal({tool_path, "terminal"}, {server.env()}, dir.file("t.out"), dir.file("t.err"));
    terminal.write_stdin("hello\n");
    ASSERT_TRUE(eventually(
        [&] { return read_file(dir.file("t.out")).find("hello") != std::string::npos; }));
    std::this_thread::sleep_for(milliseconds(100));
    server.kill_now();

    const auto start = steady_clock::now();
    EXPECT_EQ(terminal.wait(milliseconds(10000)), 1);
    // The library's diagnostics, then the tool's one line.
    const auto err = lines_of(read_file(dir.file("t.err")));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back().rfind("vyk-jtag: ", 0), 0u) << read_file(dir.file("t.err"));
    int tool_lines = 0;
    for (const auto &l : err) tool_lines += l.rfind("vyk-jtag: ", 0) == 0;
    EXPECT_EQ(tool_lines, 1);
    const int st = reader.wait(milliseconds(10000));
    ASSERT_GE(st, 0);
    EXPECT_EQ(st, 0);
    EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
}

// A board of 32 bus nodes: two devices, DEVA and DEVB, of 16 each.
std::string many_bus_nodes() {
    std::string devices;
    for (const char *dev : {"DEVA", "DEVB"}) {
        std::string nodes;
        for (int k = 0; k < 16; ++k)
            nodes += std::string(k ? "," : "") + R"({"node_id": )" + std::to_string(k) +
                     R"(, "kind": "tovera", "type": 2, "version": 1, "instance": )" +
                     std::to_string(k) +
                     R"(, "memory_size": "0x10000", "address_width": 32, "data_width": 32,)"
                     R"( "mode_width": 4, "latency": 3})";
        devices += std::string(devices.empty() ? "" : ",") +
                   R"({"device_id": "0x10001ffd", "device_name": ")" + dev + R"(", "nodes": [)" +
                   nodes + "]}";
    }
    return R"({"hardware": [{"hardware_name": "SimCable", "port_name": "sim-0", "devices": [)" +
           devices + "]}]}";
}

TEST(ServerSharing, ManyClientsEachKeepTheirOwnMemory) {
    TempDir dir;
    write_file(dir.file("board.json"), many_bus_nodes());
    TestServer server(dir, dir.file("board.json"));
    constexpr int threads = 24, processes = 8, region = 32 * 1024;
    // Each client has a bus node of its own (a transfer is two scans, the
    // address and then the data, and is not atomic against another client of
    // the same node); all share the chain, the connection limits and the
    // server's threads. Each writes its pattern, reads it back while the
    // others work, and answers what went wrong.
    auto pattern = [](int id, int i, int round) { return uint8_t(id * 31 + i * 7 + round); };
    auto open_own = [](int id, jtag_node &n) {
        if (jtag_init(nullptr, nullptr, nullptr, id < 16 ? "DEVA" : "DEVB", 2, id % 16, "test", 0,
                      &n) != 0)
            return 1;
        return jtag_tovera_init(&n) == 0 ? 0 : 2;
    };
    // All records are opened before any transfer, one at a time (a lock on a
    // file, across processes): a selection during another client's jtag_init
    // is busy (36), and a long row of them would run out the library's
    // retries. The test then lets every client go at once.
    const std::string opening = dir.file("opening");
    int opened[2], go[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(go), 0);
    auto client = [&](int id) -> int {
        jtag_node n{};
        const int fd = open(opening.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) return 8;
        const int open_status = open_own(id, n);
        close(fd);
        char c = 1;
        if (write(opened[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 9;
        if (open_status != 0) return 1;
        std::vector<uint8_t> data(region), back(region);
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < region; ++i) data[i] = pattern(id, i, round);
            if (jtag_tovera_write(&n, 0x100, data.data(), region) != 0) return 2;
            if (jtag_tovera_read(&n, 0x100, back.data(), region) != 0) return 3;
            if (back != data) return 4;
        }
        return jtag_close(&n) == 0 ? 0 : 5;
    };
    std::vector<std::unique_ptr<vyk_test::Child>> kids;
    for (int p = 0; p < processes; ++p)
        kids.push_back(std::make_unique<vyk_test::Child>([&, p] { return client(threads + p); },
                                                         std::vector<std::string>{server.env()}));
    kids.push_back(std::make_unique<vyk_test::Child>(
        [&] {
            std::vector<std::thread> ts;
            std::atomic<int> bad{0};
            for (int t = 0; t < threads; ++t)
                ts.emplace_back([&, t] {
                    if (client(t) != 0) ++bad;
                });
            for (auto &t : ts) t.join();
            return bad.load();
        },
        std::vector<std::string>{server.env()}));
    // Only the children write: a read ends once they all have.
    close(opened[1]);
    opened[1] = -1;
    int ready = 0;
    for (; ready < threads + processes; ++ready) {
        pollfd p{opened[0], POLLIN, 0};
        char c;
        if (poll(&p, 1, 60000) != 1 || read(opened[0], &c, 1) != 1) break;
    }
    EXPECT_EQ(ready, threads + processes);
    const std::vector<char> all(size_t(threads + processes), 1);
    EXPECT_EQ(write(go[1], all.data(), all.size()), ssize_t(all.size()));
    for (auto &k : kids) {
        const int st = k->wait(milliseconds(120000));
        EXPECT_EQ(st, 0);
    }
    for (int fd : {opened[0], go[0], go[1]}) close(fd);
    // Every node holds what its client wrote last.
    const int checked = in_child(server.env(), [&] {
        std::vector<uint8_t> back(region);
        for (int id = 0; id < threads + processes; ++id) {
            jtag_node n{};
            if (open_own(id, n) != 0) return 1;
            if (jtag_tovera_read(&n, 0x100, back.data(), region) != 0) return 2;
            for (int i = 0; i < region; ++i)
                if (back[i] != pattern(id, i, 3)) return 3;
            jtag_close(&n);
        }
        return 0;
    });
    EXPECT_EQ(checked, 0);
}

TEST(ServerSharing, ManyClientsShareOneBusNodeUnderTheChainLock) {
    TempDir dir;
    TestServer server(dir);
    // 32 threads, each on its own connection with a record of its own on the
    // demo board's one bus node, each with its own 32 KiB region. A transfer
    // is two scans, so each holds the chain lock around its write and read
    // back: the others then wait for the chain lock in arrival order. The
    // records are opened first, one at a time: a selection during another
    // client's chain lock (that of jtag_init too) is busy (36), and the
    // library retries it with the node's lock held, which a third client's
    // scan may wait for past its time-out.
    constexpr int clients = 32, region = 32 * 1024;
    const int bad = in_child(server.env(), [] {
        std::mutex m, opening;
        std::condition_variable all_open;
        int opened = 0;
        std::atomic<int> failed{0};
        auto client = [&](int id) -> int {
            jtag_node n{};
            int open;
            {
                std::lock_guard<std::mutex> one_at_a_time(opening);
                open = open_bus(n);
            }
            {
                std::unique_lock<std::mutex> g(m);
                ++opened;
                all_open.notify_all();
                all_open.wait(g, [&] { return opened == clients; });
            }
            if (open != 0) return 1;
            KJI_HARDWARE hw[16];
            uint32_t count = 16;
            if (kji_get_hardware(&count, hw, 1000) != 0 || count == 0) return 2;
            std::vector<uint8_t> data(region), back(region);
            const uint32_t at = uint32_t(id) * region;
            for (int round = 0; round < 4; ++round) {
                for (int i = 0; i < region; ++i) data[i] = uint8_t(id * 31 + i * 7 + round);
                if (kji_lock_chain(hw[0].chain, 60000) != 0) return 3;
                const bool ok = jtag_tovera_write(&n, at, data.data(), region) == 0 &&
                                jtag_tovera_read(&n, at, back.data(), region) == 0;
                if (kji_unlock_chain(hw[0].chain) != 0) return 4;
                if (!ok) return 5;
                if (back != data) return 6;
            }
            return jtag_close(&n) == 0 ? 0 : 7;
        };
        std::vector<std::thread> ts;
        for (int t = 0; t < clients; ++t)
            ts.emplace_back([&, t] {
                if (client(t) != 0) ++failed;
            });
        for (auto &t : ts) t.join();
        return failed.load();
    });
    EXPECT_EQ(bad, 0) << server.log();
}

TEST(ServerSharing, ThreadsOfOneProcessWaitForEachOthersLocks) {
    TempDir dir;
    TestServer server(dir);
    // One thread holds a handle's lock; another thread of the same process,
    // on a record of its own, waits for it over its own connection.
    const int r = in_child(server.env(), [] {
        jtag_node a{}, b{};
        if (open_bus(a) != 0 || open_bus(b) != 0) return 1;
        if (kji_lock(a.handle, 0, 1) != 0) return 2;
        std::thread t([&] {
            std::this_thread::sleep_for(milliseconds(100));
            kji_unlock(a.handle);
        });
        const auto start = steady_clock::now();
        const KJI_ERROR got = kji_lock(b.handle, 5000, 1);
        const auto waited = steady_clock::now() - start;
        t.join();
        if (got != 0) return 3;
        if (waited < milliseconds(80)) return 4;
        // The same handle from another thread is refused at once.
        int busy = -1;
        std::thread u([&] { busy = kji_lock(b.handle, 1000, 1); });
        u.join();
        return busy == KJI_SIM_ERR_HANDLE_BUSY ? 0 : 5;
    });
    EXPECT_EQ(r, 0);
}

TEST(ServerSharing, TheCablesFiguresInTheLogAndTheTrace) {
    TempDir dir;
    demo_board_with(dir.file("board.json"), R"("server_name": "localhost",)",
                    R"("server_name": "localhost", "cable": "usb-hs",)");
    TestServer server(dir, dir.file("board.json"), {"--trace", dir.file("trace.json")});
    ASSERT_EQ(tool_on(server.env(), {"mem", "read", "0", "64K"}).status, 0);
    // The client's figures when it leaves, every cable's on SIGUSR1.
    ASSERT_TRUE(server.log_has("client 1 on cable 0"));
    const std::regex modeled("client 1 on cable 0[^\\n]*: ([0-9]+) round trips, ([0-9]+) TCK bits, "
                             "([0-9.]+) ms modeled");
    std::smatch m;
    const std::string log = server.log();
    ASSERT_TRUE(std::regex_search(log, m, modeled)) << log;
    EXPECT_GT(std::stoul(m[2]), 64u * 1024 * 8); // at least the data read
    EXPECT_GT(std::stod(m[3]), 64 * 1024 * 8 / 24e6 * 1e3);
    kill(server.pid(), SIGUSR1);
    EXPECT_TRUE(server.log_has("usb-hs"));
    EXPECT_EQ(server.stop(), 0);
    // The trace ends as a whole document once the server stops.
    const auto doc = nlohmann::json::parse(read_file(dir.file("trace.json")));
    uint64_t scans = 0;
    for (const auto &e : doc.at("traceEvents")) scans += e.at("ph") == "X";
    EXPECT_EQ(scans, std::stoul(m[1]));
}

TEST(ServerSharing, AServerAndTheEmbeddedBoardMergedInOneList) {
    TempDir dir;
    demo_board_with(dir.file("board.json"), R"("hardware_name": "SimCable")",
                    R"("hardware_name": "SharedCable")");
    TestServer server(dir, dir.file("board.json"));
    const std::string both = server.env() + ",embedded";
    const auto scan = tool_on(both, {"scan"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    const size_t shared = scan.out.find("SharedCable"), local = scan.out.find("SimCable");
    EXPECT_NE(shared, std::string::npos) << scan.out;
    EXPECT_NE(local, std::string::npos) << scan.out;
    EXPECT_LT(shared, local); // in the order of the list

    // Each call goes to the board that gave its node: what is written on the
    // server's stays there, the embedded one is fresh in every run.
    const std::vector<std::string> data{"--hex", "c0ffee"};
    for (const char *hw : {"SharedCable", "SimCable"}) {
        std::vector<std::string> args{"mem", "write", "--hardware", hw, "0x40"};
        args.insert(args.end(), data.begin(), data.end());
        ASSERT_EQ(tool_on(both, args).status, 0) << hw;
    }
    const auto on_server = tool_on(both, {"mem", "read", "--hardware", "SharedCable", "0x40", "3"});
    const auto in_process = tool_on(both, {"mem", "read", "--hardware", "SimCable", "0x40", "3"});
    EXPECT_NE(on_server.out.find("c0 ff ee"), std::string::npos) << on_server.out << on_server.err;
    EXPECT_NE(in_process.out.find("00 00 00"), std::string::npos)
        << in_process.out << in_process.err;
}

TEST(ServerSharing, UnreachableOrMalformedServersFailTheSearch) {
    TempDir dir;
    for (const std::string &env : {"VYK_JTAG_SERVER=unix:" + dir.file("none.sock"),
                                   std::string("VYK_JTAG_SERVER=no-port-here")}) {
        const auto r = tool_on(env, {"scan"});
        EXPECT_EQ(r.status, 1) << env;
        EXPECT_NE(r.err.find("vyk_sim: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("vyk-jtag: "), std::string::npos) << r.err;
    }
}

} // namespace
