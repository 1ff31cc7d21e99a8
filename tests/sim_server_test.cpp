// SPDX-License-Identifier: Apache-2.0
// The simulated server's own contract: locks between clients, scan windows,
// misuse codes, the journal and fault injection.
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../sim/board/board_impl.hpp"
#include "../sim/board/service.hpp"
#include "support.hpp"
#include "vyk_sim/peer.hpp"

using vyk_sim::Board;
using vyk_sim::Caller;
using vyk_sim::GenericNode;
using vyk_sim::node_info;
using vyk_sim::Op;
using vyk_test::Stdout;
using namespace std::chrono;
namespace service = vyk_sim::service;

namespace {

// A board with one generic node; `open()` gives a fresh handle to it.
struct ServerTest : testing::Test {
    std::shared_ptr<Board> board = std::make_shared<Board>();
    KJI_CHAIN chain = nullptr;
    std::vector<KJI_OPEN> handles;

    ServerTest() {
        const size_t hw = board->add_hardware("h", "p", "s");
        board->add_node(board->add_device(hw, 0x10001ffd, "d"), 4, node_info(0, 110, 9, 1),
                        std::make_shared<GenericNode>(8, 0xa5));
        vyk_sim::install(board);
        uint32_t count = 16;
        KJI_HARDWARE list[16];
        EXPECT_EQ(kji_get_hardware(&count, list, 0), 0);
        chain = list[0].chain;
    }
    ~ServerTest() override {
        for (KJI_OPEN h : handles) kji_close_device(h);
        vyk_sim::install(nullptr);
    }
    KJI_OPEN open(uint32_t claims = 4) {
        KJI_CLAIM c[4] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};
        KJI_OPEN h = nullptr;
        EXPECT_EQ(kji_lock_chain(chain, 0), 0);
        EXPECT_EQ(kji_open_node(chain, 0, 4, &h, c, claims, "t"), 0);
        EXPECT_EQ(kji_unlock_chain(chain), 0);
        handles.push_back(h);
        return h;
    }
};

TEST_F(ServerTest, NodeLockTimesOutBetweenTwoClients) {
    KJI_OPEN a = open(), b = open();
    ASSERT_EQ(kji_lock(a, 0, 1), 0);
    EXPECT_EQ(kji_lock(a, 0, 1), 0); // the holder may lock again
    auto start = steady_clock::now();
    EXPECT_EQ(kji_lock(b, 100, 1), KJI_SIM_ERR_NODE_TIMEOUT);
    EXPECT_GE(steady_clock::now() - start, milliseconds(100));
    EXPECT_EQ(kji_unlock(b), KJI_SIM_ERR_NODE_NOT_LOCKED);

    // A waiting client gets the lock as soon as the holder releases it.
    std::thread holder([&] {
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(kji_unlock(a), 0);
    });
    EXPECT_EQ(kji_lock(b, 2000, 1), 0);
    holder.join();
    EXPECT_EQ(kji_unlock(b), 0);
}

TEST_F(ServerTest, AHandleLockedByOneThreadIsBusyForAnother) {
    KJI_OPEN h = open();
    ASSERT_EQ(kji_lock(h, 0, 1), 0);
    std::thread other([&] {
        const auto start = steady_clock::now();
        EXPECT_EQ(kji_lock(h, 10000, 1), KJI_SIM_ERR_HANDLE_BUSY);
        EXPECT_LT(steady_clock::now() - start, milliseconds(5000)); // at once, not after 10 s
    });
    other.join();
    EXPECT_EQ(kji_lock(h, 0, 1), 0); // the holding thread may lock again
    EXPECT_EQ(kji_unlock(h), 0);
    std::thread after([&] {
        EXPECT_EQ(kji_lock(h, 0, 1), 0);
        EXPECT_EQ(kji_unlock(h), 0);
    });
    after.join();
}

TEST_F(ServerTest, NodeLockWaitersAreServedInArrivalOrder) {
    KJI_OPEN a = open(), b = open(), c = open();
    ASSERT_EQ(kji_lock(a, 0, 1), 0);
    std::mutex m;
    std::vector<char> order;
    auto waiter = [&](KJI_OPEN h, char name) {
        EXPECT_EQ(kji_lock(h, 5000, 1), 0);
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back(name);
        }
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(kji_unlock(h), 0);
    };
    // Each waiter has made its request (and so taken its turn) before the
    // next one starts: a request is counted as it queues.
    const uint64_t before = board->calls(Op::lock);
    auto queued = [&](uint64_t n) {
        while (board->calls(Op::lock) < before + n) std::this_thread::sleep_for(milliseconds(1));
    };
    std::thread tb(waiter, b, 'b');
    queued(1);
    std::thread tc(waiter, c, 'c');
    queued(2);
    EXPECT_EQ(kji_unlock(a), 0);
    // a asks again at once: it queues behind the two that waited before it.
    EXPECT_EQ(kji_lock(a, 5000, 1), 0);
    {
        std::lock_guard<std::mutex> g(m);
        order.push_back('a');
    }
    EXPECT_EQ(kji_unlock(a), 0);
    tb.join();
    tc.join();
    EXPECT_EQ(order, (std::vector<char>{'b', 'c', 'a'}));
}

TEST_F(ServerTest, SelectionDuringAnotherThreadsChainLockIsBusy) {
    KJI_OPEN h = open();
    ASSERT_EQ(kji_lock(h, 0, 1), 0);
    std::promise<void> locked, checked;
    std::thread walker([&] {
        EXPECT_EQ(kji_lock_chain(chain, 0), 0);
        locked.set_value();
        checked.get_future().wait();
        EXPECT_EQ(kji_unlock_chain(chain), 0);
    });
    locked.get_future().wait();
    EXPECT_EQ(kji_access_overlay(h, 0, nullptr), KJI_RETRY_OVERLAY);
    checked.set_value();
    walker.join();
    EXPECT_EQ(kji_access_overlay(h, 0, nullptr), 0);
    // The caller's own chain lock does not make its selection busy.
    ASSERT_EQ(kji_lock_chain(chain, 0), 0);
    EXPECT_EQ(kji_access_overlay(h, 1, nullptr), 0);
    EXPECT_EQ(kji_unlock_chain(chain), 0);
    EXPECT_EQ(kji_unlock(h), 0);
}

TEST_F(ServerTest, JtagCommandMeetsAnotherClientAtTheLock) {
    KJI_OPEN a = open();
    jtag_node other{};
    other.handle = open();
    ASSERT_EQ(kji_lock(a, 0, 1), 0);
    Stdout cap;
    auto start = steady_clock::now();
    EXPECT_EQ(jtag_command(&other, 0, 8, nullptr, nullptr), JTAG_ERR_LOCK);
    EXPECT_GE(steady_clock::now() - start, milliseconds(500));
    EXPECT_EQ(cap.take(), "\nkji_lock(), err=207 ");
    kji_unlock(a);
    EXPECT_EQ(jtag_command(&other, 0, 8, nullptr, nullptr), 0);
}

TEST_F(ServerTest, ChainLockBelongsToOneThread) {
    ASSERT_EQ(kji_lock_chain(chain, 0), 0);
    std::thread other([&] {
        EXPECT_EQ(kji_lock_chain(chain, 50), KJI_SIM_ERR_CHAIN_TIMEOUT);
        EXPECT_EQ(kji_unlock_chain(chain), KJI_SIM_ERR_CHAIN_NOT_LOCKED);
        uint32_t count = 16;
        KJI_DEVICE devs[16];
        EXPECT_EQ(kji_read_device_chain(chain, &count, devs, 1), KJI_SIM_ERR_CHAIN_NOT_LOCKED);
    });
    other.join();
    std::thread waiter([&] {
        EXPECT_EQ(kji_lock_chain(chain, 2000), 0);
        EXPECT_EQ(kji_unlock_chain(chain), 0);
    });
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(kji_unlock_chain(chain), 0);
    waiter.join();
    EXPECT_EQ(kji_unlock_chain(chain), KJI_SIM_ERR_CHAIN_NOT_LOCKED);
}

TEST_F(ServerTest, MisuseAnswersDistinctCodes) {
    KJI_OPEN h = open();
    uint8_t bits[4] = {};
    EXPECT_EQ(kji_access_overlay(h, 0, nullptr), KJI_SIM_ERR_NODE_NOT_LOCKED);
    EXPECT_EQ(kji_access_dr(h, 8, 15, 0, 8, bits, 0, 8, bits), KJI_SIM_ERR_NODE_NOT_LOCKED);
    EXPECT_EQ(kji_unlock(h), KJI_SIM_ERR_NODE_NOT_LOCKED);
    ASSERT_EQ(kji_lock(h, 0, 1), 0);
    EXPECT_EQ(kji_access_dr(h, 8, 15, 0, 8, bits, 0, 8, bits), KJI_SIM_ERR_NO_INSTRUCTION);
    EXPECT_EQ(kji_access_overlay(h, 7, nullptr), KJI_SIM_ERR_NOT_CLAIMED);
    ASSERT_EQ(kji_access_overlay(h, 1, nullptr), 0);
    EXPECT_EQ(kji_access_dr(h, 8, 15, 1, 8, bits, 0, 0, nullptr), KJI_SIM_ERR_BAD_SCAN);
    EXPECT_EQ(kji_access_dr(h, 8, 15, 0, 0, nullptr, 0, 9, bits), KJI_SIM_ERR_BAD_SCAN);
    EXPECT_EQ(kji_access_dr(h, 8, 15, 0, 8, nullptr, 0, 0, nullptr), KJI_SIM_ERR_BAD_SCAN);
    EXPECT_EQ(kji_access_dr(h, 0xffffffffu, 15, 0xffffffffu, 2, bits, 0, 0, nullptr),
              KJI_SIM_ERR_BAD_SCAN);
    // A read window whose end wraps past 2^32 to inside the scan.
    EXPECT_EQ(kji_access_dr(h, 8, 15, 0, 0, nullptr, 0xffffffffu, 2, bits), KJI_SIM_ERR_BAD_SCAN);
    EXPECT_EQ(kji_close_device(h), 0);
    handles.clear();
    EXPECT_EQ(kji_lock(h, 0, 1), KJI_SIM_ERR_BAD_HANDLE);
    EXPECT_EQ(kji_close_device(h), KJI_SIM_ERR_BAD_HANDLE);
    EXPECT_EQ(kji_get_node_info(h, nullptr, nullptr), KJI_SIM_ERR_BAD_HANDLE);
    EXPECT_EQ(kji_lock_chain(reinterpret_cast<KJI_CHAIN>(uintptr_t(1)), 0), KJI_SIM_ERR_BAD_CHAIN);
    EXPECT_EQ(kji_get_hardware(nullptr, nullptr, 0), KJI_SIM_ERR_NULL_ARGUMENT);
    uint32_t small = 0;
    EXPECT_EQ(kji_get_hardware(&small, nullptr, 0), KJI_SIM_ERR_CAPACITY);
    EXPECT_EQ(small, 1u);
    ASSERT_EQ(kji_lock_chain(chain, 0), 0);
    uint32_t ids[16], count = 16;
    EXPECT_EQ(kji_get_nodes(chain, 3, ids, &count), KJI_SIM_ERR_BAD_DEVICE);
    KJI_OPEN none = nullptr;
    EXPECT_EQ(kji_open_node(chain, 0, 99, &none, nullptr, 0, "t"), KJI_SIM_ERR_BAD_NODE_ID);
    EXPECT_EQ(kji_unlock_chain(chain), 0);
}

TEST_F(ServerTest, ClosingAHandleReleasesItsNodeLock) {
    KJI_OPEN a = open(), b = open();
    ASSERT_EQ(kji_lock(a, 0, 1), 0);
    ASSERT_EQ(kji_close_device(a), 0);
    handles.erase(handles.begin());
    EXPECT_EQ(kji_lock(b, 0, 1), 0);
    EXPECT_EQ(kji_unlock(b), 0);
}

// A waiter already queued for a lock is granted as soon as the holder goes,
// whichever way it goes, and not at its own time-out of 10 s. The calls go
// straight to the board, as the server's do: a thread that goes is one
// whose connection ended, a client that goes one whose last connection did.
TEST_F(ServerTest, AQueuedWaiterIsGrantedAsSoonAsTheHolderGoes) {
    const Caller holder{7, 7}, waiter{8, 8};
    auto open_as = [&](const Caller &who) {
        const KJI_CLAIM claims[1] = {{1, 0}};
        KJI_OPEN h = nullptr;
        EXPECT_EQ(service::lock_chain(*board, who, chain, 0), 0);
        EXPECT_EQ(service::open_node(*board, who, chain, 0, 4, &h, claims, 1, "t"), 0);
        EXPECT_EQ(service::unlock_chain(*board, who, chain), 0);
        return h;
    };
    const auto thread_ends = [&](KJI_OPEN) { service::drop_thread(*board, holder.thread); };
    const struct {
        const char *how;
        bool chain_lock; // else the node lock
        std::function<void(KJI_OPEN)> leave;
    } cases[] = {
        {"chain lock, its thread ends", true, thread_ends},
        {"node lock, its thread ends", false, thread_ends},
        {"node lock, its handle closed", false,
         [&](KJI_OPEN h) { EXPECT_EQ(service::close_device(*board, holder, h), 0); }},
        {"node lock, its client ends", false,
         [&](KJI_OPEN) { service::drop_client(*board, holder.client); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        const KJI_OPEN held = open_as(holder), wanted = open_as(waiter);
        auto take = [&](const Caller &who, KJI_OPEN h, uint32_t timeout_ms) {
            return c.chain_lock ? service::lock_chain(*board, who, chain, timeout_ms)
                                : service::lock(*board, who, h, timeout_ms, 1);
        };
        ASSERT_EQ(take(holder, held, 0), 0);
        const Op op = c.chain_lock ? Op::lock_chain : Op::lock;
        const uint64_t asked = board->calls(op) + 1;
        KJI_ERROR got = -1;
        steady_clock::duration waited{};
        std::thread w([&] {
            const auto start = steady_clock::now();
            got = take(waiter, wanted, 10000);
            waited = steady_clock::now() - start;
        });
        // A request is counted with the board locked, which it unlocks only
        // to wait: once counted, it waits.
        const auto deadline = steady_clock::now() + seconds(5);
        while (board->calls(op) < asked && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        EXPECT_EQ(board->calls(op), asked);
        c.leave(held);
        w.join();
        EXPECT_EQ(got, 0);
        EXPECT_LT(duration_cast<milliseconds>(waited).count(), 2000);
        service::drop_thread(*board, waiter.thread);
        service::drop_client(*board, waiter.client);
        service::drop_client(*board, holder.client);
    }
}

// Captured bits outside the read window are never touched, and shifted-in
// bits outside the write window read as zeros.
TEST_F(ServerTest, ScanTouchesOnlyItsWindows) {
    auto script = std::make_shared<vyk_sim::ScriptNode>();
    vyk_sim::install(vyk_sim::one_node_board(script, 9, 1));
    jtag_node node{};
    Stdout quiet;
    ASSERT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "t", 0, &node), 0);
    quiet.take();

    const struct {
        uint32_t length, write_offset, write_length, read_offset, read_length;
        std::vector<uint8_t> expect_out; // starting from {0x00, 0x00, 0x00} with a reply of 0xff..
        std::vector<uint8_t> expect_in;  // from write bits 0xff 0xff 0xff
    } cases[] = {
        {13, 0, 13, 0, 13, {0xff, 0x1f, 0x00}, {0xff, 0x1f}},
        {20, 0, 5, 0, 20, {0xff, 0xff, 0x0f}, {0x1f, 0x00, 0x00}},
        {20, 3, 4, 9, 3, {0x07, 0x00, 0x00}, {0x78, 0x00, 0x00}},
        {1, 0, 1, 0, 1, {0x01, 0x00, 0x00}, {0x01}},
        {0, 0, 0, 0, 0, {0x00, 0x00, 0x00}, {}},
    };
    KJI_OPEN h = node.handle;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        script->clear();
        script->reply({0xff, 0xff, 0xff, 0xff});
        uint8_t in[3] = {0xff, 0xff, 0xff}, out[3] = {0, 0, 0};
        ASSERT_EQ(kji_lock(h, 0, 1), 0);
        ASSERT_EQ(kji_access_overlay(h, 0, nullptr), 0);
        ASSERT_EQ(kji_access_dr(h, c.length, 15, c.write_offset, c.write_length, in, c.read_offset,
                                c.read_length, out),
                  0);
        ASSERT_EQ(kji_unlock(h), 0);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), c.expect_out);
        EXPECT_EQ(script->scans().at(0).in, c.expect_in);
    }
    jtag_close(&node);
}

TEST_F(ServerTest, GenericNodeShiftsThroughItsRegister) {
    jtag_node node{};
    node.handle = open();
    uint8_t in[3] = {0x3c, 0x81, 0xff}, out[3] = {0, 0, 0xee};
    ASSERT_EQ(jtag_command(&node, 0, 20, in, out), 0);
    // 8 bits of capture value, then the bits shifted in, 8 bits late.
    EXPECT_EQ(out[0], 0xa5);
    EXPECT_EQ(out[1], 0x3c);
    EXPECT_EQ(out[2], 0xe1); // 4 bits of 0x81, the upper half left as it was
}

TEST_F(ServerTest, JournalIsBoundedAndOffByDefault) {
    KJI_OPEN h = open();
    EXPECT_TRUE(board->journal().empty());
    board->enable_journal(3);
    for (int i = 0; i < 5; ++i) kji_lock(h, 0, 1);
    kji_unlock(h);
    auto j = board->journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].op, Op::lock);
    EXPECT_EQ(j[2].op, Op::unlock);
    EXPECT_EQ(board->calls(Op::lock), 5u);
}

TEST_F(ServerTest, FaultsHitTheChosenCalls) {
    KJI_OPEN h = open();
    board->fail_call(Op::lock, 3, 77);
    board->fail_next(Op::unlock, 2, 78);
    EXPECT_EQ(kji_lock(h, 0, 1), 0);
    EXPECT_EQ(kji_lock(h, 0, 1), 0);
    EXPECT_EQ(kji_lock(h, 0, 1), 77);
    EXPECT_EQ(kji_lock(h, 0, 1), 0);
    EXPECT_EQ(kji_unlock(h), 78);
    EXPECT_EQ(kji_unlock(h), 78);
    EXPECT_EQ(kji_unlock(h), 0); // a faulted call did nothing: still locked until now
    board->fail_next(Op::lock, 5, 79);
    board->clear_faults();
    EXPECT_EQ(kji_lock(h, 0, 1), 0);
    kji_unlock(h);
}

// A chain whose port has no fast path (every bit of a node scan crosses the
// chain, the node scanned inside it) serves the same calls as the simulated
// chain's fast path: the same codes, captured bits and cable figures, call
// by call, over nodes on two hubs of a three-device chain, windows of every
// kind and a node whose design side fails.
TEST(ServerBitLevel, EveryBitAcrossTheChainServesAsTheFastPath) {
    struct Failing : vyk_sim::NodeModel {
        void scan(uint32_t, vyk_sim::Scan &) override { throw vyk_sim::DesignFailure("absent"); }
    };
    auto run = [](bool bit_level) {
        Board b;
        const size_t hw = b.add_hardware("h", "p", "s");
        b.add_device(hw, 0x10002ffd, "a", 6);
        const size_t mid = b.add_device(hw, 0x10001ffd, "b");
        const size_t end = b.add_device(hw, 0x10003ffd, "c", 7);
        b.add_node(mid, 1, node_info(0, 110, 9, 1), std::make_shared<GenericNode>(8, 0x5a));
        b.add_node(mid, 2, node_info(1, 110, 9, 1), std::make_shared<GenericNode>(20, 0x12345));
        b.add_node(mid, 3, node_info(2, 110, 9, 1), std::make_shared<Failing>());
        b.add_node(end, 1, node_info(3, 110, 9, 1), std::make_shared<GenericNode>(5, 0x13));
        b.impl().entries[0]->bit_level = bit_level;
        const Caller who{1, 1};
        std::vector<std::string> log;
        auto note = [&](const char *what, KJI_ERROR r, const std::vector<uint8_t> &bits = {}) {
            const vyk_sim::CableFigures f = b.cable_figures(0);
            std::string line = std::string(what) + " " + std::to_string(r) + " rt " +
                               std::to_string(f.round_trips) + " tck " +
                               std::to_string(f.tck_bits) + ":";
            for (uint8_t v : bits) line += " " + std::to_string(v);
            log.push_back(line);
        };
        uint32_t count = 1;
        KJI_HARDWARE list[1];
        EXPECT_EQ(service::get_hardware(b, who, &count, list, 0), 0);
        const KJI_CHAIN chain = list[0].chain;
        EXPECT_EQ(service::lock_chain(b, who, chain, 0), 0);
        const KJI_CLAIM claims[3] = {{1, 3}, {1, 7}, {1, 200}};
        KJI_OPEN h[4] = {};
        const struct { uint32_t device, id; } opens[4] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(service::open_node(b, who, chain, opens[i].device, opens[i].id, &h[i], claims,
                                         3, "t"),
                      0);
        EXPECT_EQ(service::unlock_chain(b, who, chain), 0);
        for (KJI_OPEN x : h) EXPECT_EQ(service::lock(b, who, x, 0, 1), 0);
        const struct {
            int node;
            uint32_t vir, length, write_offset, write_length, read_offset, read_length;
        } scans[] = {
            {0, 3, 8, 0, 8, 0, 8},   {0, 3, 40, 0, 40, 0, 40}, {1, 7, 33, 3, 20, 5, 27},
            {1, 7, 1, 0, 1, 0, 1},   {0, 200, 0, 0, 0, 0, 0},  {3, 3, 300, 0, 300, 0, 300},
            {3, 7, 64, 8, 0, 0, 64}, {2, 3, 16, 0, 16, 0, 16}, {1, 7, 33, 0, 33, 0, 33},
            {0, 3, 12, 0, 12, 4, 8},
        };
        uint32_t vir[4] = {~0u, ~0u, ~0u, ~0u};
        for (const auto &s : scans) {
            if (vir[s.node] != s.vir) {
                uint32_t captured = 0;
                const KJI_ERROR r = service::access_overlay(b, who, h[s.node], s.vir, &captured);
                note("overlay", r, {uint8_t(captured)});
                vir[s.node] = s.vir;
            }
            std::vector<uint8_t> in((s.length + 7) / 8 + 1), out((s.length + 7) / 8 + 1, 0xee);
            for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(0x3b * (i + 1) + s.length);
            const KJI_ERROR r =
                service::access_dr(b, who, h[s.node], s.length, 0, s.write_offset, s.write_length,
                                   in.data(), s.read_offset, s.read_length, out.data());
            // The bits of a failed scan are not the caller's to read.
            note("scan", r, r == 0 ? out : std::vector<uint8_t>{});
        }
        for (KJI_OPEN x : h) EXPECT_EQ(service::close_device(b, who, x), 0);
        return log;
    };
    const std::vector<std::string> fast = run(false), bits = run(true);
    EXPECT_EQ(bits, fast);
    ASSERT_FALSE(fast.empty());
    // The failing node's scan failed on both paths.
    EXPECT_NE(std::find_if(fast.begin(), fast.end(),
                           [](const std::string &l) {
                               return l.rfind("scan " + std::to_string(KJI_SIM_ERR_PEER), 0) == 0;
                           }),
              fast.end());
}

// Each hardware entry has its own state: while one entry's mutex is held
// (as a TAP-level client holds it while it clocks a batch of bits), every
// call on another entry's chain runs to its end.
TEST(ServerEntries, CallsOnOneChainDoNotWaitForAnother) {
    Board b;
    for (int i = 0; i < 2; ++i) {
        const size_t hw = b.add_hardware("h", "p", "s");
        b.add_node(b.add_device(hw, 0x10001ffd, "d"), 4, node_info(0, 110, 9, 1),
                   std::make_shared<GenericNode>(8, 0xa5));
    }
    uint32_t count = 2;
    KJI_HARDWARE list[2];
    ASSERT_EQ(service::get_hardware(b, {1, 1}, &count, list, 0), 0);
    std::unique_lock<std::mutex> first(b.impl().entries[0]->mutex);
    auto calls = std::async(std::launch::async, [&] {
        const Caller who{2, 2};
        const KJI_CLAIM claim{1, 1};
        KJI_OPEN h = nullptr;
        uint8_t in[1] = {0x3c}, out[1] = {};
        std::vector<KJI_ERROR> r{service::lock_chain(b, who, list[1].chain, 0)};
        r.push_back(service::open_node(b, who, list[1].chain, 0, 4, &h, &claim, 1, "t"));
        r.push_back(service::unlock_chain(b, who, list[1].chain));
        r.push_back(service::lock(b, who, h, 0, 1));
        r.push_back(service::access_overlay(b, who, h, 1, nullptr));
        r.push_back(service::access_dr(b, who, h, 8, 0, 0, 8, in, 0, 8, out));
        r.push_back(service::close_device(b, who, h));
        r.push_back(out[0] == 0xa5 ? 0 : -1);
        return r;
    });
    const bool ended = calls.wait_for(seconds(10)) == std::future_status::ready;
    first.unlock();
    EXPECT_TRUE(ended);
    EXPECT_EQ(calls.get(), std::vector<KJI_ERROR>(8, 0));
    EXPECT_EQ(b.total_calls(), 8u);
}

} // namespace
