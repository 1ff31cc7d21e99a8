// SPDX-License-Identifier: Apache-2.0
// vyk_brennic against the C++ model: random status and data scans of random
// lengths (markers present or not, slots reading, writing, clearing the
// stall, cut short), random pads and pauses, at random design-clock ratios.
// The design side stands still during a scan (as the paused model) and moves
// everything it can between scans: a loopback, or a design that takes what
// the host sends and feeds characters of its own. Every captured bit and
// every character the design took must agree.
#include <gtest/gtest.h>

#include <deque>

#include "Vbrennic_v0_w10_4_4.h"
#include "Vbrennic_v1_w10_o2_64_64.h"
#include "Vbrennic_v1_w12_o3_16_8.h"
#include "Vbrennic_v1_w12_o3_2_1.h"
#include "Vbrennic_v2_w20_o5_1_2.h"
#include "node_bench.hpp"
#include "vyk_sim/brennic.hpp"

using namespace vyk_rtl_test;

namespace {

struct Config {
    unsigned version, width, offset, write_depth, read_depth;
};

template <class V>
void run(const Config &c, uint64_t seed, unsigned scans) {
    std::mt19937_64 rng(seed);
    const bool loopback = rng() % 2;
    const double periods[] = {1.0, 0.5, 0.25, 0.1, 2.0};
    const double clk_period = rng() % 3 ? periods[rng() % 5] : 0.05 + double(rng() % 950) / 1000.0;
    vyk_sim::BrennicConfig mc;
    mc.version = c.version;
    mc.width = c.width;
    mc.offset = c.offset;
    mc.write_depth = c.write_depth;
    mc.read_depth = c.read_depth;
    mc.loopback = loopback;
    vyk_sim::BrennicNode model(mc);
    model.pause(true);
    bool moving = false; // the design side runs (between scans)
    std::deque<uint8_t> feed;
    std::vector<uint8_t> sent;
    Bench<V> bench(clk_period, double(rng() % 1000) / 1000.0, [&](V &t, bool before) {
        if (before) {
            if (!moving) return;
            if (loopback) return; // a wire: both sides step together
            if (t.h2d_valid && t.h2d_ready) sent.push_back(t.h2d_data);
            if (t.d2h_valid && t.d2h_ready) feed.pop_front();
            return;
        }
        if (loopback) {
            t.d2h_data = t.h2d_data;
            t.d2h_valid = moving && t.h2d_valid;
            t.h2d_ready = moving && t.d2h_ready;
        } else {
            t.h2d_ready = moving;
            t.d2h_valid = moving && !feed.empty();
            t.d2h_data = feed.empty() ? 0 : feed.front();
        }
    });
    // Wire-like loopback: the design's inputs follow the node's outputs
    // before every edge too.
    const unsigned settle = 8 + unsigned((c.write_depth + c.read_depth + 16) * clk_period) + 4;
    auto design_phase = [&](bool more_feed) {
        if (!loopback && more_feed) {
            const unsigned n = unsigned(rng() % 6);
            std::vector<uint8_t> f(n);
            for (auto &b : f) b = uint8_t(rng());
            feed.insert(feed.end(), f.begin(), f.end());
            model.feed(f.data(), f.size());
        }
        moving = true;
        bench.top().eval();
        bench.idle(settle);
        moving = false;
        bench.idle(4); // the node sees where the design stopped
        model.pause(false);
        model.pause(true);
    };
    const unsigned max_pad = c.version == 0 ? 3 : c.offset - 2;
    const unsigned w = c.width;
    design_phase(true);
    for (unsigned s = 0; s < scans; ++s) {
        const unsigned pick = unsigned(rng() % 10);
        const uint8_t vir = pick < 7 ? 0 : pick < 9 ? 1 : uint8_t(2 + rng() % 254);
        bench.select(vir);
        model.select(vir);
        bench.idle(1 + unsigned(rng() % 3));
        Bits in;
        auto put = [&](size_t pos, uint64_t v, unsigned n) {
            for (unsigned i = 0; i < n && pos + i < in.size(); ++i) in[pos + i] = (v >> i) & 1;
        };
        auto fields = [&]() -> uint64_t { // read request, write valid, character
            switch (rng() % 6) {
            case 0:
                return 1; // read
            case 1:
                return 2 | (uint64_t(rng() & 255) << 2); // write
            case 2:
                return 3 | (uint64_t(rng() & 255) << 2); // both
            case 3:
                return uint64_t(1 + rng() % 255) << 2; // control: clears the stall
            case 4:
                return 0;
            default:
                return rng() & 0x3ff;
            }
        };
        if (vir == 0 && c.version == 0) {
            unsigned n = rng() % 5 ? w : unsigned(rng() % (w + 4));
            if (rng() % 20 == 0) n = 32;
            in.assign(n, 0);
            const uint64_t f = fields(); // as the word: character, read, write
            const uint64_t word = (f >> 2) | ((f & 1) << 8) | (((f >> 1) & 1) << 9);
            put(0, rng() % 20 == 0 ? 1 : word, 10);
            for (unsigned i = 10; i < n; ++i) in[i] = rng() & 1;
        } else if (vir == 0) {
            const unsigned slots = unsigned(rng() % 9);
            size_t n = rng() % 5 < 3 ? c.offset + slots * w
                                     : 1 + slots * w + size_t(rng() % (w + c.offset + 1));
            if (rng() % 15 == 0) n = 4;
            in.assign(n, 0);
            if (n) in[0] = rng() % 12 != 0;
            for (unsigned i = 0; 1 + i * w < n; ++i) {
                put(1 + i * w, fields(), 10);
                for (unsigned k = 10; k < w; ++k) put(1 + i * w + k, rng() & 1, 1);
            }
            if (n == 4) put(0, 9, 4); // the packed stall clear
        } else {
            in.resize(rng() % (w + c.offset + 24));
            for (auto &b : in) b = rng() & 1;
        }
        const unsigned pad = unsigned(rng() % (max_pad + 1));
        const unsigned pauses = rng() % 5 == 0 ? unsigned(rng() % 3) : 0;
        size_t cut = no_cut;
        const auto [got, want] = scan_both(bench, model, vir, in, pad, rng, pauses, 8, cut);
        const long d = first_difference(got, want);
        ASSERT_EQ(d, -1) << "seed " << seed << ", scan " << s << ": instruction " << int(vir)
                         << ", " << in.size() << " bits, pad " << pad
                         << (cut == no_cut ? std::string() : ", cut at " + std::to_string(cut))
                         << ", clk period " << clk_period << " TCK, "
                         << (loopback ? "loopback" : "feed") << "\n in    " << show(in)
                         << "\n rtl   " << show(got) << "\n model " << show(want)
                         << "\n first difference at bit " << d << "; model: write FIFO "
                         << model.write_fifo_count() << ", read FIFO " << model.read_fifo_count()
                         << ", stalled " << model.stalled();
        if (rng() % 3 == 0) {
            design_phase(rng() % 2);
            if (!loopback) {
                ASSERT_EQ(sent, model.take_sent()) << "seed " << seed << ", after scan " << s;
                sent.clear();
            }
        }
    }
}

TEST(RtlBrennic, Version0Width10Fifos4And4) {
    for (uint64_t seed : seeds(80)) run<Vbrennic_v0_w10_4_4>({0, 10, 1, 4, 4}, seed, 200);
}
TEST(RtlBrennic, Version1Width12Offset3Fifos16And8) {
    for (uint64_t seed : seeds(80)) run<Vbrennic_v1_w12_o3_16_8>({1, 12, 3, 16, 8}, seed, 200);
}
TEST(RtlBrennic, Version1Width10Offset2Fifos64And64) {
    for (uint64_t seed : seeds(40)) run<Vbrennic_v1_w10_o2_64_64>({1, 10, 2, 64, 64}, seed, 200);
}
TEST(RtlBrennic, Version1Width12Offset3Fifos2And1) {
    for (uint64_t seed : seeds(80)) run<Vbrennic_v1_w12_o3_2_1>({1, 12, 3, 2, 1}, seed, 200);
}
TEST(RtlBrennic, Version2Width20Offset5Fifos1And2) {
    for (uint64_t seed : seeds(80)) run<Vbrennic_v2_w20_o5_1_2>({2, 20, 5, 1, 2}, seed, 200);
}

} // namespace
