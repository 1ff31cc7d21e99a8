// SPDX-License-Identifier: Apache-2.0
// The cable of the simulated server: what each call costs, figures per
// cable and per client, the queue that the clients of one cable share,
// pacing, board-file fields and the trace.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../sim/board/service.hpp"
#include "support.hpp"

using vyk_sim::Board;
using vyk_sim::BoardError;
using vyk_sim::Cable;
using vyk_sim::CableFigures;
using vyk_sim::Caller;
namespace service = vyk_sim::service;
using namespace std::chrono;

namespace {

// Two hardware entries: "h0" with a cable of 1 MHz and 100 us per round trip
// (a TCK bit is 1 us), two nodes on its device; "h1" without a cable, one
// node. Calls go straight to the service, as any client's.
struct CableTest : testing::Test {
    std::shared_ptr<Board> board = std::make_shared<Board>();
    KJI_CHAIN chains[2] = {};

    CableTest() {
        for (int i = 0; i < 2; ++i) {
            const size_t hw =
                board->add_hardware("h" + std::to_string(i), "p" + std::to_string(i), std::nullopt);
            const size_t dev = board->add_device(hw, 0x10001ffd, "d" + std::to_string(i));
            for (uint32_t n = 0; n < (i == 0 ? 2u : 1u); ++n)
                board->add_node(dev, n, vyk_sim::node_info(n, 110, 9, 1),
                                std::make_shared<vyk_sim::GenericNode>(8, 0));
        }
        board->set_cable(0, Cable{"", 1000000, 100, false});
        uint32_t count = 2;
        KJI_HARDWARE list[2];
        EXPECT_EQ(service::get_hardware(*board, {1, 1}, &count, list, 0), 0);
        for (int i = 0; i < 2; ++i) chains[i] = list[i].chain;
    }
    // Opens node `node` of hardware `hw` for `who`, claiming instructions 0 and 1.
    KJI_OPEN open(const Caller &who, int hw, uint32_t node = 0) {
        const KJI_CLAIM claims[2] = {{1, 0}, {1, 1}};
        KJI_OPEN h = nullptr;
        uint32_t ids[4], n = 4;
        EXPECT_EQ(service::lock_chain(*board, who, chains[hw], 0), 0);
        EXPECT_EQ(service::get_nodes(*board, who, chains[hw], 0, ids, &n), 0);
        EXPECT_EQ(service::open_node(*board, who, chains[hw], 0, node, &h, claims, 2, "t"), 0);
        EXPECT_EQ(service::unlock_chain(*board, who, chains[hw]), 0);
        return h;
    }
    // What jtag_command makes: lock, selection, a scan of `length` bits, unlock.
    void command(const Caller &who, KJI_OPEN h, uint32_t length, uint32_t instruction = 1) {
        std::vector<uint8_t> bits((length + 7) / 8 + 1);
        ASSERT_EQ(service::lock(*board, who, h, 1000, 1), 0);
        ASSERT_EQ(service::access_overlay(*board, who, h, instruction, nullptr), 0);
        ASSERT_EQ(service::access_dr(*board, who, h, length, 0, 0, length, bits.data(), 0, length,
                                     bits.data()),
                  0);
        ASSERT_EQ(service::unlock(*board, who, h), 0);
    }
};

void expect_figures(const CableFigures &f, uint64_t round_trips, uint64_t bits, uint64_t ns) {
    EXPECT_EQ(f.round_trips, round_trips);
    EXPECT_EQ(f.tck_bits, bits);
    EXPECT_EQ(f.modeled_ns, ns);
}

TEST_F(CableTest, ChargesSelectionsAndScansAsCountedByHand) {
    const Caller a{1, 1}, b{2, 2};
    KJI_OPEN ha = open(a, 0), hb = open(b, 0, 1), hc = open(a, 1);
    // Lists, opens and chain locks cost nothing.
    expect_figures(board->cable_figures(0), 0, 0, 0);

    // The selection, from Run-Test/Idle with IDCODE in effect: an IR scan
    // (4 clocks to Shift-IR, 10 bits, 2 back) and the select register (3, 16,
    // 2): 37. The data scan: an IR scan again (16) and 3 + 100 + 2: 121. Two
    // round trips of 100 us.
    command(a, ha, 100);
    expect_figures(board->client_figures(1), 2, 158, 358000);
    command(b, hb, 1000);
    expect_figures(board->client_figures(2), 2, 1058, 1258000);
    expect_figures(board->cable_figures(0), 4, 1216, 1616000);

    // Refused calls reach no cable: an unclaimed instruction, a scan without
    // the lock, an injected fault, a selection while another thread walks
    // the chain.
    uint8_t bits[4] = {};
    EXPECT_EQ(service::access_dr(*board, a, ha, 8, 0, 0, 8, bits, 0, 8, bits),
              KJI_SIM_ERR_NODE_NOT_LOCKED);
    ASSERT_EQ(service::lock(*board, a, ha, 0, 1), 0);
    EXPECT_EQ(service::access_overlay(*board, a, ha, 3, nullptr), KJI_SIM_ERR_NOT_CLAIMED);
    board->fail_next(vyk_sim::Op::access_dr, 1, 99);
    EXPECT_EQ(service::access_dr(*board, a, ha, 8, 0, 0, 8, bits, 0, 8, bits), 99);
    ASSERT_EQ(service::lock_chain(*board, b, chains[0], 0), 0);
    EXPECT_EQ(service::access_overlay(*board, a, ha, 0, nullptr), KJI_RETRY_OVERLAY);
    ASSERT_EQ(service::unlock_chain(*board, b, chains[0]), 0);
    ASSERT_EQ(service::unlock(*board, a, ha), 0);
    expect_figures(board->cable_figures(0), 4, 1216, 1616000);

    // Without a cable the round trips and bits count, and take no time.
    command(a, hc, 8);
    expect_figures(board->cable_figures(1), 2, 66, 0);
    expect_figures(board->client_figures(1), 4, 224, 358000);

    EXPECT_EQ(board->cable_report(),
              (std::vector<std::string>{
                  "cable 0, h0 [p0] (1000000 Hz, 100 us per round trip): 4 round trips, 1216 TCK "
                  "bits, 1.616 ms modeled",
                  "  client 1: 2 round trips, 158 TCK bits, 0.358 ms modeled",
                  "  client 2: 2 round trips, 1058 TCK bits, 1.258 ms modeled",
                  "cable 1, h1 [p1] (no cable): 2 round trips, 66 TCK bits, 0.000 ms modeled",
                  "  client 1: 2 round trips, 66 TCK bits, 0.000 ms modeled",
              }));
    EXPECT_EQ(board->client_report(1),
              (std::vector<std::string>{
                  "client 1 on cable 0, h0 [p0]: 2 round trips, 158 TCK bits, 0.358 ms modeled",
                  "client 1 on cable 1, h1 [p1]: 2 round trips, 66 TCK bits, 0.000 ms modeled",
              }));
    // A client that left: its figures go, the cables keep theirs.
    board->forget_client_figures(1);
    EXPECT_EQ(board->client_report(1), std::vector<std::string>{"client 1: no round trips"});
    expect_figures(board->cable_figures(0), 4, 1216, 1616000);
}

TEST_F(CableTest, TheLibraryPaysTwoRoundTripsPerCommand) {
    board->set_cable(0, vyk_sim::cable_preset("usb-hs"));
    vyk_sim::install(board);
    jtag_node node{};
    uint8_t in[8] = {}, out[8] = {};
    vyk_test::Stdout quiet;
    const int opened = jtag_init("h0", nullptr, nullptr, nullptr, 9, 0, "t", 0, &node);
    const int scanned = opened == 0 ? jtag_command(&node, 1, 64, in, out) : -1;
    if (opened == 0) jtag_close(&node);
    quiet.take();
    vyk_sim::install(nullptr);
    ASSERT_EQ(opened, 0);
    ASSERT_EQ(scanned, 0);
    // 37 + 16 + 69 bits at 24 MHz: 5083.3 ns, rounded up; two round trips of
    // 125 us.
    expect_figures(board->cable_figures(0), 2, 122, 250000 + 5084);
}

// Paced, each client's calls return once its scans have crossed the cable,
// queued behind the other clients' scans on the same cable; a client of
// another cable is not held up.
TEST_F(CableTest, PacingWaitsOutTheSharedQueueOfItsCableOnly) {
    board->set_cable(0, Cable{"", 1000000, 100000, true}); // 100 ms per round trip
    const Caller a{1, 1}, b{2, 2}, c{3, 3};
    KJI_OPEN ha = open(a, 0), hb = open(b, 0, 1), hc = open(c, 1);

    const auto t0 = steady_clock::now();
    command(a, ha, 8); // two round trips: 200 ms
    const auto one = steady_clock::now() - t0;
    EXPECT_GE(one, milliseconds(200));
    EXPECT_LT(one, milliseconds(2000));

    // a's command and b's, started together, share the cable: the later of
    // the two ends after both have crossed it (400 ms). A selection that
    // neither makes is in effect first, so that each pays its own whichever
    // comes first.
    command(b, hb, 8, 0);
    std::atomic<bool> busy{true};
    const auto t1 = steady_clock::now();
    std::thread ta([&] { command(a, ha, 8); });
    std::thread tb([&] { command(b, hb, 8); });
    // Meanwhile the client of the other cable goes on at its own speed.
    int others = 0;
    std::thread tc([&] {
        while (busy) {
            command(c, hc, 8);
            ++others;
        }
    });
    ta.join();
    tb.join();
    const auto both = steady_clock::now() - t1;
    busy = false;
    tc.join();
    EXPECT_GE(both, milliseconds(400));
    EXPECT_LT(both, milliseconds(4000));
    EXPECT_GT(others, 10);
}

TEST(CableBoardFile, CableFieldsAndTheirErrors) {
    auto board_with = [](const std::string &fields) {
        return "{\"hardware\": [{\"hardware_name\": \"H\",\n" + fields + "}]}";
    };
    const struct {
        const char *fields;
        Cable cable;
    } good[] = {
        {R"("cable": "usb-hs")", {"usb-hs", 24000000, 125, false}},
        {R"("cable": "usb-fs", "pace": true)", {"usb-fs", 6000000, 1000, true}},
        {R"("cable": {"tck_hz": 1000, "latency_us": 0}, "pace": false)", {"", 1000, 0, false}},
        {R"("cable": {"tck_hz": 1000000000, "latency_us": 1000000})",
         {"", 1000000000, 1000000, false}},
    };
    for (const auto &g : good) {
        SCOPED_TRACE(g.fields);
        const auto c = vyk_sim::parse_board(board_with(g.fields), "b.json")->cable(0);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->name, g.cable.name);
        EXPECT_EQ(c->tck_hz, g.cable.tck_hz);
        EXPECT_EQ(c->latency_us, g.cable.latency_us);
        EXPECT_EQ(c->pace, g.cable.pace);
    }
    EXPECT_FALSE(vyk_sim::parse_board(board_with(R"("port_name": "P")"), "b.json")->cable(0));

    const struct {
        const char *fields;
        const char *message;
    } bad[] = {
        {R"("cable": "usb-3")",
         "board file b.json, line 2, field hardware[0].cable: must be \"usb-hs\", \"usb-fs\" or an "
         "object with tck_hz and latency_us"},
        {R"("cable": 24)", "board file b.json, line 2, field hardware[0].cable: must be text"},
        {"\"cable\": {\n\"tck_hz\": 0, \"latency_us\": 5}",
         "board file b.json, line 3, field hardware[0].cable.tck_hz: must be from 1 to 1000000000"},
        {R"("cable": {"tck_hz": -6000000, "latency_us": 5})",
         "board file b.json, line 2, field hardware[0].cable.tck_hz: must be a number of 0 or "
         "more"},
        {R"("cable": {"tck_hz": 6000000, "latency_us": 3600000000})",
         "board file b.json, line 2, field hardware[0].cable.latency_us: must be from 0 to "
         "1000000"},
        {R"("cable": {"tck_hz": 6000000})",
         "board file b.json, line 2, field hardware[0].cable.latency_us: is missing"},
        {R"("cable": {"tck_hz": 1, "latency_us": 1, "speed": 2})",
         "board file b.json, line 2, field hardware[0].cable.speed: unknown field"},
        {R"("pace": true)", "board file b.json, line 2, field hardware[0].pace: needs a cable"},
        {R"("cable": "usb-hs", "pace": "yes")",
         "board file b.json, line 2, field hardware[0].pace: must be true or false"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.fields);
        std::string got = "(no error)";
        try {
            vyk_sim::parse_board(board_with(c.fields), "b.json");
        } catch (const BoardError &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message);
    }
}

// The limits themselves are cables; past them, none.
TEST(CableLimits, TheLimitsAreAcceptedAndNothingPastThem) {
    Board board;
    const size_t hw = board.add_hardware("h", "p", std::nullopt);
    const Cable fastest{"", vyk_sim::max_tck_hz, 0, false},
        slowest{"", 1, vyk_sim::max_latency_us, true};
    EXPECT_NO_THROW(board.set_cable(hw, fastest));
    EXPECT_NO_THROW(board.set_cable(hw, slowest));
    EXPECT_EQ(board.cable(hw)->latency_us, 1000000u);
    const Cable past[] = {{"", 0, 0, false},
                          {"", vyk_sim::max_tck_hz + 1, 0, false},
                          {"", 1, vyk_sim::max_latency_us + 1, false}};
    for (const Cable &c : past) {
        SCOPED_TRACE(std::to_string(c.tck_hz) + " Hz, " + std::to_string(c.latency_us) + " us");
        EXPECT_THROW(board.set_cable(hw, c), std::invalid_argument);
    }
    EXPECT_EQ(board.cable(hw)->latency_us, 1000000u); // a refused cable leaves the last one
    // A second's round trip and 56 bits at 1 GHz, to the nanosecond.
    EXPECT_EQ(vyk_sim::modeled_ns({"", vyk_sim::max_tck_hz, vyk_sim::max_latency_us, false},
                                  vyk_sim::CableCost{1, 56}),
              1000000056u);
}

// A trace file of a test's own, removed at the end.
struct TraceFile {
    std::string path;
    TraceFile() {
        char name[] = "/tmp/vyk-trace-test.XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        path = name;
    }
    ~TraceFile() { std::remove(path.c_str()); }
};

nlohmann::json read_trace(const std::string &path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in); // throws on a file that is not whole
}

// The selections and scans of a trace, in order.
std::vector<nlohmann::json> round_trips(const std::string &path) {
    const auto doc = read_trace(path);
    std::vector<nlohmann::json> x;
    for (const auto &e : doc.at("traceEvents"))
        if (e.at("ph") == "X") x.push_back(e);
    return x;
}

double end_of(const nlohmann::json &event) {
    return event.at("ts").get<double>() + event.at("dur").get<double>();
}

TEST_F(CableTest, TraceShowsEveryRoundTripOnItsCableAndClient) {
    const TraceFile trace;
    const std::string &path = trace.path;
    const Caller a{1, 1}, b{2, 2};
    KJI_OPEN ha = open(a, 0), hb = open(b, 0, 1), hc = open(a, 1);
    board->start_trace(path);
    command(a, ha, 1000000); // a second of modeled time
    command(b, hb, 100);     // queued behind it
    command(a, hc, 8);       // another cable: not queued
    board->stop_trace();

    const auto x = round_trips(path);
    ASSERT_EQ(x.size(), 6u);
    const char *names[] = {"selection", "scan", "selection", "scan", "selection", "scan"};
    const int pids[] = {0, 0, 0, 0, 1, 1}, tids[] = {1, 1, 2, 2, 1, 1};
    const double durs[] = {137, 1000121, 137, 221, 0, 0}; // us
    const int bits[] = {37, 1000021, 37, 121, 37, 29};
    for (size_t i = 0; i < x.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(x[i].at("name"), names[i]);
        EXPECT_EQ(x[i].at("pid"), pids[i]);
        EXPECT_EQ(x[i].at("tid"), tids[i]);
        EXPECT_DOUBLE_EQ(x[i].at("dur").get<double>(), durs[i]);
        EXPECT_EQ(x[i].at("args").at("bits"), bits[i]);
        EXPECT_EQ(x[i].at("args").at("instruction"), 1);
    }
    EXPECT_EQ(x[0].at("args").at("node"), "d0:0");
    EXPECT_EQ(x[2].at("args").at("node"), "d0:1");
    // One queue per cable: b's selection waits for a's scan to end; the other
    // cable's selection starts at once.
    EXPECT_GE(x[2].at("ts").get<double>(), end_of(x[1]));
    EXPECT_LT(x[4].at("ts").get<double>(), x[1].at("ts").get<double>() + 500000);

    // Bounded: at its limit it stops with a note and stays a whole document.
    board->start_trace(path, 4096);
    for (int i = 0; i < 100; ++i) command(a, ha, 8);
    board->stop_trace();
    std::ifstream sized(path, std::ios::ate);
    EXPECT_LE(uint64_t(sized.tellg()), 4096u);
    const auto full = read_trace(path).at("traceEvents");
    EXPECT_GT(full.size(), 10u);
    EXPECT_EQ(full.back().at("ph"), "i");
    EXPECT_EQ(full.back().at("name"), "trace stopped: it reached its size limit of 4096 bytes");
}

// A selection of what the chain has in effect already (the same node and
// instruction as its last selection) clocks nothing and costs nothing: no
// round trip, no time, nothing in the trace. Another node or instruction,
// whoever asks for it, is selected again.
TEST_F(CableTest, ASelectionAlreadyInEffectCostsNothing) {
    const Caller a{1, 1}, b{2, 2};
    KJI_OPEN ha = open(a, 0), hb = open(b, 0, 1);
    const TraceFile trace;
    board->start_trace(trace.path);
    const struct {
        const char *what;
        const Caller &who;
        KJI_OPEN h;
        uint32_t instruction;
        uint64_t round_trips, bits;
    } steps[] = {
        // Selection 37; IR scan to the data instruction 16, then 3 + 8 + 2.
        {"first", a, ha, 1, 2, 37 + 16 + 13},
        {"the same again: the data scan alone", a, ha, 1, 1, 13},
        {"another instruction", a, ha, 0, 2, 37 + 16 + 13},
        {"another client's node", b, hb, 0, 2, 37 + 16 + 13},
        {"the same node again", b, hb, 0, 1, 13},
        {"back to the first node", a, ha, 0, 2, 37 + 16 + 13},
    };
    uint64_t trips = 0;
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        const CableFigures before = board->cable_figures(0);
        command(st.who, st.h, 8, st.instruction);
        const CableFigures after = board->cable_figures(0);
        EXPECT_EQ(after.round_trips - before.round_trips, st.round_trips);
        EXPECT_EQ(after.tck_bits - before.tck_bits, st.bits);
        EXPECT_EQ(after.modeled_ns - before.modeled_ns, st.round_trips * 100000 + st.bits * 1000);
        trips += st.round_trips;
    }
    board->stop_trace();
    const auto x = round_trips(trace.path);
    ASSERT_EQ(x.size(), trips);
    // The data scans alone are the second and the fifth command's.
    EXPECT_EQ(x[2].at("name"), "scan");
    EXPECT_EQ(x[2].at("args").at("bits"), 13);
    EXPECT_EQ(x[7].at("name"), "scan");
    EXPECT_EQ(x[7].at("args").at("bits"), 13);
}

// The cable's clock runs on while the cable stands idle: a pause between two
// commands shows in the trace, and a paced command after it takes its whole
// time again. Times keep their nanoseconds, however small.
TEST_F(CableTest, IdleTimeAndNanosecondsShowOnTheCableClock) {
    board->set_cable(0, Cable{"", 1000000, 20000, true});          // paced, 20 ms per round trip
    board->set_cable(1, Cable{"", vyk_sim::max_tck_hz, 0, false}); // a TCK bit is 1 ns
    const Caller a{1, 1};
    KJI_OPEN ha = open(a, 0), hc = open(a, 1);
    const TraceFile trace;
    board->start_trace(trace.path);
    command(a, ha, 8);
    std::this_thread::sleep_for(milliseconds(100)); // the pause under test
    const auto t0 = steady_clock::now();
    command(a, ha, 8);
    const auto second = steady_clock::now() - t0;
    command(a, hc, 50);
    board->stop_trace();

    // One round trip (its selection is in effect), not taken from the idle time.
    EXPECT_GE(second, milliseconds(20));
    const auto x = round_trips(trace.path);
    ASSERT_EQ(x.size(), 5u);
    // The first command returned once its scan had ended; the pause came after.
    EXPECT_EQ(x[2].at("name"), "scan");
    EXPECT_GE(x[2].at("ts").get<double>() - end_of(x[1]), 100000 - 0.001);
    // At 1 GHz a TCK bit is a nanosecond: the selection's 37 clocks and the
    // 50-bit scan's 71 (its IR scan, 16, and 3 + 50 + 2) are 37 and 71 ns.
    EXPECT_EQ(x[3].at("pid"), 1);
    EXPECT_DOUBLE_EQ(x[3].at("dur").get<double>(), 0.037);
    EXPECT_DOUBLE_EQ(x[4].at("dur").get<double>(), 0.071);
}

} // namespace
