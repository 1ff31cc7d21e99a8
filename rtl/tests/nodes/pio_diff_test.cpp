// SPDX-License-Identifier: Apache-2.0
// vyk_pio against the C++ model: random selections and scans of random
// lengths and pads, at random design-clock ratios, with the design either
// driving random outputs or looping the inputs back; every captured bit and
// the design's view of the inputs must agree.
#include <gtest/gtest.h>

#include "Vpio_16_16.h"
#include "Vpio_2047_2047.h"
#include "Vpio_8_20.h"
#include "node_bench.hpp"
#include "vyk_sim/pio.hpp"

using namespace vyk_rtl_test;

namespace {

template <class V>
void run(unsigned ow, unsigned iw, uint64_t seed, unsigned scans) {
    std::mt19937_64 rng(seed);
    const bool loopback = rng() % 2;
    const double periods[] = {1.0, 0.5, 0.25, 0.125, 2.0};
    const double clk_period = rng() % 3 ? periods[rng() % 5] : 0.1 + double(rng() % 1000) / 1000.0;
    vyk_sim::PioNode model(ow, iw, loopback);
    std::vector<uint8_t> drive((ow + 7) / 8); // outputs the design drives when not looping back
    Bench<V> bench(clk_period, double(rng() % 1000) / 1000.0, [&](V &t, bool before) {
        if (before) return;
        for (unsigned i = 0; i < ow; ++i) {
            bool b = (drive[i / 8] >> (i % 8)) & 1;
            if (loopback) b = i < iw ? get_bit(t.inputs, i) : false;
            set_bit(t.outputs, i, b);
        }
    });
    // Long enough for a write to reach the design, come back as outputs and
    // reach TCK again (rtl/node_port.md).
    const unsigned min_idle = 10 + unsigned(10 * clk_period);
    bench.idle(min_idle);
    for (unsigned s = 0; s < scans; ++s) {
        const uint8_t vir = rng() % 8 ? uint8_t(rng() % 4) : uint8_t(rng() % 256);
        bench.select(vir);
        model.select(vir);
        bench.idle(1 + rng() % 3);
        const unsigned widest = std::max(ow, iw);
        unsigned n;
        switch (rng() % 4) {
        case 0:
            n = 11;
            break;
        case 1:
            n = widest;
            break;
        case 2:
            n = unsigned(rng() % 24);
            break;
        default:
            n = unsigned(rng() % (widest + 24));
            break;
        }
        Bits in(n);
        for (auto &b : in) b = rng() & 1;
        const unsigned pad = unsigned(rng() % 5);
        size_t cut = no_cut;
        const auto [got, want] = scan_both(bench, model, vir, in, pad, rng,
                                           rng() % 4 == 0 ? unsigned(rng() % 3) : 0, 8, cut);
        const long d = first_difference(got, want);
        ASSERT_EQ(d, -1) << "seed " << seed << ", scan " << s << ": instruction " << int(vir)
                         << ", " << n << " bits, pad " << pad
                         << (cut == no_cut ? std::string() : ", cut at " + std::to_string(cut))
                         << ", clk period " << clk_period << " TCK\n in   " << show(in)
                         << "\n rtl  " << show(got) << "\n model " << show(want)
                         << "\n first difference at bit " << d;
        bench.idle(min_idle + unsigned(rng() % 8));
        // The design now sees what the host wrote.
        const std::vector<uint8_t> inputs = model.inputs();
        for (unsigned i = 0; i < iw; ++i)
            ASSERT_EQ(get_bit(bench.top().inputs, i), ((inputs[i / 8] >> (i % 8)) & 1) != 0)
                << "seed " << seed << ", after scan " << s << ": input bit " << i;
        if (!loopback && rng() % 3 == 0) {
            for (auto &b : drive) b = uint8_t(rng());
            if (ow % 8) drive.back() = uint8_t(drive.back() & ((1u << (ow % 8)) - 1));
            model.set_outputs(drive);
            bench.idle(min_idle);
        }
    }
}

TEST(RtlPio, Widths8And20) {
    for (uint64_t seed : seeds(200)) run<Vpio_8_20>(8, 20, seed, 100);
}
TEST(RtlPio, Widths16And16) {
    for (uint64_t seed : seeds(200)) run<Vpio_16_16>(16, 16, seed, 100);
}
TEST(RtlPio, Widths2047And2047) {
    for (uint64_t seed : seeds(20)) run<Vpio_2047_2047>(2047, 2047, seed, 40);
}

} // namespace
