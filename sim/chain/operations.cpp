// SPDX-License-Identifier: Apache-2.0
// The TAP state table and the chain's whole operations over a port.
#include "operations.hpp"

#include <algorithm>
#include <stdexcept>

#include "vyk_sim/peer.hpp"

namespace vyk_sim {

TapState tap_next(TapState s, bool tms) {
    using S = TapState;
    switch (s) {
    case S::reset:
        return tms ? S::reset : S::idle;
    case S::idle:
        return tms ? S::select_dr : S::idle;
    case S::select_dr:
        return tms ? S::select_ir : S::capture_dr;
    case S::capture_dr:
        return tms ? S::exit1_dr : S::shift_dr;
    case S::shift_dr:
        return tms ? S::exit1_dr : S::shift_dr;
    case S::exit1_dr:
        return tms ? S::update_dr : S::pause_dr;
    case S::pause_dr:
        return tms ? S::exit2_dr : S::pause_dr;
    case S::exit2_dr:
        return tms ? S::update_dr : S::shift_dr;
    case S::update_dr:
        return tms ? S::select_dr : S::idle;
    case S::select_ir:
        return tms ? S::reset : S::capture_ir;
    case S::capture_ir:
        return tms ? S::exit1_ir : S::shift_ir;
    case S::shift_ir:
        return tms ? S::exit1_ir : S::shift_ir;
    case S::exit1_ir:
        return tms ? S::update_ir : S::pause_ir;
    case S::pause_ir:
        return tms ? S::exit2_ir : S::pause_ir;
    case S::exit2_ir:
        return tms ? S::update_ir : S::shift_ir;
    case S::update_ir:
        return tms ? S::select_dr : S::idle;
    }
    return S::reset;
}

const char *tap_state_name(TapState s) {
    static const char *const names[] = {
        "Test-Logic-Reset", "Run-Test/Idle",  "Select-DR-Scan", "Capture-DR",
        "Shift-DR",         "Exit1-DR",       "Pause-DR",       "Exit2-DR",
        "Update-DR",        "Select-IR-Scan", "Capture-IR",     "Shift-IR",
        "Exit1-IR",         "Pause-IR",       "Exit2-IR",       "Update-IR"};
    return names[static_cast<unsigned>(s)];
}

void TapPort::clock_bits(const uint8_t *tms, const uint8_t *tdi, uint64_t n, uint8_t *tdo,
                         std::vector<HeldBit> *held, uint64_t tdo_from) {
    if (tdo != nullptr) std::fill(tdo, tdo + (n + 7) / 8, uint8_t(0));
    for (uint64_t i = 0; i < n; ++i) {
        if (tdo != nullptr && i >= tdo_from) {
            const int v = this->tdo();
            if (v < 0) {
                if (held != nullptr) held->push_back({i, held_position()});
            } else if (v == 1) {
                tdo[i / 8] |= uint8_t(1u << (i % 8));
            }
        }
        clock((tms[i / 8] >> (i % 8)) & 1, (tdi[i / 8] >> (i % 8)) & 1);
    }
}

namespace tap {
namespace {

bool bit_of(const std::vector<uint8_t> &v, uint64_t i) { return (v[i / 8] >> (i % 8)) & 1; }
void set_bit(std::vector<uint8_t> &v, uint64_t i, bool b) {
    if (b) v[i / 8] |= uint8_t(1u << (i % 8));
}

// Clocks TMS bits (first in bit 0), TDI low; no TDO is read.
void walk(TapPort &port, uint32_t tms_bits, unsigned n) {
    const uint8_t tms[4] = {uint8_t(tms_bits), uint8_t(tms_bits >> 8), uint8_t(tms_bits >> 16),
                            uint8_t(tms_bits >> 24)};
    const uint8_t tdi[4] = {0, 0, 0, 0};
    port.clock_bits(tms, tdi, n, nullptr, nullptr);
}

void to_idle(TapPort &port) {
    if (port.state() != TapState::idle) walk(port, 0x1f, 6);
}

// From Shift-IR or Shift-DR: shifts the n bits of `in` (the last with TMS
// high, to Exit1) and answers TDO as sampled before each rising edge from bit
// `tdo_from` on (the bits before it read 0; n: no TDO at all), the bits of a
// held scan as the port tells them once the scan has ended (the caller
// leaves Exit1 before asking: see held_bits). A port whose bits cross a wire
// waits for the answers of the bits asked for, and for nothing else.
struct Shifted {
    std::vector<uint8_t> out;
    std::vector<TapPort::HeldBit> held; // (bit, held position)
    uint64_t held_scans = 0;
};
Shifted shift_bits(TapPort &port, const std::vector<uint8_t> &in, uint64_t n,
                   uint64_t tdo_from = 0) {
    Shifted s;
    s.out.resize((n + 7) / 8);
    s.held_scans = port.held_scans();
    // TMS low but for the last bit: all the bits in one go.
    std::vector<uint8_t> tms((n + 7) / 8);
    if (n > 0) set_bit(tms, n - 1, true);
    port.clock_bits(tms.data(), in.data(), n, tdo_from < n ? s.out.data() : nullptr, &s.held,
                    tdo_from);
    return s;
}
// The held bits, once the held scan has ended (it ends as the TAP leaves
// Shift-DR, or TRST cuts it); bits of a scan that never ended read 1, as an
// undriven TDO.
void held_bits(const TapPort &port, Shifted &s) {
    const bool ended = port.held_scans() > s.held_scans;
    for (const auto &h : s.held) set_bit(s.out, h.cycle, ended ? port.held_tdo(h.position) : true);
}

// A shift of n bits from Run-Test/Idle through Shift-DR or Shift-IR and back.
// With `answers` false, no TDO is read (all read 0).
std::vector<uint8_t> shift_plain(TapPort &port, const std::vector<uint8_t> &in, uint64_t n, bool dr,
                                 bool answers = true) {
    walk(port, dr ? 0x1 : 0x3, dr ? 3 : 4); // Run-Test/Idle to Shift-DR or Shift-IR
    Shifted s = shift_bits(port, in, n, answers ? 0 : n);
    walk(port, 0x1, 2); // Exit1 to Update to Run-Test/Idle
    held_bits(port, s);
    return std::move(s.out);
}

// scan_ir, its captured bits read only when `answers` is set (else all 0).
std::vector<uint32_t> load_ir(TapPort &port, const std::vector<uint32_t> &codes, bool answers) {
    const size_t n = port.size();
    if (codes.size() != n) throw std::invalid_argument("one instruction per device");
    to_idle(port);
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) total += port.ir_length(i);
    // The first bits in travel furthest: the device nearest TDO comes first.
    std::vector<uint8_t> in((total + 7) / 8);
    uint64_t pos = 0;
    for (size_t i = n; i-- > 0;)
        for (uint32_t b = 0; b < port.ir_length(i); ++b) set_bit(in, pos++, (codes[i] >> b) & 1);
    const std::vector<uint8_t> out = shift_plain(port, in, total, false, answers);
    std::vector<uint32_t> captured(n);
    pos = 0;
    for (size_t i = n; i-- > 0;)
        for (uint32_t b = 0; b < port.ir_length(i); ++b)
            captured[i] |= uint32_t(bit_of(out, pos++)) << b;
    return captured;
}

void ensure_ir(TapPort &port, size_t device, uint32_t code) {
    const size_t n = port.size();
    std::vector<uint32_t> codes(n);
    bool same = true;
    for (size_t i = 0; i < n; ++i) {
        codes[i] = i == device ? code : bypass_code(port.ir_length(i));
        const std::optional<uint32_t> now = port.instruction_in_effect(i);
        same = same && now && *now == codes[i];
    }
    if (!same || port.state() != TapState::idle) load_ir(port, codes, false);
}

void check_node(const TapPort &port, size_t device, uint32_t node) {
    if (device >= port.size()) throw std::out_of_range("no such device on the chain");
    if (node >= port.node_count(device)) throw std::out_of_range("no such node on the device");
}

// select(), its cycles perhaps still kept by the port (no flush).
void select_bits_of(TapPort &port, size_t device, uint32_t node, uint32_t vir) {
    check_node(port, device, node);
    const size_t n = port.size();
    const HubSelect want{node, vir, uint32_t(n - 1)};
    // A selection already in effect clocks nothing: the hub holds it until a
    // reset or another selection.
    const std::optional<HubSelect> now = port.selection_in_effect(device);
    if (now && *now == want) return;
    ensure_ir(port, device, ir_hub_select);
    const uint64_t after = n - 1 - device; // bypass bits between it and TDO
    const uint32_t value = pack_select(want);
    std::vector<uint8_t> in((select_bits + n + 7) / 8);
    for (unsigned b = 0; b < select_bits; ++b) set_bit(in, after + b, (value >> b) & 1);
    shift_plain(port, in, select_bits + n - 1, true, false);
}

// Every captured bit of the scan reads 0.
void zero_out(Scan &scan) {
    for (uint64_t b = 0; b < scan.length(); b += 64)
        scan.out_bits(b, unsigned(std::min<uint64_t>(64, scan.length() - b)), 0);
}

// The selection and the data instruction, then to Shift-DR (or, for no bits
// at all, through Capture-DR to Exit1-DR). Answers the scan's clocks.
uint64_t enter_node_scan(TapPort &port, size_t device, uint32_t node, uint32_t vir,
                         uint32_t length) {
    select_bits_of(port, device, node, vir); // nothing clocked when it is in effect
    ensure_ir(port, device, ir_hub_data);
    const uint64_t m = uint64_t(length) + (port.size() - 1);
    walk(port, m == 0 ? 0x5 : 0x1, 3);
    return m;
}

} // namespace

void reset(TapPort &port) {
    walk(port, 0x1f, 6);
    port.flush();
}

std::vector<uint32_t> scan_ir(TapPort &port, const std::vector<uint32_t> &codes) {
    std::vector<uint32_t> captured = load_ir(port, codes, true);
    port.flush();
    return captured;
}

void select(TapPort &port, size_t device, uint32_t node, uint32_t vir) {
    select_bits_of(port, device, node, vir);
    port.flush();
}

std::shared_ptr<NodeModel> clock_scan(TapPort &port, size_t device, uint32_t node, uint32_t vir,
                                      uint32_t length) {
    FastPath *fast = port.fast_path();
    if (fast == nullptr) throw std::logic_error("the port has no fast path");
    check_node(port, device, node);
    const uint64_t m = enter_node_scan(port, device, node, vir, length);
    // The m bits in bulk: the node's scan is the caller's.
    std::shared_ptr<NodeModel> model = fast->skip_node_scan(device, m);
    walk(port, 0x1, 2); // Exit1-DR to Update-DR to Run-Test/Idle
    port.flush();
    return model;
}

bool scan(TapPort &port, size_t device, uint32_t node, uint32_t vir, Scan &scan) {
    check_node(port, device, node);
    const uint32_t l = scan.length();
    if (port.fast_path() != nullptr) {
        std::shared_ptr<NodeModel> model = clock_scan(port, device, node, vir, l);
        try {
            model->scan(vir, scan);
        } catch (const DesignFailure &) {
            zero_out(scan);
            return false;
        }
        return true;
    }
    // Every bit across the chain: the node's bits at TDI and TDO are those
    // after the bypass bits of the devices between it and TDO.
    const uint64_t after = port.size() - 1 - device;
    const uint64_t failed = port.failed_scans();
    const uint64_t m = enter_node_scan(port, device, node, vir, l);
    std::vector<uint8_t> in((m + 7) / 8);
    for (uint64_t b = 0; b < l; b += 64) {
        const unsigned k = unsigned(std::min<uint64_t>(64, l - b));
        const uint64_t v = scan.in_bits(b, k);
        for (unsigned j = 0; j < k; ++j) set_bit(in, after + b + j, (v >> j) & 1);
    }
    Shifted s;
    // A scan that captures nothing still reads its last bit: the answer tells
    // that the scan has crossed a port whose bits cross a wire.
    if (m > 0) s = shift_bits(port, in, m, scan.captures() ? 0 : m - 1);
    walk(port, 0x1, 2);
    port.flush();
    held_bits(port, s);
    if (scan.captures())
        for (uint64_t b = 0; b < l; b += 64) {
            const unsigned k = unsigned(std::min<uint64_t>(64, l - b));
            uint64_t v = 0;
            for (unsigned j = 0; j < k; ++j) v |= uint64_t(bit_of(s.out, after + b + j)) << j;
            scan.out_bits(b, k, v);
        }
    return port.failed_scans() == failed;
}

} // namespace tap
} // namespace vyk_sim
