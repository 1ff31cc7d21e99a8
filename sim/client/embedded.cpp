// The kji_* client functions, served from the installed board.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include "board_impl.hpp"

namespace vyk_sim {
uintptr_t new_token();
}

using namespace vyk_sim;
using Impl = Board::Impl;

namespace {

uintptr_t token(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The served board, with its state locked for the duration of one call.
struct Call {
    std::shared_ptr<Board> board = current();
    Impl &s = board->impl();
    std::unique_lock<std::mutex> lock{s.mutex};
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
KJI_ERROR serve(Op op, std::initializer_list<uint64_t> args, Body &&body, More &&more = {}) {
    Call c;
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

Impl::Handle *find_handle(Impl &s, KJI_OPEN h) {
    auto it = s.handles.find(token(h));
    return it == s.handles.end() ? nullptr : &it->second;
}

// The handle must be open and hold its node's lock.
KJI_ERROR locked_handle(Impl &s, KJI_OPEN handle, Impl::Handle *&h) {
    h = find_handle(s, handle);
    if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
    if (s.node_of(*h).lock_owner != token(handle)) return KJI_SIM_ERR_NODE_NOT_LOCKED;
    return 0;
}

// The chain must be locked by the calling thread.
KJI_ERROR locked_chain(Impl &s, KJI_CHAIN c, Impl::Hardware *&hw) {
    hw = s.chain(c);
    if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
    if (!hw->locked || hw->owner != std::this_thread::get_id()) return KJI_SIM_ERR_CHAIN_NOT_LOCKED;
    return 0;
}

// Fills a caller's list of `*count` entries from `n` items, or says how many
// it would need.
template <class Fill> KJI_ERROR fill_list(uint32_t *count, const void *list, size_t n, Fill &&fill) {
    if (count == nullptr || (list == nullptr && *count > 0)) return KJI_SIM_ERR_NULL_ARGUMENT;
    if (*count < n) {
        *count = uint32_t(n);
        return KJI_SIM_ERR_CAPACITY;
    }
    for (size_t i = 0; i < n; ++i) fill(i);
    *count = uint32_t(n);
    return 0;
}

} // namespace

extern "C" {

KJI_ERROR kji_get_hardware(uint32_t *count, KJI_HARDWARE *hardware, uint32_t timeout_ms) {
    return serve(Op::get_hardware, {count ? *count : 0, timeout_ms}, [&](Call &c) -> KJI_ERROR {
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

KJI_ERROR kji_lock_chain(KJI_CHAIN chain, uint32_t timeout_ms) {
    return serve(Op::lock_chain, {token(chain), timeout_ms}, [&](Call &c) -> KJI_ERROR {
        if (c.s.chain(chain) == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
        const auto me = std::this_thread::get_id();
        // Locking again from the thread that holds the lock is granted.
        const bool got = c.s.changed.wait_for(c.lock, std::chrono::milliseconds(timeout_ms), [&] {
            auto *hw = c.s.chain(chain);
            return hw != nullptr && (!hw->locked || hw->owner == me);
        });
        auto *hw = c.s.chain(chain);
        if (!got || hw == nullptr) return KJI_SIM_ERR_CHAIN_TIMEOUT;
        hw->locked = true;
        hw->owner = me;
        return 0;
    });
}

KJI_ERROR kji_unlock_chain(KJI_CHAIN chain) {
    return serve(Op::unlock_chain, {token(chain)}, [&](Call &c) -> KJI_ERROR {
        Impl::Hardware *hw = nullptr;
        if (KJI_ERROR r = locked_chain(c.s, chain, hw)) return r;
        hw->locked = false;
        c.s.changed.notify_all();
        return 0;
    });
}

KJI_ERROR kji_read_device_chain(KJI_CHAIN chain, uint32_t *count, KJI_DEVICE *devices, int flag) {
    return serve(Op::read_device_chain, {token(chain), count ? *count : 0, uint64_t(flag)},
                 [&](Call &c) -> KJI_ERROR {
                     Impl::Hardware *hw = nullptr;
                     if (KJI_ERROR r = locked_chain(c.s, chain, hw)) return r;
                     return fill_list(count, devices, hw->devices.size(), [&](size_t i) {
                         const auto &dev = c.s.devices[hw->devices[i]];
                         devices[i].device_id = dev.id;
                         devices[i].device_name = dev.name ? dev.name->c_str() : nullptr;
                     });
                 });
}

KJI_ERROR kji_get_nodes(KJI_CHAIN chain, uint32_t device_index, uint32_t *node_ids, uint32_t *count) {
    return serve(Op::get_nodes, {token(chain), device_index, count ? *count : 0},
                 [&](Call &c) -> KJI_ERROR {
                     Impl::Hardware *hw = nullptr;
                     if (KJI_ERROR r = locked_chain(c.s, chain, hw)) return r;
                     if (device_index >= hw->devices.size()) return KJI_SIM_ERR_BAD_DEVICE;
                     const auto &nodes = c.s.devices[hw->devices[device_index]].nodes;
                     return fill_list(count, node_ids, nodes.size(),
                                      [&](size_t i) { node_ids[i] = nodes[i].id; });
                 });
}

KJI_ERROR kji_open_node(KJI_CHAIN chain, uint32_t device_index, uint32_t node_id,
                        KJI_OPEN *handle, const KJI_CLAIM *claims, uint32_t claim_count,
                        const char *app_name) {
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
    return serve(Op::open_node, args, [&](Call &c) -> KJI_ERROR {
        Impl::Hardware *hw = nullptr;
        if (KJI_ERROR r = locked_chain(c.s, chain, hw)) return r;
        if (handle == nullptr || (claims == nullptr && claim_count > 0))
            return KJI_SIM_ERR_NULL_ARGUMENT;
        if (device_index >= hw->devices.size()) return KJI_SIM_ERR_BAD_DEVICE;
        const size_t d = hw->devices[device_index];
        const auto &nodes = c.s.devices[d].nodes;
        auto it = std::find_if(nodes.begin(), nodes.end(),
                               [&](const Impl::Node &n) { return n.id == node_id; });
        if (it == nodes.end()) return KJI_SIM_ERR_BAD_NODE_ID;
        Impl::Handle h{d, size_t(it - nodes.begin()), {}};
        // Claims of kind 1 grant the virtual instruction named by their value.
        for (uint32_t i = 0; i < claim_count; ++i)
            if (claims[i].kind == 1) h.claimed.push_back(claims[i].value);
        const uintptr_t t = new_token();
        c.s.handles.emplace(t, std::move(h));
        *handle = reinterpret_cast<KJI_OPEN>(t);
        return 0;
    }, more);
}

KJI_ERROR kji_get_node_info(KJI_OPEN handle, uint32_t *unused, uint32_t *node_info) {
    (void)unused;
    return serve(Op::get_node_info, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        auto *h = find_handle(c.s, handle);
        if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
        if (node_info == nullptr) return KJI_SIM_ERR_NULL_ARGUMENT;
        *node_info = c.s.node_of(*h).info;
        return 0;
    });
}

KJI_ERROR kji_close_device(KJI_OPEN handle) {
    return serve(Op::close_device, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        auto *h = find_handle(c.s, handle);
        if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
        auto &n = c.s.node_of(*h);
        if (n.lock_owner == token(handle)) {
            n.lock_owner = 0;
            c.s.changed.notify_all();
        }
        c.s.handles.erase(token(handle));
        return 0;
    });
}

KJI_ERROR kji_lock(KJI_OPEN handle, uint32_t timeout_ms, KJI_PACK_STYLE pack_style) {
    return serve(Op::lock, {token(handle), timeout_ms, pack_style}, [&](Call &c) -> KJI_ERROR {
        if (find_handle(c.s, handle) == nullptr) return KJI_SIM_ERR_BAD_HANDLE;
        // The handle that holds the lock may lock again.
        const bool got = c.s.changed.wait_for(c.lock, std::chrono::milliseconds(timeout_ms), [&] {
            auto *h = find_handle(c.s, handle);
            if (h == nullptr) return true;
            const uintptr_t owner = c.s.node_of(*h).lock_owner;
            return owner == 0 || owner == token(handle);
        });
        auto *h = find_handle(c.s, handle);
        if (h == nullptr) return KJI_SIM_ERR_BAD_HANDLE; // closed while waiting
        if (!got) return KJI_SIM_ERR_NODE_TIMEOUT;
        c.s.node_of(*h).lock_owner = token(handle);
        return 0;
    });
}

KJI_ERROR kji_unlock(KJI_OPEN handle) {
    return serve(Op::unlock, {token(handle)}, [&](Call &c) -> KJI_ERROR {
        Impl::Handle *h = nullptr;
        if (KJI_ERROR r = locked_handle(c.s, handle, h)) return r;
        c.s.node_of(*h).lock_owner = 0;
        c.s.changed.notify_all();
        return 0;
    });
}

KJI_ERROR kji_access_overlay(KJI_OPEN handle, uint32_t instruction, uint32_t *captured) {
    return serve(Op::access_overlay, {token(handle), instruction, token(captured)},
                 [&](Call &c) -> KJI_ERROR {
                     Impl::Handle *h = nullptr;
                     if (KJI_ERROR r = locked_handle(c.s, handle, h)) return r;
                     if (std::find(h->claimed.begin(), h->claimed.end(), instruction) ==
                         h->claimed.end())
                         return KJI_SIM_ERR_NOT_CLAIMED;
                     auto &n = c.s.node_of(*h);
                     // The instruction register captures the instruction before.
                     if (captured != nullptr) *captured = n.ir_valid ? n.ir : 0;
                     n.ir = instruction;
                     n.ir_valid = true;
                     const std::shared_ptr<NodeModel> model = n.model;
                     std::mutex &scan_mutex = *n.scan_mutex;
                     c.lock.unlock();
                     {
                         std::lock_guard<std::mutex> g(scan_mutex);
                         model->select(instruction);
                     }
                     c.lock.lock();
                     return 0;
                 });
}

KJI_ERROR kji_access_dr(KJI_OPEN handle, uint32_t length, uint32_t scan_control,
                        uint32_t write_offset, uint32_t write_length, const void *write_bits,
                        uint32_t read_offset, uint32_t read_length, void *read_bits) {
    return serve(Op::access_dr,
                 {token(handle), length, scan_control, write_offset, write_length,
                  token(write_bits), read_offset, read_length, token(read_bits)},
                 [&](Call &c) -> KJI_ERROR {
        Impl::Handle *h = nullptr;
        if (KJI_ERROR r = locked_handle(c.s, handle, h)) return r;
        auto &n = c.s.node_of(*h);
        if (!n.ir_valid) return KJI_SIM_ERR_NO_INSTRUCTION;
        if (uint64_t(write_offset) + write_length > length ||
            uint64_t(read_offset) + read_length > length ||
            (write_length > 0 && write_bits == nullptr) || (read_length > 0 && read_bits == nullptr))
            return KJI_SIM_ERR_BAD_SCAN;
        const std::shared_ptr<NodeModel> model = n.model;
        std::mutex &scan_mutex = *n.scan_mutex;
        const uint32_t ir = n.ir;
        // The scan runs outside the board's mutex; the node lock held by this
        // handle and the node's scan mutex keep other scans of the node out.
        c.lock.unlock();
        {
            std::lock_guard<std::mutex> g(scan_mutex);
            Scan scan(length, static_cast<const uint8_t *>(write_bits), write_offset, write_length,
                      read_length ? static_cast<uint8_t *>(read_bits) : nullptr, read_offset,
                      read_length);
            model->scan(ir, scan);
            scan.finish(); // captured bits that the model left alone read 0
        }
        c.lock.lock();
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

} // extern "C"
