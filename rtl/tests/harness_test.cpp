// SPDX-License-Identifier: Apache-2.0
// The Verilator harness on the three-device test top: OpenOCD finds the
// chain's IDCODEs and IR lengths through it directly; a raw client's TDO
// comes as 1149.1 has it; clients come one after another; a bad byte ends
// only that client's session; SIGINT and SIGTERM end the harness cleanly,
// its socket removed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "drivers/openocd.hpp"
#include "drivers/process.hpp"

namespace {

using vyk_test::eventually;
using vyk_test::Process;
using vyk_test::read_file;
using vyk_test::TempDir;
using namespace std::chrono_literals;

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct Harness {
    TempDir dir;
    std::string sock = dir.file("rbb.sock");
    std::unique_ptr<Process> proc;
    explicit Harness(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{VYK_RTL_THREE, "unix:" + sock};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<Process>(argv, std::vector<std::string>{}, dir.file("out"),
                                         dir.file("err"));
        EXPECT_TRUE(eventually([&] { return exists(sock) || proc->poll() >= 0; }, 10000ms));
    }
    ~Harness() { proc->stop(); }
};

// A raw client: connects, sends, reads `answers` bytes back.
std::string exchange(const std::string &sock, const std::string &bytes, size_t answers) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    std::string got;
    char buf[4096];
    while (got.size() < answers) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    ::close(fd);
    return got;
}

// One TCK cycle, TDO sampled after the falling edge when `sample`.
void cycle(std::string &s, bool tms, bool tdi, bool sample = false) {
    const char low = char('0' + (tms << 1 | tdi));
    s.push_back(low);
    if (sample) s.push_back('R');
    s.push_back(char(low + 4));
}

// Reset, Run-Test/Idle, Shift-DR: the IDCODEs of the three devices come
// out, nearest TDO first.
std::string idcode_scan() {
    std::string s;
    for (bool t : {true, true, true, true, true, false, true, false, false}) cycle(s, t, false);
    for (int i = 0; i < 96; ++i) cycle(s, i == 95, false, true);
    for (bool t : {true, false}) cycle(s, t, false);
    return s;
}

uint32_t word(const std::string &bits, size_t from) {
    uint32_t v = 0;
    for (int i = 0; i < 32; ++i) v |= uint32_t(bits.at(from + i) == '1') << i;
    return v;
}

TEST(RtlHarness, OpenOcdFindsTheIdcodesAndIrLengths) {
    if (!vyk_test::drivers::have_openocd()) GTEST_SKIP() << "openocd is not installed";
    Harness h;
    vyk_test::drivers::OpenOcdSession ocd(h.dir);
    ocd.start(h.sock, "init");
    const auto r = ocd.finish(30000ms);
    EXPECT_EQ(r.status, vyk_test::drivers::Status::ok) << r.out;
    for (const char *line :
         {"tap/device found: 0x10003ffd", "tap/device found: 0x10001ffd",
          "tap/device found: 0x10002ffd", "jtag newtap auto0 tap -irlen 4 -expected-id 0x10003ffd",
          "jtag newtap auto1 tap -irlen 10 -expected-id 0x10001ffd",
          "jtag newtap auto2 tap -irlen 6 -expected-id 0x10002ffd"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // And with the taps declared: no IR capture error.
    vyk_test::drivers::OpenOcdSession ocd2(h.dir, "ocd2");
    ocd2.start(h.sock, "jtag newtap a tap -irlen 4 -expected-id 0x10003ffd\n"
                       "jtag newtap b tap -irlen 10 -expected-id 0x10001ffd\n"
                       "jtag newtap c tap -irlen 6 -expected-id 0x10002ffd\ninit\n"
                       "irscan b.tap 2\necho [drscan b.tap 16 0x2050]\n"
                       "echo [drscan b.tap 16 0]\n");
    const auto r2 = ocd2.finish(30000ms);
    EXPECT_EQ(r2.status, vyk_test::drivers::Status::ok) << r2.out;
    EXPECT_EQ(r2.out.find("IR capture error"), std::string::npos) << r2.out;
    // The select register captures the selection in effect: 0 after reset,
    // then what was shifted in.
    EXPECT_NE(r2.out.find("0000\n2050"), std::string::npos) << r2.out;
}

TEST(RtlHarness, ClientsOneAfterAnotherAndTdoAfterTheFallingEdge) {
    Harness h;
    for (int client = 0; client < 3; ++client) {
        const std::string bits = exchange(h.sock, idcode_scan(), 96);
        ASSERT_EQ(bits.size(), 96u);
        EXPECT_EQ(word(bits, 0), 0x10003ffdu);
        EXPECT_EQ(word(bits, 32), 0x10001ffdu);
        EXPECT_EQ(word(bits, 64), 0x10002ffdu);
    }
    // Sampled with TCK high after a rising edge in Shift-DR, TDO is still
    // the bit of the falling edge before it (TDO changes at the falling
    // edge): the first bit twice, then the rest.
    std::string s;
    for (bool t : {true, true, true, true, true, false, true, false, false}) cycle(s, t, false);
    s += "R"; // TCK high, in Shift-DR: bit 0 has not reached TDO yet
    for (int i = 0; i < 4; ++i) {
        cycle(s, false, false, true);
    }
    const std::string got = exchange(h.sock, s, 5);
    EXPECT_EQ(got, "11011"); // 1 undriven, then 1, 0, 1, 1 (0x...ffd)
}

TEST(RtlHarness, AnUnknownByteEndsThatSessionOnly) {
    Harness h;
    EXPECT_EQ(exchange(h.sock, "R?R", 3), "1");
    EXPECT_TRUE(
        eventually([&] { return read_file(h.dir.file("err")).find("0x3f") != std::string::npos; }));
    EXPECT_EQ(exchange(h.sock, idcode_scan(), 96).size(), 96u);
    EXPECT_LT(h.proc->poll(), 0);
}

TEST(RtlHarness, TrstHoldsTheChainInReset) {
    Harness h;
    // TRST asserted, then an attempt to reach Shift-DR: TDO stays undriven.
    std::string s = "t";
    for (bool t : {false, true, false, false}) cycle(s, t, false);
    cycle(s, false, false, true);
    s += "r";
    for (bool t : {false, true, false, false}) cycle(s, t, false);
    cycle(s, false, false, true); // now in Shift-DR under IDCODE: bit 0 of 0x10003ffd
    EXPECT_EQ(exchange(h.sock, s, 2), "11");
    std::string t = "t";
    cycle(t, false, false, true);
    t += "r";
    for (bool x : {false, true, false, false}) cycle(t, x, false);
    cycle(t, false, false, true);
    cycle(t, false, false, true);
    EXPECT_EQ(exchange(h.sock, t, 3), "110");
}

TEST(RtlHarness, SigintAndSigtermEndItCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Harness h;
        ASSERT_TRUE(exists(h.sock));
        // A client connected and idle does not hold it up.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, h.sock.c_str(), h.sock.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        h.proc->signal(sig);
        EXPECT_EQ(h.proc->wait(10000ms), 0);
        EXPECT_FALSE(exists(h.sock));
        EXPECT_NE(read_file(h.dir.file("out")).find("stopped by a signal"), std::string::npos);
        ::close(fd);
    }
}

TEST(RtlHarness, ALiveSocketIsNotTakenOver) {
    Harness h;
    Process second({VYK_RTL_THREE, "unix:" + h.sock}, {}, h.dir.file("out2"), h.dir.file("err2"));
    EXPECT_EQ(second.wait(10000ms), 1);
    EXPECT_NE(read_file(h.dir.file("err2")).find("in use"), std::string::npos);
    EXPECT_TRUE(exists(h.sock));
}

// The rate tool against the harness: it runs and its answers are all bits.
TEST(RtlHarness, RateToolRuns) {
    Harness h;
    Process rate({VYK_RTL_RATE, "unix:" + h.sock, "200000"}, {}, h.dir.file("rate.out"),
                 h.dir.file("rate.err"));
    EXPECT_EQ(rate.wait(30000ms), 0) << read_file(h.dir.file("rate.err"));
    EXPECT_NE(read_file(h.dir.file("rate.out")).find("M TCK/s"), std::string::npos);
}

} // namespace
