// SPDX-License-Identifier: Apache-2.0
// The kji_* operations on one board: topology, locks, selection and scans.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "../chain/operations.hpp"
#include "board_impl.hpp"
#include "service.hpp"
#include "vyk_sim/peer.hpp"

namespace vyk_sim {
uintptr_t new_token(size_t entry);
}

using namespace vyk_sim;
using Impl = Board::Impl;

namespace {

uintptr_t token(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Takes an entry's mutex as a call does. Its holders keep it for a few
// microseconds (the TAP's walk, the cable's charge); a thread that finds it
// held tries again for about as long before it sleeps, since being put to
// sleep and woken again costs more than the wait. Clients that share a chain
// so take turns at it without a context switch each.
void lock_entry(std::mutex &m) {
    for (int i = 0; i < 200; ++i) {
        if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    m.lock();
}

// One call on a board. `journal` and `journal_bits` are the journal's
// settings as the call began.
struct Call {
    Call(Board &b, const Caller &w) : s(b.impl()), who(w) {}
    Impl &s;
    const Caller &who;
    JournalEntry e;
    bool journal = false;
    uint32_t journal_bits = 0;
};

// Every call: counted, answered by an injected fault or by `body`, journalled.
// `body` runs with no lock held and takes what it needs: the mutex of the one
// entry that it works on, or the board's mutex for a moment (see the lock
// order in board_impl.hpp). The count is atomic, and the board's mutex is
// taken only while faults are armed or the journal is on, so that calls on
// different chains do not wait for each other here. The arguments are copied,
// and `more` adds to the entry, only while the journal is on, so that a call
// costs no allocation otherwise.
struct NoMore {
    void operator()(JournalEntry &) const {}
};
template <class Body, class More = NoMore>
KJI_ERROR serve(Board &b, const Caller &who, Op op, std::initializer_list<uint64_t> args,
                Body &&body, More &&more = {}) {
    Call c(b, who);
    c.e.op = op;
    KJI_ERROR r = c.s.count_and_fault(op);
    if (c.s.journal_on) {
        std::lock_guard<std::mutex> g(c.s.mutex);
        c.journal = c.s.journal_on;
        c.journal_bits = c.s.journal_bits;
        if (c.journal) {
            c.e.args.assign(args.begin(), args.end());
            more(c.e);
        }
    }
    if (r == 0) r = body(c);
    if (!c.s.journal_on) return r;
    c.e.result = r;
    std::lock_guard<std::mutex> g(c.s.mutex);
    c.s.record(std::move(c.e));
    return r;
}

std::vector<uint8_t> copy_bits(const void *bits, uint32_t n, uint32_t cap) {
    if (bits == nullptr) return {};
    const uint32_t kept = std::min(n, cap);
    std::vector<uint8_t> v((kept + 7) / 8);
    if (!v.empty()) {
        std::memcpy(v.data(), bits, v.size());
        if (kept % 8) v.back() &= uint8_t((1u << (kept % 8)) - 1);
    }
    return v;
}

// An open handle of the calling client, with its entry's mutex locked in
// `lk` on return (unlocked when the handle is unknown: nullptr); another
// client's handles are unknown to it. The handle's value names its entry,
// and the entry lists what is open on it, so that only the entry's mutex is
// taken. While `lk` is held the handle stays open: only close_handle closes
// one, under the entry's mutex.
Impl::Handle *open_handle(Call &c, KJI_OPEN handle, std::unique_lock<std::mutex> &lk) {
    Impl::Entry *e = c.s.entry_of_token(token(handle));
    if (e == nullptr) return nullptr;
    lock_entry(e->mutex);
    lk = std::unique_lock<std::mutex>(e->mutex, std::adopt_lock);
    Impl::Handle *h = e->find_open(token(handle));
    if (h == nullptr || h->client != c.who.client) {
        lk.unlock();
        return nullptr;
    }
    return h;
}

// The entry's mutex held: whether a handle on it is still open.
bool still_open(const Impl::Entry &e, KJI_OPEN handle) {
    return e.find_open(token(handle)) != nullptr;
}

Impl::Device &device_of(const Impl::Handle &h) { return h.entry->devices[h.device]; }
Impl::Node &node_of(const Impl::Handle &h) { return device_of(h).nodes[h.node]; }

// The handle must be open and hold its node's lock; its entry locked in `lk`.
KJI_ERROR locked_handle(Call &c, KJI_OPEN handle, std::unique_lock<std::mutex> &lk,
                        Impl::Handle *&h) {
    h = open_handle(c, handle, lk);
    if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
    if (node_of(*h).lock_owner != token(handle)) return KJI_SIM_ERR_NODE_NOT_LOCKED;
    return 0;
}

// The entry's mutex held: the chain must be locked by the calling thread.
KJI_ERROR locked_by_caller(const Call &c, const Impl::Entry &e) {
    if (!e.locked || e.owner != c.who.thread) return KJI_SIM_ERR_CHAIN_NOT_LOCKED;
    return 0;
}

// Waits in arrival order among the entry's waiters: takes a ticket, and is
// granted once `free()` holds and no earlier ticket waits. Answers whether it
// was granted before the time-out; `gone()` ends the wait early (the thing
// waited for went away). `lk` holds the entry's mutex.
template <class Free, class Gone>
bool wait_in_turn(Impl::Entry &e, std::unique_lock<std::mutex> &lk, std::deque<uint64_t> &waiters,
                  uint32_t timeout_ms, Free &&free, Gone &&gone) {
    if (waiters.empty() && free()) return true;
    const uint64_t ticket = e.next_ticket++;
    waiters.push_back(ticket);
    const bool got = e.changed.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        return gone() || (waiters.front() == ticket && free());
    });
    waiters.erase(std::find(waiters.begin(), waiters.end(), ticket));
    // The next in line may now be the first, or the thing may be free.
    e.changed.notify_all();
    return got && !gone();
}

} // namespace

namespace vyk_sim::service {

KJI_ERROR get_hardware(Board &b, const Caller &who, uint32_t *count, KJI_HARDWARE *hardware,
                       uint32_t timeout_ms) {
    return serve(
        b, who, Op::get_hardware, {count ? *count : 0, timeout_ms}, [&](Call &c) -> KJI_ERROR {
            std::lock_guard<std::mutex> g(c.s.mutex);
            if (!c.s.available) return KJI_SIM_ERR_NO_BOARD;
            return fill_list(count, hardware, c.s.entry_count, [&](size_t i) {
                const Impl::Entry &hw = *c.s.entries[i];
                hardware[i].chain = reinterpret_cast<KJI_CHAIN>(hw.chain);
                hardware[i].hardware_name = hw.hardware_name ? hw.hardware_name->c_str() : nullptr;
                hardware[i].port_name = hw.port_name ? hw.port_name->c_str() : nullptr;
                hardware[i].server_name = hw.server_name ? hw.server_name->c_str() : nullptr;
            });
        });
}

KJI_ERROR lock_chain(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t timeout_ms) {
    return serve(b, who, Op::lock_chain, {token(chain), timeout_ms}, [&](Call &c) -> KJI_ERROR {
        Impl::Entry *hw = c.s.entry_of(chain);
        if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
        std::unique_lock<std::mutex> lk(hw->mutex);
        // Locking again from the thread that holds the lock is granted.
        if (hw->locked && hw->owner == who.thread) return 0;
        if (!wait_in_turn(
                *hw, lk, hw->waiters, timeout_ms, [&] { return !hw->locked; },
                [] { return false; }))
            return KJI_SIM_ERR_CHAIN_TIMEOUT;
        hw->locked = true;
        hw->owner = who.thread;
        return 0;
    });
}

KJI_ERROR unlock_chain(Board &b, const Caller &who, KJI_CHAIN chain) {
    return serve(b, who, Op::unlock_chain, {token(chain)}, [&](Call &c) -> KJI_ERROR {
        Impl::Entry *hw = c.s.entry_of(chain);
        if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
        std::lock_guard<std::mutex> g(hw->mutex);
        if (KJI_ERROR r = locked_by_caller(c, *hw)) return r;
        hw->locked = false;
        hw->owner = 0;
        hw->changed.notify_all();
        return 0;
    });
}

KJI_ERROR read_device_chain(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t *count,
                            KJI_DEVICE *devices, int flag) {
    return serve(b, who, Op::read_device_chain, {token(chain), count ? *count : 0, uint64_t(flag)},
                 [&](Call &c) -> KJI_ERROR {
                     Impl::Entry *hw = c.s.entry_of(chain);
                     if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
                     std::lock_guard<std::mutex> g(hw->mutex);
                     if (KJI_ERROR r = locked_by_caller(c, *hw)) return r;
                     return fill_list(count, devices, hw->devices.size(), [&](size_t i) {
                         const auto &dev = hw->devices[i];
                         devices[i].device_id = dev.id;
                         devices[i].device_name = dev.name ? dev.name->c_str() : nullptr;
                     });
                 });
}

KJI_ERROR get_nodes(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t device_index,
                    uint32_t *node_ids, uint32_t *count) {
    return serve(b, who, Op::get_nodes, {token(chain), device_index, count ? *count : 0},
                 [&](Call &c) -> KJI_ERROR {
                     Impl::Entry *hw = c.s.entry_of(chain);
                     if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
                     std::lock_guard<std::mutex> g(hw->mutex);
                     if (KJI_ERROR r = locked_by_caller(c, *hw)) return r;
                     if (device_index >= hw->devices.size()) return KJI_SIM_ERR_BAD_DEVICE;
                     const auto &nodes = hw->devices[device_index].nodes;
                     return fill_list(count, node_ids, nodes.size(),
                                      [&](size_t i) { node_ids[i] = nodes[i].id; });
                 });
}

KJI_ERROR open_node(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t device_index,
                    uint32_t node_id, KJI_OPEN *handle, const KJI_CLAIM *claims,
                    uint32_t claim_count, const char *app_name) {
    // The journal keeps the claims after the arguments, and the application name.
    auto more = [&](JournalEntry &e) {
        if (claims != nullptr)
            for (uint32_t i = 0; i < claim_count && i < 64; ++i) {
                e.args.push_back(claims[i].kind);
                e.args.push_back(claims[i].value);
            }
        if (app_name != nullptr) e.text = app_name;
    };
    const std::initializer_list<uint64_t> args{token(chain), device_index, node_id, claim_count};
    return serve(
        b, who, Op::open_node, args,
        [&](Call &c) -> KJI_ERROR {
            Impl::Entry *hw = c.s.entry_of(chain);
            if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
            std::lock_guard<std::mutex> g(hw->mutex);
            if (KJI_ERROR r = locked_by_caller(c, *hw)) return r;
            if (handle == nullptr || (claims == nullptr && claim_count > 0))
                return KJI_SIM_ERR_NULL_ARGUMENT;
            if (device_index >= hw->devices.size()) return KJI_SIM_ERR_BAD_DEVICE;
            const auto &nodes = hw->devices[device_index].nodes;
            auto it = std::find_if(nodes.begin(), nodes.end(),
                                   [&](const Impl::Node &n) { return n.id == node_id; });
            if (it == nodes.end()) return KJI_SIM_ERR_BAD_NODE_ID;
            Impl::Handle h{who.client, hw, device_index, size_t(it - nodes.begin()), {}};
            // Claims of kind 1 grant the virtual instruction named by their value.
            for (uint32_t i = 0; i < claim_count; ++i)
                if (claims[i].kind == 1) h.claimed.push_back(claims[i].value);
            const uintptr_t t = new_token(hw->index);
            Impl::Handle *made = nullptr;
            {
                std::lock_guard<std::mutex> gb(c.s.mutex);
                made = &c.s.handles.emplace(t, std::move(h)).first->second;
            }
            hw->open.push_back({t, made});
            *handle = reinterpret_cast<KJI_OPEN>(t);
            return 0;
        },
        more);
}

KJI_ERROR get_node_info(Board &b, const Caller &who, KJI_OPEN handle, uint32_t *node_info) {
    return serve(b, who, Op::get_node_info, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        std::unique_lock<std::mutex> lk;
        auto *h = open_handle(c, handle, lk);
        if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
        if (node_info == nullptr) return KJI_SIM_ERR_NULL_ARGUMENT;
        *node_info = node_of(*h).info;
        return 0;
    });
}

namespace {
// Closes an open handle, releasing its node lock; its entry's mutex held.
void close_handle(Impl &s, uintptr_t t, const Impl::Handle &h) {
    Impl::Entry &e = *h.entry;
    auto &n = node_of(h);
    if (n.lock_owner == t) {
        n.lock_owner = 0;
        n.lock_thread = 0;
    }
    e.open.erase(std::find_if(e.open.begin(), e.open.end(),
                              [&](const Impl::Entry::Open &o) { return o.token == t; }));
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.handles.erase(t); // `h` goes with it
    }
    e.changed.notify_all();
}
} // namespace

KJI_ERROR close_device(Board &b, const Caller &who, KJI_OPEN handle) {
    return serve(b, who, Op::close_device, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        std::unique_lock<std::mutex> lk;
        auto *h = open_handle(c, handle, lk);
        if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
        close_handle(c.s, token(handle), *h);
        return 0;
    });
}

KJI_ERROR lock(Board &b, const Caller &who, KJI_OPEN handle, uint32_t timeout_ms,
               KJI_PACK_STYLE pack_style) {
    return serve(b, who, Op::lock, {token(handle), timeout_ms, pack_style},
                 [&](Call &c) -> KJI_ERROR {
                     std::unique_lock<std::mutex> lk;
                     auto *h = open_handle(c, handle, lk);
                     if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
                     Impl::Entry &e = *h->entry;
                     Impl::Node &n = node_of(*h);
                     const uintptr_t t = token(handle);
                     // The holder's own thread may lock again (the library does so while it
                     // retries a busy selection); another thread sharing the handle is
                     // refused at once, so that it can never scan inside the holder's scan.
                     auto held_by_handle = [&]() -> KJI_ERROR {
                         return n.lock_thread == who.thread ? 0 : KJI_SIM_ERR_HANDLE_BUSY;
                     };
                     if (n.lock_owner == t) return held_by_handle();
                     // While it waits the handle may be closed (and `h` with it).
                     const bool got = wait_in_turn(
                         e, lk, n.waiters, timeout_ms,
                         [&] { return n.lock_owner == 0 || n.lock_owner == t; },
                         [&] { return !still_open(e, handle); });
                     if (!still_open(e, handle)) return KJI_SIM_ERR_BAD_HANDLE; // closed meanwhile
                     if (!got) return KJI_SIM_ERR_NODE_TIMEOUT;
                     if (n.lock_owner == t) return held_by_handle();
                     n.lock_owner = t;
                     n.lock_thread = who.thread;
                     return 0;
                 });
}

KJI_ERROR unlock(Board &b, const Caller &who, KJI_OPEN handle) {
    return serve(b, who, Op::unlock, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        std::unique_lock<std::mutex> lk;
        Impl::Handle *h = nullptr;
        if (KJI_ERROR r = locked_handle(c, handle, lk, h)) return r;
        auto &n = node_of(*h);
        n.lock_owner = 0;
        n.lock_thread = 0;
        h->entry->changed.notify_all();
        return 0;
    });
}

namespace {
// "SIMDEV:1": the node as the trace names it; the entry's mutex held.
std::string node_label(const Impl::Handle &h) {
    const auto &dev = device_of(h);
    return (dev.name ? *dev.name : "device") + ":" + std::to_string(dev.nodes[h.node].id);
}

// A node scan clocked on the chain whose model has yet to end its scan;
// ended at the latest when it goes.
class InFlight {
public:
    explicit InFlight(Impl::Entry &e) : e_(&e) {}
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    ~InFlight() { end(); }
    void end() {
        if (e_ == nullptr) return;
        lock_entry(e_->mutex);
        std::lock_guard<std::mutex> g(e_->mutex, std::adopt_lock);
        if (--e_->in_flight == 0) e_->changed.notify_all();
        e_ = nullptr;
    }

private:
    Impl::Entry *e_;
};

// The entry's mutex held: runs `op(port, position)` on the handle's chain
// and charges the TCK cycles it clocked as one round trip, or nothing when
// it clocked none (a selection already in effect sends nothing down the
// cable: no round trip, no time). Answers what the call still owes the
// cable (wait for it without the mutex), or `held` in `refused` without
// touching the chain while a TAP-level client drives it.
template <class Op>
CableWait on_chain(Call &c, const Impl::Handle &h, bool selection, uint32_t ir, KJI_ERROR held,
                   KJI_ERROR &refused, Op &&op) {
    Impl::Entry &e = *h.entry;
    refused = 0;
    if (e.held) {
        refused = held;
        return {};
    }
    TapPort &port = e.port();
    const uint64_t before = port.tck();
    op(port, h.device);
    const uint64_t tck = port.tck() - before;
    if (tck == 0) return {};
    return c.s.charge(
        e, c.who.client, [&] { return node_label(h); }, selection, ir, 1, tck);
}
} // namespace

KJI_ERROR access_overlay(Board &b, const Caller &who, KJI_OPEN handle, uint32_t instruction,
                         uint32_t *captured) {
    return serve(b, who, Op::access_overlay, {token(handle), instruction, token(captured)},
                 [&](Call &c) -> KJI_ERROR {
                     CableWait owed;
                     uint32_t before = 0;
                     Impl::Entry *entry = nullptr;
                     size_t device = 0, node = 0;
                     {
                         std::unique_lock<std::mutex> lk;
                         Impl::Handle *h = nullptr;
                         if (KJI_ERROR r = locked_handle(c, handle, lk, h)) return r;
                         // Another thread is walking the chain: busy, retry.
                         const Impl::Entry &hw = *h->entry;
                         if (hw.locked && hw.owner != who.thread) return KJI_RETRY_OVERLAY;
                         // The hub's virtual instruction register has 8 bits.
                         if (instruction > 0xff || std::find(h->claimed.begin(), h->claimed.end(),
                                                             instruction) == h->claimed.end())
                             return KJI_SIM_ERR_NOT_CLAIMED;
                         const auto &n = node_of(*h);
                         before = n.ir_valid ? n.ir : 0;
                         entry = h->entry;
                         device = h->device;
                         node = h->node;
                         KJI_ERROR refused = 0;
                         owed =
                             on_chain(c, *h, true, instruction, KJI_RETRY_OVERLAY, refused,
                                      [&](TapPort &port, size_t position) {
                                          tap::select(port, position, uint32_t(node), instruction);
                                      });
                         if (refused != 0) return refused;
                     }
                     owed.wait(); // paced: until the scan has crossed the cable
                     // The instruction register captures the instruction before.
                     if (captured != nullptr) *captured = before;
                     lock_entry(entry->mutex);
                     std::lock_guard<std::mutex> g(entry->mutex, std::adopt_lock);
                     auto &now = entry->devices[device].nodes[node];
                     now.ir = instruction;
                     now.ir_valid = true;
                     return 0;
                 });
}

KJI_ERROR access_dr(Board &b, const Caller &who, KJI_OPEN handle, uint32_t length,
                    uint32_t scan_control, uint32_t write_offset, uint32_t write_length,
                    const void *write_bits, uint32_t read_offset, uint32_t read_length,
                    void *read_bits) {
    return serve(
        b, who, Op::access_dr,
        {token(handle), length, scan_control, write_offset, write_length, token(write_bits),
         read_offset, read_length, token(read_bits)},
        [&](Call &c) -> KJI_ERROR {
            std::optional<Scan> scan;
            // Peer calls are noted for the trace, when one is on.
            std::vector<peers::Call> peer_calls;
            bool tracing = false;
            size_t cable = 0;
            uint64_t start_ns = 0;
            uint32_t ir = 0;
            KJI_ERROR failed = 0;
            std::shared_ptr<NodeModel> model;
            std::shared_ptr<std::mutex> scan_mutex;
            Impl::Entry *entry = nullptr;
            CableWait owed;
            {
                std::unique_lock<std::mutex> lk;
                Impl::Handle *h = nullptr;
                if (KJI_ERROR r = locked_handle(c, handle, lk, h)) return r;
                auto &n = node_of(*h);
                if (!n.ir_valid) return KJI_SIM_ERR_NO_INSTRUCTION;
                if (uint64_t(write_offset) + write_length > length ||
                    uint64_t(read_offset) + read_length > length ||
                    (write_length > 0 && write_bits == nullptr) ||
                    (read_length > 0 && read_bits == nullptr))
                    return KJI_SIM_ERR_BAD_SCAN;
                scan.emplace(length, static_cast<const uint8_t *>(write_bits), write_offset,
                             write_length,
                             read_length ? static_cast<uint8_t *>(read_bits) : nullptr, read_offset,
                             read_length);
                ir = n.ir;
                scan_mutex = n.scan_mutex;
                entry = h->entry;
                cable = entry->index;
                tracing = c.s.tracing;
                const uint32_t node = uint32_t(h->node);
                KJI_ERROR refused = 0;
                owed = on_chain(c, *h, false, ir, KJI_SIM_ERR_CHAIN_HELD, refused,
                                [&](TapPort &port, size_t position) {
                                    if (port.fast_path() != nullptr) {
                                        // The chain clocks the scan under the entry's mutex (which
                                        // keeps every other scan of the chain out); the node's own
                                        // scan comes after it, outside the board's and the entry's
                                        // mutexes, so that a model whose design side takes its time
                                        // holds up only this call.
                                        model = tap::clock_scan(port, position, node, ir, length);
                                        ++entry->in_flight;
                                        return;
                                    }
                                    // Every bit across the port, the node scanned inside it.
                                    if (tracing) peers::record_calls(&peer_calls);
                                    if (!tap::scan(port, position, node, ir, *scan))
                                        failed = KJI_SIM_ERR_PEER;
                                    if (tracing) peers::record_calls(nullptr);
                                });
                if (refused != 0) return refused;
                start_ns = owed.start_ns;
            }
            owed.wait(); // paced: until the scan has crossed the cable
            if (model != nullptr) {
                // Counted off when the model's scan has ended, however it ends.
                InFlight in_flight(*entry);
                std::lock_guard<std::mutex> g(*scan_mutex);
                if (tracing) peers::record_calls(&peer_calls);
                try {
                    model->scan(ir, *scan);
                } catch (const DesignFailure &) {
                    failed = KJI_SIM_ERR_PEER; // the design side's peer failed; it said why
                }
                scan->finish(); // captured bits that the model left alone read 0
                if (tracing) peers::record_calls(nullptr);
            }
            if (tracing) {
                std::lock_guard<std::mutex> g(c.s.mutex);
                if (c.s.trace)
                    for (const auto &pc : peer_calls)
                        c.s.trace->peer_call(cable, who.client, pc.peer, pc.ok, start_ns,
                                             pc.duration_ns);
            }
            if (failed) return failed;
            if (c.journal) {
                const uint32_t cap = c.journal_bits;
                c.e.written = copy_bits(write_bits, write_length, cap);
                c.e.written_bits = std::min(write_length, cap);
                c.e.read = copy_bits(read_bits, read_length, cap);
                c.e.read_bits = std::min(read_length, cap);
            }
            return 0;
        });
}

KJI_ERROR attach_tap(Board &b, const Caller &who, size_t hardware, uint32_t timeout_ms,
                     const std::function<bool()> &stopping,
                     const std::function<void(const std::string &)> &waiting, TapLink &link,
                     std::string &why) {
    Impl &s = b.impl();
    Impl::Entry *e = s.entry(hardware);
    if (e == nullptr) {
        why = "no such hardware entry";
        return KJI_SIM_ERR_BAD_CHAIN;
    }
    Impl::Entry &hw = *e;
    std::unique_lock<std::mutex> lk(hw.mutex);
    link = {hardware, &hw.port(), &hw.mutex};
    auto open_nodes = [&] { return hw.open.size(); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto busy = [&](size_t open) {
        if (hw.locked || !hw.waiters.empty())
            return std::string("a library client holds the chain lock");
        return "library clients have " + std::to_string(open) + " node" + (open == 1 ? "" : "s") +
               " open on the chain";
    };
    for (bool told = false;; told = true) {
        const size_t open = open_nodes();
        if (!hw.locked && hw.waiters.empty() && open == 0) break;
        if (!told) {
            const std::string text = busy(open);
            lk.unlock();
            waiting(text);
            lk.lock();
            continue;
        }
        if (stopping()) {
            why = "the server stops";
            return KJI_SIM_ERR_CHAIN_TIMEOUT;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            why = busy(open) + " after " + std::to_string(timeout_ms) + " ms";
            return KJI_SIM_ERR_CHAIN_TIMEOUT;
        }
        hw.changed.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    hw.locked = true;
    hw.owner = who.thread;
    // Held from now on, no scan of the library's starts on the chain; the
    // node scans already clocked end first, so that no model scans twice at
    // once.
    hw.held = true;
    hw.changed.wait(lk, [&] { return hw.in_flight == 0; });
    return 0;
}

namespace {
// The entry's mutex held.
void charge_tap_locked(Impl &s, Impl::Entry &e, const Caller &who, uint64_t round_trips,
                       uint64_t tck) {
    if (round_trips == 0 && tck == 0) return;
    s.charge(
        e, who.client, [] { return std::string("remote_bitbang"); }, false, 0, round_trips, tck);
}
} // namespace

void charge_tap(Board &b, const Caller &who, const TapLink &link, uint64_t round_trips,
                uint64_t tck) {
    if (round_trips == 0 && tck == 0) return;
    Impl &s = b.impl();
    Impl::Entry &e = *s.entry(link.hardware);
    std::lock_guard<std::mutex> g(e.mutex);
    charge_tap_locked(s, e, who, round_trips, tck);
}

uint64_t detach_tap(Board &b, const Caller &who, const TapLink &link) {
    Impl &s = b.impl();
    Impl::Entry &hw = *s.entry(link.hardware);
    std::lock_guard<std::mutex> g(hw.mutex);
    TapPort &port = hw.port();
    port.trst(false);
    const uint64_t before = port.tck();
    tap::reset(port); // a node scan it leaves in Shift-DR ends here
    const uint64_t tck = port.tck() - before;
    hw.held = false;
    charge_tap_locked(s, hw, who, 0, tck);
    if (hw.locked && hw.owner == who.thread) {
        hw.locked = false;
        hw.owner = 0;
    }
    hw.changed.notify_all();
    return tck;
}

void drop_thread(Board &b, uint64_t thread) {
    for (Impl::Entry *e : b.impl().all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        if (e->locked && e->owner == thread) {
            e->locked = false;
            e->owner = 0;
        }
        for (auto &d : e->devices)
            for (auto &n : d.nodes)
                if (n.lock_owner != 0 && n.lock_thread == thread) {
                    n.lock_owner = 0;
                    n.lock_thread = 0;
                }
        e->changed.notify_all();
    }
}

void drop_client(Board &b, uint64_t client) {
    Impl &s = b.impl();
    std::vector<std::pair<uintptr_t, Impl::Entry *>> mine;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        for (const auto &h : s.handles)
            if (h.second.client == client) mine.push_back({h.first, h.second.entry});
    }
    for (const auto &m : mine) {
        std::lock_guard<std::mutex> ge(m.second->mutex);
        Impl::Handle *h = nullptr;
        {
            std::lock_guard<std::mutex> g(s.mutex);
            auto it = s.handles.find(m.first);
            if (it != s.handles.end()) h = &it->second;
        }
        if (h != nullptr) close_handle(s, m.first, *h);
    }
}

} // namespace vyk_sim::service
