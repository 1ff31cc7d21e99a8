// SPDX-License-Identifier: Apache-2.0
// Calls on different chains do not wait for each other: a chain whose node's
// design side is stuck holds up no call on another chain, a call on a chain
// takes none of the board's shared state's mutex, and faults injected from
// the side still meet exactly the calls they name when many threads call at
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../sim/board/board_impl.hpp"
#include "../sim/board/service.hpp"
#include "vyk_sim/test_models.hpp"

using vyk_sim::Board;
using vyk_sim::Caller;
using vyk_sim::GenericNode;
using vyk_sim::node_info;
using vyk_sim::Op;
using namespace std::chrono;
namespace service = vyk_sim::service;

namespace {

// A node whose design side does not answer until it is let go: its scan
// says that it has begun, then waits (at most a minute, so that a broken
// test still ends).
class StuckNode : public vyk_sim::NodeModel {
public:
    void scan(uint32_t, vyk_sim::Scan &) override {
        std::unique_lock<std::mutex> g(m_);
        ++begun_;
        changed_.notify_all();
        changed_.wait_for(g, minutes(1), [&] { return free_; });
    }
    bool begun_within(milliseconds t) {
        std::unique_lock<std::mutex> g(m_);
        return changed_.wait_for(g, t, [&] { return begun_ > 0; });
    }
    void let_go() {
        std::lock_guard<std::mutex> g(m_);
        free_ = true;
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    int begun_ = 0;
    bool free_ = false;
};

// A board of `chains` chains, each of one device with one generic node
// (8 bits, captures 0xa5) but chain 0's, which is `first`.
struct Chains {
    Board b;
    std::vector<KJI_CHAIN> chain;
    explicit Chains(size_t chains, std::shared_ptr<vyk_sim::NodeModel> first = nullptr) {
        for (size_t i = 0; i < chains; ++i) {
            const size_t hw = b.add_hardware("h" + std::to_string(i), "p", "s");
            std::shared_ptr<vyk_sim::NodeModel> m =
                i == 0 && first ? first : std::make_shared<GenericNode>(8, 0xa5);
            b.add_node(b.add_device(hw, 0x10001ffd, "d"), 4, node_info(0, 110, 9, 1), m);
        }
        KJI_HARDWARE list[16];
        uint32_t n = 16;
        EXPECT_EQ(service::get_hardware(b, {1, 1}, &n, list, 0), 0);
        for (uint32_t i = 0; i < n; ++i) chain.push_back(list[i].chain);
    }
    // The node of chain `i`, opened for `who` with virtual instruction 1 claimed.
    KJI_OPEN open(size_t i, const Caller &who) {
        const KJI_CLAIM claim{1, 1};
        KJI_OPEN h = nullptr;
        EXPECT_EQ(service::lock_chain(b, who, chain[i], 0), 0);
        EXPECT_EQ(service::open_node(b, who, chain[i], 0, 4, &h, &claim, 1, "t"), 0);
        EXPECT_EQ(service::unlock_chain(b, who, chain[i]), 0);
        return h;
    }
};

// What jtag_command does on an open handle: the node lock, the selection, an
// 8-bit scan, the unlock; the codes, then whether the captured bits are the
// node's.
std::vector<KJI_ERROR> command(Board &b, const Caller &who, KJI_OPEN h) {
    uint8_t in[1] = {0x3c}, out[1] = {};
    std::vector<KJI_ERROR> r{service::lock(b, who, h, 500, 1)};
    r.push_back(service::access_overlay(b, who, h, 1, nullptr));
    r.push_back(service::access_dr(b, who, h, 8, 15, 0, 8, in, 0, 8, out));
    r.push_back(service::unlock(b, who, h));
    r.push_back(out[0] == 0xa5 ? 0 : -1);
    return r;
}

const std::vector<KJI_ERROR> all_done(5, 0);

// While a scan on chain 0 waits for its node's design side, every kind of
// call on chain 1 runs to its end: over the fast path (the model scanned
// outside the entry's mutex) and over a port that clocks every bit (the
// model scanned inside the port, under chain 0's mutex).
TEST(ParallelChains, AStuckDesignSideHoldsUpNoCallOnAnotherChain) {
    for (const bool bit_level : {false, true}) {
        SCOPED_TRACE(bit_level ? "every bit across the port" : "fast path");
        auto stuck = std::make_shared<StuckNode>();
        Chains c(2, stuck);
        c.b.impl().entries[0]->bit_level = bit_level;
        const Caller first{1, 1}, second{2, 2};
        const KJI_OPEN h0 = c.open(0, first), h1 = c.open(1, second);
        ASSERT_EQ(service::lock(c.b, first, h0, 0, 1), 0);
        ASSERT_EQ(service::access_overlay(c.b, first, h0, 1, nullptr), 0);
        auto waiting = std::async(std::launch::async, [&] {
            uint8_t in[1] = {}, out[1] = {};
            return service::access_dr(c.b, first, h0, 8, 15, 0, 8, in, 0, 8, out);
        });
        ASSERT_TRUE(stuck->begun_within(seconds(10)));
        auto other = std::async(std::launch::async, [&] {
            std::vector<KJI_ERROR> r = command(c.b, second, c.open(1, second));
            for (int i = 0; i < 3; ++i) {
                const std::vector<KJI_ERROR> more = command(c.b, second, h1);
                r.insert(r.end(), more.begin(), more.end());
            }
            uint32_t n = 16;
            KJI_HARDWARE list[16];
            r.push_back(service::get_hardware(c.b, second, &n, list, 0));
            return r;
        });
        const bool ended = other.wait_for(seconds(10)) == std::future_status::ready;
        // The stuck scan is still stuck: chain 1's calls ended without it.
        const bool still_stuck = waiting.wait_for(seconds(0)) == std::future_status::timeout;
        stuck->let_go();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(still_stuck);
        std::vector<KJI_ERROR> want;
        for (int i = 0; i < 4; ++i) want.insert(want.end(), all_done.begin(), all_done.end());
        want.push_back(0);
        EXPECT_EQ(other.get(), want);
        EXPECT_EQ(waiting.get(), 0);
        EXPECT_EQ(service::unlock(c.b, first, h0), 0);
    }
}

// A call on a chain takes its entry's mutex and none of the board's shared
// state (no fault armed, no journal, no trace): while another thread holds
// the board's mutex, a whole command runs to its end, on each of two chains.
TEST(ParallelChains, ACallOnAChainTakesNotTheBoardsMutex) {
    Chains c(2);
    const Caller who{1, 1};
    const KJI_OPEN h[2] = {c.open(0, who), c.open(1, who)};
    std::unique_lock<std::mutex> board(c.b.impl().mutex);
    auto calls = std::async(std::launch::async, [&] {
        std::vector<KJI_ERROR> r = command(c.b, who, h[0]);
        const std::vector<KJI_ERROR> more = command(c.b, who, h[1]);
        r.insert(r.end(), more.begin(), more.end());
        return r;
    });
    const bool ended = calls.wait_for(seconds(10)) == std::future_status::ready;
    board.unlock();
    EXPECT_TRUE(ended);
    std::vector<KJI_ERROR> want = all_done;
    want.insert(want.end(), all_done.begin(), all_done.end());
    EXPECT_EQ(calls.get(), want);
    EXPECT_EQ(c.b.calls(Op::access_dr), 2u);
}

// Faults set while many threads call on many chains: each meets exactly the
// calls it names (the next 40 node locks, and the 47th from now), however
// the threads' calls interleave; none is lost, none is met twice.
TEST(ParallelChains, FaultsMeetTheirCallsAmongManyThreads) {
    constexpr size_t threads = 8;
    constexpr int rounds = 200;
    Chains c(threads);
    std::vector<KJI_OPEN> h;
    for (size_t i = 0; i < threads; ++i) h.push_back(c.open(i, {i + 1, i + 1}));
    const uint64_t before = c.b.calls(Op::lock);
    c.b.fail_next(Op::lock, 40, KJI_SIM_ERR_NODE_TIMEOUT);
    c.b.fail_call(Op::lock, 47, KJI_SIM_ERR_HANDLE_BUSY);
    std::atomic<bool> go{false};
    std::vector<std::future<std::pair<int, int>>> runs;
    for (size_t i = 0; i < threads; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            const Caller who{i + 1, i + 1};
            std::pair<int, int> failed{0, 0};
            while (!go) std::this_thread::yield();
            for (int k = 0; k < rounds; ++k) {
                const KJI_ERROR r = service::lock(c.b, who, h[i], 0, 1);
                failed.first += r == KJI_SIM_ERR_NODE_TIMEOUT;
                failed.second += r == KJI_SIM_ERR_HANDLE_BUSY;
                if (r == 0) {
                    EXPECT_EQ(service::unlock(c.b, who, h[i]), 0);
                }
            }
            return failed;
        }));
    go = true;
    std::pair<int, int> failed{0, 0};
    for (auto &r : runs) {
        const auto f = r.get();
        failed.first += f.first;
        failed.second += f.second;
    }
    EXPECT_EQ(failed.first, 40);
    EXPECT_EQ(failed.second, 1);
    EXPECT_EQ(c.b.calls(Op::lock) - before, threads * rounds);
    // All met: the next calls are served.
    EXPECT_EQ(service::lock(c.b, {1, 1}, h[0], 0, 1), 0);
}

} // namespace
