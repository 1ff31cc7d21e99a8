// SPDX-License-Identifier: Apache-2.0
// Packed stream transfers of 1 KiB, 64 KiB and 1 MiB through the simulated
// server and the byte-stream node model, beside a memcpy of the same bytes.
// The counter memcpy_ratio is the time of one transfer over the time of one
// memcpy of its bytes, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vyk_jtaglib.h"
#include "vyk_sim/one_node_board.hpp"
#include "vyk_sim/brennic.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// One node of version 1 with 10-bit slots. The design side keeps pace with
// the scan: it takes every character the host writes and has one ready for
// every read request, so every character of a block moves.
struct Bench {
    std::shared_ptr<vyk_sim::BrennicNode> model;
    jtag_node node{};

    Bench() {
        vyk_sim::BrennicConfig c;
        c.loopback = false;
        model = std::make_shared<vyk_sim::BrennicNode>(c);
        vyk_sim::install(vyk_sim::one_node_board(model, 1, 1));
        if (jtag_init(nullptr, nullptr, nullptr, nullptr, 1, -1, "bench", 0, &node) != 0)
            std::abort();
        node.offset = 1; // what the calibration finds, without its printed lines
        node.data_length = 10;
    }
    ~Bench() {
        jtag_close(&node);
        vyk_sim::install(nullptr);
    }
};

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(3);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of several memcpy runs of n bytes, in seconds.
double memcpy_time(size_t n) {
    std::vector<uint8_t> src = random_bytes(n), dst(n);
    double best = 1e9;
    for (int rep = 0; rep < 20; ++rep) {
        const int k = n < 65536 ? 1000 : 20;
        const auto t0 = clock_type::now();
        for (int i = 0; i < k; ++i) {
            std::memcpy(dst.data(), src.data(), n);
            benchmark::ClobberMemory();
        }
        best = std::min(best, seconds(clock_type::now() - t0) / k);
    }
    return best;
}

void report(benchmark::State &state, size_t n, double total) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    state.counters["memcpy_ratio"] = total / double(state.iterations()) / memcpy_time(n);
}

void BM_PackedWrite(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    Bench b;
    const std::vector<uint8_t> data = random_bytes(n);
    std::vector<uint8_t> sent;
    double total = 0;
    for (auto _ : state) {
        int32_t available, flag;
        const auto t0 = clock_type::now();
        const int r = jtag_brennic_write(&b.node, data.data(), int32_t(n), &available, &flag);
        const double t = seconds(clock_type::now() - t0);
        if (r != 0 || flag != -1) state.SkipWithError("write failed");
        state.SetIterationTime(t);
        total += t;
        b.model->take_sent(sent);
        if (sent.size() != n) state.SkipWithError("characters lost");
    }
    report(state, n, total);
}

void BM_PackedRead(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    Bench b;
    const std::vector<uint8_t> data = random_bytes(n);
    std::vector<uint8_t> buf(n);
    double total = 0;
    for (auto _ : state) {
        b.model->feed(data.data(), n);
        int32_t received, flag;
        const auto t0 = clock_type::now();
        const int r = jtag_brennic_read(&b.node, buf.data(), int32_t(n), &received, &flag);
        const double t = seconds(clock_type::now() - t0);
        if (r != 0 || received != int32_t(n)) state.SkipWithError("read failed");
        state.SetIterationTime(t);
        total += t;
    }
    if (buf != data) state.SkipWithError("wrong characters");
    report(state, n, total);
}

// What the two zero-filled scratch buffers of a transfer of n characters
// cost by themselves: obtained, touched page by page (as the scan does) and
// released.
void BM_ScratchBuffers(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    const size_t bytes = n * 10 / 8 + 10;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        auto *in = static_cast<volatile uint8_t *>(std::calloc(bytes, 1));
        auto *reply = static_cast<volatile uint8_t *>(std::calloc(bytes, 1));
        for (size_t i = 0; i < bytes; i += 4096) in[i] = reply[i] = 1;
        std::free(const_cast<uint8_t *>(in));
        std::free(const_cast<uint8_t *>(reply));
        const double t = seconds(clock_type::now() - t0);
        state.SetIterationTime(t);
        total += t;
    }
    report(state, n, total);
}

void BM_Memcpy(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> src = random_bytes(n), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

BENCHMARK(BM_PackedWrite)
    ->Arg(1 << 10)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackedRead)
    ->Arg(1 << 10)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScratchBuffers)
    ->Arg(1 << 10)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
