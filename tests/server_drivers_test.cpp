// SPDX-License-Identifier: Apache-2.0
// The drivers of tests/drivers/ against one server: every kind of client
// does its stock operation and reports it, the data land where they were
// written, and each driver's statuses mean what they say (a failure's
// code, a time-out that kills by pid, a crash).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "drivers/bitbang.hpp"
#include "drivers/library.hpp"
#include "drivers/openocd.hpp"
#include "drivers/python.hpp"
#include "drivers/tool.hpp"
#include "server_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vyk_test::drivers;
using vyk_test::TempDir;
using vyk_test::TestServer;

// The package needs the library, which a sanitized build cannot load into
// an interpreter built without the sanitizers.
bool python_here() { return PythonClient::available() && !vyk_test::address_sanitizer; }

TEST(Drivers, EveryKindOfClientDoesItsOperation) {
    TempDir dir;
    const std::string secret = secret_file(dir, "secret", "driven"), rbb = dir.file("rbb.sock");
    TestServer server(
        dir, "",
        {"--listen", "127.0.0.1:0", "--secret-file", secret, "--remote-bitbang", "unix:" + rbb});
    ASSERT_TRUE(vyk_test::eventually([&] { return server.tcp_port() > 0; })) << server.log();

    // A library client and a TCP client on the bus node, one after the
    // other: a bus transfer is two scans, and neither takes the node's lock
    // file that keeps the transfers of the tool and the Python package apart.
    LibraryClient lib;
    lib.start({server.env()}, [] { return library_ops::tovera_round_trip(0x100, {1, 2, 3, 4}); });
    const Outcome by_lib = lib.finish(30000ms);
    EXPECT_EQ(by_lib.status, Status::ok) << by_lib;
    TcpClient tcp;
    tcp.start(server.tcp_port(), secret, [] {
        return library_ops::tovera_round_trip(0x200, {5, 6, 7, 8});
    });
    const Outcome by_tcp = tcp.finish(30000ms);
    EXPECT_EQ(by_tcp.status, Status::ok) << by_tcp;
    // The tool and Python at once, each on a range of its own.
    ToolClient tool(dir);
    tool.start({"mem", "write", "0x300", "--hex", "0a 0b 0c 0d"}, {server.env()});
    PythonClient py(dir);
    if (python_here())
        py.start(R"(import vyk_jtag
with vyk_jtag.open(type=2, instance=0) as node:
    node.bus().write(0x400, b"\x11\x22")
    print(node.bus().read(0x400, 2).hex())
)",
                 {}, {server.env()});
    const Outcome wrote = tool.finish(30000ms);
    EXPECT_EQ(wrote.status, Status::ok) << wrote;
    if (python_here()) {
        const Outcome o = py.finish(30000ms);
        EXPECT_EQ(o.status, Status::ok) << o;
        EXPECT_EQ(o.out, "1122\n");
    }
    const auto read = vyk_test::tool_on(server.env(), {"mem", "read", "0x100", "0x204"});
    EXPECT_NE(read.out.find("00000100  01 02 03 04 "), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("00000200  05 06 07 08 "), std::string::npos) << read.out;
    const auto read3 = vyk_test::tool_on(server.env(), {"mem", "read", "0x300", "4"});
    EXPECT_NE(read3.out.find("0a 0b 0c 0d"), std::string::npos) << read3.out;

    // The chain's clients, one after the other: the demo board's one device.
    {
        RawBitbang raw(rbb);
        const Outcome o = raw.read_idcodes(1);
        ASSERT_EQ(o.status, Status::ok) << o;
        EXPECT_EQ(rbb_word(o.out, 0), 0x10001ffdu);
    }
    OpenOcdSession ocd(dir);
    ocd.start(rbb, "init");
    const Outcome probed = ocd.finish(20000ms);
    if (probed.status == Status::skipped) {
        EXPECT_FALSE(have_openocd());
    } else {
        EXPECT_EQ(probed.status, Status::ok) << probed;
        EXPECT_NE(probed.out.find("tap/device found: 0x10001ffd"), std::string::npos) << probed.out;
    }
}

// What the statuses say, and that a client past its bound is gone by pid.
TEST(Drivers, StatusesTellFailureTimeOutAndCrash) {
    LibraryClient failing, hanging, crashing;
    failing.start({}, [] { return 3; });
    hanging.start({}, [] {
        pause();
        return 0;
    });
    crashing.start({}, [] {
        raise(SIGABRT);
        return 0;
    });
    const Outcome f = failing.finish(10000ms);
    EXPECT_EQ(f.status, Status::failed) << f;
    EXPECT_EQ(f.code, 3);
    const pid_t pid = hanging.pid();
    const Outcome h = hanging.finish(100ms);
    EXPECT_EQ(h.status, Status::timed_out) << h;
    EXPECT_GE(h.took, 100ms);
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH); // killed and reaped
    const Outcome c = crashing.finish(10000ms);
    EXPECT_EQ(c.status, Status::crashed) << c;
    EXPECT_EQ(c.code, 128 + SIGABRT);

    TempDir dir;
    PythonClient py(dir);
    py.start("raise SystemExit(5)");
    const Outcome p = py.finish(10000ms);
    if (PythonClient::available()) {
        EXPECT_EQ(p.status, Status::failed) << p;
        EXPECT_EQ(p.code, 5);
    } else {
        EXPECT_EQ(p.status, Status::skipped) << p;
    }
    ToolClient tool(dir);
    tool.start({"--no-such-option"}, {});
    const Outcome t = tool.finish(10000ms);
    EXPECT_EQ(t.status, Status::failed) << t;
    EXPECT_NE(t.err, "");
}

} // namespace
