// SPDX-License-Identifier: Apache-2.0
// A server whose chain is external: its hardware entry's "chain" names a
// remote_bitbang target, here a second vyk-jtag-server's endpoint serving a
// modeled board. The library through the first server gives what it gives on
// the modeled board itself; the IDCODEs and IR lengths are checked when the
// server starts; a target that dies, or answers what it should not, fails
// that chain's scans with one log line while the server serves on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "server_support.hpp"
#include "drivers/bitbang.hpp"
#include "drivers/library.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vyk_test::board_path;
using vyk_test::eventually;
using vyk_test::Process;
using vyk_test::read_file;
using vyk_test::TempDir;
using vyk_test::TestServer;
using vyk_test::tool_on;
using vyk_test::tool_path;
using vyk_test::ToolResult;
using vyk_test::write_file;

json load_json(const std::string &path) { return json::parse(read_file(path)); }

// Board `source` with hardware entry 0's chain at the target `rbb`, written
// to dir/name; `edit` changes it first (ids, lengths, more entries).
std::string external_board(const TempDir &dir, const std::string &name, const std::string &source,
                           const std::string &rbb, const std::function<void(json &)> &edit = {}) {
    json b = load_json(source);
    b["hardware"][0]["chain"] = {{"remote_bitbang", "unix:" + rbb}};
    if (edit) edit(b);
    const std::string path = dir.file(name);
    write_file(path, b.dump(1));
    return path;
}

// The same board with a second hardware entry, a modeled copy of the first
// on port "sim-1"; the external one is on port "ext-0".
void add_modeled_entry(json &b) {
    json modeled = b["hardware"][0];
    modeled.erase("chain");
    modeled["port_name"] = "sim-1";
    b["hardware"][0]["port_name"] = "ext-0";
    b["hardware"].push_back(modeled);
}

// How many times `text` occurs in `log`.
size_t count_of(const std::string &log, const std::string &text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// A server serving `board` with its remote_bitbang endpoint at dir/rbb.sock.
struct Target {
    TempDir dir;
    std::string rbb = dir.file("rbb.sock");
    std::unique_ptr<TestServer> server;
    explicit Target(const std::string &board) {
        server = std::make_unique<TestServer>(
            dir, board, std::vector<std::string>{"--remote-bitbang", "unix:" + rbb});
        EXPECT_TRUE(server->log_has("remote_bitbang on unix:" + rbb)) << server->log();
    }
};

// A man in the middle between a server and its target, both ways byte for
// byte until told to misbehave, counting what crosses: the bytes the server
// sends, the TDO answers, and the turns (answers that came after the server
// had sent since the last ones: the round trips the server waited for).
class Proxy {
public:
    enum class Mode { forward, garbage, extra, silent, close };
    Proxy(const std::string &path, const std::string &target) : target_(target) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        EXPECT_EQ(::pipe(stop_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~Proxy() {
        const char c = 0;
        EXPECT_EQ(::write(stop_[1], &c, 1), 1);
        thread_.join();
        for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
    }
    void set(Mode m) { mode_ = m; }
    uint64_t sent() const { return sent_; }
    uint64_t answers() const { return answers_; }
    uint64_t turns() const { return turns_; }

private:
    void run() {
        int front = -1, back = -1;
        bool server_sent = false;
        for (;;) {
            pollfd p[4] = {{stop_[0], POLLIN, 0},
                           {listen_, POLLIN, 0},
                           {front, short(front >= 0 ? POLLIN : 0), 0},
                           {back, short(back >= 0 ? POLLIN : 0), 0}};
            if (::poll(p, 4, -1) <= 0 || p[0].revents) break;
            if (p[1].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (front >= 0) {
                    ::close(fd); // one server at a time
                } else {
                    front = fd;
                    back = vyk_sim::protocol::connect_unix(target_);
                }
            }
            char buf[65536];
            if (front >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(front, buf, sizeof buf, 0);
                if (n <= 0) break;
                sent_ += uint64_t(n);
                server_sent = true;
                if (!send_all(back, buf, size_t(n))) break;
            }
            if (back >= 0 && (p[3].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::recv(back, buf, sizeof buf - 1, 0);
                if (n <= 0) break;
                answers_ += uint64_t(n);
                if (server_sent) ++turns_;
                server_sent = false;
                const Mode m = mode_;
                if (m == Mode::close) break;
                if (m == Mode::silent) continue;
                if (m == Mode::garbage) buf[0] = 'x';
                if (m == Mode::extra) buf[n++] = '1';
                if (!send_all(front, buf, size_t(n))) break;
            }
        }
        for (int fd : {front, back})
            if (fd >= 0) ::close(fd);
    }
    static bool send_all(int fd, const char *b, size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            b += k;
            n -= size_t(k);
        }
        return true;
    }
    std::string target_;
    int listen_ = -1, stop_[2] = {-1, -1};
    std::atomic<Mode> mode_{Mode::forward};
    std::atomic<uint64_t> sent_{0}, answers_{0}, turns_{0};
    std::thread thread_;
};

// ---- the library through an external chain ----

// The tool's bus, stream and port commands through the external chain give
// what they give on the modeled board served directly.
TEST(ExternalChain, ToolGivesWhatTheModeledBoardGives) {
    const std::string demo = board_path("demo.json");
    Target target(demo);
    TempDir fdir, mdir;
    TestServer front(fdir, external_board(fdir, "ext.json", demo, target.rbb));
    TestServer modeled(mdir, demo);
    ASSERT_TRUE(target.server->bitbang_holds()) << target.server->log();

    const std::string a = vyk_test::random_bytes(5001, 7), b = vyk_test::random_bytes(70000, 8);
    write_file(fdir.file("a"), a);
    write_file(fdir.file("b"), b);
    const std::string text = "a stream through the chain and back\n" + std::string(3000, 'z');
    const std::vector<std::vector<std::string>> runs = {
        {"scan"},
        {"info", "--type", "2"},
        {"mem", "write", "0x13", "-i", fdir.file("a")},
        {"mem", "verify", "0x2001", "-i", fdir.file("b"), "--block", "4K"},
        {"mem", "read", "0x10", "5010", "--raw"},
        {"mem", "read", "0x2000", "70002", "--raw"},
        {"mem", "read", "0x14", "8", "--width", "32"},
        {"pio", "status"},
        {"pio", "write", "0x5a3c"},
        {"pio", "read"},
        {"terminal", "--idle", "300"},
    };
    for (const auto &args : runs) {
        std::string line;
        for (const auto &s : args) line += s + " ";
        SCOPED_TRACE(line);
        const std::string input = args[0] == "terminal" ? text : "";
        const ToolResult got = tool_on(front.env(), args, input);
        const ToolResult want = tool_on(modeled.env(), args, input);
        EXPECT_EQ(got.status, 0) << got.err << front.log();
        EXPECT_EQ(want.status, 0) << want.err;
        EXPECT_EQ(got.out, want.out);
        if (args[0] == "terminal") {
            EXPECT_EQ(got.out, text);
        }
        if (args.size() > 3 && args[2] == "0x10") {
            EXPECT_EQ(got.out.substr(3, a.size()), a);
        }
        if (args.size() > 3 && args[2] == "0x2000") {
            EXPECT_EQ(got.out.substr(1, b.size()), b);
        }
    }
}

// The C library's bus transfers of many sizes and alignments.
TEST(ExternalChain, LibraryBusTransfersOfManySizesAndAlignments) {
    const std::string board = board_path("three_devices.json");
    Target target(board);
    TempDir fdir;
    TestServer front(fdir, external_board(fdir, "ext.json", board, target.rbb));
    const struct {
        uint32_t address;
        size_t size;
    } cases[] = {{0, 1}, {1, 3}, {2, 4}, {3, 5}, {0x101, 7}, {0x40, 64}, {0x7, 1029}, {0, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + "+" + std::to_string(c.size));
        std::vector<uint8_t> data(c.size);
        for (size_t i = 0; i < c.size; ++i) data[i] = uint8_t(i * 37 + c.address);
        vyk_test::drivers::LibraryClient client;
        client.start({front.env()}, [&] {
            return vyk_test::drivers::library_ops::tovera_round_trip(c.address, data);
        });
        const auto r = client.finish(60s);
        EXPECT_EQ(r.status, vyk_test::drivers::Status::ok) << r.code << front.log();
    }
}

// A client of `server` that opens the bus node, reads a 32-bit word `n`
// times and closes it.
void bus_reads(const TestServer &server, int n) {
    vyk_test::drivers::LibraryClient client;
    client.start({server.env()}, [n] {
        jtag_node node{};
        if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "reads", 0, &node) != 0) return 1;
        if (jtag_tovera_init(&node) != 0) return 2;
        uint32_t word = 0;
        for (int i = 0; i < n; ++i)
            if (jtag_tovera_read(&node, 0x40, &word, 4) != 0) return 3;
        return jtag_close(&node) == 0 ? 0 : 4;
    });
    EXPECT_EQ(client.finish(60s).status, vyk_test::drivers::Status::ok) << server.log();
}

// Round trips and bytes of one 32-bit bus read: the scans' cycles go out in
// one write and their answers come back together, so a read costs the round
// trips of its scans, never one a bit.
TEST(ExternalChain, ABusReadCostsARoundTripAScan) {
    const std::string board = board_path("three_devices.json");
    Target target(board);
    TempDir fdir;
    const std::string via = fdir.file("proxy.sock");
    Proxy proxy(via, target.rbb);
    TestServer front(fdir, external_board(fdir, "ext.json", board, via));
    const uint64_t s0 = proxy.sent(), a0 = proxy.answers(), t0 = proxy.turns();
    bus_reads(front, 1);
    const uint64_t s1 = proxy.sent(), a1 = proxy.answers(), t1 = proxy.turns();
    bus_reads(front, 101);
    const uint64_t s2 = proxy.sent(), a2 = proxy.answers(), t2 = proxy.turns();
    const double sent = double((s2 - s1) - (s1 - s0)) / 100,
                 answers = double((a2 - a1) - (a1 - a0)) / 100,
                 turns = double((t2 - t1) - (t1 - t0)) / 100;
    std::printf("one 32-bit bus read: %.1f remote_bitbang bytes sent, %.1f TDO answers, "
                "%.1f round trips\n",
                sent, answers, turns);
    RecordProperty("bytes_per_read", std::to_string(sent));
    RecordProperty("round_trips_per_read", std::to_string(turns));
    // A bus read is an address scan and a data scan.
    EXPECT_GE(turns, 1.0);
    EXPECT_LE(turns, 2.0);
    EXPECT_GT(sent, 100.0);
    EXPECT_LT(answers, sent / 4);
    // The cable's figures count every TCK cycle that crossed, two bytes each
    // (TCK low and high) beside the samples ('R'), and a round trip for each
    // selection and scan, as on a modeled chain (the wire waits only for the
    // scans: a selection goes out with the scan after it).
    auto figures = [](const TestServer &server, int client) {
        std::smatch m;
        const std::string log = server.log();
        const std::regex re("client " + std::to_string(client) +
                            " on cable 0, [^:]*: ([0-9]+) round trips, ([0-9]+) TCK bits");
        EXPECT_TRUE(std::regex_search(log, m, re)) << log;
        return m.empty() ? std::make_pair(0.0, 0.0)
                         : std::make_pair(std::stod(m[1]), std::stod(m[2]));
    };
    ASSERT_TRUE(front.log_has("client 2 on cable 0"));
    const auto one = figures(front, 1), many = figures(front, 2);
    const double charged = (many.first - one.first) / 100, tck = (many.second - one.second) / 100;
    EXPECT_EQ(tck, (sent - answers) / 2);
    EXPECT_GE(charged, turns);
    // The modeled chain, which knows its registers, clocks no more.
    TempDir mdir;
    TestServer modeled(mdir, board);
    bus_reads(modeled, 1);
    bus_reads(modeled, 101);
    ASSERT_TRUE(modeled.log_has("client 2 on cable 0"));
    const auto mone = figures(modeled, 1), mmany = figures(modeled, 2);
    const double mcharged = (mmany.first - mone.first) / 100,
                 mtck = (mmany.second - mone.second) / 100;
    std::printf("charged to the cable: external %.1f round trips, %.1f TCK; modeled %.1f round "
                "trips, %.1f TCK\n",
                charged, tck, mcharged, mtck);
    EXPECT_LE(mtck, tck);
}

// The server's own remote_bitbang endpoint reaches the external chain too,
// bit by bit: JTAG software on the first server reads the target's IDCODEs.
TEST(ExternalChain, TheServersOwnEndpointReachesTheExternalChain) {
    const std::string board = board_path("three_devices.json");
    Target target(board);
    TempDir fdir;
    const std::string own = fdir.file("own.sock");
    TestServer front(fdir, external_board(fdir, "ext.json", board, target.rbb),
                     {"--remote-bitbang", "unix:" + own});
    ASSERT_TRUE(front.log_has("remote_bitbang on unix:" + own)) << front.log();
    vyk_test::drivers::RawBitbang raw(own);
    const auto r = raw.read_idcodes(3);
    ASSERT_EQ(r.status, vyk_test::drivers::Status::ok) << r.err << front.log();
    // Nearest TDO first.
    EXPECT_EQ(vyk_test::drivers::rbb_word(r.out, 0), 0x10003ffdu);
    EXPECT_EQ(vyk_test::drivers::rbb_word(r.out, 32), 0x10001ffdu);
    EXPECT_EQ(vyk_test::drivers::rbb_word(r.out, 64), 0x10002ffdu);
    raw.close();
    // Once it has left, the library's scans go on.
    ASSERT_TRUE(front.bitbang_free()) << front.log();
    EXPECT_EQ(tool_on(front.env(), {"mem", "read", "0", "4"}).status, 0) << front.log();
}

// The entry's cable (paced) and the trace work on an external chain as on a
// modeled one: modeled time for the TCK cycles clocked, one event a scan.
TEST(ExternalChain, TheCableAndTheTraceWorkAsOnAModeledChain) {
    const std::string board = board_path("three_devices.json");
    Target target(board);
    TempDir fdir;
    const std::string trace = fdir.file("trace.json");
    TestServer front(fdir,
                     external_board(fdir, "ext.json", board, target.rbb,
                                    [](json &b) {
                                        b["hardware"][0]["cable"] = "usb-hs";
                                        b["hardware"][0]["pace"] = true;
                                    }),
                     {"--trace", trace});
    EXPECT_EQ(tool_on(front.env(), {"mem", "read", "0", "64"}).status, 0) << front.log();
    ASSERT_TRUE(front.log_has("client 1 on cable 0")) << front.log();
    std::smatch m;
    const std::string log = front.log();
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex("client 1 on cable 0, [^:]*: [0-9]+ round trips, [0-9]+ TCK bits, "
                   "([0-9.]+) ms modeled")))
        << log;
    EXPECT_GT(std::stod(m[1]), 0.0);
    EXPECT_EQ(front.stop(), 0);
    const json t = json::parse(read_file(trace), nullptr, false);
    ASSERT_TRUE(t.is_object() && t.contains("traceEvents")) << read_file(trace);
    size_t scans = 0;
    for (const auto &e : t["traceEvents"])
        if (e.value("name", "") == "scan" && e["args"].value("node", "") == "SIMDEV:0") ++scans;
    EXPECT_GT(scans, 0u) << t.dump();
}

// ---- the check at start ----

TEST(ExternalChain, AChainUnlikeTheBoardFileRefusesTheStart) {
    const std::string board = board_path("three_devices.json");
    Target target(board);
    const struct {
        const char *what;
        std::function<void(json &)> edit;
        std::string message;
    } cases[] = {
        {"another IDCODE",
         [](json &b) { b["hardware"][0]["devices"][1]["device_id"] = "0x10004ffd"; },
         "device 1 (SIMDEV): IDCODE expected 0x10004ffd, read 0x10001ffd"},
        {"an IDCODE where the board has none",
         [](json &b) { b["hardware"][0]["devices"][2]["device_id"] = "0x10003ffc"; },
         "device 2 (SIMDEV3): IDCODE expected no IDCODE (BYPASS after reset), read 0x10003ffd"},
        {"a device fewer", [](json &b) { b["hardware"][0]["devices"].erase(2); },
         "it reads 3 devices (nearest TDI first: 0x10002ffd, 0x10001ffd, 0x10003ffd), the board "
         "file lists 2"},
        {"a longer IR", [](json &b) { b["hardware"][0]["devices"][1]["ir_length"] = 11; },
         "IR lengths of the board file (nearest TDI first: 6, 11, 4) do not fit"},
        {"a shorter IR", [](json &b) { b["hardware"][0]["devices"][0]["ir_length"] = 5; },
         "IR lengths of the board file (nearest TDI first: 5, 10, 4) do not fit"},
        {"no target",
         [](json &b) { b["hardware"][0]["chain"]["remote_bitbang"] = "unix:/nonexistent/rbb"; },
         "the remote_bitbang target at unix:/nonexistent/rbb cannot be reached"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir fdir;
        TestServer front(fdir, external_board(fdir, "ext.json", board, target.rbb, c.edit), {},
                         false);
        EXPECT_EQ(front.process().wait(10000ms), 1) << front.log();
        EXPECT_NE(front.log().find(c.message), std::string::npos) << front.log();
        EXPECT_NE(front.log().find("hardware entry 0:"), std::string::npos) << front.log();
    }
    // The target serves on: a board that agrees with it starts.
    TempDir fdir;
    TestServer front(fdir, external_board(fdir, "ext.json", board, target.rbb));
    EXPECT_EQ(tool_on(front.env(), {"mem", "read", "0", "4"}).status, 0) << front.log();
}

// ---- a target that fails ----

// Killed in the middle of a transfer: that chain's scans fail with one log
// line, the server's other chain serves on.
TEST(ExternalChain, ATargetKilledMidRunFailsItsChainWithOneLine) {
    const std::string demo = board_path("demo.json");
    Target target(demo);
    TempDir fdir;
    TestServer front(fdir, external_board(fdir, "ext.json", demo, target.rbb, add_modeled_entry));
    const std::string data = vyk_test::random_bytes(4 << 20, 3);
    write_file(fdir.file("data"), data);
    Process writer({tool_path, "mem", "verify", "0", "-i", fdir.file("data"), "--block", "16K",
                    "--port", "ext-0"},
                   {front.env()}, fdir.file("w.out"), fdir.file("w.err"));
    // Once the writer holds its node's lock, it is transferring.
    ASSERT_TRUE(front.comes_to([](const json &j) { return j["node_locks"] == 1; })) << front.log();
    target.server->kill_now();
    EXPECT_EQ(writer.wait(60s), 1) << read_file(fdir.file("w.err"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tool_on(front.env(), {"mem", "read", "0", "4", "--port", "ext-0"}).status, 1);
    const std::string log = front.log();
    EXPECT_EQ(count_of(log, "the remote_bitbang target at unix:" + target.rbb), 1u) << log;
    EXPECT_EQ(count_of(log, "the chain's scans fail from now on"), 1u) << log;
    // The other chain, and the server, serve on.
    write_file(fdir.file("small"), data.substr(0, 4096));
    EXPECT_EQ(
        tool_on(front.env(), {"mem", "verify", "0", "-i", fdir.file("small"), "--port", "sim-1"})
            .status,
        0);
}

// Bytes that a target must not send, and a target that stops answering or
// closes: each fails the chain once, named in one log line, the server
// serving on.
TEST(ExternalChain, ATargetThatAnswersWronglyFailsItsChainWithOneLine) {
    const std::string demo = board_path("demo.json");
    const struct {
        Proxy::Mode mode;
        const char *why; // a regular expression
        bool next_fails; // the first scan after it fails (else one of the next)
    } cases[] = {
        {Proxy::Mode::garbage, "answered the byte 0x78 where a TDO answer", true},
        {Proxy::Mode::extra, "bytes more than the TDO answers|that no TDO sample asked for", false},
        {Proxy::Mode::silent, "gave none of the [0-9]+ TDO answers still due for 300 ms", true},
        {Proxy::Mode::close, "closed the connection", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Target target(demo);
        TempDir fdir;
        const std::string via = fdir.file("proxy.sock");
        Proxy proxy(via, target.rbb);
        TestServer front(fdir, external_board(fdir, "ext.json", demo, via, [](json &b) {
                             add_modeled_entry(b);
                             b["hardware"][0]["chain"]["timeout_ms"] = 300;
                         }));
        const std::vector<std::string> read{"mem", "read", "0", "4", "--port", "ext-0"};
        ASSERT_EQ(tool_on(front.env(), read).status, 0) << front.log();
        proxy.set(c.mode);
        std::vector<int> status;
        for (int i = 0; i < 3; ++i) status.push_back(tool_on(front.env(), read).status);
        if (c.next_fails) {
            EXPECT_EQ(status[0], 1);
        }
        EXPECT_EQ(status[1], 1);
        EXPECT_EQ(status[2], 1);
        const std::string log = front.log();
        EXPECT_EQ(count_of(log, "the chain's scans fail from now on"), 1u) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(c.why))) << log;
        EXPECT_EQ(tool_on(front.env(), {"mem", "read", "0", "4", "--port", "sim-1"}).status, 0);
    }
    // At the start, the same refuses it.
    Target target(demo);
    TempDir fdir;
    const std::string via = fdir.file("proxy.sock");
    Proxy proxy(via, target.rbb);
    proxy.set(Proxy::Mode::garbage);
    TestServer front(fdir, external_board(fdir, "ext.json", demo, via), {}, false);
    EXPECT_EQ(front.process().wait(10000ms), 1) << front.log();
    EXPECT_NE(front.log().find("answered the byte 0x78 where a TDO answer"), std::string::npos)
        << front.log();
}

} // namespace
