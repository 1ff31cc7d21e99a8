// SPDX-License-Identifier: Apache-2.0
// The board's state as a program reads it: each entry under its own mutex
// (the board's taken for a moment under it, to name the clients of its node
// locks, as the lock order allows), then the handles under the board's.
// Entries are read one after the other, so the copy is exact for each
// entry, not for the board as a whole at one instant.
#include <map>

#include "board_impl.hpp"

namespace vyk_sim {

Board::Snapshot Board::snapshot() const {
    Snapshot out;
    std::map<uint64_t, Snapshot::Client> clients;
    for (Impl::Entry *e : impl_->all_entries()) {
        Snapshot::Chain c;
        c.entry = e->index;
        c.hardware = e->hardware_name.value_or("");
        std::vector<uintptr_t> lock_holders;
        {
            std::lock_guard<std::mutex> g(e->mutex);
            c.owner_thread = e->locked ? e->owner : 0;
            c.waiters = e->waiters.size();
            c.handles = e->open.size();
            c.owner = e->held     ? Snapshot::Chain::Owner::remote_bitbang
                      : e->locked ? Snapshot::Chain::Owner::library
                                  : Snapshot::Chain::Owner::none;
            for (const auto &d : e->devices)
                for (const auto &n : d.nodes) {
                    c.node_lock_waiters += n.waiters.size();
                    if (n.lock_owner == 0) continue;
                    ++c.node_locks;
                    lock_holders.push_back(n.lock_owner);
                }
            std::lock_guard<std::mutex> b(impl_->mutex);
            for (uintptr_t h : lock_holders) {
                auto it = impl_->handles.find(h);
                if (it != impl_->handles.end()) ++clients[it->second.client].node_locks;
            }
        }
        out.node_locks += c.node_locks;
        out.chains.push_back(std::move(c));
    }
    std::lock_guard<std::mutex> g(impl_->mutex);
    for (const auto &[id, h] : impl_->handles) {
        auto &c = clients[h.client];
        ++c.handles;
    }
    out.handles = impl_->handles.size();
    for (auto &[id, c] : clients) {
        c.id = id;
        out.clients.push_back(c);
    }
    return out;
}

} // namespace vyk_sim
