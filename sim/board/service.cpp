// SPDX-License-Identifier: Apache-2.0
// The kji_* operations on one board: topology, locks, selection and scans.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>

#include "board_impl.hpp"
#include "service.hpp"
#include "vyk_sim/peer.hpp"

namespace vyk_sim {
uintptr_t new_token();
}

using namespace vyk_sim;
using Impl = Board::Impl;

namespace {

uintptr_t token(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// One call on a board, with its state locked for the duration of the call.
struct Call {
    Call(Board &b, const Caller &w) : s(b.impl()), who(w), lock(s.mutex) {}
    Impl &s;
    const Caller &who;
    std::unique_lock<std::mutex> lock;
    JournalEntry e;
};

// Every call: counted, answered by an injected fault or by `body`, journalled.
// `body` runs with the board's state locked and must leave it locked. The
// arguments are copied, and `more` adds to the entry, only while the journal
// is on, so that a call costs no allocation otherwise.
struct NoMore {
    void operator()(JournalEntry &) const {}
};
template <class Body, class More = NoMore>
KJI_ERROR serve(Board &b, const Caller &who, Op op, std::initializer_list<uint64_t> args,
                Body &&body, More &&more = {}) {
    Call c(b, who);
    c.e.op = op;
    if (c.s.journal_on) {
        c.e.args.assign(args.begin(), args.end());
        more(c.e);
    }
    KJI_ERROR r = c.s.count_and_fault(op);
    if (r == 0) r = body(c);
    c.e.result = r;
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

// An open handle of the calling client; another client's handles are unknown
// to it.
Impl::Handle *find_handle(Call &c, KJI_OPEN h) {
    auto it = c.s.handles.find(token(h));
    if (it == c.s.handles.end() || it->second.client != c.who.client) return nullptr;
    return &it->second;
}

// The handle must be open and hold its node's lock.
KJI_ERROR locked_handle(Call &c, KJI_OPEN handle, Impl::Handle *&h) {
    h = find_handle(c, handle);
    if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
    if (c.s.node_of(*h).lock_owner != token(handle)) return KJI_SIM_ERR_NODE_NOT_LOCKED;
    return 0;
}

// The chain must be locked by the calling thread.
KJI_ERROR locked_chain(Call &c, KJI_CHAIN chain, Impl::Hardware *&hw) {
    hw = c.s.chain(chain);
    if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
    if (!hw->locked || hw->owner != c.who.thread) return KJI_SIM_ERR_CHAIN_NOT_LOCKED;
    return 0;
}

// Waits in arrival order: takes a ticket, and is granted once `free()` holds
// and no earlier ticket waits. Answers whether it was granted before the
// time-out; `gone()` ends the wait early (the thing waited for went away).
template <class Free, class Gone>
bool wait_in_turn(Call &c, std::deque<uint64_t> &waiters, uint32_t timeout_ms, Free &&free,
                  Gone &&gone) {
    if (waiters.empty() && free()) return true;
    const uint64_t ticket = c.s.next_ticket++;
    waiters.push_back(ticket);
    const bool got = c.s.changed.wait_for(c.lock, std::chrono::milliseconds(timeout_ms), [&] {
        return gone() || (waiters.front() == ticket && free());
    });
    waiters.erase(std::find(waiters.begin(), waiters.end(), ticket));
    // The next in line may now be the first, or the thing may be free.
    c.s.changed.notify_all();
    return got && !gone();
}

} // namespace

namespace vyk_sim::service {

KJI_ERROR get_hardware(Board &b, const Caller &who, uint32_t *count, KJI_HARDWARE *hardware,
                       uint32_t timeout_ms) {
    return serve(b, who, Op::get_hardware, {count ? *count : 0, timeout_ms},
                 [&](Call &c) -> KJI_ERROR {
        if (!c.s.available) return KJI_SIM_ERR_NO_BOARD;
        return fill_list(count, hardware, c.s.hardware.size(), [&](size_t i) {
            const auto &hw = c.s.hardware[i];
            hardware[i].chain = reinterpret_cast<KJI_CHAIN>(hw.chain);
            hardware[i].hardware_name = hw.hardware_name ? hw.hardware_name->c_str() : nullptr;
            hardware[i].port_name = hw.port_name ? hw.port_name->c_str() : nullptr;
            hardware[i].server_name = hw.server_name ? hw.server_name->c_str() : nullptr;
        });
    });
}

KJI_ERROR lock_chain(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t timeout_ms) {
    return serve(b, who, Op::lock_chain, {token(chain), timeout_ms}, [&](Call &c) -> KJI_ERROR {
        Impl::Hardware *hw = c.s.chain(chain);
        if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
        // Locking again from the thread that holds the lock is granted.
        if (hw->locked && hw->owner == who.thread) return 0;
        if (!wait_in_turn(c, hw->waiters, timeout_ms, [&] { return !hw->locked; },
                          [] { return false; }))
            return KJI_SIM_ERR_CHAIN_TIMEOUT;
        hw->locked = true;
        hw->owner = who.thread;
        return 0;
    });
}

KJI_ERROR unlock_chain(Board &b, const Caller &who, KJI_CHAIN chain) {
    return serve(b, who, Op::unlock_chain, {token(chain)}, [&](Call &c) -> KJI_ERROR {
        Impl::Hardware *hw = nullptr;
        if (KJI_ERROR r = locked_chain(c, chain, hw)) return r;
        hw->locked = false;
        hw->owner = 0;
        c.s.changed.notify_all();
        return 0;
    });
}

KJI_ERROR read_device_chain(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t *count,
                            KJI_DEVICE *devices, int flag) {
    return serve(b, who, Op::read_device_chain, {token(chain), count ? *count : 0, uint64_t(flag)},
                 [&](Call &c) -> KJI_ERROR {
                     Impl::Hardware *hw = nullptr;
                     if (KJI_ERROR r = locked_chain(c, chain, hw)) return r;
                     return fill_list(count, devices, hw->devices.size(), [&](size_t i) {
                         const auto &dev = c.s.devices[hw->devices[i]];
                         devices[i].device_id = dev.id;
                         devices[i].device_name = dev.name ? dev.name->c_str() : nullptr;
                     });
                 });
}

KJI_ERROR get_nodes(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t device_index,
                    uint32_t *node_ids, uint32_t *count) {
    return serve(b, who, Op::get_nodes, {token(chain), device_index, count ? *count : 0},
                 [&](Call &c) -> KJI_ERROR {
                     Impl::Hardware *hw = nullptr;
                     if (KJI_ERROR r = locked_chain(c, chain, hw)) return r;
                     if (device_index >= hw->devices.size()) return KJI_SIM_ERR_BAD_DEVICE;
                     const auto &nodes = c.s.devices[hw->devices[device_index]].nodes;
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
    return serve(b, who, Op::open_node, args, [&](Call &c) -> KJI_ERROR {
        Impl::Hardware *hw = nullptr;
        if (KJI_ERROR r = locked_chain(c, chain, hw)) return r;
        if (handle == nullptr || (claims == nullptr && claim_count > 0))
            return KJI_SIM_ERR_NULL_ARGUMENT;
        if (device_index >= hw->devices.size()) return KJI_SIM_ERR_BAD_DEVICE;
        const size_t d = hw->devices[device_index];
        const auto &nodes = c.s.devices[d].nodes;
        auto it = std::find_if(nodes.begin(), nodes.end(),
                               [&](const Impl::Node &n) { return n.id == node_id; });
        if (it == nodes.end()) return KJI_SIM_ERR_BAD_NODE_ID;
        Impl::Handle h{who.client, d, size_t(it - nodes.begin()), {}};
        // Claims of kind 1 grant the virtual instruction named by their value.
        for (uint32_t i = 0; i < claim_count; ++i)
            if (claims[i].kind == 1) h.claimed.push_back(claims[i].value);
        const uintptr_t t = new_token();
        c.s.handles.emplace(t, std::move(h));
        *handle = reinterpret_cast<KJI_OPEN>(t);
        return 0;
    }, more);
}

KJI_ERROR get_node_info(Board &b, const Caller &who, KJI_OPEN handle, uint32_t *node_info) {
    return serve(b, who, Op::get_node_info, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        auto *h = find_handle(c, handle);
        if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
        if (node_info == nullptr) return KJI_SIM_ERR_NULL_ARGUMENT;
        *node_info = c.s.node_of(*h).info;
        return 0;
    });
}

namespace {
// Closes an open handle, releasing its node lock.
void close_handle(Impl &s, uintptr_t t, const Impl::Handle &h) {
    auto &n = s.node_of(h);
    if (n.lock_owner == t) {
        n.lock_owner = 0;
        n.lock_thread = 0;
    }
    s.handles.erase(t);
    s.changed.notify_all();
}
} // namespace

KJI_ERROR close_device(Board &b, const Caller &who, KJI_OPEN handle) {
    return serve(b, who, Op::close_device, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        auto *h = find_handle(c, handle);
        if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
        close_handle(c.s, token(handle), *h);
        return 0;
    });
}

KJI_ERROR lock(Board &b, const Caller &who, KJI_OPEN handle, uint32_t timeout_ms,
               KJI_PACK_STYLE pack_style) {
    return serve(b, who, Op::lock, {token(handle), timeout_ms, pack_style},
                 [&](Call &c) -> KJI_ERROR {
        auto *h = find_handle(c, handle);
        if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
        Impl::Node &n = c.s.node_of(*h);
        const uintptr_t t = token(handle);
        // The holder's own thread may lock again (the library does so while it
        // retries a busy selection); another thread sharing the handle is
        // refused at once, so that it can never scan inside the holder's scan.
        auto held_by_handle = [&]() -> KJI_ERROR {
            return n.lock_thread == who.thread ? 0 : KJI_SIM_ERR_HANDLE_BUSY;
        };
        if (n.lock_owner == t) return held_by_handle();
        const bool got = wait_in_turn(
            c, n.waiters, timeout_ms, [&] { return n.lock_owner == 0 || n.lock_owner == t; },
            [&] { return find_handle(c, handle) == nullptr; });
        if (find_handle(c, handle) == nullptr) return KJI_SIM_ERR_BAD_HANDLE; // closed meanwhile
        if (!got) return KJI_SIM_ERR_NODE_TIMEOUT;
        if (n.lock_owner == t) return held_by_handle();
        n.lock_owner = t;
        n.lock_thread = who.thread;
        return 0;
    });
}

KJI_ERROR unlock(Board &b, const Caller &who, KJI_OPEN handle) {
    return serve(b, who, Op::unlock, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        Impl::Handle *h = nullptr;
        if (KJI_ERROR r = locked_handle(c, handle, h)) return r;
        auto &n = c.s.node_of(*h);
        n.lock_owner = 0;
        n.lock_thread = 0;
        c.s.changed.notify_all();
        return 0;
    });
}

namespace {
// "SIMDEV:1": the node as the trace names it.
std::string node_label(const Impl &s, const Impl::Handle &h) {
    const auto &dev = s.devices[h.device];
    return (dev.name ? *dev.name : "device") + ":" + std::to_string(dev.nodes[h.node].id);
}

// A node scan clocked on the chain whose model has yet to end its scan;
// ended at the latest when it goes.
class InFlight {
public:
    explicit InFlight(Impl::Tap &tap) : tap_(&tap) {}
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    ~InFlight() { end(); }
    void end() {
        if (tap_ == nullptr) return;
        std::lock_guard<std::mutex> g(tap_->mutex);
        if (--tap_->in_flight == 0) tap_->idle.notify_all();
        tap_ = nullptr;
    }

private:
    Impl::Tap *tap_;
};

// Runs `op(chain, position)` on the handle's chain under the chain's mutex,
// outside the board's, and charges the TCK cycles it clocked as one round
// trip, or nothing when it clocked none; paced, returns once they have
// crossed the cable. Answers `held`
// without touching the chain while a TAP-level client drives it.
template <class Op>
KJI_ERROR on_chain(Call &c, const Impl::Handle &h, bool selection, uint32_t ir, KJI_ERROR held, Op &&op,
                   uint64_t *start_ns = nullptr) {
    const size_t index = c.s.devices[h.device].hardware;
    Chain &chain = c.s.tap_chain(index);
    const size_t position = c.s.chain_position(h.device);
    Impl::Tap &tap = *c.s.hardware[index].tap;
    const std::string label = c.s.trace ? node_label(c.s, h) : std::string();
    c.lock.unlock();
    uint64_t tck = 0;
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(tap.mutex);
        refused = tap.held;
        if (!refused) {
            const uint64_t before = chain.tck();
            op(chain, position);
            tck = chain.tck() - before;
        }
    }
    c.lock.lock();
    if (refused) return held;
    // A call that clocked nothing (a selection already in effect) sends
    // nothing down the cable: no round trip, no time.
    if (tck == 0) return 0;
    const WireWait wire = c.s.charge(index, c.who.client, label, selection, ir, 1, tck);
    if (start_ns != nullptr) *start_ns = wire.start_ns;
    c.lock.unlock();
    wire.wait(); // paced: until the scan has crossed the cable
    c.lock.lock();
    return 0;
}
} // namespace

KJI_ERROR access_overlay(Board &b, const Caller &who, KJI_OPEN handle, uint32_t instruction,
                         uint32_t *captured) {
    return serve(b, who, Op::access_overlay, {token(handle), instruction, token(captured)},
                 [&](Call &c) -> KJI_ERROR {
                     Impl::Handle *h = nullptr;
                     if (KJI_ERROR r = locked_handle(c, handle, h)) return r;
                     // Another thread is walking the chain: busy, retry.
                     const auto &hw = c.s.hardware_of(*h);
                     if (hw.locked && hw.owner != who.thread) return KJI_RETRY_OVERLAY;
                     // The hub's virtual instruction register has 8 bits.
                     if (instruction > 0xff ||
                         std::find(h->claimed.begin(), h->claimed.end(), instruction) ==
                             h->claimed.end())
                         return KJI_SIM_ERR_NOT_CLAIMED;
                     auto &n = c.s.node_of(*h);
                     const uint32_t before = n.ir_valid ? n.ir : 0;
                     const size_t device = h->device, node = h->node;
                     const KJI_ERROR r = on_chain(c, *h, true, instruction, KJI_RETRY_OVERLAY,
                                                  [&](Chain &chain, size_t position) {
                                                      chain.select(position, uint32_t(node), instruction);
                                                  });
                     if (r != 0) return r;
                     // The instruction register captures the instruction before.
                     if (captured != nullptr) *captured = before;
                     auto &now = c.s.devices[device].nodes[node];
                     now.ir = instruction;
                     now.ir_valid = true;
                     return 0;
                 });
}

KJI_ERROR access_dr(Board &b, const Caller &who, KJI_OPEN handle, uint32_t length,
                    uint32_t scan_control, uint32_t write_offset, uint32_t write_length,
                    const void *write_bits, uint32_t read_offset, uint32_t read_length,
                    void *read_bits) {
    return serve(b, who, Op::access_dr,
                 {token(handle), length, scan_control, write_offset, write_length,
                  token(write_bits), read_offset, read_length, token(read_bits)},
                 [&](Call &c) -> KJI_ERROR {
        Impl::Handle *h = nullptr;
        if (KJI_ERROR r = locked_handle(c, handle, h)) return r;
        auto &n = c.s.node_of(*h);
        if (!n.ir_valid) return KJI_SIM_ERR_NO_INSTRUCTION;
        if (uint64_t(write_offset) + write_length > length ||
            uint64_t(read_offset) + read_length > length ||
            (write_length > 0 && write_bits == nullptr) || (read_length > 0 && read_bits == nullptr))
            return KJI_SIM_ERR_BAD_SCAN;
        const uint32_t ir = n.ir;
        const size_t node = h->node;
        const std::shared_ptr<std::mutex> scan_mutex = n.scan_mutex;
        const size_t cable = c.s.devices[h->device].hardware;
        uint64_t start_ns = 0;
        // The chain clocks the scan under its mutex (which keeps every other
        // scan of the chain out); the node's own scan comes after it, outside
        // the board's and the chain's mutexes, so that a model whose design
        // side takes its time holds up only this call.
        std::shared_ptr<NodeModel> model;
        Impl::Tap &tap = *c.s.hardware[cable].tap;
        const KJI_ERROR r = on_chain(c, *h, false, ir, KJI_SIM_ERR_CHAIN_HELD,
                                     [&](Chain &chain, size_t position) {
            model = chain.clock_scan(position, uint32_t(node), ir, length);
            ++tap.in_flight; // under the chain's mutex
        }, &start_ns);
        if (r != 0) return r;
        // Counted off when the model's scan has ended, however it ends.
        InFlight in_flight(tap);
        // Peer calls are noted for the trace, when one is on.
        std::vector<peers::Call> peer_calls;
        const bool tracing = c.s.trace != nullptr;
        KJI_ERROR failed = 0;
        c.lock.unlock();
        {
            std::lock_guard<std::mutex> g(*scan_mutex);
            if (tracing) peers::record_calls(&peer_calls);
            Scan scan(length, static_cast<const uint8_t *>(write_bits), write_offset, write_length,
                      read_length ? static_cast<uint8_t *>(read_bits) : nullptr, read_offset,
                      read_length);
            try {
                model->scan(ir, scan);
            } catch (const DesignFailure &) {
                failed = KJI_SIM_ERR_PEER; // the design side's peer failed; it said why
            }
            scan.finish(); // captured bits that the model left alone read 0
            if (tracing) peers::record_calls(nullptr);
        }
        in_flight.end();
        c.lock.lock();
        if (c.s.trace)
            for (const auto &pc : peer_calls)
                c.s.trace->peer_call(cable, who.client, pc.peer, pc.ok, start_ns, pc.duration_ns);
        if (failed) return failed;
        if (c.s.journal_on) {
            const uint32_t cap = c.s.journal_bits;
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
    std::unique_lock<std::mutex> lk(s.mutex);
    if (hardware >= s.hardware.size()) {
        why = "no such hardware entry";
        return KJI_SIM_ERR_BAD_CHAIN;
    }
    Impl::Hardware &hw = s.hardware[hardware];
    link = {hardware, &s.tap_chain(hardware), &hw.tap->mutex};
    auto open_nodes = [&] {
        size_t n = 0;
        for (const auto &h : s.handles)
            if (s.devices[h.second.device].hardware == hardware) ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto busy = [&](size_t open) {
        if (hw.locked || !hw.waiters.empty()) return std::string("a library client holds the chain lock");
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
        s.changed.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    hw.locked = true;
    hw.owner = who.thread;
    lk.unlock();
    // Held from now on, no scan of the library's starts on the chain; the
    // node scans already clocked end first, so that no model scans twice at
    // once.
    Impl::Tap &tap = *hw.tap;
    std::unique_lock<std::mutex> g(*link.mutex);
    tap.held = true;
    tap.idle.wait(g, [&] { return tap.in_flight == 0; });
    return 0;
}

void charge_tap(Board &b, const Caller &who, const TapLink &link, uint64_t round_trips,
                uint64_t tck) {
    if (round_trips == 0 && tck == 0) return;
    Impl &s = b.impl();
    std::lock_guard<std::mutex> g(s.mutex);
    s.charge(link.hardware, who.client, "remote_bitbang", false, 0, round_trips, tck);
}

uint64_t detach_tap(Board &b, const Caller &who, const TapLink &link) {
    uint64_t tck = 0;
    {
        std::lock_guard<std::mutex> g(*link.mutex);
        link.chain->trst(false);
        const uint64_t before = link.chain->tck();
        link.chain->reset(); // a node scan it leaves in Shift-DR ends here
        tck = link.chain->tck() - before;
        b.impl().hardware[link.hardware].tap->held = false;
    }
    charge_tap(b, who, link, 0, tck);
    Impl &s = b.impl();
    std::lock_guard<std::mutex> g(s.mutex);
    Impl::Hardware &hw = s.hardware[link.hardware];
    if (hw.locked && hw.owner == who.thread) {
        hw.locked = false;
        hw.owner = 0;
    }
    s.changed.notify_all();
    return tck;
}

void drop_thread(Board &b, uint64_t thread) {
    Impl &s = b.impl();
    std::lock_guard<std::mutex> g(s.mutex);
    for (auto &hw : s.hardware)
        if (hw.locked && hw.owner == thread) {
            hw.locked = false;
            hw.owner = 0;
        }
    for (auto &d : s.devices)
        for (auto &n : d.nodes)
            if (n.lock_owner != 0 && n.lock_thread == thread) {
                n.lock_owner = 0;
                n.lock_thread = 0;
            }
    s.changed.notify_all();
}

void drop_client(Board &b, uint64_t client) {
    Impl &s = b.impl();
    std::lock_guard<std::mutex> g(s.mutex);
    for (auto it = s.handles.begin(); it != s.handles.end();) {
        auto next = std::next(it);
        if (it->second.client == client) close_handle(s, it->first, it->second);
        it = next;
    }
}

} // namespace vyk_sim::service
