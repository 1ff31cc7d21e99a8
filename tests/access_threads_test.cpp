// SPDX-License-Identifier: Apache-2.0
// Threads side by side on the demo board: one record shared by two threads
// sees failures but never another thread's data; one record per thread is
// always right.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "jtag_client.h"
#include "support.hpp"

using vyk_test::Stdout;

namespace {

constexpr int rounds = 3000;

struct DemoBoard : testing::Test {
    DemoBoard() { vyk_sim::install(vyk_sim::demo_board()); }
    ~DemoBoard() override { vyk_sim::install(nullptr); }

    jtag_node open(int32_t type) {
        jtag_node n{};
        Stdout quiet;
        EXPECT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, type, -1, "t", 0, &n), 0);
        quiet.take();
        return n;
    }
};

struct Tally {
    std::atomic<int> ok{0}, failed{0}, wrong{0};
};

// Runs `a` and `b` `rounds` times each, in two threads at once. Each answers
// 0 (right), 1 (failed) or 2 (wrong data).
void side_by_side(const std::function<int()> &a, const std::function<int()> &b, Tally &ta,
                  Tally &tb) {
    auto loop = [](const std::function<int()> &f, Tally &t) {
        for (int i = 0; i < rounds; ++i) {
            const int r = f();
            (r == 0 ? t.ok : r == 1 ? t.failed : t.wrong)++;
        }
    };
    std::thread ta_thread(loop, std::cref(a), std::ref(ta));
    loop(b, tb);
    ta_thread.join();
}

// The bus node's width word (instruction 0, 20 bits) beside loads of its mode
// register (instruction 3).
struct BusPair {
    uint32_t expected = 0;
    std::function<int()> widths(jtag_node &n) {
        return [&n, this] {
            uint32_t word = 0;
            if (jtag_command(&n, 0, 20, nullptr, &word) != 0) return 1;
            return word == expected ? 0 : 2;
        };
    }
    static std::function<int()> mode(jtag_node &n) {
        return [&n] {
            const uint32_t mode = 0x5;
            return jtag_command(&n, 3, n.mode_width, &mode, nullptr) == 0 ? 0 : 1;
        };
    }
};

// Reads of the parallel I/O node's outputs beside writes of its inputs (the
// demo node loops its inputs back to its outputs).
const uint16_t pio_value = 0x1234;
std::function<int()> pio_read(jtag_node &n) {
    return [&n] {
        uint16_t v = 0;
        if (jtag_pio_read_outputs(&n, &v) != 0) return 1;
        return v == pio_value ? 0 : 2;
    };
}
std::function<int()> pio_write(jtag_node &n) {
    return [&n] { return jtag_pio_write_inputs(&n, &pio_value) == 0 ? 0 : 1; };
}

TEST_F(DemoBoard, SharedRecordFailsButNeverMixesData) {
    jtag_node bus = open(2);
    ASSERT_EQ(jtag_tovera_init(&bus), 0);
    BusPair p;
    ASSERT_EQ(jtag_command(&bus, 0, 20, nullptr, &p.expected), 0);
    Tally a, b;
    {
        Stdout failures; // the failed calls print their diagnostics
        side_by_side(p.widths(bus), BusPair::mode(bus), a, b);
    }
    EXPECT_EQ(a.wrong, 0);
    EXPECT_EQ(a.ok + a.failed, rounds);
    // A call fails only while the other thread holds the lock: scans were made.
    EXPECT_GT(a.ok + b.ok, 0);

    jtag_node pio = open(3);
    int32_t ow = 0, iw = 0;
    ASSERT_EQ(jtag_pio_status(&pio, &ow, &iw), 0);
    ASSERT_EQ(jtag_pio_write_inputs(&pio, &pio_value), 0);
    Tally c, d;
    {
        Stdout failures;
        side_by_side(pio_read(pio), pio_write(pio), c, d);
    }
    EXPECT_EQ(c.wrong, 0);
    EXPECT_GT(c.ok + d.ok, 0);
    EXPECT_EQ(vyk_sim::current()->node_locks_held(), 0u);
    jtag_close(&bus);
    jtag_close(&pio);
}

// While one thread holds the node's lock through a record, another thread's
// call on the same record is refused at once, and a call on a second record
// of the same node waits out the lock's time-out before it fails.
TEST_F(DemoBoard, ASharedRecordIsRefusedAtOnceAnotherRecordWaitsItsTurn) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    jtag_node shared = open(3), own = open(3);
    ASSERT_EQ(kji_lock(shared.handle, 0, 1), 0);
    int same = 0, other = 0;
    steady_clock::duration same_took{}, other_took{};
    {
        Stdout failures;
        std::thread t([&] {
            uint32_t v = 0;
            auto start = steady_clock::now();
            same = jtag_pio_read_outputs(&shared, &v);
            same_took = steady_clock::now() - start;
            start = steady_clock::now();
            other = jtag_pio_read_outputs(&own, &v);
            other_took = steady_clock::now() - start;
        });
        t.join();
    }
    auto ms = [](steady_clock::duration d) {
        return std::chrono::duration_cast<milliseconds>(d).count();
    };
    EXPECT_EQ(same, JTAG_ERR_LOCK);
    EXPECT_LT(ms(same_took), 450);
    EXPECT_EQ(other, JTAG_ERR_LOCK);
    EXPECT_GE(ms(other_took), 500);
    ASSERT_EQ(kji_unlock(shared.handle), 0);
    uint32_t v = 0;
    EXPECT_EQ(jtag_pio_read_outputs(&own, &v), 0);
    jtag_close(&shared);
    jtag_close(&own);
}

TEST_F(DemoBoard, OneRecordPerThreadIsAlwaysRight) {
    jtag_node bus_a = open(2), bus_b = open(2), pio_a = open(3), pio_b = open(3);
    ASSERT_EQ(jtag_tovera_init(&bus_a), 0);
    ASSERT_EQ(jtag_tovera_init(&bus_b), 0);
    BusPair p;
    ASSERT_EQ(jtag_command(&bus_a, 0, 20, nullptr, &p.expected), 0);
    Tally a, b;
    Stdout cap;
    side_by_side(p.widths(bus_a), BusPair::mode(bus_b), a, b);

    int32_t ow = 0, iw = 0;
    ASSERT_EQ(jtag_pio_status(&pio_a, &ow, &iw), 0);
    ASSERT_EQ(jtag_pio_status(&pio_b, &ow, &iw), 0);
    ASSERT_EQ(jtag_pio_write_inputs(&pio_b, &pio_value), 0);
    Tally c, d;
    side_by_side(pio_read(pio_a), pio_write(pio_b), c, d);
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(a.ok, rounds);
    EXPECT_EQ(b.ok, rounds);
    EXPECT_EQ(c.ok, rounds);
    EXPECT_EQ(d.ok, rounds);
    for (jtag_node *n : {&bus_a, &bus_b, &pio_a, &pio_b}) jtag_close(n);
}

} // namespace
