// SPDX-License-Identifier: Apache-2.0
// The design side of nodes played by peers and pseudo-terminals, on the
// embedded board: bus windows, stream targets, port peers, their board
// fields, and a failing peer failing only the scan that needed it.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>

#include "peer_support.hpp"
#include "support.hpp"
#include "tool_run.hpp"
#include "vyk_sim/brennic.hpp"
#include "log.hpp"
#include "vyk_sim/peer.hpp"
#include "vyk_sim/tovera.hpp"

using namespace vyk_test;

namespace {

// Lines that the peers log, for the test to read.
struct PeerLog {
    PeerLog() {
        vyk_sim::log::set_level(vyk_sim::log::Level::info);
        vyk_sim::log::set_sink([this](vyk_sim::log::Level, const std::string &l) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(l);
        });
    }
    ~PeerLog() {
        vyk_sim::log::set_sink(nullptr);
        vyk_sim::log::set_level(vyk_sim::log::Level::notice);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        return std::move(lines);
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// A board of one device with `nodes` (JSON objects), installed; opens the
// node of `type`.
struct Board {
    std::shared_ptr<vyk_sim::Board> board;
    jtag_node node{};
    Board(const std::string &nodes, int type) {
        board = vyk_sim::parse_board(
            R"({"hardware":[{"hardware_name":"SimCable","devices":[{"device_id":1,"nodes":[)" +
                nodes + "]}]}]}",
            "test");
        vyk_sim::install(board);
        Stdout quiet;
        EXPECT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, type, -1, "test", 0, &node), 0);
    }
    ~Board() {
        if (node.handle) jtag_close(&node);
        vyk_sim::install(nullptr);
    }
};

std::string bus_node(const std::string &windows) {
    return R"({"kind":"tovera","memory_size":4096,"windows":[)" + windows + "]}";
}
std::string window(uint64_t base, uint64_t size, const std::string &peer, int timeout_ms = 0) {
    return "{\"base\":" + std::to_string(base) + ",\"size\":" + std::to_string(size) +
           ",\"peer\":\"unix:" + peer + "\"" +
           (timeout_ms ? ",\"timeout_ms\":" + std::to_string(timeout_ms) : std::string()) + "}";
}

int bus_read(jtag_node &n, uint32_t address, std::vector<uint8_t> &out) {
    Stdout quiet;
    return jtag_tovera_read(&n, address, out.data(), int32_t(out.size()));
}
int bus_write(jtag_node &n, uint32_t address, const std::vector<uint8_t> &data) {
    Stdout quiet;
    return jtag_tovera_write(&n, address, data.data(), int32_t(data.size()));
}

// Up to `n` characters from a byte-stream node (waiting at most 5 s).
std::string stream_read(jtag_node &n, size_t want) {
    std::string got;
    holds_within([&] {
        char buf[64];
        int32_t received = 0, flag = 0;
        if (jtag_brennic_read(&n, buf, sizeof buf, &received, &flag) != 0) return true;
        got.append(buf, size_t(received));
        return got.size() >= want;
    });
    return got;
}

} // namespace

// A block across both edges of a window: the part inside is one request to
// the peer at absolute addresses, the rest stays in memory.
TEST(PeerWindow, BlockIsSplitAtTheWindowEdges) {
    TempDir dir;
    TestPeer peer(dir.file("w.sock"));
    Board b(bus_node(window(0x100, 16, dir.file("w.sock"))), 2);
    ASSERT_EQ(jtag_tovera_init(&b.node), 0);
    std::vector<uint8_t> data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xa0 + i);
    ASSERT_EQ(bus_write(b.node, 0xf8, data), 0);

    const auto node = b.board->find<vyk_sim::ToveraNode>();
    EXPECT_EQ(node->peek(0xf8, 8), std::vector<uint8_t>(data.begin(), data.begin() + 8));
    EXPECT_EQ(node->peek(0x100, 16),
              std::vector<uint8_t>(16, 0)); // memory behind the window untouched
    EXPECT_EQ(node->peek(0x110, 8), std::vector<uint8_t>(data.begin() + 24, data.end()));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].type, 3);
    EXPECT_EQ(reqs[0].address, 0x100u);
    EXPECT_EQ(reqs[0].data, std::vector<uint8_t>(data.begin() + 8, data.begin() + 24));

    peer.set(0x100, std::vector<uint8_t>(16, 0x55));
    std::vector<uint8_t> got(32);
    b.board->start_trace(dir.file("trace.json"));
    ASSERT_EQ(bus_read(b.node, 0xf8, got), 0);
    b.board->stop_trace();
    // The trace marks the one peer call among the scans.
    const std::string trace = read_file(dir.file("trace.json"));
    const size_t at = trace.find("\"name\":\"peer call\"");
    ASSERT_NE(at, std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"name\":\"peer call\"", at + 1), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"peer\":\"unix:" + dir.file("w.sock") + "\",\"ok\":true"),
              std::string::npos);
    std::vector<uint8_t> want(data);
    std::fill(want.begin() + 8, want.begin() + 24, 0x55);
    EXPECT_EQ(got, want);
    reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].type, 2);
    EXPECT_EQ(reqs[1].address, 0x100u);
    EXPECT_EQ(peer.connections(), 1); // one connection for the session
}

// In hold mode a window sees every word, as a register (a FIFO) would.
TEST(PeerWindow, HoldModeAccessesTheWindowOncePerWord) {
    TempDir dir;
    TestPeer peer(dir.file("w.sock"));
    Board b(bus_node(window(0x200, 4, dir.file("w.sock"))), 2);
    ASSERT_EQ(jtag_tovera_init(&b.node), 0);
    ASSERT_EQ(jtag_tovera_mode(&b.node, 1), 0);
    std::vector<uint8_t> got(12);
    ASSERT_EQ(bus_read(b.node, 0x200, got), 0);
    ASSERT_EQ(bus_write(b.node, 0x200, {1, 0, 0, 0, 2, 0, 0, 0}), 0);
    int reads = 0, writes = 0;
    for (const auto &r : peer.requests()) {
        EXPECT_EQ(r.address, 0x200u);
        reads += r.type == 2;
        writes += r.type == 3;
    }
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(peer.get(0x200, 1)[0], 2);
}

// A program's own receiver of the peers' lines (set_log, as the installed
// header offers it) hears each failing peer's line as the log does.
TEST(PeerWindow, APeersLineAlsoReachesTheProgramsReceiver) {
    TempDir dir;
    PeerLog log;
    std::vector<std::string> heard;
    vyk_sim::peers::set_log([&](const std::string &l) { heard.push_back(l); });
    {
        Board b(bus_node(window(0x100, 4, dir.file("absent.sock"))), 2);
        ASSERT_EQ(jtag_tovera_init(&b.node), 0);
        std::vector<uint8_t> got(4);
        EXPECT_EQ(bus_read(b.node, 0x100, got), JTAG_ERR_SCAN);
    }
    vyk_sim::peers::set_log(nullptr);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(heard, lines);
}

// Every way a peer can fail: that scan fails with a line naming the peer and
// why; the memory of the node and a second window, with its own peer, go on.
TEST(PeerWindow, AFailingPeerFailsOnlyItsScan) {
    struct Case {
        const char *name;
        TestPeer::Mode mode; // for an absent peer: none is started
        bool absent;
        const char *why;
    };
    const Case cases[] = {
        {"absent", TestPeer::Mode::good, true, "cannot connect"},
        {"wrong type", TestPeer::Mode::wrong_type, false, "type 131 to a request of type 2"},
        {"wrong length", TestPeer::Mode::wrong_length, false, "5 bytes, not 4"},
        {"short length", TestPeer::Mode::short_length, false, "3 bytes, not 4"},
        {"long error text", TestPeer::Mode::long_error, false, "an error text of 2000 bytes"},
        {"foreign greeting", TestPeer::Mode::bad_greeting, false,
         "greeted with a greeting that is not the peer protocol's"},
        {"older protocol", TestPeer::Mode::old_version, false,
         "greeted with protocol version 0 (this board speaks 1)"},
        {"newer protocol", TestPeer::Mode::new_version, false,
         "greeted with protocol version 2 (this board speaks 1)"},
        {"huge length", TestPeer::Mode::huge_length, false, "4294967295 bytes"},
        {"late", TestPeer::Mode::late, false, "no answer within 100 ms"},
        {"hangs up", TestPeer::Mode::hang_up, false, "closed the connection"},
        {"refuses", TestPeer::Mode::refuse, false, "refused: no such register"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PeerLog log;
        TestPeer good(dir.file("good.sock"));
        std::unique_ptr<TestPeer> bad;
        if (!c.absent) bad = std::make_unique<TestPeer>(dir.file("bad.sock"), c.mode);
        // Only the late peer is meant to run into its time-out; the others
        // get one a loaded machine never reaches, so each fails by its own fault.
        const bool late = c.mode == TestPeer::Mode::late && !c.absent;
        const int timeout_ms = late ? 100 : 5000;
        Board b(bus_node(window(0x100, 4, dir.file("bad.sock"), timeout_ms) + "," +
                         window(0x200, 4, dir.file("good.sock"))),
                2);
        ASSERT_EQ(jtag_tovera_init(&b.node), 0);
        ASSERT_EQ(bus_write(b.node, 0x10, {1, 2, 3, 4}), 0);
        good.set(0x200, {9, 8, 7, 6});

        // Memory first, then the window: the scan fails as a whole, and the
        // address register is where the scan found it.
        std::vector<uint8_t> got(8, 0xee);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(bus_read(b.node, 0xfc, got), JTAG_ERR_SCAN);
        EXPECT_LT(std::chrono::steady_clock::now() - t0,
                  std::chrono::milliseconds(late ? 1500 : 4000));
        EXPECT_EQ(b.board->find<vyk_sim::ToveraNode>()->address(), 0xfcu);
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("unix:" + dir.file("bad.sock")), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];

        got.assign(4, 0);
        EXPECT_EQ(bus_read(b.node, 0x10, got), 0);
        EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(bus_read(b.node, 0x200, got), 0);
        EXPECT_EQ(got, (std::vector<uint8_t>{9, 8, 7, 6}));
    }
}

// A peer that goes away is reached again once it is back.
TEST(PeerWindow, ReconnectsAfterThePeerComesBack) {
    TempDir dir;
    PeerLog log;
    auto peer = std::make_unique<TestPeer>(dir.file("w.sock"));
    Board b(bus_node(window(0x100, 4, dir.file("w.sock"))), 2);
    ASSERT_EQ(jtag_tovera_init(&b.node), 0);
    ASSERT_EQ(bus_write(b.node, 0x100, {1, 2, 3, 4}), 0);
    peer->stop();
    std::vector<uint8_t> got(4);
    EXPECT_EQ(bus_read(b.node, 0x100, got), JTAG_ERR_SCAN);
    peer = std::make_unique<TestPeer>(dir.file("w.sock"));
    peer->set(0x100, {5, 6, 7, 8});
    EXPECT_EQ(bus_read(b.node, 0x100, got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(log.take().size(), 1u);
}

TEST(PeerStream, BytesBothWaysThroughAPeer) {
    TempDir dir;
    TestPeer peer(dir.file("s.sock"));
    Board b(R"({"kind":"brennic","target":{"peer":"unix:)" + dir.file("s.sock") + "\"}}", 1);
    {
        Stdout quiet;
        ASSERT_EQ(jtag_brennic_init(&b.node), 0);
    }
    int32_t available = 0, flag = 0;
    ASSERT_EQ(jtag_brennic_write(&b.node, "help\n", 5, &available, &flag), 0);
    EXPECT_EQ(flag, -1);
    EXPECT_TRUE(holds_within([&] { return peer.received() == "help\n"; }));
    peer.send("banner v1\n");
    EXPECT_EQ(stream_read(b.node, 10), "banner v1\n");
}

TEST(PeerPorts, WritesAreToldAndReadsAsked) {
    TempDir dir;
    TestPeer peer(dir.file("p.sock"));
    Board b(R"({"kind":"pio","outputs_width":12,"inputs_width":12,"peer":"unix:)" +
                dir.file("p.sock") + "\"}",
            3);
    int32_t w1 = 0, w2 = 0;
    ASSERT_EQ(jtag_pio_status(&b.node, &w1, &w2), 0);
    const uint32_t in = 0xabc;
    ASSERT_EQ(jtag_pio_write_inputs(&b.node, &in), 0);
    EXPECT_EQ(peer.outputs.load(), 0xabcu);
    peer.port_value = 0xf123; // bits past the 12-bit port are dropped
    uint32_t out = 0;
    ASSERT_EQ(jtag_pio_read_outputs(&b.node, &out), 0);
    EXPECT_EQ(out, 0x123u);
    peer.stop();
    Stdout quiet;
    EXPECT_EQ(jtag_pio_read_outputs(&b.node, &out), JTAG_ERR_SCAN);
}

// The console on a pseudo-terminal: a firmware model at the link's far end.
TEST(PeerPty, ConsoleThroughALinkedTerminal) {
    TempDir dir;
    const std::string link = dir.file("console");
    ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0); // a stale link is replaced
    {
        Board b(R"({"kind":"brennic","target":{"pty":")" + link + "\"}}", 1);
        {
            Stdout quiet;
            ASSERT_EQ(jtag_brennic_init(&b.node), 0);
        }
        const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "boot ok\r\n", 9), 9);
        EXPECT_EQ(stream_read(b.node, 9), "boot ok\r\n"); // raw: no line-feed translation
        int32_t flag = 0, available = 0;
        ASSERT_EQ(jtag_brennic_write(&b.node, "ls\n", 3, &available, &flag), 0);
        EXPECT_EQ(read_fd(fd, 3), "ls\n");
        close(fd);
    }
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0); // the link went with the board
}

// Two boards on one link: the later one's terminal takes the link, and the
// earlier board's end leaves that link alone; the later board's end removes it.
TEST(PeerPty, ABoardRemovesOnlyTheLinkToItsOwnTerminal) {
    TempDir dir;
    const std::string link = dir.file("console");
    const std::string text =
        R"({"hardware":[{"devices":[{"nodes":[{"kind":"brennic","target":{"pty":")" + link +
        "\"}}]}]}]}";
    auto target_of = [&] {
        char to[256];
        const ssize_t n = readlink(link.c_str(), to, sizeof to);
        return n > 0 ? std::string(to, size_t(n)) : std::string();
    };
    auto first = vyk_sim::parse_board(text, "first");
    const std::string first_pts = target_of();
    auto second = vyk_sim::parse_board(text, "second");
    const std::string second_pts = target_of();
    ASSERT_FALSE(first_pts.empty());
    ASSERT_FALSE(second_pts.empty());
    ASSERT_NE(first_pts, second_pts);
    first.reset();
    EXPECT_EQ(target_of(), second_pts);
    second.reset();
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

// Board fields: each mistake names its field.
TEST(PeerBoardFile, BadFieldsAreRefused) {
    TempDir dir;
    const std::string plain = dir.file("plain");
    write_file(plain, "x");
    const std::string sock = "unix:" + dir.file("s");
    struct Case {
        std::string node, field, why;
    };
    const Case cases[] = {
        {bus_node(window(0x100, 16, dir.file("a")) + "," + window(0x10f, 4, dir.file("b"))),
         "windows[1].base", "overlaps"},
        {R"({"kind":"tovera","address_width":16,"windows":[{"base":65535,"size":2,"peer":")" +
             sock + "\"}]}",
         "windows[0].size", "must be from 1 to 1"},
        {bus_node(R"({"base":0,"size":4,"peer":"tcp:1"})"), "windows[0].peer", "unix:PATH"},
        {bus_node(R"({"base":0,"size":4,"peer":")" + sock + R"(","colour":1})"),
         "windows[0].colour", "unknown"},
        {R"({"kind":"brennic","target":{"pty":"x","peer":")" + sock + "\"}}", "target.pty",
         "either"},
        {R"({"kind":"brennic","target":{"pty":")" + plain + "\"}}", "target.pty",
         "not a symbolic link"},
        {R"({"kind":"brennic","loopback":true,"target":{"peer":")" + sock + "\"}}", "loopback",
         "cannot be on"},
        {R"({"kind":"pio","timeout_ms":5})", "timeout_ms", "a peer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.node);
        try {
            vyk_sim::parse_board(R"({"hardware":[{"devices":[{"nodes":[)" + c.node + "]}]}]}", "t");
            ADD_FAILURE() << "accepted";
        } catch (const vyk_sim::BoardError &e) {
            EXPECT_NE(e.field().find(c.field), std::string::npos) << e.field();
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
    std::string windows;
    for (int i = 0; i < 17; ++i)
        windows += (i ? "," : "") + window(uint64_t(i) * 16, 4, dir.file("s"));
    EXPECT_THROW(vyk_sim::parse_board(
                     R"({"hardware":[{"devices":[{"nodes":[)" + bus_node(windows) + "]}]}]}", "t"),
                 vyk_sim::BoardError);
}
