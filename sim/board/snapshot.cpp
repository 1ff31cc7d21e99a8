// SPDX-License-Identifier: Apache-2.0
// The board's state as a program reads it: a copy taken under the board's
// mutex, then each chain's own mutex for whether a TAP-level client drives it.
#include <algorithm>
#include <map>

#include "board_impl.hpp"

namespace vyk_sim {

Board::Snapshot Board::snapshot() const {
    Snapshot out;
    std::vector<Impl::Tap *> taps;
    std::unique_lock<std::mutex> g(impl_->mutex);
    std::map<uint64_t, Snapshot::Client> clients;
    for (const auto &[id, h] : impl_->handles) {
        auto &c = clients[h.client];
        c.id = h.client;
        ++c.handles;
    }
    out.handles = impl_->handles.size();
    for (size_t i = 0; i < impl_->hardware.size(); ++i) {
        const auto &hw = impl_->hardware[i];
        Snapshot::Chain c;
        c.entry = i;
        c.hardware = hw.hardware_name.value_or("");
        c.owner_thread = hw.locked ? hw.owner : 0;
        c.waiters = hw.waiters.size();
        taps.push_back(hw.tap.get());
        c.owner = hw.locked ? Snapshot::Chain::Owner::library : Snapshot::Chain::Owner::none;
        for (size_t d : hw.devices)
            for (const auto &n : impl_->devices[d].nodes) {
                c.node_locks += n.lock_owner != 0;
                c.node_lock_waiters += n.waiters.size();
                if (n.lock_owner == 0) continue;
                auto h = impl_->handles.find(n.lock_owner);
                if (h != impl_->handles.end()) ++clients[h->second.client].node_locks;
            }
        out.node_locks += c.node_locks;
        out.chains.push_back(std::move(c));
    }
    for (auto &[id, c] : clients)
        out.clients.push_back(c);
    g.unlock();
    // A chain's own mutex is never taken under the board's: whether a
    // TAP-level client drives it is read after. (An entry's Tap lives as
    // long as the board.)
    for (size_t i = 0; i < taps.size(); ++i) {
        if (taps[i] == nullptr) continue;
        std::lock_guard<std::mutex> t(taps[i]->mutex);
        if (taps[i]->held) out.chains[i].owner = Snapshot::Chain::Owner::remote_bitbang;
    }
    return out;
}

} // namespace vyk_sim
