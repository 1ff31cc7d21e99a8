// SPDX-License-Identifier: Apache-2.0
// The chain of each hardware entry: its port, built from the entry's devices
// on first use. Every entry's chain is the simulated one (sim/chain/chain.hpp),
// whose models are the entry's nodes.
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
} // namespace

TapPort &Board::Impl::Entry::port() {
    if (!port_) port_ = simulated_chain(devices);
    return *port_;
}

} // namespace vyk_sim
