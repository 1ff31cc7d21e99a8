// SPDX-License-Identifier: Apache-2.0
// The chain of each hardware entry: its port, built from the entry's devices
// on first use. Every entry's chain is the simulated one (sim/chain/chain.hpp),
// whose models are the entry's nodes; an entry marked bit_level reaches it
// through its bits alone, as a chain without a fast path.
#include "../chain/chain.hpp"
#include "board_impl.hpp"

namespace vyk_sim {

namespace {
uint32_t ir_length_of(const Board::Impl::Device &dev) {
    return dev.ir_length ? *dev.ir_length : dev.nodes.empty() ? 8 : 10;
}

std::unique_ptr<TapPort> simulated_chain(const std::vector<Board::Impl::Device> &devices) {
    std::vector<Chain::Device> devs;
    for (const auto &dev : devices) {
        Chain::Device cd;
        cd.idcode = dev.id;
        cd.ir_length = ir_length_of(dev);
        for (const auto &n : dev.nodes) cd.nodes.push_back(n.model);
        devs.push_back(std::move(cd));
    }
    return std::make_unique<Chain>(std::move(devs));
}

// The simulated chain's bits, held TDO and registers, without its fast path.
class BitLevel final : public TapPort {
public:
    explicit BitLevel(std::unique_ptr<TapPort> chain) : c_(std::move(chain)) {}
    size_t size() const override { return c_->size(); }
    uint32_t ir_length(size_t d) const override { return c_->ir_length(d); }
    size_t node_count(size_t d) const override { return c_->node_count(d); }
    void clock(bool tms, bool tdi) override { c_->clock(tms, tdi); }
    int tdo() const override { return c_->tdo(); }
    void trst(bool asserted) override { c_->trst(asserted); }
    uint64_t tck() const override { return c_->tck(); }
    TapState state() const override { return c_->state(); }
    uint64_t held_position() const override { return c_->held_position(); }
    uint64_t held_scans() const override { return c_->held_scans(); }
    bool held_tdo(uint64_t i) const override { return c_->held_tdo(i); }
    uint64_t failed_scans() const override { return c_->failed_scans(); }
    std::optional<uint32_t> instruction_in_effect(size_t d) const override {
        return c_->instruction_in_effect(d);
    }
    std::optional<HubSelect> selection_in_effect(size_t d) const override {
        return c_->selection_in_effect(d);
    }

private:
    std::unique_ptr<TapPort> c_;
};
} // namespace

TapPort &Board::Impl::Entry::port() {
    if (!port_) {
        port_ = simulated_chain(devices);
        if (bit_level) port_ = std::make_unique<BitLevel>(std::move(port_));
    }
    return *port_;
}

} // namespace vyk_sim
