// SPDX-License-Identifier: Apache-2.0
// vyk-jtag pio as a process.
#include "tool_run.hpp"

using vyk_test::run_tool;
using vyk_test::TempDir;
using vyk_test::write_file;

namespace {

// Runs the tool's pio commands as child processes against simulated boards and checks exit status,
// stdout and stderr. Each test has a board description built with one pio node, writes it to a
// temporary folder and passes that path to every run. The cases cover the reported widths and port
// value, the check of a written value against the input width, and a scan that fails partway.
std::string pio_board(const char *fields, const std::string &extra = "") {
    // The text stops inside the node object, so fields continues that object, while extra lands
    // after the hardware array closes and must bring its own leading comma.
    return std::string(R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "DEV", "nodes": [
        { "kind": "pio", )") +
           fields + " } ] } ] } ]" + extra + " }";
}

TEST(ToolPio, StatusAndReadShowThePorts) {
    TempDir dir;
    // The scan length is the larger of the two widths: 8 out and 20 in give 20, 13 and 4 give 13.
    // A null read marks the case whose expected text is built in the loop.
    const struct {
        const char *fields, *status, *read;
    } cases[] = {
        {R"("outputs_width": 8, "inputs_width": 20, "outputs": "0x3c")",
         "outputs width:  8 bits\ninputs width:   20 bits\nscan length:    20 bits\n", "0x3c\n"},
        {R"("outputs_width": 13, "inputs_width": 4, "outputs": "0x1abc")",
         "outputs width:  13 bits\ninputs width:   4 bits\nscan length:    13 bits\n", "0x1abc\n"},
        {R"("outputs_width": 0, "inputs_width": 0)",
         "outputs width:  0 bits\ninputs width:   0 bits\nscan length:    0 bits\n", "0x0\n"},
        {R"("outputs_width": 2047, "inputs_width": 1, "outputs": "0x4000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0001")",
         "outputs width:  2047 bits\ninputs width:   1 bit\nscan length:    2047 bits\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        write_file(dir.file("b.json"), pio_board(c.fields));
        auto r = run_tool({"pio", "status"}, dir.file("b.json"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.status);
        r = run_tool({"pio", "read"}, dir.file("b.json"));
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.read) {
            EXPECT_EQ(r.out, c.read);
        } else {
            // 2047 bits: 512 digits; bits 254 and 0 are set.
            EXPECT_EQ(r.out, "0x" + std::string(448, '0') + "4" + std::string(62, '0') + "1\n");
            // The "0x" prefix, 512 digits and the line feed: 2047 bits round up to 512 hex digits,
            // the top one holding three bits.
            EXPECT_EQ(r.out.size(), 2u + 512u + 1u);
        }
        EXPECT_EQ(r.err, "");
    }
}

TEST(ToolPio, WriteChecksTheValueAgainstTheInputs) {
    TempDir dir;
    write_file(dir.file("b.json"), pio_board(R"("outputs_width": 8, "inputs_width": 12)"));
    // Values are hex with or without the prefix, and underscores may separate digits. Width is
    // judged by value, not digit count: 0x0000fff fits 12 bits, 0x1000 needs 13 and exits 1.
    // Malformed or empty text exits 2.
    const struct {
        const char *value;
        int status;
        const char *err;
    } cases[] = {
        {"0xfff", 0, ""},
        {"0x0000fff", 0, ""},
        {"a_bc", 0, ""},
        {"0x1000", 1, "vyk-jtag: pio write: 0x1000 does not fit in the 12-bit inputs\n"},
        {"0xg", 2, nullptr},
        {"", 2, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const auto r = run_tool({"pio", "write", c.value}, dir.file("b.json"));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        // A null err means only the closing pointer to the help is checked, not the whole message.
        if (c.err)
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_NE(r.err.find("; see 'vyk-jtag pio write --help'\n"), std::string::npos)
                << r.err;
    }
}

TEST(ToolPio, FailedScansEndWithTheirStatus) {
    TempDir dir;
    // kji_access_dr calls: 1 and 2 read the widths, 3 is the port scan.
    write_file(dir.file("b.json"),
               pio_board(R"("outputs_width": 8, "inputs_width": 8)",
                         R"(, "faults": [ { "op": "kji_access_dr", "call": 3, "code": 99 } ])"));
    // Both runs share one board file, and each must reach the fault at its own third call, so the
    // count starts over with each process.
    for (const auto &c : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"pio", "read"}, "vyk-jtag: jtag_pio_read_outputs: JTAG_ERR_SCAN (-90)"},
             {{"pio", "write", "1"}, "vyk-jtag: jtag_pio_write_inputs: JTAG_ERR_SCAN (-90)"}}) {
        const auto r = run_tool(c.first, dir.file("b.json"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Only the last line is compared, so other lines may precede the error. It reports
        // JTAG_ERR_SCAN, not the injected code 99.
        EXPECT_EQ(vyk_test::lines_of(r.err).back(), c.second) << r.err;
    }
}

} // namespace
