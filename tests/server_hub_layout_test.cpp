// SPDX-License-Identifier: Apache-2.0
// Every node kind and version behind the hub, driven by OpenOCD with plain
// IR and DR scans over vyk-jtag-server's remote_bitbang endpoint, register
// by register as docs/hub.md lays them out; and the OpenOCD details that
// the OpenOCD session of docs/tap.md warns about.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "openocd_support.hpp"

namespace {

using vyk_test::TempDir;
using vyk_test::TestServer;

// A one-device board: SIMDEV alone on the chain, so a node scan carries no
// bypass bits (pad 0). `node N VIR` selects node N's virtual instruction and
// leaves the device's IR at hub data.
const char one_device[] = R"(
jtag newtap sim tap -irlen 10 -expected-id 0x10001ffd
init
proc node {n vir} { irscan sim.tap 2; drscan sim.tap 16 [expr {$n | ($vir << 4)}]; irscan sim.tap 0 }
)";

struct HubLayout : testing::Test {
    TempDir dir;
    std::string rbb = dir.file("rbb.sock");
    std::unique_ptr<TestServer> server;

    void serve(const std::string &board) {
        server = std::make_unique<TestServer>(
            dir, std::string(VYK_SOURCE_DIR) + "/sim/boards/" + board,
            std::vector<std::string>{"--remote-bitbang", "unix:" + rbb});
        ASSERT_TRUE(server->log_has("remote_bitbang on unix:" + rbb)) << server->log();
    }
    // Runs `script` on the one-device chain and checks each echoed line:
    // every (label, fields) pair must appear as "label fields".
    void expect_lines(const std::string &script,
                      const std::vector<std::pair<std::string, std::string>> &want) {
        const std::string out = vyk_test::openocd(dir, rbb, std::string(one_device) + script);
        for (const auto &[label, fields] : want)
            EXPECT_NE(out.find(label + " " + fields + "\n"), std::string::npos)
                << label << " " << fields << "\n"
                << out;
    }
};

#define NEED_OPENOCD()                                                                             \
    if (!vyk_test::have_openocd()) GTEST_SKIP() << "openocd is not installed"

// bus_memory.json: node 0 version 0 (16-bit address and words, no mode
// register), node 1 version 1 (32/32/4, latency 3), node 2 version 2
// (24-bit address, 64-bit words, a 1-bit mode register).
TEST_F(HubLayout, BusNodeOfEveryVersion) {
    NEED_OPENOCD();
    serve("bus_memory.json");
    expect_lines(R"(
node 0 0; echo "V0_WIDTHS [drscan sim.tap 20 0]"; drscan sim.tap 16 0
node 0 2; echo "V0_READ [drscan sim.tap 16 0] [drscan sim.tap 32 0] [drscan sim.tap 16 0]"
node 0 0; drscan sim.tap 16 0x20; node 0 1; drscan sim.tap 16 0x4241; drscan sim.tap 16 0x4443
node 0 0; drscan sim.tap 16 0x20; node 0 2; echo "V0_BACK [drscan sim.tap 16 0] [drscan sim.tap 16 0]"
node 1 0; echo "V1_WIDTHS [drscan sim.tap 20 0]"; drscan sim.tap 32 0x1000
node 1 2; echo "V1_READ [drscan sim.tap 4 1 32 0 32 0]"
node 1 0; drscan sim.tap 32 0x1000; node 1 2; echo "V1_NO_MARKER [drscan sim.tap 4 0 32 0]"
node 1 0; drscan sim.tap 32 0x2000; node 1 1; drscan sim.tap 1 1 32 0x11111111 32 0x22222222
node 1 0; drscan sim.tap 32 0x2000; node 1 2; echo "V1_BACK [drscan sim.tap 4 1 32 0 32 0]"
node 1 3; echo "V1_MODE [drscan sim.tap 4 1]"
node 1 0; drscan sim.tap 32 0x3000; node 1 1; drscan sim.tap 1 1 32 0xaaaaaaaa 32 0xbbbbbbbb
node 1 2; echo "V1_HOLD [drscan sim.tap 4 1 32 0 32 0]"
node 1 3; echo "V1_MODE_AGAIN [drscan sim.tap 4 0]"
node 2 0; echo "V2_WIDTHS [drscan sim.tap 20 0]"; drscan sim.tap 24 0
node 2 2; echo "V2_READ [drscan sim.tap 64 0 64 0]"
node 2 0; drscan sim.tap 24 0x100; node 2 1; drscan sim.tap 1 1 64 0x0123456789abcdef
node 2 0; drscan sim.tap 24 0x100; node 2 2; echo "V2_BACK [drscan sim.tap 64 0 16 0]"
)",
                 {
                     // Width word: address, data and mode widths in bits 7..0, 15..8, 19..16.
                     {"V0_WIDTHS", "001010"},
                     // One word per scan: a 32-bit scan captures one word and steps once.
                     {"V0_READ", "6f77 00006472 6d20"},
                     {"V0_BACK", "4241 4443"},
                     {"V1_WIDTHS", "042020"},
                     // Marker answered at bit 3 (latency), words from bit 4 on.
                     {"V1_READ", "08 efbeadde 00000000"},
                     {"V1_NO_MARKER", "00 00000000"},
                     {"V1_BACK", "08 11111111 22222222"},
                     // The mode register captures the mode it held; bit 0 holds the address.
                     {"V1_MODE", "00"},
                     {"V1_HOLD", "08 bbbbbbbb bbbbbbbb"},
                     {"V1_MODE_AGAIN", "01"},
                     {"V2_WIDTHS", "014018"},
                     // Version 2: words from bit 0, no marker.
                     {"V2_READ", "6d2064656b636170 72202c79726f6d65"},
                     {"V2_BACK", "0123456789abcdef 0000"},
                 });
    // What OpenOCD wrote is in the node's memory as the library sees it.
    for (const auto &[instance, address, bytes] :
         std::vector<std::tuple<const char *, const char *, const char *>>{
             {"0", "0x20", "41 42 43 44"},
             {"1", "0x2000", "11 11 11 11 22 22 22 22"},
             {"2", "0x100", "ef cd ab 89 67 45 23 01"}}) {
        const auto read =
            vyk_test::tool_on(server->env(), {"mem", "read", address, "8", "--instance", instance});
        ASSERT_EQ(read.status, 0) << read.err;
        EXPECT_NE(read.out.find(bytes), std::string::npos) << instance << ": " << read.out;
    }
}

// stream_loopback.json: node 0 version 1 (slots of 12 bits, reply offset 3,
// write FIFO 16, read FIFO 8, loopback), node 1 version 0 (10-bit words,
// FIFOs of 4, feeding "hello from the design\n").
TEST_F(HubLayout, StreamNodeOfEveryVersion) {
    NEED_OPENOCD();
    serve("stream_loopback.json");
    // Twenty write slots of 'x' (write valid, character 0x78 from slot bit 2).
    std::string writes = "1 1";
    for (int i = 0; i < 20; ++i) writes += " 12 0x1e2";
    expect_lines(R"(
node 0 1; echo "P_STATUS [drscan sim.tap 14 0] [drscan sim.tap 14 0x3fff 8 0]"
node 0 0; echo "P_OFFSET [drscan sim.tap 32 1]"
drscan sim.tap 1 1 12 0x106 12 0x10a
echo "P_READ [drscan sim.tap 3 3 12 0x400 12 0]"
echo "P_EMPTY [drscan sim.tap 3 3 12 0]"
drscan sim.tap )" + writes +
                     R"(
drscan sim.tap )" + writes +
                     R"(
echo "P_STALLED [drscan sim.tap 3 3 12 0x400 12 0]"
drscan sim.tap 4 9
echo "P_CLEARED [drscan sim.tap 3 3 12 0x400 12 0]"
node 1 1; echo "C_STATUS [drscan sim.tap 10 0]"
node 1 0; echo "C_READ [drscan sim.tap 10 0x100] [drscan sim.tap 10 0x100] [drscan sim.tap 10 0]"
echo "C_WRITE [drscan sim.tap 10 0x261] [drscan sim.tap 10 0x80]"
)",
                 {
                     // Status: log2 of the write depth in bits 3..0, of the read
                     // depth in 7..4, over W + offset - 1 = 14 bits; then the
                     // bits shifted in come out again.
                     {"P_STATUS", "0034 0034 ff"},
                     // The node's marker at bit offset - 1.
                     {"P_OFFSET", "00000004"},
                     // Reply slots from bit 3: valid, flag, the character from bit 2.
                     {"P_READ", "04 0105 0109"},
                     {"P_EMPTY", "04 0000"},
                     // Both FIFOs full: the node is stalled, every reply flagged...
                     {"P_STALLED", "04 01e3 01e3"},
                     // ...until a control slot (a character, no request bit) clears it.
                     {"P_CLEARED", "04 01e1 01e1"},
                     {"C_STATUS", "0022"},
                     // Version 0: read request at bit 8; reply valid, flag, character from bit 2.
                     // The reply goes out before the word comes in: it shows the
                     // character that waits, taken only with the read request.
                     {"C_READ", "01a1 0195 01b1"},
                     // Write valid at bit 9; the stall clear is the character 0x80 alone.
                     {"C_WRITE", "01b1 01b1"},
                 });
}

// pio_ports.json: node 0 with 8 outputs (0x3c) and 20 inputs, node 1 with
// 2047 of each and loopback.
TEST_F(HubLayout, ParallelIoNode) {
    NEED_OPENOCD();
    serve("pio_ports.json");
    expect_lines(R"(
node 0 2; echo "OUT_WIDTH [drscan sim.tap 11 0]"; node 0 3; echo "IN_WIDTH [drscan sim.tap 11 0]"
node 0 0; echo "OUTPUTS [drscan sim.tap 8 0] [drscan sim.tap 12 0]"
node 1 1; echo "WRITE [drscan sim.tap 16 0xffff]"; drscan sim.tap 8 0
node 1 0; echo "LOOPED [drscan sim.tap 16 0]"
)",
                 {
                     {"OUT_WIDTH", "0008"},
                     {"IN_WIDTH", "0014"},
                     // Instruction 0 reads the outputs; bits past the port read 0.
                     {"OUTPUTS", "3c 003c"},
                     // Instruction 1 writes the inputs and captures 0; a shorter
                     // scan leaves the higher inputs as they were.
                     {"WRITE", "0000"},
                     {"LOOPED", "ff00"},
                 });
}

// demo.json: a generic node at index 3, nothing at index 4; the select
// register captures the selection in effect.
TEST_F(HubLayout, GenericNodeNoNodeAndTheSelection) {
    NEED_OPENOCD();
    serve("demo.json");
    expect_lines(R"(
node 3 0; echo "GENERIC [drscan sim.tap 32 0 8 0xc3]"; node 3 7; echo "GENERIC_7 [drscan sim.tap 32 0xff 8 0]"
node 4 0; echo "NO_NODE [drscan sim.tap 1 1] [drscan sim.tap 8 0xff]"
irscan sim.tap 2; echo "SELECTION [drscan sim.tap 16 0x0073]"; echo "SELECTION_NEW [drscan sim.tap 16 0]"
)",
                 {
                     {"GENERIC", "0000005a 00"},
                     {"GENERIC_7", "0000005a ff"},
                     {"NO_NODE", "00 fe"},
                     {"SELECTION", "0004"},
                     {"SELECTION_NEW", "0073"},
                 });
}

// three_devices.json: what OpenOCD does with pathmove, with a drscan of one
// TAP while the others are not in BYPASS, and with a wrong -irlen.
TEST_F(HubLayout, OpenOcdDetails) {
    NEED_OPENOCD();
    serve("three_devices.json");
    const std::string taps = R"(
jtag newtap sim3 tap -irlen 4 -expected-id 0x10003ffd
jtag newtap sim tap -irlen 10 -expected-id 0x10001ffd
jtag newtap sim2 tap -irlen 6 -expected-id 0x10002ffd
init
)";
    // pathmove: the state the TAP is in first, then up to 7 more.
    const std::string moves = vyk_test::openocd(dir, rbb, taps + R"(
irscan sim.tap 1
echo "EIGHT [catch {pathmove IDLE DRSELECT DRCAPTURE DREXIT1 DRPAUSE DREXIT2 DRUPDATE IDLE}]"
echo "NINE [catch {pathmove IDLE DRSELECT DRCAPTURE DREXIT1 DRPAUSE DREXIT2 DRUPDATE IDLE IDLE}]"
echo "NO_START [catch {pathmove DRSELECT DRCAPTURE DREXIT1 DRUPDATE IDLE}]"
echo "ID [drscan sim.tap 32 0]"
)");
    for (const char *want : {"EIGHT 0\n", "NINE 1\n", "NO_START 1\n", "ID 10001ffd\n"})
        EXPECT_NE(moves.find(want), std::string::npos) << want << moves;

    // After init (a reset) no TAP is in BYPASS: a drscan of one TAP before
    // any irscan stops OpenOCD itself.
    int status = 0;
    const std::string early =
        vyk_test::openocd_run(dir, rbb, taps + "drscan sim.tap 32 0\n", status);
    EXPECT_NE(status, 0) << early;
    EXPECT_NE(early.find("interface_jtag_add_dr_scan"), std::string::npos) << early;
    // The server lets the next client in once that one is gone.
    ASSERT_TRUE(server->log_has("left; chain reset")) << server->log();

    // A wrong -irlen is logged, and OpenOCD goes on with scans that read wrong.
    std::string wrong = taps;
    wrong.replace(wrong.find("-irlen 10"), 9, "-irlen 8");
    const std::string out = vyk_test::openocd(dir, rbb, wrong + R"(
irscan sim.tap 1
echo "ID [drscan sim.tap 32 0]"
)");
    EXPECT_NE(out.find("IR capture error"), std::string::npos) << out;
    EXPECT_EQ(out.find("ID 10001ffd\n"), std::string::npos) << out;
}

} // namespace
