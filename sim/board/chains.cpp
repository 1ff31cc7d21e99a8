// SPDX-License-Identifier: Apache-2.0
// The chain of each hardware entry: its port, built from the entry's devices
// on first use. An entry's chain is the simulated one (sim/chain/chain.hpp),
// whose models are the entry's nodes; an entry marked bit_level reaches it
// through its bits alone, as a chain without a fast path. An entry whose
// chain is external reaches a remote_bitbang target instead
// (sim/chain/external_chain.hpp), attached (connected and its IDCODEs
// checked) when the port is made.
#include <stdexcept>

#include "../chain/chain.hpp"
#include "../chain/external_chain.hpp"
#include "board_impl.hpp"
#include "log.hpp"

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

namespace {
std::unique_ptr<ExternalChain> make_external_chain(const Board::Impl::Entry &e) {
    std::vector<ExternalChain::Device> devs;
    for (const auto &dev : e.devices)
        devs.push_back({dev.id, ir_length_of(dev), dev.nodes.size(), dev.name});
    return std::make_unique<ExternalChain>("hardware entry " + std::to_string(e.index),
                                           *e.external_path, std::move(devs),
                                           int(e.external_timeout_ms));
}

Board::Impl::Entry &existing_entry(Board::Impl &s, size_t hardware) {
    Board::Impl::Entry *e = s.entry(hardware);
    if (e == nullptr) throw std::out_of_range("no such hardware entry");
    return *e;
}
} // namespace

void Board::set_external_chain(size_t hardware, std::string path, uint32_t timeout_ms) {
    Impl::Entry &e = existing_entry(*impl_, hardware);
    if (path.empty()) throw std::invalid_argument("an external chain needs a socket path");
    if (timeout_ms == 0)
        throw std::invalid_argument("an external chain's time-out is at least 1 ms");
    std::lock_guard<std::mutex> g(e.mutex);
    if (e.port_) throw std::logic_error("the chain is in use already");
    e.external_path = std::move(path);
    e.external_timeout_ms = timeout_ms;
}

std::optional<std::string> Board::external_chain(size_t hardware) const {
    Impl::Entry *e = impl_->entry(hardware);
    if (e == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> g(e->mutex);
    return e->external_path;
}

std::string Board::attach_external_chains() {
    std::string why;
    for (Impl::Entry *e : impl_->all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        if (!e->external_path || e->port_) continue;
        // Made here rather than by port(), which would log the failure: the
        // caller tells it.
        auto ext = make_external_chain(*e);
        const std::string failed = ext->attach();
        e->port_ = std::move(ext);
        if (!failed.empty())
            why += (why.empty() ? "" : "; ") +
                   ("hardware entry " + std::to_string(e->index) +
                    ": the remote_bitbang target at unix:" + *e->external_path + " " + failed);
    }
    return why;
}

TapPort &Board::Impl::Entry::port() {
    if (!port_ && external_path) {
        auto ext = make_external_chain(*this);
        const std::string why = ext->attach();
        if (!why.empty())
            log::line(log::Level::warning,
                      "hardware entry %zu: the remote_bitbang target at unix:%s %s; the chain's "
                      "scans fail",
                      index, external_path->c_str(), why.c_str());
        port_ = std::move(ext);
    }
    if (!port_) {
        port_ = simulated_chain(devices);
        if (bit_level) port_ = std::make_unique<BitLevel>(std::move(port_));
    }
    return *port_;
}

} // namespace vyk_sim
