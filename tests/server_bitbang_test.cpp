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
#include "server_support.hpp"
#include "vyk_sim/codes.h"

namespace {

using namespace std::chrono_literals;
using vyk_test::TempDir;
using vyk_test::TestServer;

bool have_openocd() { return std::system("command -v openocd >/dev/null 2>&1") == 0; }

// The taps as OpenOCD's auto-probe names them, nearest TDO first.
const char taps[] = R"(
jtag newtap sim3 tap -irlen 4 -expected-id 0x10003ffd
jtag newtap sim tap -irlen 10 -expected-id 0x10001ffd
jtag newtap sim2 tap -irlen 6 -expected-id 0x10002ffd
)";

// An OpenOCD configuration for the endpoint at `rbb`: `body` after the
// adapter's lines, then shutdown.
std::string openocd_config(const TempDir &dir, const std::string &rbb, const std::string &body) {
    const std::string cfg = dir.file("openocd.cfg");
    vyk_test::write_file(cfg, "adapter driver remote_bitbang\nremote_bitbang host " + rbb +
                                  "\nremote_bitbang port 0\ntransport select jtag\n" + body +
                                  "\nshutdown\n");
    return cfg;
}

// OpenOCD run to its end with such a configuration; its whole output.
std::string openocd(const TempDir &dir, const std::string &rbb, const std::string &body) {
    vyk_test::Process p({"/usr/bin/env", "openocd", "-f", openocd_config(dir, rbb, body)}, {},
                        dir.file("ocd.out"), dir.file("ocd.err"));
    EXPECT_EQ(p.wait(20000ms), 0) << vyk_test::read_file(dir.file("ocd.err"));
    return vyk_test::read_file(dir.file("ocd.out")) + vyk_test::read_file(dir.file("ocd.err"));
}

struct Bitbang : testing::Test {
    TempDir dir;
    // TDI side first: SIMDEV2 (IR 6, no nodes), SIMDEV (IR 10, the bus
    // node), SIMDEV3 (IR 4, no nodes).
    std::string board = std::string(VYK_SOURCE_DIR) + "/sim/boards/three_devices.json";
    std::string rbb = dir.file("rbb.sock");
    std::unique_ptr<TestServer> server;
    void SetUp() override {
        server = std::make_unique<TestServer>(dir, board, std::vector<std::string>{"--remote-bitbang", "unix:" + rbb});
        ASSERT_TRUE(server->log_has("remote_bitbang on unix:" + rbb)) << server->log();
    }
};

TEST_F(Bitbang, OpenOcdProbesTheChainAndReadsItThroughTheTaps) {
    if (!have_openocd()) GTEST_SKIP() << "openocd is not installed";
    // Auto-probe: every device's IDCODE and IR length as the board file
    // gives them, and no maker's name.
    const std::string probe = openocd(dir, rbb, "init");
    for (const char *want : {"tap/device found: 0x10003ffd (mfg: 0x7fe (<unknown>), part: 0x0003, ver: 0x1)",
                             "tap/device found: 0x10001ffd (mfg: 0x7fe (<unknown>), part: 0x0001, ver: 0x1)",
                             "tap/device found: 0x10002ffd (mfg: 0x7fe (<unknown>), part: 0x0002, ver: 0x1)",
                             "-irlen 4 -expected-id 0x10003ffd", "-irlen 10 -expected-id 0x10001ffd",
                             "-irlen 6 -expected-id 0x10002ffd"})
        EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;

    // Declared: the IDCODEs by drscan, 8 bits through the three BYPASS
    // registers (shifted by 3), and an SVF file that checks the IDCODEs
    // after reset and the IR capture of every device.
    vyk_test::write_file(dir.file("ids.svf"), "TRST OFF;\nENDIR IDLE;\nENDDR IDLE;\nSTATE RESET;\nSTATE IDLE;\n"
                                              "SDR 96 TDI (0) TDO (10002ffd10001ffd10003ffd) MASK (ffffffffffffffffffffffff);\n"
                                              "SIR 20 TDI (fffff) TDO (04011) MASK (fffff);\n"
                                              "SDR 11 TDI (7ff) TDO (7f8) MASK (7ff);\n");
    const std::string out = openocd(dir, rbb, std::string(taps) + R"(init
foreach t {sim3 sim sim2} { irscan $t.tap 1; echo "ID $t [drscan $t.tap 32 0]" }
irscan sim.tap 0x3ff
echo "BYPASS [drscan sim.tap 8 0xa5]"
svf )" + dir.file("ids.svf") + "\necho \"SVF CHECKED\"");
    for (const char *want : {"ID sim3 10003ffd", "ID sim 10001ffd", "ID sim2 10002ffd", "BYPASS 28"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    // A failed check stops the script before its last line.
    EXPECT_NE(out.find("SVF CHECKED"), std::string::npos) << out;
    EXPECT_EQ(out.find("tdo check error"), std::string::npos) << out;
    EXPECT_TRUE(server->log_has("left; chain reset")) << server->log();
}

// The hub as the README tells it: ir_hub_select (2) and a 16-bit select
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
    const auto wrote = vyk_test::tool_on(server->env(), {"mem", "write", "0x40", "--hex", "0d f0 fe ca"});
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
struct Raw {
    int fd = -1;
    explicit Raw(const std::string &path) : fd(vyk_sim::protocol::connect_unix(path)) {}
    ~Raw() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool send(const std::string &s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // Up to n bytes, waiting at most 5 s; fewer when the server closes.
    std::string read(size_t n) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char b[256];
            const ssize_t k = ::recv(fd, b, std::min(sizeof b, n - got.size()), 0);
            if (k <= 0) break;
            got.append(b, size_t(k));
        }
        return got;
    }
};
// One TCK cycle: TCK low, then high, with TMS and TDI.
std::string clk(int tms, int tdi) {
    const char v = char('0' + (tms << 1 | tdi));
    return {v, char(v + 4)};
}
// Reset, then Shift-DR, then n TDO samples (the IDCODEs after reset).
std::string read_dr(int n) {
    std::string s;
    for (int i = 0; i < 5; ++i) s += clk(1, 0);
    s += clk(0, 0) + clk(1, 0) + clk(0, 0) + clk(0, 0);
    for (int i = 0; i < n; ++i) s += "R" + clk(i + 1 == n, 0);
    return s;
}
// From Run-Test/Idle: an IR or DR scan of `bits` (bit 0 first), back to
// Run-Test/Idle; `hold` leaves it in Shift-DR instead, before its last bit.
std::string scan(bool ir, const std::string &bits, bool hold = false) {
    std::string s = ir ? clk(1, 0) + clk(1, 0) + clk(0, 0) + clk(0, 0) : clk(1, 0) + clk(0, 0) + clk(0, 0);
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
    uint32_t v = 0;
    for (size_t i = 0; i < 32; ++i) v |= uint32_t(bits.at(from + i) == '1') << i;
    return v;
}

TEST_F(Bitbang, OneClientAtATimeAndUnknownBytesCloseTheConnection) {
    struct stat st {};
    ASSERT_EQ(lstat(rbb.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Raw a(rbb);
    ASSERT_TRUE(server->log_has("arrived: it holds the chain")) << server->log();
    ASSERT_TRUE(a.send(read_dr(65)));
    const std::string bits = a.read(65);
    ASSERT_EQ(bits.size(), 65u);
    EXPECT_EQ(word_of(bits, 0), 0x10003ffdu);
    EXPECT_EQ(word_of(bits, 32), 0x10001ffdu);

    // A second client is refused while the first holds the chain.
    Raw b(rbb);
    EXPECT_EQ(b.read(1), "");
    EXPECT_TRUE(server->log_has("refused a client: the chain has a remote_bitbang client")) << server->log();

    // A byte outside the protocol ends the first one's session.
    ASSERT_TRUE(a.send("R\x07"));
    EXPECT_EQ(a.read(2), "1"); // TDO outside the shift states
    EXPECT_TRUE(server->log_has("sent the unknown command byte 0x07; connection closed; chain reset")) << server->log();
    // Its figures are the cycles it clocked: 5 + 4 + 65 + nothing for R.
    EXPECT_TRUE(server->log_has("round trips, 80 TCK bits")) << server->log();
    Raw c(rbb);
    ASSERT_TRUE(c.send(read_dr(32)));
    EXPECT_EQ(word_of(c.read(32), 0), 0x10003ffdu);
    // A server that stops cuts its client off and removes the socket.
    EXPECT_EQ(server->stop(), 0);
    EXPECT_NE(server->log().find("cut off: the server stops; chain reset"), std::string::npos) << server->log();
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
        raw.send(read_dr(32)); // may already find the connection closed
        return raw.read(32).empty() ? 0 : 1; // closed at once, nothing answered
    });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(server->log_has("which runs as user 65534")) << server->log();
    EXPECT_EQ(server->log().find("arrived: it holds the chain"), std::string::npos) << server->log();
}

// A client may not make the server keep TDO answers without end: inside a
// node scan through the hub, which holds TDO, its connection is closed.
// Reset, then into Shift-DR of a node scan: the hub's device in hub select,
// the others in BYPASS; node 0, virtual instruction 2, pad 2; then hub data.
std::string into_node_scan() {
    std::string s;
    for (int i = 0; i < 5; ++i) s += clk(1, 0);
    s += clk(0, 0);
    auto ir = [](unsigned code) { return bit_text(0xf, 4) + bit_text(code, 10) + bit_text(0x3f, 6); };
    return s + scan(true, ir(2)) + scan(false, "0" + bit_text(0x2020, 16) + "0") + scan(true, ir(0)) +
           scan(false, "", true);
}

TEST_F(Bitbang, TrstAnswersTheBitsOfTheScanItDrops) {
    Raw a(rbb);
    ASSERT_TRUE(a.send(into_node_scan() + "R" + clk(0, 1) + "R" + clk(0, 0) + "t"));
    EXPECT_EQ(a.read(2), "11");
    ASSERT_TRUE(a.send("r" + read_dr(32)));
    EXPECT_EQ(word_of(a.read(32), 0), 0x10003ffdu);
}

TEST_F(Bitbang, ABoundlessNodeScanIsCutOff) {
    Raw a(rbb);
    ASSERT_TRUE(a.send(into_node_scan()));
    ASSERT_TRUE(a.send(std::string((size_t(1) << 20) + 1, 'R')));
    EXPECT_TRUE(server->log_has("asked for more than 1048576 TDO bits of a node scan before ending it; "
                                "connection closed; chain reset")) << server->log();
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
    auto ir = [](unsigned code) { return bit_text(0xf, 4) + bit_text(code, 10) + bit_text(0x3f, 6); };
    s += scan(true, ir(2)) + scan(false, "0" + bit_text(0x2021, 16) + "0") + scan(true, ir(0));
    const std::string in = bit_text(0xa5, 8) + "000";
    s += scan(false, "", true);
    for (size_t i = 0; i < in.size(); ++i) s += "R" + clk(i + 1 == in.size(), in[i] == '1');
    s += clk(1, 0) + clk(0, 0);
    ASSERT_TRUE(a.send(s));
    EXPECT_EQ(a.read(in.size()), "000" + bit_text(0xa5, 8));
    a.close();
    ASSERT_TRUE(server->log_has("left; chain reset")) << server->log();
    const auto read = vyk_test::tool_on(server->env(), {"mem", "read", "0x40", "4"});
    EXPECT_EQ(read.status, 0) << read.err;
}

// While a remote_bitbang client holds the chain (OpenOCD, which waits for
// a file and then scans again; a raw client where OpenOCD is missing), a
// node already open sees a busy chain (selection: retry; data scan:
// refused, no bit touched), and a tool that starts waits for the chain
// lock; once the client leaves, both go on.
TEST_F(Bitbang, TheChainLockHoldsTheLibraryOffUntilTheClientLeaves) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // Bounded: a side that failed never leaves the other waiting.
    auto wait_byte = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1;
    };
    auto raw = std::make_unique<Raw>("");
    std::unique_ptr<vyk_test::Process> ocd;
    const std::string release = dir.file("release");
    auto hold = [&] {
        if (!have_openocd()) {
            raw = std::make_unique<Raw>(rbb);
            return;
        }
        const std::string cfg = openocd_config(dir, rbb, std::string(taps) + "init\n" + R"(
for {set n 0} {![file exists )" + release + R"(] && $n < 1000} {incr n} { sleep 10 }
irscan sim.tap 1
echo "AFTER [drscan sim.tap 32 0]")");
        ocd = std::make_unique<vyk_test::Process>(std::vector<std::string>{"/usr/bin/env", "openocd", "-f", cfg},
                                                  std::vector<std::string>{}, dir.file("ocd.out"), dir.file("ocd.err"));
    };
    auto let_go = [&] {
        if (!ocd) {
            raw->close();
            return;
        }
        vyk_test::write_file(release, "");
        EXPECT_EQ(ocd->wait(20000ms), 0);
        EXPECT_NE(vyk_test::read_file(dir.file("ocd.err")).find("AFTER 10001ffd"), std::string::npos)
            << vyk_test::read_file(dir.file("ocd.err"));
    };
    const int child_status = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            vyk_test::set_env(server->env());
            KJI_HARDWARE hw[4];
            uint32_t n = 4;
            KJI_OPEN h = nullptr;
            const KJI_CLAIM claims[] = {{1, 0}, {1, 2}};
            if (kji_get_hardware(&n, hw, 1000) || kji_lock_chain(hw[0].chain, 1000) ||
                kji_open_node(hw[0].chain, 1, 0, &h, claims, 2, "t") || kji_unlock_chain(hw[0].chain) ||
                kji_lock(h, 1000, 1) || kji_access_overlay(h, 0, nullptr))
                _exit(10);
            uint8_t addr[4] = {0x40, 0, 0, 0};
            if (kji_access_dr(h, 32, 0, 0, 32, addr, 0, 0, nullptr)) _exit(11);
            if (::write(ready[1], "r", 1) != 1 || !wait_byte(go[0])) _exit(12);
            uint8_t bits[8];
            std::memset(bits, 0xee, sizeof bits);
            if (kji_access_overlay(h, 2, nullptr) != KJI_RETRY_OVERLAY) _exit(13);
            if (kji_access_dr(h, 32, 0, 0, 0, nullptr, 0, 32, bits) != KJI_SIM_ERR_CHAIN_HELD) _exit(14);
            if (bits[0] != 0xee || bits[3] != 0xee) _exit(15);
            // The node's lock goes, so that the tool can take it.
            if (kji_unlock(h) || ::write(ready[1], "r", 1) != 1 || !wait_byte(go[0])) _exit(16);
            if (kji_lock(h, 5000, 1) || kji_access_overlay(h, 0, nullptr) ||
                kji_access_dr(h, 32, 0, 0, 32, addr, 0, 0, nullptr))
                _exit(17);
            _exit(0);
        }
        auto failed = [&](int why) {
            kill(pid, SIGKILL);
            int ws = 0;
            waitpid(pid, &ws, 0);
            return WIFEXITED(ws) ? WEXITSTATUS(ws) : why;
        };
        if (!wait_byte(ready[0])) return failed(-2);
        hold();
        if (!server->log_has("arrived: it holds the chain")) return failed(-3);
        if (::write(go[1], "g", 1) != 1 || !wait_byte(ready[0])) return failed(-4);
        // A tool now waits for the chain lock.
        vyk_test::Process tool({vyk_test::tool_path, "mem", "read", "0x40", "4"}, {server->env()},
                               dir.file("tool.out"), dir.file("tool.err"));
        const bool waited = server->log_has("(vyk-jtag)") && tool.wait(0ms) < 0;
        let_go();
        const int tool_status = tool.wait(15000ms);
        if (::write(go[1], "g", 1) != 1) return failed(-5);
        int ws = 0;
        waitpid(pid, &ws, 0);
        EXPECT_TRUE(waited);
        EXPECT_EQ(tool_status, 0) << vyk_test::read_file(dir.file("tool.err"));
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }();
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    EXPECT_EQ(child_status, 0);
    EXPECT_TRUE(server->log_has("left; chain reset")) << server->log();
}

// Every example board's devices, as OpenOCD reads their IDCODEs: the
// manufacturer field is no maker's.
TEST(BitbangBoards, EveryBoardFileShowsNoMakersName) {
    if (!have_openocd()) GTEST_SKIP() << "openocd is not installed";
    size_t seen = 0;
    for (const auto &f : std::filesystem::directory_iterator(std::string(VYK_SOURCE_DIR) + "/sim/boards")) {
        if (f.path().extension() != ".json") continue;
        SCOPED_TRACE(f.path().string());
        const auto doc = nlohmann::json::parse(vyk_test::read_file(f.path().string()));
        TempDir dir;
        std::vector<std::string> extra;
        for (size_t i = 0; i < doc.at("hardware").size(); ++i)
            extra.insert(extra.end(), {"--remote-bitbang", std::to_string(i) + "=unix:" + dir.file(std::to_string(i))});
        TestServer server(dir, f.path().string(), extra);
        for (size_t i = 0; i < doc.at("hardware").size(); ++i) {
            ASSERT_TRUE(server.log_has("remote_bitbang on unix:" + dir.file(std::to_string(i)))) << server.log();
            const std::string out = openocd(dir, dir.file(std::to_string(i)), "init");
            size_t devices = 0;
            for (const auto &d : doc.at("hardware")[i].value("devices", nlohmann::json::array())) {
                char want[80];
                std::snprintf(want, sizeof want, "tap/device found: 0x%08lx (mfg: 0x7fe (<unknown>)",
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
    ASSERT_TRUE(std::regex_search(log, m, std::regex("remote_bitbang on 127.0.0.1:([0-9]+)"))) << log;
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
