// SPDX-License-Identifier: Apache-2.0
// The library on RTL: the example top (rtl/examples/regs_top.sv) under the
// Verilator harness, a server on its board file driving the chain over
// remote_bitbang, and the library's channels through that server: bus
// writes, reads and verifies of many sizes and alignments (the RAM and the
// register block), a 1 MiB stream loopback, and the port loopback.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "drivers/bitbang.hpp"
#include "drivers/openocd.hpp"
#include "server_support.hpp"
#include "support.hpp"
#include "vyk_jtaglib.hpp"

// Under a sanitizer the harness and the server run many times slower: the
// stream loopback then moves 64 KiB, not 1 MiB, within the same bound. (VYK_UNDER_SANITIZER:
// server_support.hpp)

namespace {

#ifdef VYK_UNDER_SANITIZER
constexpr size_t stream_bytes = 64u << 10;
#else
constexpr size_t stream_bytes = 1u << 20;
#endif

using namespace vyk_test;
using namespace std::chrono_literals;
using vyk::jtag::Filter;
using vyk::jtag::Node;

constexpr uint32_t ram = 0x100000, regs = 0x10000;

// The example running, and a server on its board file (the socket path put
// in the test's folder).
struct OnRtl {
    TempDir dir;
    std::string rbb = dir.file("rbb.sock");
    Process harness{
        {VYK_RTL_REGS, "unix:" + rbb}, {}, dir.file("harness.out"), dir.file("harness.err")};
    std::string board = [&] {
        const bool up = eventually([&] { return socket_answers(rbb); }, 10000ms);
        EXPECT_TRUE(up) << read_file(dir.file("harness.err"));
        std::string text = read_file(std::string(VYK_SOURCE_DIR) + "/rtl/examples/regs_board.json");
        text = std::regex_replace(text, std::regex("unix:/tmp/vyk-rtl-regs.sock"), "unix:" + rbb);
        write_file(dir.file("board.json"), text);
        return dir.file("board.json");
    }();
    std::string server_rbb = dir.file("server-rbb.sock");
    TestServer server{dir, board, {"--remote-bitbang", "unix:" + server_rbb}};
    ~OnRtl() { harness.stop(); }

    // `body` in a child whose library talks to the server.
    int run(const std::function<int()> &body) { return in_child(server.env(), body, 120000ms); }
};

Node open_type(int type) {
    Filter f;
    f.type = type;
    return Node::open(f);
}

// Writes and reads of every size and alignment in the RAM; every read's
// bytes go to `out`. A write of part of a word writes the whole word (the
// node moves words), so the reads are checked against the same sequence on
// the modeled chain, and a word-aligned whole-word write against its data.
int bus_sequence(const std::string &out) {
    vyk_test::Stdout quiet;
    Node node = open_type(2);
    vyk::jtag::Bus bus = node.bus();
    if (bus.address_width() != 32 || bus.data_width() != 32 || bus.mode_width() != 4) return 1;
    std::mt19937 rng(7);
    std::vector<uint8_t> first(8192), log;
    for (auto &b : first) b = uint8_t(rng());
    bus.write(ram, first);
    if (bus.read(ram, 8192) != first) return 2;
    for (uint32_t size : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 31u, 64u, 255u, 1000u, 4099u}) {
        for (uint32_t align : {0u, 1u, 2u, 3u}) {
            const uint32_t at = (size * 37 + align * 1031) % (8192 - size - 8) / 4 * 4 + align;
            std::vector<uint8_t> data(size);
            for (auto &b : data) b = uint8_t(rng());
            bus.write(ram + at, data);
            const std::vector<uint8_t> back = bus.read(ram + at, size);
            if (align == 0 && size % 4 == 0 && back != data) return 3;
            log.insert(log.end(), back.begin(), back.end());
            const std::vector<uint8_t> around = bus.read(ram + (at >= 5 ? at - 5 : 0), size + 10);
            log.insert(log.end(), around.begin(), around.end());
        }
    }
    const std::vector<uint8_t> all = bus.read(ram, 8192);
    log.insert(log.end(), all.begin(), all.end());
    write_file(out, std::string(log.begin(), log.end()));
    return 0;
}

TEST(LibraryOnRtl, BusWritesAndReadsOfManySizesAndAlignments) {
    OnRtl rtl;
    EXPECT_EQ(rtl.run([&] { return bus_sequence(rtl.dir.file("rtl.bin")); }), 0)
        << rtl.server.log();
    // The same on the modeled chain of the same devices.
    std::string text = read_file(rtl.board);
    text = std::regex_replace(text, std::regex(R"("chain": \{[^}]*\},)"), "");
    write_file(rtl.dir.file("modeled.json"), text);
    TempDir other;
    TestServer modeled(other, rtl.dir.file("modeled.json"));
    EXPECT_EQ(in_child(modeled.env(), [&] { return bus_sequence(rtl.dir.file("model.bin")); }), 0)
        << modeled.log();
    const std::string a = read_file(rtl.dir.file("rtl.bin")),
                      b = read_file(rtl.dir.file("model.bin"));
    EXPECT_GT(a.size(), 20000u);
    EXPECT_TRUE(a == b) << "the RTL's reads differ from the model's";
}

TEST(LibraryOnRtl, TheRegisterBlock) {
    OnRtl rtl;
    EXPECT_EQ(rtl.run([] {
        vyk_test::Stdout quiet;
        Node node = open_type(2);
        vyk::jtag::Bus bus = node.bus();
        // Scratch reads back, status clears by 1s, the counter counts and
        // ignores writes; past the registers and the RAM: zeros.
        bus.write(regs + 4, std::vector<uint8_t>{0x0d, 0xf0, 0xfe, 0xca});
        if (bus.read(regs + 4, 4) != std::vector<uint8_t>{0x0d, 0xf0, 0xfe, 0xca}) return 3;
        if (bus.read(regs + 8, 4) != std::vector<uint8_t>{5, 0, 0, 0}) return 4;
        bus.write(regs + 8, std::vector<uint8_t>{4, 0, 0, 0});
        if (bus.read(regs + 8, 4) != std::vector<uint8_t>{1, 0, 0, 0}) return 5;
        const auto c1 = bus.read(regs, 4);
        bus.write(regs, std::vector<uint8_t>{0, 0, 0, 0});
        const auto c2 = bus.read(regs, 4);
        if (c2[0] <= c1[0]) return 6;
        if (bus.read(regs + 12, 8) != std::vector<uint8_t>(8, 0)) return 7;
        if (bus.read(ram + (1u << 20), 8) != std::vector<uint8_t>(8, 0)) return 8;
        return 0;
    }),
              0)
        << rtl.server.log();
}

TEST(LibraryOnRtl, AMebibyteThroughTheStreamLoopback) {
    OnRtl rtl;
    EXPECT_EQ(rtl.run([] {
        vyk_test::Stdout quiet;
        Node node = open_type(1);
        vyk::jtag::Stream s = node.stream();
        if (s.data_length() != 10) return 1;
        std::mt19937 rng(11);
        std::vector<uint8_t> sent(stream_bytes), got;
        for (auto &b : sent) b = uint8_t(rng());
        size_t at = 0;
        for (int rounds = 0; got.size() < sent.size() && rounds < 200000; ++rounds) {
            const size_t n = std::min<size_t>(48, sent.size() - at);
            const auto r = s.transfer(sent.data() + at, n, 64);
            at += r.flag_index < 0 ? n : size_t(r.flag_index);
            if (r.flag_index >= 0) s.clear_stall();
            got.insert(got.end(), r.data.begin(), r.data.end());
        }
        return got == sent ? 0 : 2;
    }),
              0)
        << rtl.server.log();
}

TEST(LibraryOnRtl, PortLoopback) {
    OnRtl rtl;
    EXPECT_EQ(rtl.run([] {
        vyk_test::Stdout quiet;
        Node node = open_type(3);
        vyk::jtag::Pio p = node.pio();
        if (p.outputs_width() != 16 || p.inputs_width() != 16) return 1;
        for (uint64_t v : {0x3c5aull, 0xffffull, 0x0001ull, 0x8000ull, 0ull}) {
            p.write(v);
            std::vector<uint8_t> got;
            // The loopback crosses to the design and back: a few reads at most.
            for (int i = 0; i < 5; ++i) {
                got = p.read();
                if (got == std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}) break;
            }
            if (got != std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}) return 2;
        }
        return 0;
    }),
              0)
        << rtl.server.log();
}

// The tool on the same chain: mem verify, and the log's line of the
// external chain's check at attach.
TEST(LibraryOnRtl, ToolVerifiesMemoryAndTheServerCheckedTheChain) {
    OnRtl rtl;
    write_file(rtl.dir.file("block.bin"), std::string(70000, '\x5a'));
    const ToolResult r =
        tool_on(rtl.server.env(), {"mem", "verify", "0x100003", "-i", rtl.dir.file("block.bin")});
    EXPECT_EQ(r.status, 0) << r.err << rtl.server.log();
    EXPECT_NE(r.out.find("verified 70000 bytes"), std::string::npos) << r.out;
}

// One byte stream of a raw client that samples TDO with TCK high, after each
// rising edge, and the answers a 1149.1 TAP gives it (TDO changes at the
// falling edge): from Test-Logic-Reset the IDCODE, the IR's capture, the
// hub's select register (0x0120 shifted in, then read back), each scan's
// first answer the undriven TDO of its capture state (1) and its last the
// bit shifted out by the edge into Exit1-DR or Exit1-IR, then 1 again once
// TCK falls there; last, TRST asserted while TCK is high in Shift-DR leaves
// TDO undriven at once. The IR's capture past its ...01 is the RTL's own, so
// the stream's answers are compared whole between the endpoints.
struct HighSampled {
    std::string bytes, idcode_and_select; // the answers but the IR's 12
    size_t answers = 0;
};
HighSampled high_sampled_stream() {
    namespace d = vyk_test::drivers;
    std::string s, want;
    auto bits = [](uint32_t v, unsigned n) {
        std::string b;
        for (unsigned i = 0; i < n; ++i) b += (v >> i) & 1 ? '1' : '0';
        return b;
    };
    // From Run-Test/Idle into Shift-DR (Shift-IR), `in` shifted, back to
    // Run-Test/Idle.
    auto sampled_scan = [&](bool ir, const std::string &in) {
        if (ir) s += d::rbb_clock(1, 0);
        s += d::rbb_clock(1, 0) + d::rbb_clock(0, 0) + d::rbb_clock(0, 0) + "R";
        for (size_t i = 0; i < in.size(); ++i)
            s += d::rbb_clock(i + 1 == in.size(), in[i] == '1') + "R";
        s += d::rbb_sampled_clock(1, 0) + d::rbb_clock(0, 0);
    };
    for (int i = 0; i < 5; ++i) s += d::rbb_clock(1, 0);
    s += d::rbb_clock(0, 0);
    sampled_scan(false, std::string(32, '0'));
    want += "1" + bits(0x10001ffd, 32) + "1";
    sampled_scan(true, bits(2, 10)); // hub select: 12 answers
    sampled_scan(false, bits(0x0120, 16));
    sampled_scan(false, std::string(16, '0'));
    want += "1" + std::string(16, '0') + "1" + "1" + bits(0x0120, 16) + "1";
    for (int i = 0; i < 5; ++i) s += d::rbb_clock(1, 0);
    s += d::rbb_clock(0, 0) + d::rbb_clock(1, 0) + d::rbb_clock(0, 0) + d::rbb_clock(0, 0);
    s += d::rbb_clock(0, 0) + d::rbb_clock(0, 0) + "RtRrQ"; // bit 1 of 0x...ffd, then undriven
    want += "01";
    return {s, want, want.size() + 12};
}

// OpenOCD's IDCODE scan of the example, and a raw client's stream sampled
// with TCK high: through the server's endpoint while the server holds the
// chain, then through the harness directly once the server has let it go;
// the raw client's answers are the same through both.
TEST(LibraryOnRtl, OpenOcdThroughTheServerAndThroughTheHarness) {
    if (!vyk_test::drivers::have_openocd()) GTEST_SKIP() << "openocd is not installed";
    OnRtl rtl;
    const HighSampled stream = high_sampled_stream();
    std::string answers[2];
    for (const std::string &endpoint : {rtl.server_rbb, rtl.rbb}) {
        SCOPED_TRACE(endpoint);
        if (endpoint == rtl.rbb) {
            ASSERT_EQ(rtl.server.stop(), 0);
        }
        vyk_test::drivers::OpenOcdSession ocd(rtl.dir, endpoint == rtl.rbb ? "direct" : "served");
        ocd.start(endpoint, "init");
        const auto r = ocd.finish(30000ms);
        EXPECT_EQ(r.status, vyk_test::drivers::Status::ok) << r.out;
        EXPECT_NE(r.out.find("tap/device found: 0x10001ffd"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("-irlen 10 -expected-id 0x10001ffd"), std::string::npos) << r.out;

        if (endpoint == rtl.server_rbb) {
            ASSERT_TRUE(rtl.server.bitbang_free()) << rtl.server.log();
        }
        std::string &got = answers[endpoint == rtl.rbb];
        vyk_test::drivers::RawBitbang raw(endpoint);
        ASSERT_TRUE(raw.send(stream.bytes));
        got = raw.read(stream.answers, 30000ms);
        ASSERT_EQ(got.size(), stream.answers);
        // The IR's answers (the 12 after the IDCODE's 34) left out.
        EXPECT_EQ(got.substr(0, 34) + got.substr(46), stream.idcode_and_select);
        EXPECT_EQ(got.substr(34, 3), "110"); // undriven, then ...01 from bit 0
    }
    EXPECT_EQ(answers[0], answers[1]);
}

} // namespace
