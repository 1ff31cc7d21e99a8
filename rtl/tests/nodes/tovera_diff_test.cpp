// SPDX-License-Identifier: Apache-2.0
// vyk_tovera against the C++ model: random selections, address and mode
// loads, writes and reads of random lengths (markers present or not), random
// pads and pauses, at random design-clock ratios, with an AXI4-Lite memory on
// the design side that answers after random delays and holds what the
// model's memory holds (bytes past its end read 0, writes to them dropped).
// Every captured bit, and the memory at the end, must agree.
#include <gtest/gtest.h>

#include <deque>

#include "Vtovera_v0_a16_d16_m0.h"
#include "Vtovera_v1_a32_d32_m4_l2.h"
#include "Vtovera_v1_a32_d32_m4_l3.h"
#include "Vtovera_v2_a24_d64_m1.h"
#include "node_bench.hpp"
#include "vyk_sim/tovera.hpp"

using namespace vyk_rtl_test;

namespace {

struct Config {
    unsigned version, aw, dw, mw, latency, axi_bytes;
};

// An AXI4-Lite subordinate over `mem`, with random ready and answer delays.
template <class V>
struct AxiMemory {
    std::vector<uint8_t> &mem;
    std::mt19937_64 &rng;
    unsigned axi_bytes;
    unsigned max_delay;
    std::vector<uint8_t> w_data;
    bool aw_hs = false, w_hs = false, b_hs = false, ar_hs = false, r_hs = false;
    bool have_aw = false, have_w = false;
    uint64_t aw_addr = 0, ar_addr = 0;
    uint32_t w_strb = 0;
    int b_wait = -1, r_wait = -1; // clocks until the answer is shown

    uint64_t bus_word(uint64_t addr) const {
        uint64_t v = 0;
        for (unsigned l = 0; l < axi_bytes; ++l)
            if (addr + l < mem.size()) v |= uint64_t(mem[addr + l]) << (8 * l);
        return v;
    }

    void edge(V &t, bool before) {
        if (before) {
            aw_hs = t.m_axi_awvalid && t.m_axi_awready;
            w_hs = t.m_axi_wvalid && t.m_axi_wready;
            b_hs = t.m_axi_bvalid && t.m_axi_bready;
            ar_hs = t.m_axi_arvalid && t.m_axi_arready;
            r_hs = t.m_axi_rvalid && t.m_axi_rready;
            return;
        }
        if (aw_hs) {
            have_aw = true;
            aw_addr = t.m_axi_awaddr;
        }
        if (w_hs) {
            have_w = true;
            const uint64_t d = uint64_t(t.m_axi_wdata);
            w_data.assign(axi_bytes, 0);
            for (unsigned l = 0; l < axi_bytes; ++l) w_data[l] = uint8_t(d >> (8 * l));
            w_strb = t.m_axi_wstrb;
        }
        if (have_aw && have_w) {
            for (unsigned l = 0; l < axi_bytes; ++l)
                if ((w_strb >> l) & 1 && aw_addr + l < mem.size()) mem[aw_addr + l] = w_data[l];
            have_aw = have_w = false;
            b_wait = int(rng() % (max_delay + 1));
        }
        if (b_hs) t.m_axi_bvalid = 0;
        if (b_wait >= 0 && b_wait-- == 0) {
            t.m_axi_bvalid = 1;
            t.m_axi_bresp = 0;
        }
        if (ar_hs) {
            ar_addr = t.m_axi_araddr;
            r_wait = int(rng() % (max_delay + 1));
        }
        if (r_hs) t.m_axi_rvalid = 0;
        if (r_wait >= 0 && r_wait-- == 0) {
            t.m_axi_rvalid = 1;
            t.m_axi_rdata = std::remove_reference_t<decltype(t.m_axi_rdata)>(bus_word(ar_addr));
            t.m_axi_rresp = 0;
        }
        const bool answering = b_wait >= 0 || t.m_axi_bvalid;
        t.m_axi_awready = !have_aw && !answering && (max_delay == 0 || rng() % 3 != 0);
        t.m_axi_wready = !have_w && !answering && (max_delay == 0 || rng() % 3 != 0);
        t.m_axi_arready = r_wait < 0 && !t.m_axi_rvalid && (max_delay == 0 || rng() % 3 != 0);
    }
};

Bits bits_of(uint64_t v, unsigned n) {
    Bits b(n);
    for (unsigned i = 0; i < n; ++i) b[i] = i < 64 ? (v >> i) & 1 : 0;
    return b;
}

// One seed: `scans` random scans. Answers false (with the failure reported)
// at the first difference.
template <class V>
void run(const Config &c, uint64_t seed, unsigned scans) {
    std::mt19937_64 rng(seed);
    const double periods[] = {1.0, 0.5, 0.25, 0.125};
    double clk_period = rng() % 3 ? periods[rng() % 4] : 0.05 + double(rng() % 450) / 1000.0;
    unsigned max_delay = unsigned(rng() % 3);
    // VYK_RTL_CLK_PERIOD and VYK_RTL_AXI_DELAY fix the ratio and the delays
    // (to measure what the node needs of the design clock).
    if (const char *e = std::getenv("VYK_RTL_CLK_PERIOD")) clk_period = std::strtod(e, nullptr);
    if (const char *e = std::getenv("VYK_RTL_AXI_DELAY")) max_delay = unsigned(std::atoi(e));
    const size_t mem_size = 4096;
    vyk_sim::ToveraConfig mc;
    mc.memory_size = mem_size;
    mc.address_width = c.aw;
    mc.data_width = c.dw;
    mc.mode_width = c.mw;
    mc.version = c.version;
    mc.latency = c.latency;
    vyk_sim::ToveraNode model(mc);
    std::vector<uint8_t> mem(mem_size);
    for (auto &b : mem) b = uint8_t(rng());
    model.load(0, mem);
    AxiMemory<V> axi{mem, rng, c.axi_bytes, max_delay, {}};
    Bench<V> bench(clk_period, double(rng() % 1000) / 1000.0,
                   [&](V &t, bool before) { axi.edge(t, before); });
    // The TCK a fetch or a write takes at worst: two accesses, the delays,
    // the synchronisers, with room.
    const unsigned settle = 8 + unsigned((20 + 4 * max_delay) * clk_period);
    const uint64_t amask = c.aw >= 64 ? ~0ull : (1ull << c.aw) - 1;
    const unsigned first = c.version == 1 ? c.latency + 1 : 0;
    const unsigned max_pad = c.version == 1 ? std::min(3u, c.latency - 1) : 3;
    bench.idle(settle);
    for (unsigned s = 0; s < scans; ++s) {
        const unsigned pick = unsigned(rng() % 20);
        const uint8_t vir = pick < 4    ? 0
                            : pick < 10 ? 1
                            : pick < 17 ? 2
                            : pick < 19 ? 3
                                        : uint8_t(4 + rng() % 252);
        bench.select(vir);
        model.select(vir);
        bench.idle(settle + unsigned(rng() % 4));
        Bits in;
        if (vir == 0) {
            uint64_t a;
            switch (rng() % 4) {
            case 0:
                a = rng() % (mem_size + 64);
                break;
            case 1:
                a = (amask - rng() % 40) & amask;
                break;
            case 2:
                a = rng() & amask;
                break;
            default:
                a = mem_size - 1 - rng() % 20;
                break;
            }
            unsigned n = c.aw + unsigned(rng() % 6);
            if (rng() % 6 == 0) n = unsigned(rng() % (c.aw + 1));
            in.resize(n);
            for (auto &b : in) b = rng() & 1;
            if (n >= c.aw)
                for (unsigned i = 0; i < c.aw; ++i) in[n - c.aw + i] = i < 64 ? (a >> i) & 1 : 0;
        } else if (vir == 3) {
            const unsigned n = c.mw + unsigned(rng() % 3);
            in = bits_of(rng() % 4 == 0 ? 1 : 0, n);
            if (c.mw > 1)
                for (unsigned i = 1; i < n; ++i) in[i] = rng() & 1;
            // The hold bit is the last-but-mode_width-th bit shifted in.
            if (n >= c.mw && c.mw > 0) {
                const bool hold = rng() % 4 == 0;
                in[n - c.mw] = hold;
            }
        } else if (vir == 1 || vir == 2) {
            const unsigned words = unsigned(rng() % 7);
            unsigned n;
            if (c.version == 0)
                n = rng() % 5 ? c.dw : unsigned(rng() % (c.dw + 4));
            else
                n = (vir == 1 ? 1 : first) + words * c.dw +
                    (rng() % 3 ? 0 : unsigned(rng() % c.dw));
            if (rng() % 25 == 0) n = unsigned(rng() % 3);
            in.resize(n);
            for (auto &b : in) b = rng() & 1;
            if (n > 0 && c.version != 0) in[0] = rng() % 10 != 0; // the marker
        } else {
            in.resize(rng() % 40);
            for (auto &b : in) b = rng() & 1;
        }
        const unsigned pad = unsigned(rng() % (max_pad + 1));
        const unsigned pauses = rng() % 5 == 0 ? unsigned(rng() % 3) : 0;
        size_t cut = no_cut;
        const auto [got, want] = scan_both(bench, model, vir, in, pad, rng, pauses, 8, cut);
        const long d = first_difference(got, want);
        if (std::getenv("VYK_RTL_TRACE"))
            std::printf("scan %u vir %d n %zu pad %u\n in  %s\n rtl %s\n mod %s\n", s, int(vir),
                        in.size(), pad, show(in).c_str(), show(got).c_str(), show(want).c_str());
        ASSERT_EQ(d, -1) << "seed " << seed << ", scan " << s << ": instruction " << int(vir)
                         << ", " << in.size() << " bits, pad " << pad
                         << (cut == no_cut ? std::string() : ", cut at " + std::to_string(cut))
                         << ", clk period " << clk_period << " TCK, AXI delays up to " << max_delay
                         << "\n in    " << show(in) << "\n rtl   " << show(got) << "\n model "
                         << show(want) << "\n first difference at bit " << d << "; address 0x"
                         << std::hex << model.address() << " mode " << model.mode();
        bench.idle(settle + unsigned(rng() % 6));
    }
    bench.idle(settle);
    ASSERT_EQ(model.peek(0, mem_size), mem) << "seed " << seed << ": the memories differ";
}

TEST(RtlTovera, Version0Address16Data16) {
    for (uint64_t seed : seeds(60)) run<Vtovera_v0_a16_d16_m0>({0, 16, 16, 0, 0, 4}, seed, 150);
}
TEST(RtlTovera, Version1Address32Data32Latency3) {
    for (uint64_t seed : seeds(60)) run<Vtovera_v1_a32_d32_m4_l3>({1, 32, 32, 4, 3, 4}, seed, 150);
}
TEST(RtlTovera, Version1Address32Data32Latency2) {
    for (uint64_t seed : seeds(40)) run<Vtovera_v1_a32_d32_m4_l2>({1, 32, 32, 4, 2, 4}, seed, 150);
}
TEST(RtlTovera, Version2Address24Data64) {
    for (uint64_t seed : seeds(60)) run<Vtovera_v2_a24_d64_m1>({2, 24, 64, 1, 0, 8}, seed, 150);
}

// A design clock too slow for the scan: the words that came in time are
// right, every bit from the first late word on reads 0, and the address
// register stops at that word, so that the next read (given time) begins
// with it.
TEST(RtlTovera, TooSlowADesignClockReadsZerosFromTheFirstLateWord) {
    using V = Vtovera_v1_a32_d32_m4_l3;
    std::mt19937_64 rng(7);
    std::vector<uint8_t> mem(4096);
    for (auto &b : mem) b = uint8_t(rng() | 1); // no word reads 0
    AxiMemory<V> axi{mem, rng, 4, 0, {}};
    Bench<V> bench(6.0, 0.5, [&](V &t, bool before) { axi.edge(t, before); });
    auto word = [&](size_t i) {
        uint64_t v = 0;
        for (unsigned b = 0; b < 4; ++b) v |= uint64_t(mem[4 * i + b]) << (8 * b);
        return v;
    };
    auto read = [&](unsigned words) {
        Bits in(4 + 32 * words);
        in[0] = 1;
        return bench.scan(in, 0, rng);
    };
    auto word_of = [](const Bits &b, size_t pos) {
        uint64_t v = 0;
        for (unsigned i = 0; i < 32; ++i) v |= uint64_t(b[pos + i]) << i;
        return v;
    };
    bench.idle(200);
    bench.select(2);
    bench.idle(200); // the first word in time
    const Bits got = read(8);
    EXPECT_EQ(got[3], 1); // the marker answer
    size_t late = 0;
    while (late < 8 && word_of(got, 4 + 32 * late) == word(late)) ++late;
    ASSERT_GE(late, 1u);
    ASSERT_LT(late, 8u) << "the design clock kept up";
    for (size_t i = 4 + 32 * late; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << "bit " << i;
    bench.idle(200);
    const Bits next = read(1);
    EXPECT_EQ(word_of(next, 4), word(late)) << "the next read begins with the late word";
}

} // namespace
