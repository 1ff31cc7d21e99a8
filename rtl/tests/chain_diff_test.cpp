// SPDX-License-Identifier: Apache-2.0
// The differential test of the TAP and the hub: the same random sequences of
// selections and scans (IR and DR scans, pauses in both, Test-Logic-Reset by
// TMS and by TRST, random walks) driven into the C++ chain and into the
// Verilated RTL of the same chain, every TDO bit compared. A failure prints
// the seed, the chain, and the first scan whose TDO differs, both ways.
//
// Seeds 1 .. VYK_RTL_DIFF_ROUNDS (default 40); VYK_RTL_DIFF_SEED=N runs seed N alone.
//
// Every bit is compared: the hub's output past the node's own bits of a
// scan (bit b >= L of a scan of L = M - pad node bits, which reaches TDO
// when devices sit between TDI and the hub) is what the node shifts out
// next, in the model as in hardware, and a node scan that TRST cuts ends
// where it stands in both.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Vvyk_diff_nodes_top.h"
#include "verilated.h"
#include "Vvyk_diff_top.h"
#include "chain.hpp"
#include "vyk_sim/brennic.hpp"
#include "vyk_sim/pio.hpp"
#include "vyk_sim/test_models.hpp"
#include "vyk_sim/tovera.hpp"

namespace {

using vyk_sim::Chain;

struct NodeSpec {
    enum Kind { generic, bus, pio, stream } kind = generic;
    unsigned width = 0;   // generic: its width; bus: data width
    uint64_t capture = 0; // generic
    unsigned version = 0, address_width = 0, mode_width = 0, latency = 0; // bus
    unsigned outputs = 0, inputs = 0;                                     // pio widths
    bool loopback = false;
    uint64_t drive = 0; // pio without loopback: what the design drives
    unsigned offset = 0, write_depth = 0, read_depth = 0; // stream (width: the slot's)
};
NodeSpec generic(unsigned w, uint64_t capture) {
    NodeSpec n;
    n.width = w;
    n.capture = capture;
    return n;
}
NodeSpec bus(unsigned version, unsigned a, unsigned d, unsigned m, unsigned latency) {
    NodeSpec n;
    n.kind = NodeSpec::bus;
    n.version = version;
    n.address_width = a;
    n.width = d;
    n.mode_width = m;
    n.latency = latency;
    return n;
}
NodeSpec pio(unsigned outputs, unsigned inputs, bool loopback, uint64_t drive = 0) {
    NodeSpec n;
    n.kind = NodeSpec::pio;
    n.outputs = outputs;
    n.inputs = inputs;
    n.loopback = loopback;
    n.drive = drive;
    return n;
}
NodeSpec stream(unsigned version, unsigned width, unsigned offset, unsigned wd, unsigned rd) {
    NodeSpec n;
    n.kind = NodeSpec::stream;
    n.version = version;
    n.width = width;
    n.offset = offset;
    n.write_depth = wd;
    n.read_depth = rd;
    return n;
}
constexpr size_t bus_memory = 4096; // each bus node's RAM, as in the RTL

struct Geometry {
    std::vector<uint32_t> ir; // devices from TDI
    int hub = -1;             // the device with a hub
    std::vector<NodeSpec> nodes;
    std::vector<uint32_t> ids;
};

// As rtl/tests/diff/vyk_diff_top.sv has them: generic test nodes.
std::vector<Geometry> generic_chains() {
    return {
        {{6, 10, 4},
         1,
         {generic(24, 0x5a0), generic(32, 0x5a1), generic(40, 0x5a2)},
         {0x10002ffd, 0x10001ffd, 0x10003ffd}},
        {{10}, 0, {generic(24, 0x5a0), generic(32, 0x5a1)}, {0x10001ffd}},
        {{2, 32}, -1, {}, {0x10004ffc, 0x10005ffd}},
    };
}

// As rtl/tests/diff/vyk_diff_nodes_top.sv has them: the board files' nodes.
std::vector<Geometry> node_chains() {
    return {
        {{10}, 0, {bus(0, 16, 16, 0, 0), bus(1, 32, 32, 4, 3), bus(2, 24, 64, 1, 0)}, {0x10001ffd}},
        {{6, 10, 4},
         1,
         {bus(1, 32, 32, 4, 3), pio(8, 20, false, 0x3c), pio(2047, 2047, true), pio(16, 16, true)},
         {0x10002ffd, 0x10001ffd, 0x10003ffd}},
        {{10}, 0, {stream(1, 12, 3, 16, 8), stream(0, 10, 1, 4, 4)}, {0x10001ffd}},
    };
}

std::shared_ptr<vyk_sim::NodeModel> model_node(const NodeSpec &n) {
    switch (n.kind) {
    case NodeSpec::generic:
        return std::make_shared<vyk_sim::GenericNode>(n.width, n.capture);
    case NodeSpec::bus: {
        vyk_sim::ToveraConfig c;
        c.memory_size = bus_memory;
        c.address_width = n.address_width;
        c.data_width = n.width;
        c.mode_width = n.mode_width;
        c.version = n.version;
        if (n.version == 1) c.latency = n.latency;
        return std::make_shared<vyk_sim::ToveraNode>(c);
    }
    case NodeSpec::stream: {
        vyk_sim::BrennicConfig c;
        c.version = n.version;
        c.width = n.width;
        c.offset = n.offset;
        c.write_depth = n.write_depth;
        c.read_depth = n.read_depth;
        c.loopback = false;
        auto b = std::make_shared<vyk_sim::BrennicNode>(c);
        b->pause(true); // the design side stopped, as in the RTL
        return b;
    }
    case NodeSpec::pio: {
        auto p = std::make_shared<vyk_sim::PioNode>(n.outputs, n.inputs, n.loopback);
        if (!n.loopback) p->set_outputs_word(n.drive);
        return p;
    }
    }
    return nullptr;
}

std::unique_ptr<Chain> model_of(const Geometry &g) {
    std::vector<Chain::Device> devs;
    for (size_t i = 0; i < g.ir.size(); ++i) {
        Chain::Device d;
        d.idcode = g.ids[i];
        d.ir_length = g.ir[i];
        if (int(i) == g.hub)
            for (const auto &n : g.nodes) d.nodes.push_back(model_node(n));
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
                // A node in hardware needs TCK cycles between the scans of
                // a pause (its next read fetched and crossed to TCK): the
                // pauses of the board's nodes are long enough for it.
                const int n = real_nodes() ? 8 + int(rng_() % 4) : 1 + int(rng_() % 3);
                for (int p = 0; p < n; ++p) op.steps.push_back({false, bit()});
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
    bool real_nodes() const { return !g_.nodes.empty() && g_.nodes[0].kind != NodeSpec::generic; }
    // Run-Test/Idle for a while: the node's next read fetched meanwhile.
    void idle(Op &op, int n) {
        for (int i = 0; i < n; ++i) op.steps.push_back({false, bit()});
    }
    uint32_t pick_pad() { return rng_() % 6 == 0 ? uint32_t(rng_() % 16) : others(); }
    // The selection register scan of the hub.
    void select_scan(Op &op, uint32_t node, uint32_t vir, uint32_t pad) {
        ir_scan(op, only_hub(2), false);
        const uint32_t sel = node | vir << 4 | pad << 12;
        op.what += "; select node " + std::to_string(node) + " vir " + std::to_string(vir) +
                   " pad " + std::to_string(pad);
        std::vector<bool> bits(after_hub(), false);
        for (int b = 0; b < 16; ++b) bits.push_back((sel >> b) & 1);
        for (unsigned i = 0; i < others() - after_hub(); ++i) bits.push_back(false);
        if (rng_() % 10 == 0 && (g_.nodes.empty() || g_.nodes[0].kind == NodeSpec::generic))
            bits.resize(bits.size() - 1 - rng_() % 3); // a short one: any selection
        dr_scan(op, bits);
    }
    // A pad the node can live with. No node answers an input bit before it
    // arrives, and the input bit b arrives pad bits after the output bit b
    // leaves: a generic node's pad stays below its width (up to 15 against
    // widths from 24), a version 1 bus node's below its latency (its marker
    // answer; the model, which knows no pad, answers it at the latency
    // whatever the pad).
    uint32_t pad_for(uint32_t node) {
        const uint32_t pad = pick_pad();
        if (node < g_.nodes.size() && g_.nodes[node].kind == NodeSpec::bus &&
            g_.nodes[node].version == 1)
            return pad < g_.nodes[node].latency ? pad : uint32_t(rng_() % g_.nodes[node].latency);
        // A packed stream's marker answer at bit offset - 1: pad up to
        // offset - 2; a version 0 stream's status register echoes its input
        // after its width: pad below that.
        if (node < g_.nodes.size() && g_.nodes[node].kind == NodeSpec::stream) {
            const NodeSpec &n = g_.nodes[node];
            const uint32_t bound = n.version != 0 ? n.offset - 1 : n.width;
            return pad < bound ? pad : uint32_t(rng_() % bound);
        }
        return pad;
    }
    void select(Op &op) {
        const uint32_t node = uint32_t(rng_() % (g_.nodes.size() + 2));
        select_scan(op, node, uint32_t(rng_() % 256), pad_for(node));
    }
    // The node's bits of a scan as a node of its kind takes them.
    std::vector<bool> node_bits(const NodeSpec &n, uint32_t vir) {
        auto value = [&](uint64_t v, unsigned len) {
            std::vector<bool> b(len);
            for (unsigned i = 0; i < len; ++i) b[i] = i < 64 && ((v >> i) & 1);
            return b;
        };
        const size_t extra = rng_() % 4 == 0 ? rng_() % 5 : 0;
        if (n.kind == NodeSpec::bus) {
            const unsigned d = n.width;
            switch (vir) {
            case 0: { // an address near the RAM, sometimes past it
                const uint64_t a = rng_() % (bus_memory + 64);
                return value(a, n.address_width + unsigned(extra));
            }
            case 1: { // a write: the marker, then words
                std::vector<bool> b = random_bits(n.version == 0 ? d : 1 + d * (rng_() % 5));
                if (n.version != 0 && rng_() % 8 != 0) b[0] = true;
                b.resize(b.size() + extra);
                return b;
            }
            case 2: { // a read
                std::vector<bool> b(n.version == 0 ? d : n.latency + 1 + d * (rng_() % 5));
                if (n.version == 1 && !b.empty() && rng_() % 8 != 0) b[0] = true;
                b.resize(b.size() + extra);
                return b;
            }
            case 3:
                return value(rng_() % 4, n.mode_width + unsigned(extra)); // hold mostly clear
            default:
                return random_bits(rng_() % 40);
            }
        }
        if (n.kind == NodeSpec::stream) {
            const unsigned w = n.width;
            switch (vir) {
            case 0: {
                if (n.version == 0) { // a character, read request, write valid
                    std::vector<bool> b = random_bits(w);
                    return b;
                }
                std::vector<bool> b = random_bits(1 + w * (rng_() % 6) + extra);
                if (rng_() % 8 != 0) b[0] = true; // the marker
                return b;
            }
            case 1:
                return random_bits(w + n.offset - 1 + rng_() % 20);
            default:
                return random_bits(rng_() % 40);
            }
        }
        if (n.kind == NodeSpec::pio) {
            switch (vir) {
            case 0:
                return random_bits(n.outputs + extra);
            case 1:
                return random_bits(rng_() % 4 == 0 ? rng_() % (n.inputs + 1) : n.inputs);
            case 2:
            case 3:
                return random_bits(11 + extra);
            default:
                return random_bits(rng_() % 40);
            }
        }
        return random_bits(rng_() % 120);
    }
    void node_scan(Op &op) {
        if (g_.nodes.empty() || g_.nodes[0].kind == NodeSpec::generic) {
            if (rng_() % 3 != 0)
                ir_scan(op, only_hub(0), false);
            else
                op.what = "node scan under the instructions in effect";
            const size_t l = rng_() % 8 == 0 ? rng_() % 4 : rng_() % 120;
            dr_scan(op, random_bits(l + others()));
        } else {
            // A node of the board: select it, then scan it as its kind wants.
            const uint32_t node = uint32_t(rng_() % g_.nodes.size());
            const uint32_t vir = rng_() % 16 == 0 ? uint32_t(rng_() % 256) : uint32_t(rng_() % 4);
            select_scan(op, node, vir, rng_() % 10 == 0 ? pad_for(node) : others());
            ir_scan(op, only_hub(0), false);
            idle(op, 8);
            std::vector<bool> bits = random_bits(after_hub());
            const std::vector<bool> mine = node_bits(g_.nodes[node], vir);
            bits.insert(bits.end(), mine.begin(), mine.end());
            const std::vector<bool> up = random_bits(others() - after_hub());
            bits.insert(bits.end(), up.begin(), up.end());
            dr_scan(op, bits);
            // and sometimes a second scan under the same selection
            if (rng_() % 3 == 0) {
                idle(op, 8);
                std::vector<bool> again = random_bits(after_hub());
                const std::vector<bool> m2 = node_bits(g_.nodes[node], vir);
                again.insert(again.end(), m2.begin(), m2.end());
                const std::vector<bool> up2 = random_bits(others() - after_hub());
                again.insert(again.end(), up2.begin(), up2.end());
                dr_scan(op, again);
            }
        }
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
    int model = 0; // 0/1, or -1 until the held scan ends
    uint64_t held_scan = 0, held_position = 0;
};

template <class T, class = void>
struct has_clk : std::false_type {};
template <class T>
struct has_clk<T, std::void_t<decltype(std::declval<T &>().clk)>> : std::true_type {};

// The chains of `Top` against their models. With a design clock, `ratio`
// design cycles follow every rising edge of TCK, and every operation ends
// with `settle` cycles in Run-Test/Idle, so that the design is never too
// slow for the nodes (the models answer at once).
template <class Top>
class Diff {
public:
    Diff(uint64_t seed, std::vector<Geometry> geos, unsigned ratio = 0, size_t settle = 0)
        : seed_(seed), geos_(std::move(geos)), ratio_(ratio), settle_(settle) {
        for (auto &g : geos_) models_.push_back(model_of(g));
        const uint32_t all = (1u << geos_.size()) - 1;
        // One thread: a context left at its default starts a thread pool as
        // wide as the machine, which these models never use.
        context_ = std::make_unique<VerilatedContext>();
        context_->threads(1);
        top_ = std::make_unique<Top>(context_.get(), "TOP");
        top_->tck = 0;
        top_->tms = all;
        top_->tdi = 0;
        top_->trst_n = all;
        if constexpr (has_clk<Top>::value) {
            top_->clk = 0;
            top_->rst_n = 0;
        }
        top_->eval();
        top_->trst_n = 0; // power-on reset of the RTL
        top_->eval();
        top_->trst_n = all;
        top_->eval();
        if constexpr (has_clk<Top>::value) {
            for (int i = 0; i < 8; ++i) design_cycle();
            top_->rst_n = 1;
            top_->eval();
        }
        // The model starts in Run-Test/Idle: one cycle of TMS low there too.
        std::vector<Step> idle(geos_.size());
        cycle(idle, nullptr);
    }

    // Runs `ops` operations on every chain at once; false (with a report in
    // `why`) at the first difference.
    bool run(int ops, std::string &why, uint64_t &compared) {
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
            longest += settle_;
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
                    if (x.model < 0) {
                        why = "seed " + std::to_string(seed_) + ", chain " + std::to_string(c) +
                              ", operation " + std::to_string(n) + " (" + batch[c].what +
                              "): the model never told TDO of cycle " + std::to_string(i);
                        return false;
                    }
                    ++compared;
                    if (x.model == int(x.rtl)) continue;
                    std::ostringstream o;
                    o << "seed " << seed_ << ", chain " << c << ", operation " << n << " ("
                      << batch[c].what << "): TDO of cycle " << i << " differs\n  model: ";
                    for (auto &y : samples[c]) o << char('0' + y.model);
                    o << "\n  RTL:   ";
                    for (auto &y : samples[c]) o << char('0' + y.rtl);
                    o << "\n  TMS:   ";
                    for (auto &st : batch[c].steps) o << st.tms;
                    o << "\n  TDI:   ";
                    for (auto &st : batch[c].steps) o << st.tdi;
                    o << "\n  TRST:  ";
                    for (auto &st : batch[c].steps) o << st.trst;
                    if (geos_[c].hub >= 0) {
                        const auto sel = models_[c]->selection(size_t(geos_[c].hub));
                        o << "\n  the model's selection at the end: node " << sel.node << " vir "
                          << sel.vir << " pad " << sel.pad;
                    }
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
            if (steps[c].trst != models_[c]->trst_asserted()) {
                // TRST ends a held scan: its bits are told at once.
                const uint64_t before = models_[c]->held_scans();
                models_[c]->trst(steps[c].trst);
                if (samples && models_[c]->held_scans() != before) resolve(c, (*samples)[c]);
            }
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
        for (unsigned i = 0; i < ratio_; ++i) design_cycle();
        for (size_t c = 0; c < steps.size(); ++c) {
            Chain &m = *models_[c];
            const uint64_t before = m.held_scans();
            m.clock(steps[c].tms, steps[c].tdi);
            if (samples && m.held_scans() != before) resolve(c, (*samples)[c]);
        }
    }

    void design_cycle() {
        if constexpr (has_clk<Top>::value) {
            top_->clk = 1;
            top_->eval();
            top_->clk = 0;
            top_->eval();
        }
    }

    // The held scan that just ended: its bits.
    void resolve(size_t c, std::vector<Sample> &v) {
        const Chain &m = *models_[c];
        const uint64_t scan = m.held_scans() - 1;
        for (auto &s : v)
            if (s.model < 0 && s.held_scan == scan) s.model = m.held_tdo(s.held_position);
    }

    uint64_t seed_;
    std::vector<Geometry> geos_;
    unsigned ratio_;
    size_t settle_;
    std::vector<std::unique_ptr<Chain>> models_;
    std::unique_ptr<VerilatedContext> context_;
    std::unique_ptr<Top> top_;
};

uint64_t env(const char *name, uint64_t def) {
    const char *v = std::getenv(name);
    return v != nullptr && *v ? std::strtoull(v, nullptr, 0) : def;
}

template <class Top>
void run_rounds(const std::vector<Geometry> &geos, unsigned ratio, size_t settle, uint64_t rounds,
                int ops) {
    const uint64_t one = env("VYK_RTL_DIFF_SEED", 0);
    rounds = one != 0 ? 1 : env("VYK_RTL_DIFF_ROUNDS", rounds);
    uint64_t compared = 0;
    for (uint64_t r = 0; r < rounds; ++r) {
        const uint64_t seed = one != 0 ? one : r + 1;
        Diff<Top> d(seed, geos, ratio, settle);
        std::string why;
        ASSERT_TRUE(d.run(ops, why, compared))
            << why << "\n(repeat with VYK_RTL_DIFF_SEED=" << seed << ")";
    }
    std::printf("compared %llu TDO bits\n", (unsigned long long)compared);
    EXPECT_GT(compared, 100000u);
}

// The TAP and the hub: generic test nodes, devices without nodes, edge IR
// lengths and an id that is no IDCODE.
TEST(RtlChainDiff, TapAndHubAgreeWithTheModel) {
    run_rounds<Vvyk_diff_top>(generic_chains(), 0, 0, 40, 300);
}

// The nodes of the board files behind the hub: every bus-master version and
// width, the ports, through the chain as a host drives it.
TEST(RtlChainDiff, NodesAgreeWithTheModels) {
    run_rounds<Vvyk_diff_nodes_top>(node_chains(), 16, 8, 10, 200);
}

} // namespace
