// SPDX-License-Identifier: Apache-2.0
// vyk-jtag on a cable: the embedded board's figures at exit and its trace,
// and mem's default blocks against the cost of the round trips.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_run.hpp"

using vyk_test::Env;
using vyk_test::run_tool;
using vyk_test::TempDir;
using vyk_test::write_file;

namespace {

// The demo board with a cable on its hardware entry.
std::string demo_with_cable(const std::string &preset) {
    std::string board = vyk_test::read_file(vyk_test::board_path("demo.json"));
    const std::string at = "\"server_name\": \"localhost\",";
    board.insert(board.find(at) + at.size(), " \"cable\": \"" + preset + "\",");
    return board;
}

struct Stats {
    uint64_t round_trips = 0, bits = 0;
    double ms = 0;
};

// The cable line that VYK_JTAG_SIM_STATS=1 prints at exit, and the client's
// line under it.
Stats stats_of(const std::string &err, const std::string &cable) {
    Stats s;
    const auto lines = vyk_test::lines_of(err);
    const std::string head = "vyk_sim: cable 0, SimCable [sim-0] (" + cable + "): ";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(head, 0) != 0) continue;
        const std::string figures = lines[i].substr(head.size());
        EXPECT_EQ(std::sscanf(figures.c_str(), "%lu round trips, %lu TCK bits, %lf ms modeled",
                              &s.round_trips, &s.bits, &s.ms),
                  3)
            << lines[i];
        EXPECT_EQ(i + 1 < lines.size() ? lines[i + 1] : "", "vyk_sim:   client 1: " + figures);
        return s;
    }
    ADD_FAILURE() << "no figures for the cable in: " << err;
    return s;
}

TEST(ToolCable, FiguresAtExitAndTraceOfAMemRead) {
    TempDir dir;
    write_file(dir.file("b.json"), demo_with_cable("usb-hs"));
    Env stats("VYK_JTAG_SIM_STATS", "1");
    Env trace("VYK_JTAG_SIM_TRACE", dir.file("trace.json"));
    const auto r = run_tool({"mem", "read", "0", "64K", "-o", dir.file("out")}, dir.file("b.json"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Stats s = stats_of(r.err, "usb-hs: 24000000 Hz, 125 us per round trip");
    // Set-up: the status scan and the calibration's two scans; then one block:
    // its address phase and its data scan. Each a selection and a scan, but
    // for the calibration's first scan, whose selection (the status scan's)
    // is in effect and costs nothing.
    EXPECT_EQ(s.round_trips, 9u);

    // The trace holds the same round trips, on cable 0 for client 1.
    const auto doc = nlohmann::json::parse(vyk_test::read_file(dir.file("trace.json")));
    uint64_t events = 0, bits = 0;
    double busy_us = 0;
    for (const auto &e : doc.at("traceEvents")) {
        if (e.at("ph") != "X") continue;
        ++events;
        bits += e.at("args").at("bits").get<uint64_t>();
        busy_us += e.at("dur").get<double>();
        EXPECT_EQ(e.at("pid"), 0);
        EXPECT_EQ(e.at("tid"), 1);
    }
    EXPECT_EQ(events, s.round_trips);
    EXPECT_EQ(bits, s.bits);
    EXPECT_NEAR(busy_us / 1000, s.ms, 0.002);
}

// The terminal's blocks on the same node and instruction, one after another:
// only the first pays a selection; every later block is one round trip, its
// data scan.
TEST(ToolCable, TerminalBlocksAfterTheFirstCostTheirDataScanAlone) {
    TempDir dir;
    write_file(dir.file("b.json"), demo_with_cable("usb-hs"));
    Env trace("VYK_JTAG_SIM_TRACE", dir.file("trace.json"));
    const std::string text(64 * 16, 'x'); // 16 blocks of the demo node's FIFO depth
    const auto r = run_tool({"terminal", "--idle", "100"}, dir.file("b.json"), text);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, text);
    const auto doc = nlohmann::json::parse(vyk_test::read_file(dir.file("trace.json")));
    std::vector<nlohmann::json> x;
    uint64_t block_bits = 0;
    for (const auto &e : doc.at("traceEvents"))
        if (e.at("ph") == "X") {
            x.push_back(e);
            block_bits = std::max(block_bits, e.at("args").at("bits").get<uint64_t>());
        }
    // The blocks are the widest scans; the first of them may carry an IR scan.
    size_t first = x.size(), last = 0, blocks = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const bool selection = x[i].at("name") == "selection";
        if (!selection && x[i].at("args").at("bits").get<uint64_t>() + 16 >= block_bits) {
            first = std::min(first, i);
            last = i;
            ++blocks;
        }
    }
    EXPECT_GE(blocks, 16u);
    for (size_t i = first; i <= last && i < x.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(x[i].at("name"), "scan");
    }
}

TEST(ToolCable, MemRoundTripsCostUnderOnePercentOfAMebibyte) {
    TempDir dir;
    const struct {
        const char *preset, *cable;
        double latency_ms;
    } cables[] = {{"usb-hs", "usb-hs: 24000000 Hz, 125 us per round trip", 0.125},
                  {"usb-fs", "usb-fs: 6000000 Hz, 1000 us per round trip", 1.0}};
    write_file(dir.file("data"), std::string(1 << 20, '\x5a'));
    Env stats("VYK_JTAG_SIM_STATS", "1");
    for (const auto &c : cables) {
        write_file(dir.file("b.json"), demo_with_cable(c.preset));
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"mem", "read", "0", "1M", "-o", dir.file("out")},
              std::vector<std::string>{"mem", "write", "0", "-i", dir.file("data")}}) {
            SCOPED_TRACE(std::string(c.preset) + " " + args[1]);
            const auto r = run_tool(args, dir.file("b.json"));
            ASSERT_EQ(r.status, 0) << r.err;
            const Stats s = stats_of(r.err, c.cable);
            EXPECT_LT(double(s.round_trips) * c.latency_ms, 0.01 * s.ms);
        }
    }
}

} // namespace
