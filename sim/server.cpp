// The kji_* client functions, served from the installed board.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "board_impl.hpp"

namespace vyk_sim {
// Answers client calls against one shared board: each call locks the board's mutex, builds a
// journal entry, asks count_and_fault for a verdict and does its own work only when that is 0. A
// client lists the hardware, locks a chain, walks its devices and nodes, and opens a node to get a
// handle. From then on the handle alone is checked, not the chain lock: the node is locked, given
// an instruction, scanned, unlocked and closed. Waiters for chain and node locks share one
// condition variable. Model code runs after the board's mutex is dropped, under the node's scan
// mutex.
uintptr_t new_token();
}

using namespace vyk_sim;
using Impl = Board::Impl;

namespace {

uintptr_t token(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Callers build the entry before they check anything, so it holds the arguments as they were
// passed in, and they set the result just before the entry is recorded.
JournalEntry entry(Op op, std::vector<uint64_t> args) {
    JournalEntry e;
    e.op = op;
    e.args = std::move(args);
    return e;
}

// The served board, with its state locked for the duration of one call.
struct Call {
    // The order of these members matters. The share of the board is taken first and, as members
    // are destroyed in reverse, dropped last, so the mutex still exists when the lock lets go of
    // it.
    std::shared_ptr<Board> board = current();
    Impl &s = board->impl();
    std::unique_lock<std::mutex> lock{s.mutex};
};

// Copies at most `cap` bits for the journal, rounded up to whole bytes. A null pointer or a count
// of zero gives an empty vector.
std::vector<uint8_t> copy_bits(const void *bits, uint32_t n, uint32_t cap) {
    if (bits == nullptr) return {};
    const uint32_t kept = std::min(n, cap);
    std::vector<uint8_t> v((kept + 7) / 8);
    if (!v.empty()) {
        std::memcpy(v.data(), bits, v.size());
        // Clears the bits past the last one kept, so that stray bits of the caller's buffer stay
        // out of the journal. With 11 bits kept there are 2 bytes, and the second is masked with
        // 0x07.
        if (kept % 8) v.back() &= uint8_t((1u << (kept % 8)) - 1);
    }
    return v;
}

// A handle is only a number to look up and is never dereferenced, so one that is closed or made up
// gives null here. The pointer returned leads into the table: look it up again after anything that
// lets go of the board's mutex.
Impl::Handle *find_handle(Impl &s, KJI_OPEN h) {
    auto it = s.handles.find(token(h));
    return it == s.handles.end() ? nullptr : &it->second;
}

// The chain must be locked by the calling thread.
KJI_ERROR locked_chain(Impl &s, KJI_CHAIN c, Impl::Hardware *&hw) {
    hw = s.chain(c);
    if (hw == nullptr) return KJI_SIM_ERR_BAD_CHAIN;
    // `locked` has to be tested as well as the owner, because unlocking clears the flag and leaves
    // the old owner in place.
    if (!hw->locked || hw->owner != std::this_thread::get_id()) return KJI_SIM_ERR_CHAIN_NOT_LOCKED;
    return 0;
}

} // namespace

extern "C" {

KJI_ERROR kji_get_hardware(uint32_t *count, KJI_HARDWARE *hardware, uint32_t timeout_ms) {
    Call c;
    // The journal gets the count as the caller gave it, since `*count` may be overwritten below.
    // The time-out is recorded but nothing here waits for it.
    JournalEntry e = entry(Op::get_hardware, {count ? *count : 0, timeout_ms});
    KJI_ERROR r = c.s.count_and_fault(Op::get_hardware);
    if (r == 0) {
        if (!c.s.available) r = KJI_SIM_ERR_NO_BOARD;
        else if (count == nullptr || (hardware == nullptr && *count > 0)) r = KJI_SIM_ERR_NULL_ARGUMENT;
        else if (*count < c.s.hardware.size()) {
            *count = uint32_t(c.s.hardware.size());
            // Too small an array gets the size needed and no entries: room for 1 with 3 present
            // sets `*count` to 3. A null array with a count of 0 is therefore a way to ask for the
            // size.
            r = KJI_SIM_ERR_CAPACITY;
        } else {
            uint32_t i = 0;
            for (const auto &hw : c.s.hardware) {
                hardware[i].chain = reinterpret_cast<KJI_CHAIN>(hw.chain);
                // The names are not copied. The caller gets pointers into strings that the board
                // holds, or null for a name that is not set.
                hardware[i].hardware_name = hw.hardware_name ? hw.hardware_name->c_str() : nullptr;
                hardware[i].port_name = hw.port_name ? hw.port_name->c_str() : nullptr;
                hardware[i].server_name = hw.server_name ? hw.server_name->c_str() : nullptr;
                ++i;
            }
            *count = i;
        }
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_lock_chain(KJI_CHAIN chain, uint32_t timeout_ms) {
    Call c;
    JournalEntry e = entry(Op::lock_chain, {token(chain), timeout_ms});
    KJI_ERROR r = c.s.count_and_fault(Op::lock_chain);
    if (r == 0) {
        const auto me = std::this_thread::get_id();
        // An unknown chain is refused at once; without this test the wait below would run its full
        // time, as its condition is never true for a missing chain.
        if (c.s.chain(chain) == nullptr) {
            r = KJI_SIM_ERR_BAD_CHAIN;
        } else {
            // Locking again from the thread that holds the lock is granted.
            const bool got = c.s.changed.wait_for(
                c.lock, std::chrono::milliseconds(timeout_ms), [&] {
                    // The chain is looked up afresh on each wake-up, because the wait releases the
                    // board's mutex and other calls may change the board meanwhile.
                    auto *hw = c.s.chain(chain);
                    return hw != nullptr && (!hw->locked || hw->owner == me);
                });
            auto *hw = c.s.chain(chain);
            if (!got || hw == nullptr) {
                // A chain that has gone by the end of the wait is reported as a time-out too, not
                // as a bad chain.
                r = KJI_SIM_ERR_CHAIN_TIMEOUT;
            } else {
                // No count of locks is kept, so after a thread has locked twice, a single unlock
                // frees the chain.
                hw->locked = true;
                hw->owner = me;
            }
        }
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_unlock_chain(KJI_CHAIN chain) {
    Call c;
    JournalEntry e = entry(Op::unlock_chain, {token(chain)});
    KJI_ERROR r = c.s.count_and_fault(Op::unlock_chain);
    Impl::Hardware *hw = nullptr;
    if (r == 0) r = locked_chain(c.s, chain, hw);
    if (r == 0) {
        hw->locked = false;
        // Wakes all waiters, not one: threads waiting for other chains and for nodes sleep on the
        // same condition variable, and a single wake-up could go to one that still can't proceed.
        c.s.changed.notify_all();
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_read_device_chain(KJI_CHAIN chain, uint32_t *count, KJI_DEVICE *devices, int flag) {
    Call c;
    // `flag` is only recorded and has no effect on the answer.
    JournalEntry e = entry(Op::read_device_chain, {token(chain), count ? *count : 0, uint64_t(flag)});
    KJI_ERROR r = c.s.count_and_fault(Op::read_device_chain);
    Impl::Hardware *hw = nullptr;
    if (r == 0) r = locked_chain(c.s, chain, hw);
    if (r == 0) {
        if (count == nullptr || (devices == nullptr && *count > 0)) {
            r = KJI_SIM_ERR_NULL_ARGUMENT;
        } else if (*count < hw->devices.size()) {
            *count = uint32_t(hw->devices.size());
            r = KJI_SIM_ERR_CAPACITY;
        } else {
            uint32_t i = 0;
            // A chain holds indices into the board's table of devices, and their order here is
            // what gives a device its `device_index` in the other calls.
            for (size_t d : hw->devices) {
                const auto &dev = c.s.devices[d];
                devices[i].device_id = dev.id;
                devices[i].device_name = dev.name ? dev.name->c_str() : nullptr;
                ++i;
            }
            *count = i;
        }
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_get_nodes(KJI_CHAIN chain, uint32_t device_index, uint32_t *node_ids, uint32_t *count) {
    Call c;
    JournalEntry e = entry(Op::get_nodes, {token(chain), device_index, count ? *count : 0});
    KJI_ERROR r = c.s.count_and_fault(Op::get_nodes);
    Impl::Hardware *hw = nullptr;
    if (r == 0) r = locked_chain(c.s, chain, hw);
    if (r == 0) {
        if (count == nullptr || (node_ids == nullptr && *count > 0)) {
            r = KJI_SIM_ERR_NULL_ARGUMENT;
        } else if (device_index >= hw->devices.size()) {
            // The index counts from 0, so with 2 devices on the chain the index 2 is already
            // refused. This comes before the capacity test, which needs the device.
            r = KJI_SIM_ERR_BAD_DEVICE;
        } else {
            const auto &dev = c.s.devices[hw->devices[device_index]];
            if (*count < dev.nodes.size()) {
                *count = uint32_t(dev.nodes.size());
                r = KJI_SIM_ERR_CAPACITY;
            } else {
                uint32_t i = 0;
                for (const auto &n : dev.nodes) node_ids[i++] = n.id;
                *count = i;
            }
        }
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_open_node(KJI_CHAIN chain, uint32_t device_index, uint32_t node_id,
                        KJI_OPEN *handle, const KJI_CLAIM *claims, uint32_t claim_count,
                        const char *app_name) {
    Call c;
    JournalEntry e = entry(Op::open_node, {token(chain), device_index, node_id, claim_count});
    // The entry's arguments are the four fixed ones and then a kind and a value for each claim, so
    // 2 claims make 8. Only the first 64 claims are kept, which bounds the entry, while
    // `claim_count` is recorded in full. A null list is skipped here and judged below.
    if (claims != nullptr)
        for (uint32_t i = 0; i < claim_count && i < 64; ++i) {
            e.args.push_back(claims[i].kind);
            e.args.push_back(claims[i].value);
        }
    KJI_ERROR r = c.s.count_and_fault(Op::open_node);
    Impl::Hardware *hw = nullptr;
    if (r == 0) r = locked_chain(c.s, chain, hw);
    if (r == 0) {
        if (handle == nullptr || (claims == nullptr && claim_count > 0)) {
            r = KJI_SIM_ERR_NULL_ARGUMENT;
        } else if (device_index >= hw->devices.size()) {
            r = KJI_SIM_ERR_BAD_DEVICE;
        } else {
            const size_t d = hw->devices[device_index];
            auto &nodes = c.s.devices[d].nodes;
            auto it = std::find_if(nodes.begin(), nodes.end(),
                                   [&](const Impl::Node &n) { return n.id == node_id; });
            if (it == nodes.end()) {
                r = KJI_SIM_ERR_BAD_NODE_ID;
            } else {
                // The handle remembers the node by its device and node indices and starts with no
                // claims. Opening doesn't lock the node, and nothing here stops several handles
                // from naming the same one.
                Impl::Handle h{d, size_t(it - nodes.begin()), {}};
                // Claims of kind 1 grant the virtual instruction named by value.
                for (uint32_t i = 0; i < claim_count; ++i)
                    if (claims[i].kind == 1) h.claimed.push_back(claims[i].value);
                const uintptr_t t = new_token();
                c.s.handles.emplace(t, std::move(h));
                *handle = reinterpret_cast<KJI_OPEN>(t);
            }
        }
    }
    // Done whatever the result, so the name of the application is in the journal for a refused
    // open too.
    if (app_name != nullptr) e.text = app_name;
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_get_node_info(KJI_OPEN handle, uint32_t *unused, uint32_t *node_info) {
    (void)unused;
    Call c;
    JournalEntry e = entry(Op::get_node_info, {token(handle)});
    KJI_ERROR r = c.s.count_and_fault(Op::get_node_info);
    if (r == 0) {
        auto *h = find_handle(c.s, handle);
        if (h == nullptr) r = KJI_SIM_ERR_BAD_HANDLE;
        else if (node_info == nullptr) r = KJI_SIM_ERR_NULL_ARGUMENT;
        else *node_info = c.s.node_of(*h).info;
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_close_device(KJI_OPEN handle) {
    Call c;
    JournalEntry e = entry(Op::close_device, {token(handle)});
    KJI_ERROR r = c.s.count_and_fault(Op::close_device);
    if (r == 0) {
        auto *h = find_handle(c.s, handle);
        if (h == nullptr) {
            r = KJI_SIM_ERR_BAD_HANDLE;
        } else {
            auto &n = c.s.node_of(*h);
            // A handle that still holds its node's lock gives it up on closing. Otherwise the node
            // would stay owned by a number that no longer finds a handle, and no other handle
            // could lock it.
            if (n.lock_owner == token(handle)) {
                n.lock_owner = 0;
                c.s.changed.notify_all();
            }
            c.s.handles.erase(token(handle));
        }
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_lock(KJI_OPEN handle, uint32_t timeout_ms, KJI_PACK_STYLE pack_style) {
    Call c;
    JournalEntry e = entry(Op::lock, {token(handle), timeout_ms, pack_style});
    KJI_ERROR r = c.s.count_and_fault(Op::lock);
    if (r == 0) {
        // Tested before the wait so that a bad handle fails at once with its own error, even when
        // the node is busy.
        if (find_handle(c.s, handle) == nullptr) {
            r = KJI_SIM_ERR_BAD_HANDLE;
        } else {
            // The handle that holds the lock may lock again.
            const bool got = c.s.changed.wait_for(
                c.lock, std::chrono::milliseconds(timeout_ms), [&] {
                    auto *h = find_handle(c.s, handle);
                    // A handle that is gone ends the wait, since there is no longer a node to ask
                    // about; the lookup after the wait turns this into the error.
                    if (h == nullptr) return true;
                    const uintptr_t owner = c.s.node_of(*h).lock_owner;
                    // An owner of 0 means that the node is free. Ownership goes by handle and not
                    // by thread, so two handles of one thread exclude each other.
                    return owner == 0 || owner == token(handle);
                });
            auto *h = find_handle(c.s, handle);
            if (h == nullptr) r = KJI_SIM_ERR_BAD_HANDLE; // closed while waiting
            else if (!got) r = KJI_SIM_ERR_NODE_TIMEOUT;
            else c.s.node_of(*h).lock_owner = token(handle);
        }
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_unlock(KJI_OPEN handle) {
    Call c;
    JournalEntry e = entry(Op::unlock, {token(handle)});
    KJI_ERROR r = c.s.count_and_fault(Op::unlock);
    if (r == 0) {
        auto *h = find_handle(c.s, handle);
        if (h == nullptr) {
            r = KJI_SIM_ERR_BAD_HANDLE;
        } else if (c.s.node_of(*h).lock_owner != token(handle)) {
            r = KJI_SIM_ERR_NODE_NOT_LOCKED;
        } else {
            c.s.node_of(*h).lock_owner = 0;
            c.s.changed.notify_all();
        }
    }
    e.result = r;
    c.s.record(std::move(e));
    return r;
}

KJI_ERROR kji_access_overlay(KJI_OPEN handle, uint32_t instruction, uint32_t *captured) {
    Call c;
    JournalEntry e = entry(Op::access_overlay, {token(handle), instruction, token(captured)});
    KJI_ERROR r = c.s.count_and_fault(Op::access_overlay);
    // These carry what the model needs out of the locked part. `model` stays null when the call is
    // refused, and the code below goes by that to decide whether to run it; the shared pointer
    // keeps the model alive once the mutex is dropped.
    std::shared_ptr<NodeModel> model;
    std::mutex *scan_mutex = nullptr;
    if (r == 0) {
        auto *h = find_handle(c.s, handle);
        if (h == nullptr) {
            r = KJI_SIM_ERR_BAD_HANDLE;
        } else if (c.s.node_of(*h).lock_owner != token(handle)) {
            r = KJI_SIM_ERR_NODE_NOT_LOCKED;
        } else if (std::find(h->claimed.begin(), h->claimed.end(), instruction) ==
                   h->claimed.end()) {
            r = KJI_SIM_ERR_NOT_CLAIMED;
        } else {
            auto &n = c.s.node_of(*h);
            // The instruction register captures the previous instruction.
            if (captured != nullptr) *captured = n.ir_valid ? n.ir : 0;
            // The instruction belongs to the node and not to the handle, so it outlasts an unlock,
            // and the next handle to lock the node captures it or scans with it.
            n.ir = instruction;
            n.ir_valid = true;
            model = n.model;
            scan_mutex = n.scan_mutex.get();
        }
    }
    e.result = r;
    c.s.record(std::move(e));
    if (model) {
        // The board's mutex is released before the scan mutex is taken, so a slow model holds up
        // only its own node and no thread waits for one of them while holding the other.
        c.lock.unlock();
        std::lock_guard<std::mutex> g(*scan_mutex);
        model->select(instruction);
    }
    return r;
}

KJI_ERROR kji_access_dr(KJI_OPEN handle, uint32_t length, uint32_t scan_control,
                        uint32_t write_offset, uint32_t write_length, const void *write_bits,
                        uint32_t read_offset, uint32_t read_length, void *read_bits) {
    Call c;
    JournalEntry e = entry(Op::access_dr,
                   {token(handle), length, scan_control, write_offset, write_length,
                    token(write_bits), read_offset, read_length, token(read_bits)});
    KJI_ERROR r = c.s.count_and_fault(Op::access_dr);
    std::shared_ptr<NodeModel> model;
    std::mutex *scan_mutex = nullptr;
    uint32_t ir = 0;
    if (r == 0) {
        auto *h = find_handle(c.s, handle);
        if (h == nullptr) {
            r = KJI_SIM_ERR_BAD_HANDLE;
        } else if (c.s.node_of(*h).lock_owner != token(handle)) {
            r = KJI_SIM_ERR_NODE_NOT_LOCKED;
        } else if (!c.s.node_of(*h).ir_valid) {
            // Without an instruction the model would be given an `ir` that nobody has selected.
            r = KJI_SIM_ERR_NO_INSTRUCTION;
        } else if (uint64_t(write_offset) + write_length > length ||
                   uint64_t(read_offset) + read_length > length ||
                   (write_length > 0 && write_bits == nullptr) ||
                   (read_length > 0 && read_bits == nullptr)) {
            r = KJI_SIM_ERR_BAD_SCAN;
        } else {
            auto &n = c.s.node_of(*h);
            model = n.model;
            scan_mutex = n.scan_mutex.get();
            ir = n.ir;
        }
    }
    // Both settings are read while the mutex is still held, because they are needed after it has
    // been released.
    const bool journal = c.s.journal_on;
    const uint32_t cap = c.s.journal_bits;
    if (!model) {
        e.result = r;
        c.s.record(std::move(e));
        return r;
    }
    // The scan runs outside the board's mutex; the node lock held by this
    // handle and the node's scan mutex keep other scans of the node out.
    c.lock.unlock();
    {
        std::lock_guard<std::mutex> g(*scan_mutex);
        auto *out = static_cast<uint8_t *>(read_bits);
        if (read_length > 0) {
            // Captured bits that the model leaves alone read 0.
            std::memset(out, 0, read_length / 8);
            // Clears only the window's own bits in the last byte and keeps the caller's bits above
            // them. For 11 bits, one whole byte is zeroed and the next is masked with 0xf8.
            if (read_length % 8) out[read_length / 8] &= uint8_t(~((1u << (read_length % 8)) - 1));
        }
        Scan scan(length, static_cast<const uint8_t *>(write_bits), write_offset, write_length,
                  out, read_offset, read_length);
        model->scan(ir, scan);
    }
    // Recording waits until the scan is over, as only then are the captured bits there. The scan
    // mutex was given up at the end of the block above, so taking the board's mutex again can't
    // deadlock with it.
    if (journal) {
        e.written = copy_bits(write_bits, write_length, cap);
        e.written_bits = std::min(write_length, cap);
        e.read = copy_bits(read_bits, read_length, cap);
        e.read_bits = std::min(read_length, cap);
        e.result = 0;
        c.lock.lock();
        c.s.record(std::move(e));
    }
    return 0;
}

} // extern "C"
