// SPDX-License-Identifier: Apache-2.0
// The chain at the TAP level: the controller against the 1149.1 state table,
// the registers as a host at the bit level sees them (IDCODE, BYPASS, IR
// capture, the hub), the server's whole operations against the same scans
// made bit by bit, and TCK counts against sequences counted by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../sim/chain/chain.hpp"
#include "../sim/chain/operations.hpp"
#include "vyk_sim/pio.hpp"
#include "vyk_sim/test_models.hpp"
#include "vyk_sim/peer.hpp"
#include "vyk_sim/tovera.hpp"

namespace {

using vyk_sim::Chain;
namespace tap = vyk_sim::tap;
using vyk_sim::TapState;
using Bits = std::vector<bool>;

TEST(SimChain, ControllerFollowsTheStateTable) {
    using S = TapState;
    // state, next with TMS 0, next with TMS 1
    const S table[16][3] = {
        {S::reset, S::idle, S::reset},
        {S::idle, S::idle, S::select_dr},
        {S::select_dr, S::capture_dr, S::select_ir},
        {S::capture_dr, S::shift_dr, S::exit1_dr},
        {S::shift_dr, S::shift_dr, S::exit1_dr},
        {S::exit1_dr, S::pause_dr, S::update_dr},
        {S::pause_dr, S::pause_dr, S::exit2_dr},
        {S::exit2_dr, S::shift_dr, S::update_dr},
        {S::update_dr, S::idle, S::select_dr},
        {S::select_ir, S::capture_ir, S::reset},
        {S::capture_ir, S::shift_ir, S::exit1_ir},
        {S::shift_ir, S::shift_ir, S::exit1_ir},
        {S::exit1_ir, S::pause_ir, S::update_ir},
        {S::pause_ir, S::pause_ir, S::exit2_ir},
        {S::exit2_ir, S::shift_ir, S::update_ir},
        {S::update_ir, S::idle, S::select_dr},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(vyk_sim::tap_state_name(row[0]));
        EXPECT_EQ(vyk_sim::tap_next(row[0], false), row[1]);
        EXPECT_EQ(vyk_sim::tap_next(row[0], true), row[2]);
        // Five clocks of TMS high reach Test-Logic-Reset from anywhere.
        S s = row[0];
        for (int i = 0; i < 5; ++i) s = vyk_sim::tap_next(s, true);
        EXPECT_EQ(s, S::reset);
    }
}

// A host that drives the chain one TCK at a time, as a bit-banging cable.
struct Host {
    Chain &c;
    void tms(std::initializer_list<int> path) {
        for (int t : path) c.clock(t, false);
    }
    // From Run-Test/Idle through Shift-IR or Shift-DR and back: shifts `in`
    // and answers TDO as sampled before each rising edge (a held scan's bits
    // read once it has ended).
    Bits shift(const Bits &in, bool ir) {
        if (ir)
            tms({1, 1, 0, 0});
        else
            tms({1, 0, 0});
        Bits out;
        std::vector<uint64_t> held;
        const uint64_t scans = c.held_scans();
        for (size_t i = 0; i < in.size(); ++i) {
            const int v = c.tdo();
            if (v < 0) held.push_back(c.held_position());
            out.push_back(v == 1);
            c.clock(i + 1 == in.size(), in[i]);
        }
        if (!held.empty()) {
            EXPECT_EQ(c.held_scans(), scans + 1);
            for (size_t i = 0; i < held.size(); ++i) out[i] = c.held_tdo(held[i]);
        }
        tms({1, 0});
        return out;
    }
};

Bits bits_of(uint64_t v, unsigned n) {
    Bits b;
    for (unsigned i = 0; i < n; ++i) b.push_back((v >> i) & 1);
    return b;
}
uint64_t value_of(const Bits &b, size_t from, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t(b.at(from + i)) << i;
    return v;
}
Bits cat(Bits a, const Bits &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// TDI side first: a device of 6 IR bits and no nodes, the hub's device
// (10 bits, a generic node of 8 bits and a bus node), and one of 8 bits
// whose id has bit 0 clear.
struct ThreeDevices : testing::Test {
    std::shared_ptr<vyk_sim::GenericNode> generic = std::make_shared<vyk_sim::GenericNode>(8, 0x5a);
    std::shared_ptr<vyk_sim::ToveraNode> bus = std::make_shared<vyk_sim::ToveraNode>([] {
        vyk_sim::ToveraConfig c;
        c.memory_size = 4096;
        c.version = 0; // a word per scan
        return c;
    }());
    Chain chain{{{0x10002ffd, 6, {}}, {0x10001ffd, 10, {generic, bus}}, {0x10003ffc, 8, {}}}};
    Host host{chain};
};

TEST_F(ThreeDevices, ResetLoadsIdcodeOrBypassAndIrCapturesOneZero) {
    EXPECT_EQ(chain.state(), TapState::idle);
    // After reset the DR path is 32 + 32 + 1 bits: the bypass bit of the
    // device without an IDCODE comes out first, then the others.
    const Bits out = host.shift(Bits(70, false), false);
    EXPECT_FALSE(out[0]);
    EXPECT_EQ(value_of(out, 1, 32), 0x10001ffdu);
    EXPECT_EQ(value_of(out, 33, 32), 0x10002ffdu);
    // Then zeros: what went in at TDI.
    EXPECT_EQ(value_of(out, 65, 5), 0u);

    // Capture-IR: ...01 in every device, nearest TDO first; the lengths add
    // up to 24, so a marker shifted in first comes out after 24 bits.
    const Bits ir = host.shift(cat(bits_of(0x5, 3), Bits(24, true)), true);
    EXPECT_EQ(value_of(ir, 0, 8), 0x01u);
    EXPECT_EQ(value_of(ir, 8, 10), 0x001u);
    EXPECT_EQ(value_of(ir, 18, 6), 0x01u);
    EXPECT_EQ(value_of(ir, 24, 3), 0x5u);
    for (size_t d = 0; d < 3; ++d)
        EXPECT_EQ(chain.instruction(d), Chain::bypass(d == 0 ? 6 : d == 1 ? 10 : 8));

    // All in BYPASS: a pattern comes back three bits later.
    const Bits pattern = bits_of(0x2d3, 10);
    const Bits back = host.shift(cat(pattern, Bits(3, false)), false);
    EXPECT_EQ(value_of(back, 0, 3), 0u);
    EXPECT_EQ(value_of(back, 3, 10), 0x2d3u);
}

TEST_F(ThreeDevices, HubScansMatchTheServerOperations) {
    // Hub device in ir_hub_select, the others in BYPASS: its IR bits are
    // shifted in after those of the device nearest TDO.
    auto load = [&](uint32_t code) {
        host.shift(cat(cat(bits_of(0xff, 8), bits_of(code, 10)), bits_of(0x3f, 6)), true);
        EXPECT_EQ(chain.instruction(1), code);
    };
    load(vyk_sim::ir_hub_select);
    // The select register: one bypass bit (TDO side), 16 bits, one bypass bit.
    const uint32_t sel = vyk_sim::pack_select({0, 7, 2});
    const Bits select_scan = cat(cat(Bits(1, false), bits_of(sel, 16)), Bits(1, false));
    Bits out = host.shift(select_scan, false);
    EXPECT_EQ(value_of(out, 1, 16), 0u); // nothing selected since reset
    EXPECT_EQ(chain.selection(1), (vyk_sim::HubSelect{0, 7, 2}));
    out = host.shift(select_scan, false);
    EXPECT_EQ(value_of(out, 1, 16), sel); // the selection in effect is captured

    // The generic node through the hub: 12 node bits at TDI bits 1..12 and
    // TDO bits 1..12, the capture 0x5a first, then the bits shifted in.
    load(vyk_sim::ir_hub_data);
    out = host.shift(cat(cat(Bits(1, false), bits_of(0xabc, 12)), Bits(1, false)), false);
    EXPECT_EQ(value_of(out, 1, 12), 0xc5au);

    // The same scan as the server makes it, in bulk, on a second chain in
    // the same state: the node sees the same 12 bits.
    Chain twin{{{0x10002ffd, 6, {}}, {0x10001ffd, 10, {generic, bus}}, {0x10003ffc, 8, {}}}};
    uint8_t in[2] = {0xbc, 0x0a}, got[2] = {};
    vyk_sim::Scan scan(12, in, 0, 12, got, 0, 12);
    tap::scan(twin, 1, 0, 7, scan);
    scan.finish();
    EXPECT_EQ(got[0] | (got[1] << 8), 0x5a | (0xc << 8));
    EXPECT_EQ(twin.selection(1), chain.selection(1));
    EXPECT_EQ(twin.instruction(1), vyk_sim::ir_hub_data);
    EXPECT_EQ(twin.state(), TapState::idle);
}

TEST_F(ThreeDevices, BusNodeThroughTheHubAtTheBitLevel) {
    bus->load(0x40, {0x11, 0x22, 0x33, 0x44});
    // The server's operations load the address register (instruction 0); a
    // host at the bit level reads the word there with instruction 2.
    uint8_t addr[5] = {0x40, 0, 0, 0, 0};
    vyk_sim::Scan a(32, addr, 0, 32, nullptr, 0, 0);
    tap::scan(chain, 1, 1, 0, a);
    const Bits ir =
        cat(cat(bits_of(0xff, 8), bits_of(vyk_sim::ir_hub_select, 10)), bits_of(0x3f, 6));
    host.shift(ir, true);
    host.shift(
        cat(cat(Bits(1, false), bits_of(vyk_sim::pack_select({1, 2, 2}), 16)), Bits(1, false)),
        false);
    host.shift(cat(cat(bits_of(0xff, 8), bits_of(vyk_sim::ir_hub_data, 10)), bits_of(0x3f, 6)),
               true);
    const Bits out = host.shift(Bits(34, false), false);
    EXPECT_EQ(value_of(out, 1, 32), 0x44332211u);
}

// A node that notes what the hub tells it: each virtual instruction it is
// given at Update-DR, and each scan (instruction, length) it sees.
struct Recorder : vyk_sim::NodeModel {
    std::vector<uint32_t> selected;
    std::vector<std::pair<uint32_t, uint32_t>> scans;
    void select(uint32_t instruction) override { selected.push_back(instruction); }
    void scan(uint32_t instruction, vyk_sim::Scan &s) override {
        scans.push_back({instruction, s.length()});
    }
};

// The hub's data register when no node is in effect: one bit that captures
// 0, so `in` comes back one bit later; no node is scanned and TDO is never
// held.
void expect_one_bit_register(Chain &chain, Host &host,
                             const std::vector<std::shared_ptr<Recorder>> &nodes) {
    const uint64_t held = chain.held_scans();
    host.shift(bits_of(vyk_sim::ir_hub_data, 10), true);
    const Bits out = host.shift(cat(bits_of(0xa5, 8), Bits(1, false)), false);
    EXPECT_EQ(value_of(out, 0, 9), 0xa5u << 1);
    EXPECT_EQ(chain.held_scans(), held);
    for (const auto &n : nodes) EXPECT_TRUE(n->scans.empty());
}

struct TwoNodes : testing::Test {
    std::vector<std::shared_ptr<Recorder>> nodes{std::make_shared<Recorder>(),
                                                 std::make_shared<Recorder>()};
    Chain chain{{{0x10001ffd, 10, {nodes[0], nodes[1]}}}};
    Host host{chain};
    // The select register loaded by a host at the bit level.
    void host_selects(vyk_sim::HubSelect sel) {
        host.shift(bits_of(vyk_sim::ir_hub_select, 10), true);
        host.shift(bits_of(vyk_sim::pack_select(sel), 16), false);
    }
};

// A host may load any node index into the select register; one past the last
// node (or further) selects none, and the hub's data register is then its
// one bit. The server's own operations refuse such a node.
TEST_F(TwoNodes, ASelectionPastTheLastNodeScansNoNode) {
    for (uint32_t index : {2u, 15u}) {
        SCOPED_TRACE(index);
        host_selects({index, 3, 0});
        EXPECT_EQ(chain.selection(0).node, index);
        expect_one_bit_register(chain, host, nodes);
    }
    for (const auto &n : nodes) EXPECT_TRUE(n->selected.empty());
    uint8_t bits[2] = {};
    vyk_sim::Scan scan(8, bits, 0, 8, bits, 0, 8);
    EXPECT_THROW(tap::select(chain, 0, 2, 3), std::out_of_range);
    EXPECT_THROW(tap::scan(chain, 0, 2, 3, scan), std::out_of_range);
    EXPECT_THROW(tap::select(chain, 1, 0, 3), std::out_of_range);
    for (const auto &n : nodes) EXPECT_TRUE(n->scans.empty());
}

// Test-Logic-Reset, by TMS or by TRST, forgets the selection: the hub's data
// register is its one bit again, and the server's next scan selects anew,
// even the very selection that reset leaves in the register (node 0,
// instruction 0).
TEST_F(TwoNodes, ResetForgetsTheSelection) {
    const std::function<void()> resets[] = {[&] {
                                                host.tms({1, 1, 1, 1, 1, 0});
                                            },
                                            [&] {
                                                chain.trst(true);
                                                chain.trst(false);
                                                host.tms({0});
                                            }};
    for (const auto &reset : resets) {
        uint8_t bits[2] = {};
        vyk_sim::Scan scan(8, bits, 0, 8, bits, 0, 8);
        tap::scan(chain, 0, 0, 0, scan);
        nodes[0]->scans.clear();
        nodes[0]->selected.clear();
        reset();
        ASSERT_EQ(chain.state(), TapState::idle);
        expect_one_bit_register(chain, host, nodes);
        // Selection (IR 16, select register 21), IR 16, data 3 + 8 + 2.
        const uint64_t before = chain.tck();
        tap::scan(chain, 0, 0, 0, scan);
        EXPECT_EQ(chain.tck() - before, 37u + 16 + 13);
        EXPECT_EQ(nodes[0]->selected, std::vector<uint32_t>{0});
    }
}

// TRST in the middle of a node scan: no Update-DR follows, so the node
// keeps what it did while the bits shifted (bus words that came in whole
// are written) and nothing that waits for Update-DR (the address register
// keeps its value, a port write is not made); the bits that went out before
// it are told, and a node that knows nothing of cut scans drops it.
TEST(SimChain, TrstInANodeScanKeepsWhatTheNodeDidWhileShifting) {
    vyk_sim::ToveraConfig bc;
    bc.memory_size = 4096;
    bc.version = 2; // packed, words from bit 1 on
    bc.data_width = 16;
    auto bus = std::make_shared<vyk_sim::ToveraNode>(bc);
    auto pio = std::make_shared<vyk_sim::PioNode>(8, 8, false);
    auto recorder = std::make_shared<Recorder>();
    // TDI side: a device in BYPASS, then the hub's device, nearest TDO (pad
    // 1): node bit b is TDI bit b and TDO bit b; the last TDI bit of a scan
    // stays in the bypass register.
    Chain chain{{{0x10002ffd, 4, {}}, {0x10001ffd, 10, {bus, pio, recorder}}}};
    Host host{chain};
    auto select = [&](uint32_t node, uint32_t vir) {
        host.shift(cat(bits_of(vyk_sim::ir_hub_select, 10), bits_of(0xf, 4)), true);
        host.shift(cat(bits_of(vyk_sim::pack_select({node, vir, 1}), 16), Bits(1, false)), false);
        host.shift(cat(bits_of(vyk_sim::ir_hub_data, 10), bits_of(0xf, 4)), true);
    };
    // Shifts the node's bits `node_in` (and the pad bit) into Shift-DR,
    // then TRST; the TDO bits that went out.
    auto cut = [&](const Bits &node_in) {
        host.tms({1, 0, 0});
        Bits out;
        std::vector<uint64_t> held;
        for (bool b : cat(node_in, Bits(1, false))) {
            held.push_back(chain.held_position());
            EXPECT_EQ(chain.tdo(), -1);
            chain.clock(false, b);
        }
        const uint64_t scans = chain.held_scans();
        chain.trst(true);
        EXPECT_EQ(chain.held_scans(), scans + 1);
        EXPECT_EQ(chain.state(), TapState::reset);
        for (uint64_t h : held) out.push_back(chain.held_tdo(h));
        chain.trst(false);
        host.tms({0});
        return out;
    };
    bus->load(0x100, {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa});
    uint8_t addr[4] = {0x00, 0x01, 0, 0};
    vyk_sim::Scan a(32, addr, 0, 32, nullptr, 0, 0);
    tap::scan(chain, 1, 0, 0, a);
    ASSERT_EQ(bus->address(), 0x100u);

    // A packed write of two words and half a third, cut.
    select(0, 1);
    cut(cat(cat(Bits(1, true), cat(bits_of(0x2211, 16), bits_of(0x4433, 16))), bits_of(0x66, 8)));
    EXPECT_EQ(bus->peek(0x100, 6), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0xaa, 0xaa}));
    EXPECT_EQ(bus->address(), 0x100u);

    // A read cut after one word: the marker answer and the word went out.
    select(0, 2);
    Bits read_in(16, false);
    read_in[0] = true; // the marker
    const Bits out = cut(read_in);
    EXPECT_EQ(value_of(out, 0, 16), 0x2211u);
    EXPECT_EQ(bus->address(), 0x100u);

    // A cut address load leaves the address register.
    select(0, 0);
    cut(bits_of(0x300, 32));
    EXPECT_EQ(bus->address(), 0x100u);

    // A cut port write changes no input; the same write ended by
    // Update-DR does.
    select(1, 1);
    cut(bits_of(0xc3, 8));
    EXPECT_EQ(pio->inputs_word(), 0u);
    select(1, 1);
    host.shift(cat(bits_of(0xc3, 8), Bits(1, false)), false);
    EXPECT_EQ(pio->inputs_word(), 0xc3u);

    // A node without cut scans of its own drops it; its bits read 0.
    select(2, 5);
    const Bits dropped = cut(bits_of(0xff, 8));
    EXPECT_TRUE(recorder->scans.empty());
    EXPECT_EQ(value_of(dropped, 0, 8), 0u);
}

// The hub's last `pad` bits of a node scan are what the node shifts out
// next: a read goes on with the next word, from the memory; in a window,
// whose target no scan asks for a word it does not take, they read 0.
TEST(SimChain, ANodeShiftsOutPastItsOwnBitsWhatComesNext) {
    struct Counting final : vyk_sim::BusTarget {
        int reads = 0;
        void read(uint64_t, uint8_t *dst, size_t n) override {
            ++reads;
            std::fill(dst, dst + n, uint8_t(0xff));
        }
        void write(uint64_t, const uint8_t *, size_t) override {}
    };
    vyk_sim::ToveraConfig bc;
    bc.memory_size = 4096;
    bc.version = 2; // words from bit 0
    bc.data_width = 16;
    auto bus = std::make_shared<vyk_sim::ToveraNode>(bc);
    auto window = std::make_shared<Counting>();
    bus->attach(0x800, 16, window);
    bus->load(0x100, {0x34, 0x12, 0x01, 0x00});
    bus->load(0x800, {0x01, 0x01}); // under the window: never read
    // The hub's device nearest TDO, a device in BYPASS before it: pad 1,
    // and the hub's output bit b is TDO bit b.
    Chain chain{{{0x10002ffd, 4, {}}, {0x10001ffd, 10, {bus}}}};
    Host host{chain};
    auto read_at = [&](uint32_t address) {
        uint8_t addr[4] = {uint8_t(address), uint8_t(address >> 8), 0, 0};
        vyk_sim::Scan a(32, addr, 0, 32, nullptr, 0, 0);
        tap::scan(chain, 1, 0, 0, a);
        host.shift(cat(bits_of(vyk_sim::ir_hub_select, 10), bits_of(0xf, 4)), true);
        host.shift(cat(bits_of(vyk_sim::pack_select({0, 2, 1}), 16), Bits(1, false)), false);
        host.shift(cat(bits_of(vyk_sim::ir_hub_data, 10), bits_of(0xf, 4)), true);
        // 17 clocks: the node takes 16 bits (one word) and shifts out 17.
        return host.shift(Bits(17, false), false);
    };
    Bits out = read_at(0x100);
    EXPECT_EQ(value_of(out, 0, 16), 0x1234u);
    EXPECT_TRUE(out[16]); // bit 0 of the next word, 0x0001
    EXPECT_EQ(bus->address(), 0x102u);
    out = read_at(0x7fe); // the next word lies in the window
    EXPECT_EQ(value_of(out, 0, 16), 0u);
    EXPECT_FALSE(out[16]);
    EXPECT_EQ(window->reads, 0);
    out = read_at(0x800); // the word itself lies in the window: read once
    EXPECT_EQ(value_of(out, 0, 16), 0xffffu);
    EXPECT_FALSE(out[16]);
    EXPECT_EQ(window->reads, 1);
}

// A port that drives the simulated chain's bits only: the same chain's TDO,
// held bits and (when `knows`) what it knows of its registers, but no fast
// path, so that the operations clock every bit of a node scan.
struct BitsOnly final : vyk_sim::TapPort {
    Chain &c;
    bool knows = true;
    explicit BitsOnly(Chain &chain) : c(chain) {}
    size_t size() const override { return c.size(); }
    uint32_t ir_length(size_t d) const override { return c.ir_length(d); }
    size_t node_count(size_t d) const override { return c.node_count(d); }
    void clock(bool tms, bool tdi) override { c.clock(tms, tdi); }
    int tdo() const override { return c.tdo(); }
    void trst(bool asserted) override { c.trst(asserted); }
    uint64_t tck() const override { return c.tck(); }
    TapState state() const override { return c.state(); }
    uint64_t held_position() const override { return c.held_position(); }
    uint64_t held_scans() const override { return c.held_scans(); }
    bool held_tdo(uint64_t i) const override { return c.held_tdo(i); }
    uint64_t failed_scans() const override { return c.failed_scans(); }
    std::optional<uint32_t> instruction_in_effect(size_t d) const override {
        return knows ? c.instruction_in_effect(d) : std::nullopt;
    }
    std::optional<vyk_sim::HubSelect> selection_in_effect(size_t d) const override {
        return knows ? c.selection_in_effect(d) : std::nullopt;
    }
};

// A node that answers the bits of its scan before (and notes every scan's
// bits): it sees the same bits on either path only if they cross the chain
// as they should.
struct Echo : vyk_sim::NodeModel {
    std::vector<uint8_t> last;
    std::vector<std::vector<uint8_t>> seen;
    void scan(uint32_t, vyk_sim::Scan &s) override {
        std::vector<uint8_t> in((uint64_t(s.length()) + 7) / 8);
        s.in_bytes(0, in.data(), in.size());
        if (!in.empty() && s.length() % 8) in.back() &= uint8_t((1u << (s.length() % 8)) - 1);
        const size_t fit = std::min(last.size(), in.size());
        if (fit) s.out_bytes(0, last.data(), fit);
        last = in;
        seen.push_back(in);
    }
};

// A node whose design side fails every scan, after writing some bits.
struct Failing : vyk_sim::NodeModel {
    void scan(uint32_t, vyk_sim::Scan &s) override {
        s.out_bits(0, 8, 0xff);
        throw vyk_sim::DesignFailure("the peer is absent");
    }
};

// The chain's operations over a port without the fast path against the same
// operations with it, on twin chains: every TDO bit the operations answer,
// every TCK count, what the nodes saw and the registers after each step
// agree; a port that knows nothing of its registers answers the same bits
// and clocks more (never fewer).
TEST(SimChain, OperationsWithoutTheFastPathMatchTheFastPath) {
    struct Twin {
        std::shared_ptr<Echo> echo = std::make_shared<Echo>(), far = std::make_shared<Echo>();
        // TDI side first: no nodes; a hub with a generic node, the echo and a
        // failing node; a hub nearest TDO with another echo.
        Chain chain{
            {{0x10002ffd, 6, {}},
             {0x10001ffd,
              10,
              {std::make_shared<vyk_sim::GenericNode>(8, 0x5a), echo, std::make_shared<Failing>()}},
             {0x10003ffd, 7, {far}}}};
    };
    // A node scan of `length` bits with a pattern of `seed`: its captured
    // bits, then 1 when the operation answered that the node's side failed.
    auto node_scan = [](size_t device, uint32_t node, uint32_t vir, uint32_t length, uint8_t seed) {
        return [=](vyk_sim::TapPort &port, Chain &) {
            std::vector<uint8_t> in((length + 7) / 8), out((length + 7) / 8, 0xee);
            for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(seed * (i + 1) ^ (i << 3));
            vyk_sim::Scan scan(length, in.data(), 0, length, out.data(), 0, length);
            const bool ok = tap::scan(port, device, node, vir, scan);
            scan.finish();
            if (length % 8) out.back() &= uint8_t((1u << (length % 8)) - 1);
            out.push_back(ok ? 0 : 1);
            return out;
        };
    };
    using Run = std::function<std::vector<uint8_t>(vyk_sim::TapPort &, Chain &)>;
    const struct {
        const char *what;
        Run run;
    } steps[] = {
        {"a first scan of the generic node", node_scan(1, 0, 3, 20, 0x35)},
        {"the same again: the data scan alone", node_scan(1, 0, 3, 20, 0x71)},
        {"the echo node", node_scan(1, 1, 4, 37, 0x13)},
        {"the echo node tells the bits it saw", node_scan(1, 1, 4, 37, 0x2b)},
        {"the hub nearest TDO", node_scan(2, 0, 9, 13, 0x5c)},
        // The fast path hands the node a scan of no bits, which the hub at
        // the bit level never makes: a node that keeps no state tells no
        // difference.
        {"a scan of no bits", node_scan(1, 0, 3, 0, 0)},
        {"a long scan", node_scan(2, 0, 9, 301, 0x9d)},
        {"a failing node: its bits read 0", node_scan(1, 2, 1, 16, 0x44)},
        {"after it, the chain goes on", node_scan(1, 1, 4, 37, 0x66)},
        {"a selection alone",
         [](vyk_sim::TapPort &port, Chain &) {
             tap::select(port, 1, 0, 200);
             return std::vector<uint8_t>{};
         }},
        {"an IR scan",
         [](vyk_sim::TapPort &port, Chain &) {
             std::vector<uint8_t> r;
             for (uint32_t v : tap::scan_ir(port, {3, 1, 5})) r.push_back(uint8_t(v));
             return r;
         }},
        {"after the IR scan", node_scan(2, 0, 9, 13, 0x12)},
        {"reset",
         [](vyk_sim::TapPort &port, Chain &) {
             tap::reset(port);
             return std::vector<uint8_t>{};
         }},
        {"after reset", node_scan(1, 1, 4, 9, 0x77)},
        {"a host's own selection first",
         [node_scan](vyk_sim::TapPort &port, Chain &c) {
             Host host{c};
             host.shift(
                 cat(cat(bits_of(0x7f, 7), bits_of(vyk_sim::ir_hub_select, 10)), bits_of(0x3f, 6)),
                 true);
             host.shift(cat(cat(Bits(1, false), bits_of(vyk_sim::pack_select({0, 9, 2}), 16)),
                            Bits(1, false)),
                        false);
             return node_scan(1, 1, 4, 11, 0x3c)(port, c);
         }},
        {"TRST, left in Test-Logic-Reset",
         [node_scan](vyk_sim::TapPort &port, Chain &c) {
             port.trst(true);
             port.trst(false);
             return node_scan(1, 0, 3, 20, 0x35)(port, c);
         }},
    };
    for (const bool knows : {true, false}) {
        SCOPED_TRACE(knows ? "the port knows its registers" : "the port knows nothing");
        Twin fast, slow;
        BitsOnly bits(slow.chain);
        bits.knows = knows;
        ASSERT_EQ(bits.fast_path(), nullptr);
        for (const auto &st : steps) {
            SCOPED_TRACE(st.what);
            const uint64_t fast_before = fast.chain.tck(), slow_before = slow.chain.tck();
            const std::vector<uint8_t> want = st.run(fast.chain, fast.chain);
            const std::vector<uint8_t> got = st.run(bits, slow.chain);
            EXPECT_EQ(got, want);
            const uint64_t fast_tck = fast.chain.tck() - fast_before,
                           slow_tck = slow.chain.tck() - slow_before;
            if (knows)
                EXPECT_EQ(slow_tck, fast_tck);
            else
                EXPECT_GE(slow_tck, fast_tck);
            EXPECT_EQ(slow.chain.state(), fast.chain.state());
            for (size_t d = 0; d < 3; ++d) {
                EXPECT_EQ(slow.chain.instruction(d), fast.chain.instruction(d));
                EXPECT_EQ(slow.chain.selection(d), fast.chain.selection(d));
            }
            EXPECT_EQ(slow.echo->seen, fast.echo->seen);
            EXPECT_EQ(slow.far->seen, fast.far->seen);
        }
        // The bits crossed the chain on the slow path and were told in bulk on
        // the fast one; the failing node was counted where the chain scanned it.
        EXPECT_GT(slow.chain.held_scans(), 0u);
        EXPECT_EQ(fast.chain.held_scans(), 0u);
        EXPECT_EQ(slow.chain.failed_scans(), 1u);
        EXPECT_EQ(fast.echo->seen.size(), 5u);
    }
}

// The server's scans keep the selection while it is what they need, and
// re-make it when the node or the instruction changes, or when a host at the
// bit level has selected something else meanwhile: the hub holds the new
// selection, and the node is told its instruction, each time it changes.
TEST_F(TwoNodes, ScansMakeTheSelectionTheyNeedAndOnlyThat) {
    uint8_t bits[4] = {};
    const struct {
        const char *what;
        uint32_t node, vir;
        bool host_first; // a host at the bit level selects node 0, instruction 9 before
        uint64_t tck;
    } steps[] = {
        // Selection 37, IR to the data instruction 16, data 3 + 20 + 2.
        {"first", 0, 3, false, 37 + 16 + 25},
        {"the same again: the data scan alone", 0, 3, false, 25},
        {"another node", 1, 3, false, 37 + 16 + 25},
        {"another instruction", 1, 4, false, 37 + 16 + 25},
        {"the same again", 1, 4, false, 25},
        {"back to the first", 0, 3, false, 37 + 16 + 25},
        // The host left the select instruction in effect: no IR scan
        // before the select register.
        {"after a host's selection", 0, 3, true, 21 + 16 + 25},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        if (st.host_first) host_selects({0, 9, 0});
        const auto told = nodes[st.node]->selected;
        const bool changes = !(chain.selection(0) == vyk_sim::HubSelect{st.node, st.vir, 0});
        vyk_sim::Scan scan(20, bits, 0, 20, bits, 0, 20);
        const uint64_t before = chain.tck();
        tap::scan(chain, 0, st.node, st.vir, scan);
        EXPECT_EQ(chain.tck() - before, st.tck);
        EXPECT_EQ(chain.selection(0), (vyk_sim::HubSelect{st.node, st.vir, 0}));
        EXPECT_EQ(chain.instruction(0), vyk_sim::ir_hub_data);
        ASSERT_FALSE(nodes[st.node]->scans.empty());
        EXPECT_EQ(nodes[st.node]->scans.back(), (std::pair<uint32_t, uint32_t>{st.vir, 20}));
        auto want = told;
        if (changes) want.push_back(st.vir);
        EXPECT_EQ(nodes[st.node]->selected, want);
    }
    // A selection already in effect clocks nothing at all.
    const uint64_t before = chain.tck();
    tap::select(chain, 0, 0, 3);
    EXPECT_EQ(chain.tck(), before);
    // What the hub holds is what a host captures from its select register.
    host.shift(bits_of(vyk_sim::ir_hub_select, 10), true);
    EXPECT_EQ(value_of(host.shift(Bits(16, false), false), 0, 16), vyk_sim::pack_select({0, 3, 0}));
}

// The hub at each end of a chain and in its middle: the select register's
// bits go in after those of the bypass registers between it and TDO, so
// that each device's selection is the one asked for, and the node's scan
// keeps its bits.
TEST(SimChain, SelectionReachesTheHubWhereverItSits) {
    for (size_t at = 0; at < 3; ++at) {
        SCOPED_TRACE(at);
        auto recorder = std::make_shared<Recorder>();
        auto generic = std::make_shared<vyk_sim::GenericNode>(8, 0x5a);
        std::vector<Chain::Device> devs{
            {0x10002ffd, 6, {}}, {0x10003ffd, 8, {}}, {0x10004ffd, 5, {}}};
        devs[at] = {0x10001ffd, 10, {recorder, generic}};
        Chain chain(devs);
        tap::select(chain, at, 0, 0x5a);
        EXPECT_EQ(chain.selection(at), (vyk_sim::HubSelect{0, 0x5a, 2}));
        EXPECT_EQ(recorder->selected, std::vector<uint32_t>{0x5a});
        uint8_t in[2] = {0xbc, 0x0a}, got[2] = {};
        vyk_sim::Scan scan(12, in, 0, 12, got, 0, 12);
        tap::scan(chain, at, 1, 7, scan);
        scan.finish();
        EXPECT_EQ(chain.selection(at), (vyk_sim::HubSelect{1, 7, 2}));
        EXPECT_EQ(got[0] | (got[1] << 8), 0x5a | (0xc << 8));
    }
}

// Instruction registers of 2 to 32 bits work as any other (a 32-bit
// instruction of all ones is BYPASS); other lengths are refused.
TEST(SimChain, InstructionRegistersOfTwoToThirtyTwoBits) {
    for (uint32_t length : {2u, 31u, 32u}) {
        SCOPED_TRACE(length);
        auto generic = std::make_shared<vyk_sim::GenericNode>(8, 0x5a);
        std::unique_ptr<Chain> chain;
        ASSERT_NO_THROW(chain = std::make_unique<Chain>(std::vector<Chain::Device>{
                            {0x10001ffd, length, {generic}}, {0x10003ffd, 8, {}}}));
        Host host{*chain};
        // Capture-IR ...01 on each, the TDO side first; a marker after them.
        const Bits ir = host.shift(cat(bits_of(0x5, 3), Bits(8 + length, true)), true);
        EXPECT_EQ(value_of(ir, 0, 8), 0x01u);
        EXPECT_EQ(value_of(ir, 8, length), 0x01u);
        EXPECT_EQ(value_of(ir, 8 + length, 3), 0x5u);
        EXPECT_EQ(chain->instruction(0), Chain::bypass(length));
        // Both in BYPASS: two bits of delay.
        EXPECT_EQ(value_of(host.shift(cat(bits_of(0x2d, 6), Bits(2, false)), false), 0, 8),
                  0x2du << 2);
        // The hub behind the device's instructions.
        uint8_t in[2] = {0xbc, 0x0a}, got[2] = {};
        vyk_sim::Scan scan(12, in, 0, 12, got, 0, 12);
        tap::scan(*chain, 0, 0, 7, scan);
        scan.finish();
        EXPECT_EQ(got[0] | (got[1] << 8), 0x5a | (0xc << 8));
        EXPECT_EQ(chain->instruction(0), vyk_sim::ir_hub_data);
    }
    for (uint32_t length : {0u, 1u, 33u, 64u}) {
        SCOPED_TRACE(length);
        EXPECT_THROW(Chain({{0x10001ffd, length, {}}}), std::invalid_argument);
    }
}

TEST(SimChain, TckCountsAsCountedByHand) {
    auto node = std::make_shared<vyk_sim::GenericNode>(8, 0);
    Chain one{{{0x10001ffd, 10, {node}}}};
    Chain three{{{0x10002ffd, 6, {}}, {0x10001ffd, 10, {node}}, {0x10003ffd, 8, {}}}};
    uint8_t bits[16] = {};
    auto scan = [&](Chain &c, size_t d, uint32_t n) {
        vyk_sim::Scan s(n, bits, 0, n, bits, 0, n);
        tap::scan(c, d, 0, 1, s);
    };
    struct Step {
        const char *what;
        Chain &chain;
        std::function<void()> run;
        uint64_t tck;
    } steps[] = {
        // IR scan 4 + 10 + 2, select register 3 + 16 + 2.
        {"first selection, one device", one, [&] { tap::select(one, 0, 0, 1); }, 37},
        // IR scan to the data instruction 16, then 3 + 100 + 2.
        {"data scan after it", one, [&] { scan(one, 0, 100); }, 121},
        // Selection and instruction in effect: the scan alone, 3 + 0 + 2.
        {"empty data scan again", one, [&] { scan(one, 0, 0); }, 5},
        {"reset", one, [&] { tap::reset(one); }, 6},
        // After reset: selection (16 + 21), IR (16), data (3 + 64 + 2).
        {"data scan after reset", one, [&] { scan(one, 0, 64); }, 37 + 16 + 69},
        // Three devices: IR scans of 4 + 24 + 2, the select register with
        // two bypass bits 3 + 18 + 2, the data with them 3 + 42 + 2.
        {"selection, three devices", three, [&] { tap::select(three, 1, 0, 1); }, 53},
        {"data scan, three devices", three, [&] { scan(three, 1, 40); }, 30 + 47},
        {"IR scan, three devices", three,
         [&] {
             tap::scan_ir(three, {1, 1, 1});
         },
         30},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        const uint64_t before = s.chain.tck();
        s.run();
        EXPECT_EQ(s.chain.tck() - before, s.tck);
        EXPECT_EQ(s.chain.state(), TapState::idle);
    }
    // Every clock counts at the bit level too, whatever the state.
    const uint64_t before = one.tck();
    for (int i = 0; i < 9; ++i) one.clock(i % 3 == 0, true);
    EXPECT_EQ(one.tck() - before, 9u);
}

} // namespace
