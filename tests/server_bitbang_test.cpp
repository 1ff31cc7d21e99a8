// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server's remote_bitbang endpoint, judged by OpenOCD (Debian's
// openocd; the tests that need it skip without it) and by a raw client of
// the protocol: the chain as independent JTAG software sees it, the hub
// reached with plain IR and DR scans, and the chain lock while a
// remote_bitbang client holds the chain.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "jtag_client.h"
#include "vyk_jtaglib.h"
#include "server_support.hpp"
#include "drivers/bitbang.hpp"
#include "drivers/library.hpp"
#include "drivers/openocd.hpp"
#include "drivers/python.hpp"
#include "vyk_sim/codes.h"

namespace {

using namespace std::chrono_literals;
using vyk_test::eventually;
using vyk_test::TempDir;
using vyk_test::TestServer;

using vyk_test::drivers::have_openocd;

// The taps as OpenOCD's auto-probe names them, nearest TDO first.
const char taps[] = R"(
jtag newtap sim3 tap -irlen 4 -expected-id 0x10003ffd
jtag newtap sim tap -irlen 10 -expected-id 0x10001ffd
jtag newtap sim2 tap -irlen 6 -expected-id 0x10002ffd
)";

// An OpenOCD configuration for the endpoint at `rbb`: `body` after the
// adapter's lines, then shutdown.
using vyk_test::drivers::openocd_config;

// OpenOCD run to its end with such a configuration; its whole output.
std::string openocd(const TempDir &dir, const std::string &rbb, const std::string &body) {
    vyk_test::drivers::OpenOcdSession ocd(dir);
    ocd.start(rbb, body);
    const auto r = ocd.finish(20000ms);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

struct Bitbang : testing::Test {
    TempDir dir;
    // TDI side first: SIMDEV2 (IR 6, no nodes), SIMDEV (IR 10, the bus
    // node), SIMDEV3 (IR 4, no nodes).
    std::string board = std::string(VYK_SOURCE_DIR) + "/sim/boards/three_devices.json";
    std::string rbb = dir.file("rbb.sock");
    std::unique_ptr<TestServer> server;
    void SetUp() override {
        server = std::make_unique<TestServer>(
            dir, board, std::vector<std::string>{"--remote-bitbang", "unix:" + rbb});
        ASSERT_TRUE(server->log_has("remote_bitbang on unix:" + rbb)) << server->log();
    }
};

TEST_F(Bitbang, OpenOcdProbesTheChainAndReadsItThroughTheTaps) {
    if (!have_openocd()) GTEST_SKIP() << "openocd is not installed";
    // Auto-probe: every device's IDCODE and IR length as the board file
    // gives them, and no maker's name.
    const std::string probe = openocd(dir, rbb, "init");
    for (const char *want :
         {"tap/device found: 0x10003ffd (mfg: 0x7fe (<unknown>), part: 0x0003, ver: 0x1)",
          "tap/device found: 0x10001ffd (mfg: 0x7fe (<unknown>), part: 0x0001, ver: 0x1)",
          "tap/device found: 0x10002ffd (mfg: 0x7fe (<unknown>), part: 0x0002, ver: 0x1)",
          "-irlen 4 -expected-id 0x10003ffd", "-irlen 10 -expected-id 0x10001ffd",
          "-irlen 6 -expected-id 0x10002ffd"})
        EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;

    // Declared: the IDCODEs by drscan, 8 bits through the three BYPASS
    // registers (shifted by 3), and an SVF file that checks the IDCODEs
    // after reset and the IR capture of every device.
    vyk_test::write_file(
        dir.file("ids.svf"),
        "TRST OFF;\nENDIR IDLE;\nENDDR IDLE;\nSTATE RESET;\nSTATE IDLE;\n"
        "SDR 96 TDI (0) TDO (10002ffd10001ffd10003ffd) MASK (ffffffffffffffffffffffff);\n"
        "SIR 20 TDI (fffff) TDO (04011) MASK (fffff);\n"
        "SDR 11 TDI (7ff) TDO (7f8) MASK (7ff);\n");
    const std::string out = openocd(dir, rbb, std::string(taps) + R"(init
foreach t {sim3 sim sim2} { irscan $t.tap 1; echo "ID $t [drscan $t.tap 32 0]" }
irscan sim.tap 0x3ff
echo "BYPASS [drscan sim.tap 8 0xa5]"
svf )" + dir.file("ids.svf") + "\necho \"SVF CHECKED\"");
    for (const char *want :
         {"ID sim3 10003ffd", "ID sim 10001ffd", "ID sim2 10002ffd", "BYPASS 28"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    // A failed check stops the script before its last line.
    EXPECT_NE(out.find("SVF CHECKED"), std::string::npos) << out;
    EXPECT_EQ(out.find("tdo check error"), std::string::npos) << out;
    EXPECT_TRUE(server->bitbang_free()) << server->log() << server->status();
}

// The hub as docs/tap.md and docs/hub.md tell it: ir_hub_select (2) and a 16-bit select
// word (node, virtual instruction, 2 bypass bits of the other devices),
// then ir_hub_data (0) for the node's own scans. The bus node: instruction
// 0 the address, 1 write (a marker bit, then the word), 2 read (a marker,
// answered at bit 3, the word from bit 4).
const char hub_procs[] = R"(
proc node {vir} { irscan sim.tap 2; drscan sim.tap 16 [expr {0x2000 | ($vir << 4)}]; irscan sim.tap 0 }
proc address {a} { node 0; drscan sim.tap 32 $a }
init
)";

TEST_F(Bitbang, OpenOcdReachesTheBusNodeThroughTheHub) {
    if (!have_openocd()) GTEST_SKIP() << "openocd is not installed";
    const auto wrote =
        vyk_test::tool_on(server->env(), {"mem", "write", "0x40", "--hex", "0d f0 fe ca"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const std::string out = openocd(dir, rbb, std::string(taps) + hub_procs + R"(
address 0x40; node 2; echo "READ [drscan sim.tap 4 1 32 0]"
address 0x44; node 1; drscan sim.tap 1 1 32 0x12345678
)");
    EXPECT_NE(out.find("READ 08 cafef00d"), std::string::npos) << out;
    const auto read = vyk_test::tool_on(server->env(), {"mem", "read", "0x40", "8"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("0d f0 fe ca 78 56 34 12"), std::string::npos) << read.out;
}

// A raw client of the protocol on the endpoint.
using Raw = vyk_test::drivers::RawBitbang;
// One TCK cycle: TCK low, then high, with TMS and TDI.
std::string clk(int tms, int tdi) { return vyk_test::drivers::rbb_clock(tms, tdi); }
// The same with TDO sampled while TCK is low, before the rising edge.
std::string sclk(int tms, int tdi) { return vyk_test::drivers::rbb_sampled_clock(tms, tdi); }
// Reset, then Shift-DR, then n TDO samples (the IDCODEs after reset).
std::string read_dr(int n) { return vyk_test::drivers::rbb_read_dr(n); }
// From Run-Test/Idle: an IR or DR scan of `bits` (bit 0 first), back to
// Run-Test/Idle; `hold` leaves it in Shift-DR instead, before its last bit.
std::string scan(bool ir, const std::string &bits, bool hold = false) {
    std::string s =
        ir ? clk(1, 0) + clk(1, 0) + clk(0, 0) + clk(0, 0) : clk(1, 0) + clk(0, 0) + clk(0, 0);
    if (hold) return s;
    for (size_t i = 0; i < bits.size(); ++i) s += clk(i + 1 == bits.size(), bits[i] == '1');
    return s + clk(1, 0) + clk(0, 0);
}
std::string bit_text(uint64_t v, unsigned n) {
    std::string b;
    for (unsigned i = 0; i < n; ++i) b += ((v >> i) & 1) ? '1' : '0';
    return b;
}
uint32_t word_of(const std::string &bits, size_t from) {
    return vyk_test::drivers::rbb_word(bits, from);
}

TEST_F(Bitbang, OneClientAtATimeAndUnknownBytesCloseTheConnection) {
    struct stat st {};
    ASSERT_EQ(lstat(rbb.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Raw a(rbb);
    ASSERT_TRUE(server->bitbang_holds()) << server->log() << server->status();
    {
        // The status names the session and the chain's owner.
        const nlohmann::json doc = server->status();
        ASSERT_EQ(doc["remote_bitbang"].size(), 1u) << doc;
        const nlohmann::json &e = doc["remote_bitbang"][0];
        EXPECT_EQ(e["endpoint"], "unix:" + rbb);
        EXPECT_EQ(e["entry"], 0);
        EXPECT_EQ(e["client"], "pid " + std::to_string(getpid())) << doc;
        EXPECT_EQ(e["sessions"], 1) << doc;
        EXPECT_EQ(doc["chains"][0]["owner"], "remote_bitbang") << doc;
        EXPECT_TRUE(doc["clients"].empty()) << doc; // not a library client
    }
    ASSERT_TRUE(a.send(read_dr(65)));
    const std::string bits = a.read(65);
    ASSERT_EQ(bits.size(), 65u);
    EXPECT_EQ(word_of(bits, 0), 0x10003ffdu);
    EXPECT_EQ(word_of(bits, 32), 0x10001ffdu);

    // A second client is refused while the first holds the chain.
    Raw b(rbb);
    EXPECT_EQ(b.read(1), "");
    EXPECT_TRUE(server->log_has("refused a client: the chain has a remote_bitbang client"))
        << server->log();

    // A byte outside the protocol ends the first one's session.
    ASSERT_TRUE(a.send("R\x07"));
    EXPECT_EQ(a.read(2), "1"); // TDO outside the shift states
    EXPECT_TRUE(
        server->log_has("sent the unknown command byte 0x07; connection closed; chain reset"))
        << server->log();
    // Its figures are the cycles it clocked: 5 + 4 + 65 + nothing for R;
    // the server's reset when it leaves (Exit1-DR: 6 cycles) apart.
    EXPECT_TRUE(server->log_has("chain reset by the server (6 TCK bits, not the client's)"))
        << server->log();
    EXPECT_TRUE(std::regex_search(
        server->log(), std::regex("the client's figures: [0-9]+ round trips?, 74 TCK bits")))
        << server->log();
    // Gone: no client, no owner; the refused one counted.
    EXPECT_TRUE(server->comes_to([](const nlohmann::json &doc) {
        const nlohmann::json &e = doc["remote_bitbang"][0];
        return e["client"].is_null() && !e["holding"].get<bool>() && e["sessions"] == 1 &&
               e["refused"] == 1 && doc["chains"][0]["owner"] == "none";
    })) << server->status();
    Raw c(rbb);
    ASSERT_TRUE(c.send(read_dr(32)));
    EXPECT_EQ(word_of(c.read(32), 0), 0x10003ffdu);
    // A server that stops cuts its client off and removes the socket.
    EXPECT_EQ(server->stop(), 0);
    EXPECT_NE(server->log().find("cut off: the server stops; chain reset"), std::string::npos)
        << server->log();
    EXPECT_NE(lstat(rbb.c_str(), &st), 0);
}

TEST_F(Bitbang, AnotherUsersClientIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // Let the other user reach the socket at all; the server must still refuse it.
    chmod(dir.path().c_str(), 0755);
    chmod(rbb.c_str(), 0666);
    const int r = vyk_test::in_child(server->env(), [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        Raw raw(rbb);
        if (raw.fd < 0) return 11;
        raw.send(read_dr(32));               // may already find the connection closed
        return raw.read(32).empty() ? 0 : 1; // closed at once, nothing answered
    });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(server->log_has("which runs as user 65534")) << server->log();
    EXPECT_EQ(server->status()["remote_bitbang"][0]["sessions"], 0)
        << server->log(); // never arrived
}

// A client may not make the server keep TDO answers without end: inside a
// node scan through the hub, which holds TDO, its connection is closed.
// From Run-Test/Idle into Shift-DR of a node scan: the hub's device in hub
// select, the others in BYPASS; node 0, virtual instruction `vir`, pad 2;
// then hub data. TCK is left high after the rising edge into Shift-DR.
std::string select_node(unsigned vir) {
    auto ir = [](unsigned code) {
        return bit_text(0xf, 4) + bit_text(code, 10) + bit_text(0x3f, 6);
    };
    return scan(true, ir(2)) + scan(false, "0" + bit_text(0x2000 | vir << 4, 16) + "0") +
           scan(true, ir(0)) + scan(false, "", true);
}
// Reset, then into a node scan of virtual instruction 2 (a read).
std::string into_node_scan() {
    std::string s;
    for (int i = 0; i < 5; ++i) s += clk(1, 0);
    return s + clk(0, 0) + select_node(2);
}

// TDO changes at the falling edge of TCK, as a 1149.1 TAP drives it. A
// client that samples with TCK low before each rising edge (as OpenOCD
// does) and one that samples with TCK high after it read the same bits: the
// one sampling high reads first the undriven TDO of Capture-DR (1) and last
// the bit shifted out by the edge into Exit1-DR; both read 1 once TCK falls
// in Exit1-DR. So for the IDCODEs, and for a node read, whose bits the hub
// holds until the scan ends; sent whole, or sent up to the edge that ends
// the scan and then, once its answers came, the last 'R' (the edge ended
// the scan, so the server could not keep it back for TCK to fall). TRST,
// asserted while TCK is high after an edge in Shift-DR, leaves TDO undriven
// at once.
TEST_F(Bitbang, TdoChangesAtTheFallingEdgeOfTck) {
    const auto wrote =
        vyk_test::tool_on(server->env(), {"mem", "write", "0x40", "--hex", "0d f0 fe ca"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    std::string reset;
    for (int i = 0; i < 5; ++i) reset += clk(1, 0);
    const std::string to_shift_dr = clk(0, 0) + clk(1, 0) + clk(0, 0) + clk(0, 0);
    // Address 0x40 into the bus node, then into its read (a marker at bit 3,
    // the word from bit 4), between the bypass bits of the other devices.
    std::string to_read = reset + clk(0, 0) + select_node(0);
    const std::string address = "0" + bit_text(0x40, 32) + "0";
    for (size_t i = 0; i < address.size(); ++i)
        to_read += clk(i + 1 == address.size(), address[i] == '1');
    to_read += clk(1, 0) + clk(0, 0) + select_node(2);
    const struct {
        const char *name;
        std::string to_shift_dr, tdi;
        std::string tdo; // as a 1149.1 TAP shifts it out, first bit first
    } cases[] = {
        {"IDCODEs", reset + to_shift_dr, std::string(96, '0'),
         bit_text(0x10003ffd, 32) + bit_text(0x10001ffd, 32) + bit_text(0x10002ffd, 32)},
        // The read's marker at bit 0 of the node.
        {"node read", to_read, "01" + std::string(36, '0'),
         "0" + bit_text(0x8, 4) + bit_text(0xcafef00d, 32) + "0"},
    };
    enum Sampling { low, high, high_split };
    for (const auto &c : cases)
        for (Sampling how : {low, high, high_split}) {
            SCOPED_TRACE(std::string(c.name) + (how == low ? ", TCK low" : ", TCK high") +
                         (how == high_split ? ", split" : ""));
            // Sampled high, the first 'R' comes right after the edge into
            // Shift-DR.
            const std::string want = how == low ? "" : "1";
            std::string first = c.to_shift_dr + (how == low ? "" : "R");
            const size_t bits = c.tdi.size();
            for (size_t i = 0; i < bits; ++i) {
                const bool last = i + 1 == bits, tdi = c.tdi[i] == '1';
                first += how == low ? sclk(last, tdi) : clk(last, tdi) + "R";
            }
            if (how == high_split) first.pop_back(); // the last 'R', sent second
            const std::string second =
                std::string(how == high_split ? "R" : "") + sclk(1, 0) + clk(0, 0) + "Q";
            ASSERT_TRUE(server->bitbang_free()) << server->log() << server->status();
            Raw a(rbb);
            if (how == high_split) {
                ASSERT_TRUE(a.send(first));
                EXPECT_EQ(a.read(bits), "1" + c.tdo.substr(0, bits - 1));
                ASSERT_TRUE(a.send(second));
                EXPECT_EQ(a.read(2), c.tdo.substr(bits - 1) + "1");
            } else {
                ASSERT_TRUE(a.send(first + second));
                EXPECT_EQ(a.read(want.size() + bits + 1), want + c.tdo + "1");
            }
        }
    // Two edges into the IDCODE: TCK high, TDO is still bit 1 (0x...ffd);
    // TRST then leaves it undriven.
    ASSERT_TRUE(server->bitbang_free()) << server->log() << server->status();
    Raw a(rbb);
    ASSERT_TRUE(a.send(reset + to_shift_dr + clk(0, 0) + clk(0, 0) + "RtRrQ"));
    EXPECT_EQ(a.read(2), "01");
}

// TRST in a node scan ends it where it stands, without Update-DR: the
// bits it shifted out are answered as the same bits of a scan that TMS
// ends later, and so is the bit that the last edge put on TDO, sampled with
// TCK low just before TRST: here a read's marker answer.
TEST_F(Bitbang, TrstEndsANodeScanAndAnswersItsBits) {
    std::string bits;
    for (int i = 0; i < 40; ++i) bits += sclk(0, 1);
    Raw whole(rbb);
    ASSERT_TRUE(whole.send(into_node_scan() + bits + sclk(1, 1) + clk(1, 0) + clk(0, 0) + "Q"));
    const std::string want = whole.read(41);
    ASSERT_EQ(want.size(), 41u);
    const size_t answer = want.find('1');
    ASSERT_NE(answer, std::string::npos) << want;
    ASSERT_TRUE(server->bitbang_free()) << server->log() << server->status();
    Raw a(rbb);
    ASSERT_TRUE(a.send(into_node_scan() + bits.substr(0, answer * sclk(0, 1).size()) + "0Rt"));
    EXPECT_EQ(a.read(answer + 1), want.substr(0, answer + 1));
    ASSERT_TRUE(a.send("r" + read_dr(32)));
    EXPECT_EQ(word_of(a.read(32), 0), 0x10003ffdu);
}

// What a client may make the server keep inside a node scan, which holds
// TDO: TDO answers, and the scan's bits; and how long it may wait for them.
TEST_F(Bitbang, ABoundlessNodeScanIsCutOff) {
    std::string bits; // 2^24 + 1 clocks in Shift-DR of the node scan
    bits.reserve(2 * ((size_t(1) << 24) + 1));
    for (size_t i = 0; i < (size_t(1) << 24) + 1; ++i) bits += clk(0, i & 1);
    const struct {
        const char *name;
        std::string bytes, logged;
    } cases[] = {
        // TCK falls in Shift-DR: every 'R' then waits for the scan's end.
        {"answers", "0" + std::string((size_t(1) << 20) + 1, 'R'),
         "asked for more than 1048576 TDO bits of a node scan before ending it; connection closed; "
         "chain reset"},
        {"bits", bits,
         "made a node scan longer than 16777216 bits; connection closed; chain reset"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Raw a(rbb);
        ASSERT_TRUE(a.send(into_node_scan()));
        a.send(c.bytes); // the server may close before it has read them all
        EXPECT_TRUE(server->log_has(c.logged)) << server->log();
        EXPECT_EQ(a.read(1), "");
    }
    // A client that asked for a held bit and never ends the scan is cut off
    // after two seconds, and not before.
    Raw a(rbb);
    ASSERT_TRUE(a.send(into_node_scan() + "0R")); // TCK low: bit 0 of the held scan
    const auto asked = std::chrono::steady_clock::now();
    const std::string cut =
        "waited for 1 TDO bits of a node scan before ending the scan; connection closed";
    ASSERT_TRUE(server->log_has(cut, 6000ms)) << server->log();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 5000ms);
    EXPECT_EQ(a.read(1), "");
}

// A client may load any node index into the hub's select register. The
// hub's device has one node (index 0): index 1 selects none, and the hub's
// data register is then its one bit that captures 0, between the two bypass
// bits. No node is scanned, and the server serves on.
TEST_F(Bitbang, ASelectionPastTheLastNodeScansNoNode) {
    Raw a(rbb);
    std::string s;
    for (int i = 0; i < 5; ++i) s += clk(1, 0);
    s += clk(0, 0);
    auto ir = [](unsigned code) {
        return bit_text(0xf, 4) + bit_text(code, 10) + bit_text(0x3f, 6);
    };
    s += scan(true, ir(2)) + scan(false, "0" + bit_text(0x2021, 16) + "0") + scan(true, ir(0));
    const std::string in = bit_text(0xa5, 8) + "000";
    s += scan(false, "", true);
    for (size_t i = 0; i < in.size(); ++i) s += sclk(i + 1 == in.size(), in[i] == '1');
    s += clk(1, 0) + clk(0, 0);
    ASSERT_TRUE(a.send(s));
    EXPECT_EQ(a.read(in.size()), "000" + bit_text(0xa5, 8));
    a.close();
    ASSERT_TRUE(server->bitbang_free()) << server->log() << server->status();
    const auto read = vyk_test::tool_on(server->env(), {"mem", "read", "0x40", "4"});
    EXPECT_EQ(read.status, 0) << read.err;
}

// TCK and TRST as a cable drives them, against hand-counted sequences. A
// cycle is the rising edge of TCK: a TCK-high byte after another (whatever
// TMS and TDI do while TCK stays high) clocks nothing. TRST is a level: while
// it is asserted the TAPs stay in Test-Logic-Reset. A session's figure is
// the cycles its client clocked; the server's reset when it leaves is
// counted apart.
TEST_F(Bitbang, EdgesClockTrstHoldsResetAndTheClientsCyclesAreItsOwn) {
    const std::string reset = clk(1, 0) + clk(1, 0) + clk(1, 0) + clk(1, 0) + clk(1, 0);
    std::string samples; // 32 TDO samples, the last clock leaving for Exit1-DR
    for (int i = 0; i < 32; ++i) samples += sclk(i == 31, 0);
    const std::string to_shift_dr = clk(0, 0) + clk(1, 0) + clk(0, 0) + clk(0, 0);
    // TRST held over TMS 0,1,0,0 (which would reach Shift-DR), released:
    // the TAPs are in Test-Logic-Reset, so 0,1,0,0 reaches Shift-DR of the
    // IDCODEs. 4 + 4 + 32 cycles, and the server's reset from Exit1-DR is 6.
    {
        Raw a(rbb);
        ASSERT_TRUE(a.send(reset + "t" + to_shift_dr + "r" + to_shift_dr + samples));
        EXPECT_EQ(word_of(a.read(32), 0), 0x10003ffdu);
        // 'u' asserts it too (with SRST); TDO outside a shift state reads 1.
        ASSERT_TRUE(a.send("u" + to_shift_dr + "R" + "s" + "Q"));
        EXPECT_EQ(a.read(2), "1");
    }
    ASSERT_TRUE(server->log_has("left; chain reset by the server (6 TCK bits, not the client's)"))
        << server->log();
    EXPECT_TRUE(std::regex_search(
        server->log(), std::regex("the client's figures: [0-9]+ round trips?, 49 TCK bits")))
        << server->log();
    // Every TCK-high byte repeated, and TMS and TDI changed while TCK is
    // high: still 5 + 4 + 32 cycles, the same IDCODE.
    std::string sticky;
    for (const std::string &part : {reset, to_shift_dr, samples})
        for (char ch : part) {
            sticky += ch;
            if (ch >= '4' && ch <= '7') sticky += {ch, char('4' + (~(ch - '4') & 3))};
        }
    {
        Raw a(rbb);
        ASSERT_TRUE(a.send(sticky + "Q"));
        EXPECT_EQ(word_of(a.read(32), 0), 0x10003ffdu);
    }
    EXPECT_TRUE(eventually([&] {
        return std::regex_search(
            server->log(), std::regex("the client's figures: [0-9]+ round trips?, 41 TCK bits"));
    })) << server->log();
}

// A client that sends and never reads its answers: its session is cut off
// once it has taken nothing for 2 s, and the library is served after it; a
// stop of the server ends such a session at once.
TEST_F(Bitbang, AClientThatReadsNothingIsCutOffAndAStopEndsItsSession) {
    // 'R' outside a shift state: each answers '1' at once. Sent until the
    // server, blocked on its answers, takes no more.
    auto flood = [](Raw &a) {
        const std::string chunk(65536, 'R');
        size_t sent = 0;
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last < 300ms && sent < (size_t(64) << 20)) {
            const ssize_t k = ::send(a.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0) {
                sent += size_t(k);
                last = std::chrono::steady_clock::now();
            } else if (k < 0 && errno != EAGAIN) {
                break;
            } else {
                pollfd p{a.fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
        return sent;
    };
    {
        Raw a(rbb);
        ASSERT_TRUE(server->bitbang_holds()) << server->log() << server->status();
        EXPECT_LT(flood(a), size_t(64) << 20); // the server stopped taking bytes
        const auto t0 = std::chrono::steady_clock::now();
        const auto read = vyk_test::tool_on(server->env(), {"mem", "read", "0x40", "4"});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 6000ms);
        EXPECT_TRUE(server->log_has(
            "took none of its TDO answers for 2000 ms; connection closed; chain reset"))
            << server->log();
    }
    Raw a(rbb);
    ASSERT_TRUE(eventually([&] {
        return server->log().find("arrived: it holds the chain") !=
               server->log().rfind("arrived: it holds the chain");
    })) << server->log();
    flood(a);
    const auto t0 = std::chrono::steady_clock::now();
    kill(server->pid(), SIGTERM);
    EXPECT_EQ(server->process().wait(5000ms), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 1000ms);
    EXPECT_NE(server->log().find("cut off: the server stops; chain reset"), std::string::npos)
        << server->log();
}

// three_devices.json with a bus window at 0x40..0x4f whose design side is
// the peer at `peer`.
std::string board_with_window(const TempDir &dir, const std::string &peer) {
    auto doc = nlohmann::json::parse(
        vyk_test::read_file(std::string(VYK_SOURCE_DIR) + "/sim/boards/three_devices.json"));
    doc["hardware"][0]["devices"][1]["nodes"][0]["windows"] = nlohmann::json::array(
        {{{"base", 0x40}, {"size", 16}, {"peer", "unix:" + peer}, {"timeout_ms", 500}}});
    const std::string path = dir.file("window.json");
    vyk_test::write_file(path, doc.dump());
    return path;
}

// A node scan over remote_bitbang whose peer fails (absent, or a Python
// model that refuses every request), as OpenOCD makes it with docs/tap.md's
// recipe: the node's bits read 0 (no read marker), the server logs which peer
// failed, and it and its other clients go on. So does a session that leaves
// in Shift-DR of such a scan, whose end the server's reset makes.
TEST(BitbangPeers, AFailingPeerFailsOnlyTheScanThatNeededIt) {
    if (!have_openocd()) GTEST_SKIP() << "openocd is not installed";
    const bool python = vyk_test::drivers::PythonClient::available();
    for (const bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "a Python peer that refuses" : "no peer");
        if (refusing && !python) continue;
        TempDir dir;
        const std::string peer = dir.file("peer.sock"), rbb = dir.file("rbb.sock");
        std::unique_ptr<vyk_test::drivers::PythonClient> model;
        if (refusing) {
            model = std::make_unique<vyk_test::drivers::PythonClient>(dir, "peer");
            model->start(R"(import sys
from vyk_jtag import target
class Refuse(target.BusWindow):
    def read(self, address, size): raise RuntimeError("no register at %#x" % address)
    def write(self, address, data): raise RuntimeError("read-only at %#x" % address)
target.serve_forever(sys.argv[1], Refuse())
)",
                         {"unix:" + peer});
            ASSERT_TRUE(eventually([&] { return vyk_test::socket_answers(peer); }))
                << vyk_test::read_file(dir.file("peer.err"));
        }
        TestServer server(dir, board_with_window(dir, peer), {"--remote-bitbang", "unix:" + rbb});
        ASSERT_TRUE(server.log_has("remote_bitbang on unix:" + rbb)) << server.log();
        const auto wrote =
            vyk_test::tool_on(server.env(), {"mem", "write", "0x100", "--hex", "0d f0 ad 0b"});
        ASSERT_EQ(wrote.status, 0) << wrote.err;
        const std::string out = openocd(dir, rbb, std::string(taps) + hub_procs + R"(
address 0x40; node 2; echo "READ [drscan sim.tap 4 1 32 0]"
address 0x44; node 1; drscan sim.tap 1 1 32 0x12345678
address 0x100; node 2; echo "OUTSIDE [drscan sim.tap 4 1 32 0]"
)");
        EXPECT_NE(out.find("READ 00 00000000"), std::string::npos) << out;
        EXPECT_NE(out.find("OUTSIDE 08 0badf00d"), std::string::npos) << out;
        EXPECT_TRUE(server.log_has("peer unix:" + peer + " (bus window 0x40..0x4f): "))
            << server.log();
        if (refusing) {
            EXPECT_TRUE(server.log_has("no register at 0x40")) << server.log();
        }
        EXPECT_TRUE(
            server.log_has("left; chain reset by the server (6 TCK bits, not the client's); "
                           "2 node scans failed at the design side (their node bits read 0)"))
            << server.log();
        // Left inside a read of the window: the server's reset ends the scan.
        {
            Raw raw(rbb);
            auto ir = [](unsigned code) {
                return bit_text(0xf, 4) + bit_text(code, 10) + bit_text(0x3f, 6);
            };
            std::string s = clk(1, 0) + clk(1, 0) + clk(1, 0) + clk(1, 0) + clk(1, 0) + clk(0, 0);
            s += scan(true, ir(2)) + scan(false, "0" + bit_text(0x2000, 16) + "0") +
                 scan(true, ir(0)) + scan(false, "0" + bit_text(0x48, 32) + "0") +
                 scan(true, ir(2)) + scan(false, "0" + bit_text(0x2020, 16) + "0") +
                 scan(true, ir(0)) + scan(false, "", true);
            // A bypass bit, the read marker, then bits for the answer and a word.
            s += clk(0, 0) + clk(0, 1);
            for (int i = 0; i < 40; ++i) s += clk(0, 0);
            ASSERT_TRUE(raw.send(s));
        }
        EXPECT_TRUE(
            server.log_has("left; chain reset by the server (6 TCK bits, not the client's); "
                           "1 node scan failed at the design side"))
            << server.log();
        const auto read = vyk_test::tool_on(server.env(), {"mem", "read", "0x100", "4"});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_NE(read.out.find("0d f0 ad 0b"), std::string::npos) << read.out;
        const auto window = vyk_test::tool_on(server.env(), {"mem", "read", "0x40", "4"});
        EXPECT_EQ(window.status, 1) << window.err;
        EXPECT_EQ(server.stop(), 0) << server.log();
        if (model) kill(model->pid(), SIGTERM);
    }
}

// Loads the bus node's address register with `address` and quits: reset,
// the hub's select (node 0, instruction 0, pad 2), hub data, 32 bits.
std::string load_address(uint32_t address) {
    auto ir = [](unsigned code) {
        return bit_text(0xf, 4) + bit_text(code, 10) + bit_text(0x3f, 6);
    };
    std::string s = clk(1, 0) + clk(1, 0) + clk(1, 0) + clk(1, 0) + clk(1, 0) + clk(0, 0);
    return s + scan(true, ir(2)) + scan(false, "0" + bit_text(0x2000, 16) + "0") +
           scan(true, ir(0)) + scan(false, "0" + bit_text(address, 32) + "0") + "Q";
}

// One owner of the cable at a time. A library client reads 0x40 (aa aa aa
// aa) over and over while remote_bitbang sessions keep arriving that only
// load the node's address register with 0x80 (bb bb bb bb): a session that
// took the chain between a transfer's address and data scans made the read
// return 0x80's bytes with success. Every read succeeds with its own
// address's bytes, and the sessions get the chain once the node is closed.
TEST_F(Bitbang, SessionsNeverSplitALibraryTransfer) {
    for (const auto &w :
         {std::pair<const char *, const char *>{"0x40", "aa aa aa aa"}, {"0x80", "bb bb bb bb"}}) {
        const auto wrote =
            vyk_test::tool_on(server->env(), {"mem", "write", w.first, "--hex", w.second});
        ASSERT_EQ(wrote.status, 0) << wrote.err;
    }
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    vyk_test::drivers::LibraryClient reader;
    reader.start({server->env()}, [&] {
        jtag_node node{};
        if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "reader", 0, &node) ||
            jtag_tovera_init(&node))
            return 10;
        int counts[2] = {0, 0}; // failed, misread
        const auto until = std::chrono::steady_clock::now() + 3s;
        for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
            uint8_t b[4] = {0, 0, 0, 0};
            if (jtag_tovera_read(&node, 0x40, b, 4) != 0)
                ++counts[0];
            else if (b[0] != 0xaa || b[1] != 0xaa || b[2] != 0xaa || b[3] != 0xaa)
                ++counts[1];
        }
        jtag_close(&node);
        return ::write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 11;
    });
    ::close(report[1]);
    // Sessions at short gaps until the reader reports.
    int sessions = 0;
    int counts[2] = {-1, -1};
    for (;;) {
        pollfd p{report[0], POLLIN, 0};
        if (::poll(&p, 1, sessions % 3) == 1) break;
        Raw raw(rbb);
        raw.send(load_address(0x80));
        raw.read(1); // nothing is answered: until the server closes
        ++sessions;
        if (sessions > 100000) break;
    }
    pollfd p{report[0], POLLIN, 0};
    const bool reported =
        ::poll(&p, 1, 10000) == 1 && ::read(report[0], counts, sizeof counts) == sizeof counts;
    ::close(report[0]);
    const auto ended = reader.finish(60000ms);
    ASSERT_EQ(ended.code, 0) << ended;
    ASSERT_TRUE(reported);
    EXPECT_EQ(counts[0], 0) << "reads that failed";
    EXPECT_EQ(counts[1], 0) << "reads that returned another address's bytes";
    EXPECT_GE(sessions, 1);
}

// While a remote_bitbang client holds the chain (OpenOCD, which waits for
// a file and then scans again; a raw client where OpenOCD is missing), the
// library's kji_lock_chain waits its time-out and answers 204, and a tool
// that starts waits for the chain lock and goes on once the client leaves.
TEST_F(Bitbang, WhileASessionHoldsTheChainTheLibraryWaitsForIt) {
    const std::string release = dir.file("release");
    std::unique_ptr<vyk_test::drivers::OpenOcdSession> ocd;
    std::unique_ptr<Raw> raw;
    if (have_openocd()) {
        const std::string cfg = openocd_config(dir, rbb, std::string(taps) + "init\n" + R"(
for {set n 0} {![file exists )" + release + R"(] && $n < 1000} {incr n} { sleep 10 }
irscan sim.tap 1
echo "AFTER [drscan sim.tap 32 0]")");
        ocd = std::make_unique<vyk_test::drivers::OpenOcdSession>(dir);
        ocd->start_config(cfg);
    } else {
        raw = std::make_unique<Raw>(rbb);
    }
    ASSERT_TRUE(server->bitbang_holds()) << server->log() << server->status();
    const int locked = vyk_test::in_child(server->env(), [] {
        KJI_HARDWARE hw[4];
        uint32_t n = 4;
        if (kji_get_hardware(&n, hw, 1000)) return 10;
        const auto t0 = std::chrono::steady_clock::now();
        if (kji_lock_chain(hw[0].chain, 300) != KJI_SIM_ERR_CHAIN_TIMEOUT) return 11;
        if (std::chrono::steady_clock::now() - t0 < 290ms) return 12;
        KJI_OPEN h = nullptr;
        const KJI_CLAIM claims[] = {{1, 0}};
        return kji_open_node(hw[0].chain, 1, 0, &h, claims, 1, "t") == KJI_SIM_ERR_CHAIN_NOT_LOCKED
                   ? 0
                   : 13;
    });
    EXPECT_EQ(locked, 0);
    vyk_test::Process tool({vyk_test::tool_path, "mem", "read", "0x40", "4"}, {server->env()},
                           dir.file("tool.out"), dir.file("tool.err"));
    EXPECT_TRUE(server->log_has("(vyk-jtag)")) << server->log();
    EXPECT_LT(tool.wait(300ms), 0); // still waiting for the chain lock
    if (ocd) {
        vyk_test::write_file(release, "");
        const auto session = ocd->finish(20000ms);
        EXPECT_EQ(session.code, 0);
        EXPECT_NE(session.err.find("AFTER 10001ffd"), std::string::npos) << session.err;
    } else {
        raw->close();
    }
    EXPECT_EQ(tool.wait(15000ms), 0) << vyk_test::read_file(dir.file("tool.err"));
    EXPECT_TRUE(server->bitbang_free()) << server->log() << server->status();
}

// A session that arrives while a library client holds the chain lock (a
// tool's jtag_init listing the chain) or has a node open waits: it takes the
// chain only once the node is closed, so OpenOCD arriving during a tool's
// set-up scans fails none of the tool's scans. OpenOCD runs the
// node recipe of docs/tap.md; a raw client stands in where OpenOCD is missing.
TEST_F(Bitbang, ASessionWaitsForTheLibraryClientThatHoldsTheChain) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    auto wait_byte = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1;
    };
    vyk_test::drivers::LibraryClient setup;
    setup.start({server->env()}, [&] {
        KJI_HARDWARE hw[4];
        uint32_t n = 4;
        // Set-up, as jtag_init: the chain lock taken to list the chain ...
        if (kji_get_hardware(&n, hw, 1000) || kji_lock_chain(hw[0].chain, 1000)) return 10;
        if (::write(ready[1], "r", 1) != 1 || !wait_byte(go[0])) return 11;
        // ... then the node opened (the lock taken again by its holder) and
        // the chain unlocked, and transfers.
        jtag_node node{};
        if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "setup", 0, &node) ||
            jtag_tovera_init(&node))
            return 12;
        for (uint32_t i = 0; i < 50; ++i) {
            const uint32_t word = 0xc0de0000u + i;
            uint32_t back = 0;
            if (jtag_tovera_write(&node, 0x40, &word, 4) || jtag_tovera_read(&node, 0x40, &back, 4))
                return 13;
            if (back != word) return 14;
        }
        // The session still waits while the node is open.
        if (::write(ready[1], "r", 1) != 1 || !wait_byte(go[0])) return 15;
        return jtag_close(&node) == 0 ? 0 : 16;
    });
    auto ended = [&] { return setup.finish(60000ms).code; };
    if (!wait_byte(ready[0])) {
        setup.stop();
        FAIL() << "the child took no chain lock: " << ended();
    }
    std::unique_ptr<vyk_test::drivers::OpenOcdSession> ocd;
    Raw raw("");
    if (have_openocd()) {
        ocd = std::make_unique<vyk_test::drivers::OpenOcdSession>(dir);
        ocd->start(rbb, std::string(taps) + hub_procs +
                            "address 0x40; node 2; echo \"READ [drscan sim.tap 4 1 32 0]\"");
    } else {
        raw.fd = vyk_sim::protocol::connect_unix(rbb);
        raw.send(read_dr(32));
    }
    EXPECT_TRUE(server->log_has(
        "waits for the chain of hardware entry 0: a library client holds the chain lock"))
        << server->log();
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_TRUE(wait_byte(ready[0]));
    EXPECT_EQ(server->status()["remote_bitbang"][0]["sessions"], 0)
        << server->log(); // never arrived
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_EQ(ended(), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    EXPECT_TRUE(server->bitbang_sessions(1)) << server->log() << server->status();
    if (ocd) {
        const auto session = ocd->finish(20000ms);
        EXPECT_EQ(session.code, 0);
        EXPECT_NE(session.out.find("READ 08 c0de0031"), std::string::npos) << session.out;
    } else {
        EXPECT_EQ(word_of(raw.read(32), 0), 0x10003ffdu);
    }
}

// A library client that keeps a node open past the bound: the session is
// refused, the reason in the log, its connection closed unanswered.
TEST_F(Bitbang, ASessionIsRefusedWhenTheLibraryKeepsItsNodeOpen) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    vyk_test::drivers::LibraryClient keeper;
    keeper.start({server->env()}, [&] {
        jtag_node node{};
        if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "keeper", 0, &node)) return 10;
        if (::write(ready[1], "r", 1) != 1) return 11;
        pollfd p{go[0], POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 30000) != 1 || ::read(go[0], &c, 1) != 1) return 12;
        return jtag_close(&node) == 0 ? 0 : 13;
    });
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    const bool opened = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
    std::string answered = "-";
    if (opened) {
        Raw raw(rbb);
        raw.send(read_dr(32));
        answered = raw.read(32, 15000ms);
    }
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    const auto kept = keeper.finish(60000ms);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    ASSERT_TRUE(opened);
    EXPECT_EQ(kept.code, 0) << kept;
    EXPECT_EQ(answered, "");
    EXPECT_TRUE(server->log_has(
        "refused: the chain of hardware entry 0 was not free: library clients have 1 node "
        "open on the chain after 10000 ms (code 204); connection closed"))
        << server->log();
    EXPECT_EQ(server->status()["remote_bitbang"][0]["sessions"], 0)
        << server->log(); // never arrived
}

// Every example board's devices, as OpenOCD reads their IDCODEs: the
// manufacturer field is no maker's.
TEST(BitbangBoards, EveryBoardFileShowsNoMakersName) {
    if (!have_openocd()) GTEST_SKIP() << "openocd is not installed";
    size_t seen = 0;
    for (const auto &f :
         std::filesystem::directory_iterator(std::string(VYK_SOURCE_DIR) + "/sim/boards")) {
        if (f.path().extension() != ".json") continue;
        SCOPED_TRACE(f.path().string());
        const auto doc = nlohmann::json::parse(vyk_test::read_file(f.path().string()));
        TempDir dir;
        std::vector<std::string> extra;
        for (size_t i = 0; i < doc.at("hardware").size(); ++i)
            extra.insert(extra.end(), {"--remote-bitbang",
                                       std::to_string(i) + "=unix:" + dir.file(std::to_string(i))});
        TestServer server(dir, f.path().string(), extra);
        for (size_t i = 0; i < doc.at("hardware").size(); ++i) {
            ASSERT_TRUE(server.log_has("remote_bitbang on unix:" + dir.file(std::to_string(i))))
                << server.log();
            const std::string out = openocd(dir, dir.file(std::to_string(i)), "init");
            size_t devices = 0;
            for (const auto &d : doc.at("hardware")[i].value("devices", nlohmann::json::array())) {
                char want[80];
                std::snprintf(want, sizeof want,
                              "tap/device found: 0x%08lx (mfg: 0x7fe (<unknown>)",
                              std::stoul(d.at("device_id").get<std::string>(), nullptr, 16));
                EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
                ++devices;
            }
            size_t found = 0;
            for (size_t at = out.find("tap/device found"); at != std::string::npos;
                 at = out.find("tap/device found", at + 1))
                ++found;
            EXPECT_EQ(found, devices) << out;
            ++seen;
        }
    }
    EXPECT_GE(seen, 5u);
}

TEST(BitbangAddress, TcpMustBeLoopbackAndEntriesMustExist) {
    const struct {
        const char *arg, *message;
    } bad[] = {
        {"192.0.2.1:0", "not a loopback address: remote_bitbang has no authentication"},
        {"3=127.0.0.1:0", "ENTRY must be a hardware entry's index, 0 to 0"},
        {"1=127.0.0.1:0", "ENTRY must be a hardware entry's index, 0 to 0"}, // one past the last
        {"x=127.0.0.1:0", "ENTRY must be a hardware entry's index"},
        {"unix:", "give unix:PATH or HOST:PORT"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.arg);
        TempDir dir;
        TestServer server(dir, "", {"--remote-bitbang", c.arg}, false);
        EXPECT_EQ(server.process().wait(10000ms), 1);
        EXPECT_NE(server.log().find(c.message), std::string::npos) << server.log();
    }
    // Loopback TCP on a port of the system's choice: the demo board's IDCODE.
    TempDir dir;
    TestServer server(dir, "", {"--remote-bitbang", "0=127.0.0.1:0"});
    // The socket answers before the log names the endpoint.
    ASSERT_TRUE(server.log_has("remote_bitbang on 127.0.0.1:")) << server.log();
    std::smatch m;
    const std::string log = server.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("remote_bitbang on 127.0.0.1:([0-9]+)")))
        << log;
    Raw r("");
    r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(m[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(r.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_TRUE(r.send(read_dr(32)));
    EXPECT_EQ(word_of(r.read(32), 0), 0x10001ffdu);
}

} // namespace
