// SPDX-License-Identifier: Apache-2.0
// One decoded request served from the board for one caller.
#include "dispatch.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "service.hpp"

namespace vyk_sim::server {
namespace {

uint64_t token(const void *p) { return reinterpret_cast<uintptr_t>(p); }
template <class T>
T as(uint64_t v) {
    return reinterpret_cast<T>(uintptr_t(v));
}

// Stands for a given pointer to nothing (a window of zero bytes).
uint8_t none[8];

template <class T>
T *given(bool present, T *p) {
    return present ? p : nullptr;
}

// The bytes of the windows of an access_dr request (after decode()).
size_t window_bytes(const protocol::Request &rq) {
    return rq.op == Op::access_dr && (rq.present & protocol::p_write) && rq.zeros != 0
               ? size_t(rq.bits_size) + rq.zeros
               : 0;
}
size_t reply_bytes(const protocol::Request &rq) {
    if (rq.op != Op::access_dr || !(rq.present & protocol::p_read)) return 0;
    const auto a = protocol::args<Op::access_dr>(rq);
    // A read window outside the scan is refused by the board before any bit
    // is read, so no memory is taken for it.
    const bool fits = uint64_t(a.read_offset) + a.read_length <= a.length;
    return fits ? size_t(protocol::bytes_of(a.read_length)) : 0;
}

} // namespace

bool ScanBuffers::grow(Buffer &b, size_t n, int64_t deadline_ms) {
    if (n <= b.cap) return true;
    if (memory_ && !memory_->take(n - b.cap, deadline_ms)) return false;
    // Nothing to keep: the bytes are written afresh for every scan. The
    // window's new bytes are zero (calloc), the reply's are written whole.
    auto *p = static_cast<uint8_t *>(&b == &window_ ? std::calloc(n, 1) : std::malloc(n));
    if (p == nullptr) {
        if (memory_) memory_->give(n - b.cap);
        throw std::bad_alloc();
    }
    std::free(b.p);
    b.p = p;
    b.cap = n;
    b.dirty = 0;
    return true;
}

void ScanBuffers::drop(Buffer &b) {
    std::free(b.p);
    if (memory_) memory_->give(b.cap);
    b = Buffer{};
}

void ScanBuffers::release() {
    drop(window_);
    drop(reply_);
    reply_size_ = 0;
}

bool ScanBuffers::prepare(const protocol::Request &rq, int64_t deadline_ms) {
    return grow(window_, window_bytes(rq), deadline_ms) &&
           grow(reply_, reply_bytes(rq), deadline_ms);
}

uint8_t *ScanBuffers::reply(size_t n) {
    grow(reply_, n, -1);
    reply_size_ = n;
    // The bits past the window in its last byte are sent as 0, not as what
    // an earlier scan left there.
    if (n) reply_.p[n - 1] = 0;
    return reply_.p;
}

const uint8_t *ScanBuffers::window(const uint8_t *bits, size_t carried, size_t n) {
    grow(window_, n, -1);
    // Bytes from `dirty` on are zero already: only those an earlier window
    // wrote past this one's carried bytes are cleared.
    if (carried) std::memcpy(window_.p, bits, carried);
    if (window_.dirty > carried) std::memset(window_.p + carried, 0, window_.dirty - carried);
    window_.dirty = carried;
    return window_.p;
}

bool dispatch(Board &b, const Caller &who, const protocol::Request &rq, protocol::Reply &rp,
              ScanBuffers &bits, std::string &why) {
    using namespace protocol;
    const bool has_count = rq.present & p_count, has_list = rq.present & p_list;
    const auto chain = as<KJI_CHAIN>(rq.target);
    const auto handle = as<KJI_OPEN>(rq.target);
    rp = Reply{};
    // The buffer is the connection's: bits of an earlier scan are not this
    // reply's.
    bits.clear();
    switch (rq.op) {
    case Op::get_hardware: {
        const auto a = args<Op::get_hardware>(rq);
        KJI_HARDWARE list[max_list];
        uint32_t n = std::min<uint32_t>(a.capacity, max_list);
        rp.code = service::get_hardware(b, who, given(has_count, &n), given(has_list, list),
                                        a.timeout_ms);
        rp.count = n;
        if (rp.code == 0)
            for (uint32_t k = 0; k < n; ++k) {
                Entry e;
                e.id = token(list[k].chain);
                const char *names[3] = {list[k].hardware_name, list[k].port_name,
                                        list[k].server_name};
                for (int j = 0; j < 3; ++j)
                    if (names[j]) e.names[j] = names[j];
                rp.entries.push_back(std::move(e));
            }
        break;
    }
    case Op::read_device_chain: {
        const auto a = args<Op::read_device_chain>(rq);
        KJI_DEVICE list[max_list];
        uint32_t n = std::min<uint32_t>(a.capacity, max_list);
        rp.code = service::read_device_chain(b, who, chain, given(has_count, &n),
                                             given(has_list, list), int(a.flag));
        rp.count = n;
        if (rp.code == 0)
            for (uint32_t k = 0; k < n; ++k) {
                Entry e;
                e.id = list[k].device_id;
                if (list[k].device_name) e.names[0] = list[k].device_name;
                rp.entries.push_back(std::move(e));
            }
        break;
    }
    case Op::get_nodes: {
        const auto a = args<Op::get_nodes>(rq);
        uint32_t ids[max_list];
        uint32_t n = std::min<uint32_t>(a.capacity, max_list);
        rp.code = service::get_nodes(b, who, chain, a.device_index, given(has_list, ids),
                                     given(has_count, &n));
        rp.count = n;
        if (rp.code == 0)
            for (uint32_t k = 0; k < n; ++k) rp.entries.push_back(Entry{ids[k], {}});
        break;
    }
    case Op::lock_chain:
        rp.code = service::lock_chain(b, who, chain, args<Op::lock_chain>(rq).timeout_ms);
        break;
    case Op::unlock_chain:
        rp.code = service::unlock_chain(b, who, chain);
        break;
    case Op::open_node: {
        const auto a = args<Op::open_node>(rq);
        const bool has_claims = rq.present & p_claims;
        if (has_claims && rq.claims.size() != a.claim_count) {
            why = "claim count does not match the claims";
            return false;
        }
        KJI_OPEN h = nullptr;
        static const KJI_CLAIM no_claim{};
        const KJI_CLAIM *claims = rq.claims.empty() ? &no_claim : rq.claims.data();
        rp.code = service::open_node(
            b, who, chain, a.device_index, a.node_id, given(bool(rq.present & p_handle), &h),
            given(has_claims, claims), a.claim_count, rq.text ? rq.text->c_str() : nullptr);
        rp.value = token(h);
        break;
    }
    case Op::get_node_info: {
        uint32_t info = 0;
        rp.code = service::get_node_info(b, who, handle, given(bool(rq.present & p_out), &info));
        rp.count = info;
        break;
    }
    case Op::close_device:
        rp.code = service::close_device(b, who, handle);
        break;
    case Op::lock: {
        const auto a = args<Op::lock>(rq);
        rp.code = service::lock(b, who, handle, a.timeout_ms, a.pack_style);
        break;
    }
    case Op::unlock:
        rp.code = service::unlock(b, who, handle);
        break;
    case Op::access_overlay: {
        uint32_t captured = 0;
        rp.code = service::access_overlay(b, who, handle, args<Op::access_overlay>(rq).instruction,
                                          given(bool(rq.present & p_out), &captured));
        rp.count = captured;
        break;
    }
    case Op::access_dr: {
        const auto a = args<Op::access_dr>(rq);
        const bool write = rq.present & p_write, read = rq.present & p_read;
        // The decoder has checked both windows against the frame limit. The
        // captured bits need no clearing: a scan that succeeds sets every bit
        // of its read window (Scan::finish), and a failed one sends none.
        const size_t reply_size = reply_bytes(rq), window_size = window_bytes(rq);
        const void *w = nullptr;
        if (write)
            w = window_size    ? bits.window(rq.bits, rq.bits_size, window_size)
                : rq.bits_size ? rq.bits
                               : none;
        void *r = read ? (reply_size ? bits.reply(reply_size) : none) : nullptr;
        rp.code = service::access_dr(b, who, handle, a.length, a.scan_control, a.write_offset,
                                     a.write_length, w, a.read_offset, a.read_length, r);
        if (rp.code != 0) bits.clear();
        break;
    }
    }
    return true;
}

} // namespace vyk_sim::server
