// SPDX-License-Identifier: Apache-2.0
// The differential test of the TAP and the hub: the same random sequences of
// selections and scans (IR and DR scans, pauses in both, Test-Logic-Reset by
// TMS and by TRST, random walks) driven into the C++ chain and into the
// Verilated RTL of the same chain, every TDO bit compared. A failure prints
// the seed, the chain, and the first scan whose TDO differs, both ways.
//
// Seeds 1 .. VYK_RTL_DIFF_ROUNDS (default 40); VYK_RTL_DIFF_SEED=N runs seed N alone.
//
// The one place the two cannot agree is left out of the comparison and
// counted: the hub's output past the node's own bits of a scan (bit b >= L
// of a scan of L = M - pad node bits, which reaches TDO when devices sit
// between TDI and the hub, or when pad exceeds the devices after it). The
// model answers 0 there; hardware cannot know that the scan ends before it
// ends, and shifts on what the node has next. Also left out: the TDO bits
// of a node scan that TRST cuts, which the model never answers (it drops
// the scan) while hardware has shifted them out already.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Vvyk_diff_top.h"
#include "chain.hpp"
#include "vyk_sim/test_models.hpp"

namespace {

using vyk_sim::Chain;

struct Geometry {
    std::vector<uint32_t> ir;          // devices from TDI
    int hub = -1;                      // the device with a hub
    std::vector<unsigned> node_widths; // its nodes (generic, width 24 + 8 i)
    std::vector<uint32_t> ids;
};

// As rtl/tests/diff/vyk_diff_top.sv has them.
std::vector<Geometry> geometries() {
    return {
        {{6, 10, 4}, 1, {24, 32, 40}, {0x10002ffd, 0x10001ffd, 0x10003ffd}},
        {{10}, 0, {24, 32}, {0x10001ffd}},
        {{2, 32}, -1, {}, {0x10004ffc, 0x10005ffd}},
    };
}

std::unique_ptr<Chain> model_of(const Geometry &g) {
    std::vector<Chain::Device> devs;
    for (size_t i = 0; i < g.ir.size(); ++i) {
        Chain::Device d;
        d.idcode = g.ids[i];
        d.ir_length = g.ir[i];
        if (int(i) == g.hub)
            for (size_t n = 0; n < g.node_widths.size(); ++n)
                d.nodes.push_back(
                    std::make_shared<vyk_sim::GenericNode>(g.node_widths[n], 0x5a0 + n));
        devs.push_back(std::move(d));
    }
    return std::make_unique<Chain>(std::move(devs));
}

struct Step {
    bool tms = false, tdi = false, trst = false;
};

struct Op {
    std::string what;
    std::vector<Step> steps;
};

// Random operations for one chain, each starting and ending in Run-Test/Idle.
class Generator {
public:
    Generator(const Geometry &g, uint64_t seed) : g_(g), rng_(seed) {}

    Op next() {
        const int pick = int(rng_() % 100);
        Op op;
        if (pick < 6) {
            op.what = "Test-Logic-Reset by TMS";
            for (int i = 0, n = 5 + int(rng_() % 3); i < n; ++i) op.steps.push_back({true, bit()});
            op.steps.push_back({false, bit()});
        } else if (pick < 11) {
            op.what = "TRST";
            for (int i = 0, n = 1 + int(rng_() % 4); i < n; ++i)
                op.steps.push_back({bit(), bit(), true});
            op.steps.push_back({false, bit()});
        } else if (pick < 16) {
            walk(op);
        } else if (pick < 30 || g_.hub < 0) {
            std::vector<uint32_t> ir(g_.ir.size());
            for (size_t d = 0; d < ir.size(); ++d) ir[d] = instruction(g_.ir[d]);
            ir_scan(op, ir, rng_() % 8 == 0);
            if (rng_() % 2)
                dr_scan(op, random_bits(rng_() % 8 == 0 ? rng_() % 4 : rng_() % 90));
            else
                idcodes(op);
        } else if (pick < 55) {
            select(op);
        } else {
            node_scan(op);
        }
        return op;
    }

private:
    bool bit() { return rng_() & 1; }
    std::vector<bool> random_bits(size_t n) {
        std::vector<bool> v(n);
        for (auto &&b : v) b = bit();
        return v;
    }
    uint32_t instruction(uint32_t len) {
        const uint32_t all = len >= 32 ? 0xffffffffu : (1u << len) - 1;
        switch (rng_() % 5) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return all;
        default:
            return uint32_t(rng_()) & all;
        }
    }
    void walk(Op &op) {
        op.what = "random walk";
        for (int i = 0, n = 4 + int(rng_() % 40); i < n; ++i) op.steps.push_back({bit(), bit()});
        for (int i = 0; i < 5; ++i) op.steps.push_back({true, bit()});
        op.steps.push_back({false, bit()});
    }
    // Shifts `bits` from Shift-xR, with pauses at random places, ending in
    // Update-xR and Run-Test/Idle.
    void shift(Op &op, const std::vector<bool> &bits) {
        for (size_t i = 0; i < bits.size(); ++i) {
            const bool last = i + 1 == bits.size();
            op.steps.push_back({last, bits[i]});
            if (!last && rng_() % 16 == 0) { // Exit1, Pause ..., Exit2, Shift
                op.steps.back().tms = true;
                for (int p = 0, n = 1 + int(rng_() % 3); p < n; ++p)
                    op.steps.push_back({false, bit()});
                op.steps.push_back({true, bit()});
                op.steps.push_back({false, bit()});
            }
        }
        if (rng_() % 4 == 0) { // Exit1, Pause, Exit2 before Update
            op.steps.push_back({false, bit()});
            op.steps.push_back({true, bit()});
        }
        op.steps.push_back({true, bit()});  // Update
        op.steps.push_back({false, bit()}); // Run-Test/Idle
    }
    void ir_scan(Op &op, const std::vector<uint32_t> &ir, bool odd_length) {
        std::ostringstream s;
        s << "IR scan";
        std::vector<bool> bits;
        for (size_t d = ir.size(); d-- > 0;) {
            s << " " << std::hex << ir[d];
            for (uint32_t b = 0; b < g_.ir[d]; ++b) bits.push_back((ir[d] >> b) & 1);
        }
        if (odd_length) {
            if (bit() && bits.size() > 1)
                bits.resize(bits.size() - 1 - rng_() % 2);
            else
                for (int i = 0, n = 1 + int(rng_() % 3); i < n; ++i) bits.push_back(bit());
            s << " (" << std::dec << bits.size() << " bits)";
        }
        op.what += (op.what.empty() ? "" : "; ") + s.str();
        for (bool t : {true, true, false, false}) op.steps.push_back({t, bit()});
        shift(op, bits);
    }
    void dr_scan(Op &op, const std::vector<bool> &bits) {
        op.what += "; DR scan of " + std::to_string(bits.size()) + " bits";
        for (bool t : {true, false}) op.steps.push_back({t, bit()});
        if (bits.empty()) { // Capture-DR, Exit1-DR, Update-DR, Run-Test/Idle
            for (bool t : {true, true, false}) op.steps.push_back({t, bit()});
            return;
        }
        op.steps.push_back({false, bit()});
        shift(op, bits);
    }
    void idcodes(Op &op) {
        op.what += "; IDCODE scan";
        dr_scan(op, random_bits(32 * g_.ir.size() + rng_() % 3));
    }
    std::vector<uint32_t> only_hub(uint32_t code) {
        std::vector<uint32_t> ir;
        for (size_t d = 0; d < g_.ir.size(); ++d)
            ir.push_back(int(d) == g_.hub ? code : (g_.ir[d] >= 32 ? ~0u : (1u << g_.ir[d]) - 1));
        return ir;
    }
    unsigned others() const { return unsigned(g_.ir.size() - 1); }
    unsigned after_hub() const { return unsigned(g_.ir.size() - 1 - g_.hub); }
    void select(Op &op) {
        ir_scan(op, only_hub(2), false);
        const uint32_t node = uint32_t(rng_() % (g_.node_widths.size() + 2)); // some past the last
        const uint32_t vir = uint32_t(rng_() % 256);
        const uint32_t pad = rng_() % 6 == 0 ? uint32_t(rng_() % 16) : others();
        // Keep pad below the node's width (a generic node cannot answer a bit
        // before it arrives): pads up to 15 against widths from 24.
        const uint32_t sel = node | vir << 4 | pad << 12;
        op.what += "; select node " + std::to_string(node) + " vir " + std::to_string(vir) +
                   " pad " + std::to_string(pad);
        std::vector<bool> bits(after_hub(), false);
        for (int b = 0; b < 16; ++b) bits.push_back((sel >> b) & 1);
        for (unsigned i = 0; i < others() - after_hub(); ++i) bits.push_back(false);
        if (rng_() % 10 == 0) bits.resize(bits.size() - 1 - rng_() % 3); // a short one
        dr_scan(op, bits);
    }
    void node_scan(Op &op) {
        if (rng_() % 3 != 0)
            ir_scan(op, only_hub(0), false);
        else
            op.what = "node scan under the instructions in effect";
        const size_t l = rng_() % 8 == 0 ? rng_() % 4 : rng_() % 120;
        dr_scan(op, random_bits(l + others()));
        if (rng_() % 10 == 0) { // TRST cuts it somewhere
            op.steps.resize(rng_() % op.steps.size());
            for (int i = 0, n = 1 + int(rng_() % 3); i < n; ++i)
                op.steps.push_back({bit(), bit(), true});
            op.steps.push_back({false, bit()});
            op.what += ", cut by TRST";
        }
    }

    const Geometry &g_;
    std::mt19937_64 rng_;
};

struct Sample {
    bool rtl = false;
    int model = 0;       // 0/1, or -1 until the held scan ends
    bool masked = false; // past the node's bits of a held scan
    uint64_t held_scan = 0, held_position = 0;
};

class Diff {
public:
    explicit Diff(uint64_t seed) : seed_(seed) {
        geos_ = geometries();
        for (auto &g : geos_) models_.push_back(model_of(g));
        after_hub_.resize(geos_.size());
        top_ = std::make_unique<Vvyk_diff_top>();
        top_->tck = 0;
        top_->tms = 7;
        top_->tdi = 0;
        top_->trst_n = 7;
        top_->eval();
        top_->trst_n = 0; // power-on reset of the RTL
        top_->eval();
        top_->trst_n = 7;
        top_->eval();
        // The model starts in Run-Test/Idle: one cycle of TMS low there too.
        std::vector<Step> idle(geos_.size());
        cycle(idle, nullptr);
    }

    // Runs `ops` operations on every chain at once; false (with a report in
    // `why`) at the first difference.
    bool run(int ops, std::string &why, uint64_t &compared, uint64_t &masked, uint64_t &cut) {
        std::vector<Generator> gens;
        for (size_t c = 0; c < geos_.size(); ++c) gens.emplace_back(geos_[c], seed_ * 7919 + c);
        for (int n = 0; n < ops; ++n) {
            std::vector<Op> batch;
            size_t longest = 0;
            for (auto &g : gens) {
                batch.push_back(g.next());
                longest = std::max(longest, batch.back().steps.size());
            }
            // Chains whose op is shorter idle in Run-Test/Idle meanwhile.
            for (auto &op : batch) op.steps.resize(longest, Step{false, false, false});
            std::vector<std::vector<Sample>> samples(geos_.size());
            for (size_t i = 0; i < longest; ++i) {
                std::vector<Step> s;
                for (auto &op : batch) s.push_back(op.steps[i]);
                cycle(s, &samples);
            }
            for (size_t c = 0; c < geos_.size(); ++c) {
                for (size_t i = 0; i < samples[c].size(); ++i) {
                    Sample &x = samples[c][i];
                    if (x.model < 0) { // a held scan that TRST cut: it never ends
                        x.masked = true;
                        ++cut;
                    }
                    if (x.masked) {
                        ++masked;
                        continue;
                    }
                    ++compared;
                    if (x.model == int(x.rtl)) continue;
                    std::ostringstream o;
                    o << "seed " << seed_ << ", chain " << c << ", operation " << n << " ("
                      << batch[c].what << "): TDO of cycle " << i << " differs\n  model: ";
                    for (auto &y : samples[c]) o << (y.masked ? '.' : char('0' + y.model));
                    o << "\n  RTL:   ";
                    for (auto &y : samples[c]) o << (y.masked ? '.' : char('0' + y.rtl));
                    o << "\n  TMS:   ";
                    for (auto &st : batch[c].steps) o << st.tms;
                    o << "\n  TDI:   ";
                    for (auto &st : batch[c].steps) o << st.tdi;
                    why = o.str();
                    return false;
                }
            }
        }
        return true;
    }

private:
    void cycle(const std::vector<Step> &steps, std::vector<std::vector<Sample>> *samples) {
        uint32_t tms = 0, tdi = 0, trst_n = 0;
        for (size_t c = 0; c < steps.size(); ++c) {
            tms |= uint32_t(steps[c].tms) << c;
            tdi |= uint32_t(steps[c].tdi) << c;
            trst_n |= uint32_t(!steps[c].trst) << c;
            if (steps[c].trst != models_[c]->trst_asserted()) models_[c]->trst(steps[c].trst);
        }
        top_->tms = tms;
        top_->tdi = tdi;
        top_->trst_n = trst_n;
        top_->tck = 0; // falling edge: TDO changes
        top_->eval();
        for (size_t c = 0; c < steps.size() && samples; ++c) {
            Chain &m = *models_[c];
            Sample s;
            s.rtl = (top_->tdo >> c) & 1;
            s.model = m.tdo();
            if (s.model < 0) {
                s.held_scan = m.held_scans();
                s.held_position = m.held_position();
            }
            (*samples)[c].push_back(s);
        }
        top_->tck = 1;
        top_->eval();
        for (size_t c = 0; c < steps.size(); ++c) {
            Chain &m = *models_[c];
            if (m.state() == vyk_sim::TapState::capture_dr && geos_[c].hub >= 0) {
                // The registers after the hub load afresh: none holds a bit
                // of the hub's past its node's.
                const Geometry &g = geos_[c];
                size_t bits = 0;
                for (size_t d = size_t(g.hub) + 1; d < g.ir.size(); ++d)
                    bits += m.instruction(d) == vyk_sim::ir_idcode && (g.ids[d] & 1) ? 32 : 1;
                after_hub_[c].assign(bits, false);
            }
            const uint64_t before = m.held_scans();
            m.clock(steps[c].tms, steps[c].tdi);
            if (samples && m.held_scans() != before) resolve(c, (*samples)[c]);
        }
    }

    // The held scan that just ended: its bits, and which are past the node's.
    void resolve(size_t c, std::vector<Sample> &v) {
        const Chain &m = *models_[c];
        const Geometry &g = geos_[c];
        const uint64_t scan = m.held_scans() - 1;
        uint64_t bits = 0;
        for (auto &s : v)
            if (s.model < 0 && s.held_scan == scan) bits = std::max(bits, s.held_position + 1);
        const uint64_t pad = m.selection(size_t(g.hub)).pad;
        const uint64_t l = bits > pad ? bits - pad : 0;
        // The hub's bits past the node's (t >= l) shift on through the
        // registers after it (a pause keeps them there for the next stretch).
        std::vector<bool> past(bits);
        std::deque<bool> &pipe = after_hub_[c];
        for (uint64_t t = 0; t < bits; ++t) {
            if (pipe.empty()) {
                past[t] = t >= l;
                continue;
            }
            past[t] = pipe.back();
            pipe.pop_back();
            pipe.push_front(t >= l);
        }
        for (auto &s : v) {
            if (s.model >= 0 || s.held_scan != scan) continue;
            s.model = m.held_tdo(s.held_position);
            s.masked = past[s.held_position];
        }
    }

    uint64_t seed_;
    std::vector<Geometry> geos_;
    std::vector<std::unique_ptr<Chain>> models_;
    std::unique_ptr<Vvyk_diff_top> top_;
    std::vector<std::deque<bool>> after_hub_; // which bits there are past a node's
};

uint64_t env(const char *name, uint64_t def) {
    const char *v = std::getenv(name);
    return v != nullptr && *v ? std::strtoull(v, nullptr, 0) : def;
}

TEST(RtlChainDiff, EveryTdoBitAgreesWithTheModel) {
    const uint64_t one = env("VYK_RTL_DIFF_SEED", 0);
    const uint64_t rounds = one != 0 ? 1 : env("VYK_RTL_DIFF_ROUNDS", 40);
    uint64_t compared = 0, masked = 0, cut = 0;
    for (uint64_t r = 0; r < rounds; ++r) {
        const uint64_t seed = one != 0 ? one : r + 1;
        Diff d(seed);
        std::string why;
        ASSERT_TRUE(d.run(300, why, compared, masked, cut))
            << why << "\n(repeat with VYK_RTL_DIFF_SEED=" << seed << ")";
    }
    std::printf("compared %llu TDO bits; left out %llu: past a node's bits, or of a node scan "
                "that TRST cut (%llu)\n",
                (unsigned long long)compared, (unsigned long long)masked, (unsigned long long)cut);
    EXPECT_GT(compared, 100000u);
}

} // namespace
