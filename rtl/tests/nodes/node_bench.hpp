// SPDX-License-Identifier: Apache-2.0
// Drives a Verilated node through its hub port (rtl/node_port.md) and its
// design clock, and the same scans into the node's C++ model.
//
// Time runs in TCK periods: TCK edges at whole numbers, the design clock's
// rising edges every `clk_period` (a ratio the test draws) from a random
// phase. Each edge: the side that drives the node's inputs looks at what the
// node shows before the edge, the edge is evaluated, then that side sets its
// inputs for the next cycle.
#ifndef VYK_RTL_NODE_BENCH_HPP
#define VYK_RTL_NODE_BENCH_HPP

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include "verilated.h"
#include "vyk_sim/model.hpp"

namespace vyk_rtl_test {

using Bits = std::vector<uint8_t>; // one bit a byte, bit 0 first

inline std::string show(const Bits &b, size_t from = 0, size_t n = 96) {
    std::string s;
    for (size_t i = from; i < b.size() && i < from + n; ++i) s += char('0' + b[i]);
    if (b.size() > from + n) s += "...";
    return s;
}

// Where a scan ends: Update-DR (no cut), or Test-Logic-Reset after `cut`
// Shift-DR cycles.
constexpr size_t no_cut = SIZE_MAX;

// The model's answer to one scan of `in` behind `pad` bits of other
// devices: its output runs `pad` bits ahead of its input, so the answer is
// in.size() + pad bits long. With a `cut`, to the first `cut` shift cycles
// of that scan (bits of `in` from cut - pad on never came): cut + 1 bits,
// the last one put out by the last edge.
inline Bits model_scan(vyk_sim::NodeModel &m, uint32_t vir, const Bits &in, unsigned pad = 0,
                       size_t cut = no_cut) {
    const uint64_t edges = cut != no_cut ? cut : in.size() + pad;
    const uint64_t shifted = cut != no_cut ? cut + 1 : edges;
    const uint32_t n = uint32_t(edges > pad ? std::min<uint64_t>(in.size(), edges - pad) : 0);
    std::vector<uint8_t> ib((n + 7) / 8 + 1), ob((shifted + 7) / 8 + 1);
    for (uint32_t i = 0; i < n; ++i)
        if (in[i]) ib[i / 8] = uint8_t(ib[i / 8] | (1u << (i % 8)));
    vyk_sim::Scan s(n, ib.data(), 0, n, ob.data(), 0, uint32_t(shifted));
    s.set_shifted_out(shifted);
    if (cut != no_cut)
        m.abandon(vir, s);
    else
        m.scan(vir, s);
    s.finish();
    Bits out(shifted);
    for (uint64_t i = 0; i < shifted; ++i) out[i] = (ob[i / 8] >> (i % 8)) & 1;
    return out;
}

template <class V>
class Bench {
public:
    // `design(top, before)`: called around every design clock edge, with
    // before = true ahead of the edge (see what the node shows) and false
    // after it (drive the node's design-side inputs).
    Bench(double clk_period, double phase, std::function<void(V &, bool)> design)
        : clk_period_(clk_period), next_clk_(phase), design_(std::move(design)) {
        // One thread: the models are small, and no worker threads start.
        context_ = std::make_unique<VerilatedContext>();
        context_->threads(1);
        top_ = std::make_unique<V>(context_.get());
        V &t = *top_;
        t.tck = 0;
        t.clk = 0;
        t.rst_n = 0;
        t.tlr = 0;
        t.vir = 0;
        t.vir_load = 0;
        t.capture = 0;
        t.shift = 0;
        t.tdi_valid = 0;
        t.tdi = 0;
        t.update = 0;
        design_(t, false);
        t.eval();
        t.rst_n = 1;
        t.eval();
    }
    ~Bench() { top_->final(); }

    V &top() { return *top_; }

    // One TCK cycle with the given strobes; design clock edges that fall
    // before it run first.
    void tck(bool vir_load, bool capture, bool shift, bool tdi_valid, bool tdi, bool update,
             uint8_t vir) {
        now_ += 1.0;
        while (next_clk_ < now_) {
            clk_edge();
            next_clk_ += clk_period_;
        }
        V &t = *top_;
        t.vir = vir;
        t.vir_load = vir_load;
        t.capture = capture;
        t.shift = shift;
        t.tdi_valid = tdi_valid;
        t.tdi = tdi;
        t.update = update;
        t.tck = 1;
        t.eval();
        t.tck = 0;
        t.vir_load = t.capture = t.shift = t.tdi_valid = t.update = 0;
        t.eval();
        ++tcks_;
    }
    void idle(unsigned n) {
        for (unsigned i = 0; i < n; ++i) tck(false, false, false, false, false, false, vir_);
    }
    void tlr_cycles(unsigned n) {
        top_->tlr = 1;
        idle(n);
        top_->tlr = 0;
    }
    void select(uint8_t vir) {
        vir_ = vir;
        tck(true, false, false, false, false, false, vir);
    }
    // A scan of the node's data register: Capture-DR, pad + in.size()
    // Shift-DR cycles (the first `pad` carry `junk`), `pauses` Pause-DR
    // cycles at a random place, Exit1-DR, Update-DR. Answers the node's
    // output bits 0 .. pad + in.size() - 1, all that it shifted out (those
    // past in.size() are what it has next). With a `cut` (0 .. pad + in.size()),
    // Test-Logic-Reset (for 1 to 3 cycles) follows the first `cut` Shift-DR
    // cycles in place of the rest, and the answer is the `cut` bits that
    // went out and the one the last edge put on tdo.
    Bits scan(const Bits &in, unsigned pad, std::mt19937_64 &rng, unsigned pauses = 0,
              size_t cut = no_cut) {
        const size_t n = in.size(), m = n + pad;
        Bits out(cut == no_cut ? m : cut + 1);
        tck(false, true, false, false, false, false, vir_);
        const size_t pause_at = m ? size_t(rng() % m) : 0;
        for (size_t k = 0; k < m; ++k) {
            if (k == cut) {
                out[k] = top_->tdo;
                tlr_cycles(1 + unsigned(rng() % 3));
                return out;
            }
            if (k == pause_at && pauses) idle(pauses + 2); // Exit1, Pause..., Exit2
            if (k < out.size()) out[k] = top_->tdo;
            const bool valid = k >= pad;
            tck(false, false, true, valid, valid ? in[k - pad] != 0 : (rng() & 1) != 0, false,
                vir_);
        }
        if (cut == m) {
            out[m] = top_->tdo;
            tlr_cycles(1 + unsigned(rng() % 3));
            return out;
        }
        idle(1); // Exit1-DR
        tck(false, false, false, false, false, true, vir_);
        return out;
    }
    uint64_t tcks() const { return tcks_; }

private:
    void clk_edge() {
        V &t = *top_;
        design_(t, true);
        t.clk = 1;
        t.eval();
        design_(t, false);
        t.clk = 0;
        t.eval();
    }

    std::unique_ptr<VerilatedContext> context_;
    std::unique_ptr<V> top_;
    double clk_period_, next_clk_, now_ = 0;
    std::function<void(V &, bool)> design_;
    uint8_t vir_ = 0;
    uint64_t tcks_ = 0;
};

// Bit i of a port as Verilator holds it: an integer up to 64 bits, words
// of 32 bits above.
template <class T>
bool get_bit(const T &v, unsigned i) {
    if constexpr (std::is_integral_v<T>)
        return (uint64_t(v) >> i) & 1;
    else
        return (v[i / 32] >> (i % 32)) & 1;
}
template <class T>
void set_bit(T &v, unsigned i, bool b) {
    if constexpr (std::is_integral_v<T>) {
        if (b)
            v = T(v | (T(1) << i));
        else
            v = T(v & ~(T(1) << i));
    } else {
        if (b)
            v[i / 32] |= 1u << (i % 32);
        else
            v[i / 32] &= ~(1u << (i % 32));
    }
}

// A scan, cut by Test-Logic-Reset one time in `one_in` (anywhere in its
// shift cycles), on the node and on its model: both answers, every bit the
// node shifted out.
template <class V>
std::pair<Bits, Bits> scan_both(Bench<V> &bench, vyk_sim::NodeModel &model, uint8_t vir,
                                const Bits &in, unsigned pad, std::mt19937_64 &rng, unsigned pauses,
                                unsigned one_in, size_t &cut) {
    cut = rng() % one_in == 0 ? size_t(rng() % (in.size() + pad + 1)) : no_cut;
    Bits got = bench.scan(in, pad, rng, pauses, cut);
    Bits want = model_scan(model, vir, in, pad, cut);
    return {got, want};
}

// The first bit where two answers differ, or -1.
inline long first_difference(const Bits &a, const Bits &b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return long(i);
    return a.size() == b.size() ? -1 : long(std::min(a.size(), b.size()));
}

// Seeds: VYK_RTL_SEED=N runs that one seed alone; otherwise `count` seeds
// from a base that VYK_RTL_SEEDS_FROM may move.
inline std::vector<uint64_t> seeds(unsigned count) {
    if (const char *s = std::getenv("VYK_RTL_SEED")) return {std::strtoull(s, nullptr, 0)};
    uint64_t base = 1;
    if (const char *s = std::getenv("VYK_RTL_SEEDS_FROM")) base = std::strtoull(s, nullptr, 0);
    std::vector<uint64_t> v;
    for (unsigned i = 0; i < count; ++i) v.push_back(base + i);
    return v;
}

} // namespace vyk_rtl_test

#endif
