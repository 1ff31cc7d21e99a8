// SPDX-License-Identifier: Apache-2.0
// The simulated chain at the TAP level: the controllers, the registers of
// each device, the hub, and its fast path.
#include "chain.hpp"

#include <algorithm>
#include <stdexcept>

#include "vyk_sim/peer.hpp"

namespace vyk_sim {

namespace {
bool bit_of(const std::vector<uint8_t> &v, uint64_t i) { return (v[i / 8] >> (i % 8)) & 1; }
// Only ever sets a bit, so the buffer has to start out zeroed. Bit 10 is bit 2 of byte 1.
void set_bit(std::vector<uint8_t> &v, uint64_t i, bool b) {
    if (b) v[i / 8] |= uint8_t(1u << (i % 8));
}
} // namespace

Chain::Chain(std::vector<Device> devices) {
    for (auto &layout : devices) {
        if (layout.ir_length < 2 || layout.ir_length > 32)
            throw std::invalid_argument("an instruction register has 2 to 32 bits");
        if (layout.nodes.size() > 16) throw std::invalid_argument("a hub serves at most 16 nodes");
        Dev d;
        d.has_idcode = layout.idcode & 1;
        d.layout = std::move(layout);
        devs_.push_back(std::move(d));
    }
    held_start_.resize(devs_.size());
    // As a server leaves it when it starts: reset, then Run-Test/Idle.
    enter(TapState::reset);
    state_ = TapState::idle;
}

// The select register can name any index from 0 to 15; one past the device's last node leaves the
// hub's data register a single bit.
bool Chain::hub_in_effect(const Dev &d) const {
    return !d.layout.nodes.empty() && d.hub_selected && d.sel.node < d.layout.nodes.size();
}

void Chain::clock(bool tms, bool tdi) {
    ++tck_;
    if (trst_) return; // held in Test-Logic-Reset
    switch (state_) {
    case TapState::capture_ir:
        for (auto &d : devs_) d.ir_shift = 1; // ...01
        break;
    case TapState::shift_ir: {
        bool carry = tdi;
        for (auto &d : devs_) {
            const bool out = d.ir_shift & 1;
            d.ir_shift = (d.ir_shift >> 1) | (uint64_t(carry) << (d.layout.ir_length - 1));
            carry = out;
        }
        break;
    }
    case TapState::capture_dr:
        capture_dr();
        break;
    case TapState::shift_dr:
        if (held_) {
            held_in_.push_back(tdi);
        } else {
            bool carry = tdi;
            for (auto &d : devs_) {
                const bool out = d.dr_shift & 1;
                d.dr_shift = (d.dr_shift >> 1) | (uint64_t(carry) << (d.dr_length - 1));
                carry = out;
            }
        }
        break;
    default:
        break;
    }
    const TapState next = tap_next(state_, tms);
    if (state_ == TapState::shift_dr && next != TapState::shift_dr && held_) finish_held();
    if (next == TapState::shift_dr && state_ != TapState::shift_dr)
        for (const auto &d : devs_)
            if (d.dr_hub) {
                start_held();
                break;
            }
    enter(next);
}

void Chain::trst(bool asserted) {
    trst_ = asserted;
    if (!asserted) return;
    // A node scan that TRST cuts has shifted its bits out already, and the
    // node keeps what it did while shifting: it is handed the bits so far.
    if (held_) finish_held(true);
    enter(TapState::reset);
}

void Chain::enter(TapState next) {
    switch (next) {
    case TapState::reset:
        for (auto &d : devs_) {
            d.ir = d.has_idcode ? ir_idcode : bypass(d.layout.ir_length);
            d.hub_selected = false;
            d.sel = {};
        }
        break;
    case TapState::update_ir:
        for (auto &d : devs_) d.ir = uint32_t(d.ir_shift) & bypass(d.layout.ir_length);
        break;
    case TapState::update_dr:
        update_dr();
        break;
    default:
        break;
    }
    state_ = next;
}

void Chain::capture_dr() {
    for (auto &d : devs_) {
        const bool hub = !d.layout.nodes.empty();
        d.dr_hub = false;
        d.dr_length = 1;
        d.dr_shift = 0;
        if (d.ir == ir_idcode && d.has_idcode) {
            d.dr_length = 32;
            d.dr_shift = d.layout.idcode;
        } else if (hub && d.ir == ir_hub_select) {
            d.dr_length = select_bits;
            d.dr_shift = d.hub_selected ? pack_select(d.sel) : 0;
        } else if (hub && d.ir == ir_hub_data && hub_in_effect(d)) {
            d.dr_hub = true;
        }
    }
}

void Chain::update_dr() {
    for (auto &d : devs_) {
        if (d.layout.nodes.empty() || d.ir != ir_hub_select) continue;
        // For example, 0x1052 selects node 2 with virtual instruction 5 and pad 1. An index past
        // the last node is still recorded, but no model is told.
        d.sel = unpack_select(uint32_t(d.dr_shift));
        d.hub_selected = true;
        if (d.sel.node < d.layout.nodes.size()) d.layout.nodes[d.sel.node]->select(d.sel.vir);
    }
}

int Chain::tdo() const {
    if (devs_.empty()) return 1;
    if (state_ == TapState::shift_ir) return int(devs_.back().ir_shift & 1);
    if (state_ == TapState::shift_dr) return held_ ? -1 : int(devs_.back().dr_shift & 1);
    return 1;
}

bool Chain::held_tdo(uint64_t i) const { return i < held_out_bits_ && bit_of(held_out_, i); }

void Chain::start_held() {
    held_ = true;
    held_in_.clear();
    // clock() does not shift the registers while the scan is held; finish_held() works out their
    // movement from these copies.
    for (size_t i = 0; i < devs_.size(); ++i) held_start_[i] = devs_[i].dr_shift;
}

// The held scan, device by device from TDI: each turns the bits that reach
// it into the bits it passes on. A scan that TRST cuts after M edges has
// M + 1 bits on TDO to tell: bit M went out at the last edge.
void Chain::finish_held(bool abandoned) {
    const uint64_t m = held_in_.size(), bits = abandoned ? m + 1 : m;
    std::vector<uint8_t> cur((bits + 7) / 8);
    for (uint64_t t = 0; t < m; ++t) set_bit(cur, t, held_in_[t]);
    for (size_t i = 0; i < devs_.size(); ++i) {
        Dev &d = devs_[i];
        std::vector<uint8_t> out((bits + 7) / 8);
        if (d.dr_hub) {
            // The node takes the L = M - pad bits that reach it after the
            // pad and shifts out all M: the hub passes its output bit b on
            // as its own bit b, past the node's L bits too.
            const uint64_t pad = d.sel.pad, l = m > pad ? m - pad : 0;
            std::vector<uint8_t> in((l + 7) / 8);
            for (uint64_t b = 0; b < l; ++b) set_bit(in, b, bit_of(cur, pad + b));
            Scan s(uint32_t(l), in.data(), 0, uint32_t(l), out.data(), 0, uint32_t(bits));
            s.set_shifted_out(bits);
            try {
                NodeModel &node = *d.layout.nodes[d.sel.node];
                if (abandoned)
                    node.abandon(d.sel.vir, s);
                else
                    node.scan(d.sel.vir, s);
                s.finish();
            } catch (const DesignFailure &) {
                // The design side failed (and said why): whatever the
                // model had answered goes, the node's bits read 0.
                std::fill(out.begin(), out.end(), uint8_t(0));
                ++failed_scans_;
            }
        } else {
            const uint64_t n = d.dr_length, start = held_start_[i];
            for (uint64_t t = 0; t < bits; ++t)
                set_bit(out, t, t < n ? (start >> t) & 1 : bit_of(cur, t - n));
            uint64_t reg = 0;
            for (uint64_t b = 0; b < n; ++b) {
                const bool v = b + m < n ? (start >> (b + m)) & 1 : bit_of(cur, b + m - n);
                reg |= uint64_t(v) << b;
            }
            d.dr_shift = reg;
        }
        cur = std::move(out);
    }
    held_out_ = std::move(cur);
    held_out_bits_ = bits;
    held_in_.clear();
    held_ = false;
    ++held_scans_;
}

std::optional<HubSelect> Chain::selection_in_effect(size_t device) const {
    const Dev &d = devs_.at(device);
    if (!d.hub_selected) return std::nullopt;
    return d.sel;
}

// The node scan's bits in bulk: the bypass registers end holding the zeros
// of the padding, and nothing reaches the node.
std::shared_ptr<NodeModel> Chain::skip_node_scan(size_t device, uint64_t clocks) {
    Dev &d = devs_.at(device);
    if (clocks > 0) {
        held_ = false;
        held_in_.clear();
        for (auto &other : devs_) other.dr_shift = 0;
        tck_ += clocks;
        state_ = TapState::exit1_dr;
    }
    return d.layout.nodes.at(d.sel.node);
}

} // namespace vyk_sim
