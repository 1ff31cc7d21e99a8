// SPDX-License-Identifier: Apache-2.0
// Packed bus transfers through the simulated server, beside a memcpy of the
// same bytes. Each transfer's server calls are counted on the board.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "vyk_jtaglib.h"
#include "vyk_sim/one_node_board.hpp"
#include "vyk_sim/tovera.hpp"

namespace {

constexpr size_t largest = 16 << 20;

// One version 1 bus node (32-bit words, offset 4) over 16 MiB and a page.
struct BenchBoard {
    // Kept here as well as installed, so that the benchmarks can read its call counter.
    std::shared_ptr<vyk_sim::Board> board;
    jtag_node node{};
    std::vector<uint8_t> data = std::vector<uint8_t>(largest);
    bool ready = false;

    BenchBoard() {
        vyk_sim::ToveraConfig c;
        // The extra page is needed because transfers start at 0x10: the largest is 16777216 - 3
        // bytes and ends at 16777229, 13 bytes past 16 MiB.
        c.memory_size = largest + 4096;
        c.version = 1;
        c.latency = 3;
        board = vyk_sim::one_node_board(std::make_shared<vyk_sim::ToveraNode>(c), 2, 1);
        vyk_sim::install(board);
        // The board must be installed before this, since jtag_init looks for the node on it. The
        // chain stops at the first failure and leaves ready false, which the bus benchmarks test
        // before they touch the node.
        ready = jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "bench", 0, &node) == 0 &&
                jtag_tovera_init(&node) == 0 && node.offset == 4;
        // The fixed seed gives the same bytes in every run, so runs stay comparable.
        std::mt19937 gen(1);
        for (auto &b : data) b = uint8_t(gen());
    }
};

// Built on the first call and then shared by all the benchmarks. They call it ahead of their timed
// loops, so opening the board is never timed.
BenchBoard &bench() {
    static BenchBoard b;
    return b;
}

// Odd counts, so that the last word is a partial one.
int32_t count_of(const benchmark::State &state) { return int32_t(state.range(0)) - 3; }

// The board's counter runs on across benchmarks, so calls_before must be read right before the
// timed loop; the difference over the iterations gives calls per transfer. Without iterations the
// counter is left out, which avoids a division by zero.
void report(benchmark::State &state, uint64_t calls_before) {
    const auto n = uint64_t(state.iterations());
    state.SetBytesProcessed(int64_t(n) * count_of(state));
    if (n)
        state.counters["server_calls"] =
            double(bench().board->total_calls() - calls_before) / double(n);
}

void BM_PackedWrite(benchmark::State &state) {
    BenchBoard &b = bench();
    if (!b.ready) return state.SkipWithError("the bench board did not open");
    // For the 64 KiB size this is 65533 bytes: 16383 whole words and one byte.
    const int32_t count = count_of(state);
    const uint64_t before = b.board->total_calls();
    for (auto _ : state)
        if (jtag_tovera_write(&b.node, 0x10, b.data.data(), count) != 0)
            return state.SkipWithError("write failed");
    report(state, before);
}

void BM_PackedRead(benchmark::State &state) {
    BenchBoard &b = bench();
    if (!b.ready) return state.SkipWithError("the bench board did not open");
    const int32_t count = count_of(state);
    std::vector<uint8_t> back(static_cast<size_t>(count));
    if (jtag_tovera_write(&b.node, 0x10, b.data.data(), count) != 0)
        return state.SkipWithError("write failed");
    // Taken after the write that fills the memory, so that its server calls are not charged to the
    // reads.
    const uint64_t before = b.board->total_calls();
    for (auto _ : state) {
        if (jtag_tovera_read(&b.node, 0x10, back.data(), count) != 0)
            return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back.data());
    }
    report(state, before);
    // Checked outside the loop, so the comparison costs no measured time; it covers the last read
    // only.
    if (std::memcmp(back.data(), b.data.data(), size_t(count)) != 0)
        state.SkipWithError("the block read back differs");
}

// No test of ready is needed: only the data is used, and it is filled even when the node fails to
// open.
void BM_Memcpy(benchmark::State &state) {
    BenchBoard &b = bench();
    const int32_t count = count_of(state);
    std::vector<uint8_t> copy(static_cast<size_t>(count));
    const uint64_t before = b.board->total_calls();
    for (auto _ : state) {
        std::memcpy(copy.data(), b.data.data(), size_t(count));
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the repeated
        // copies.
        benchmark::ClobberMemory();
    }
    report(state, before);
}

// Each size passes through count_of, so the transfers are 3 bytes shorter than the argument shown
// in the benchmark's name.
#define SIZES Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_PackedWrite)->SIZES;
BENCHMARK(BM_PackedRead)->SIZES;

} // namespace

BENCHMARK_MAIN();
