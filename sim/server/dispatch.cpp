// SPDX-License-Identifier: Apache-2.0
// One decoded request served from the board for one caller.
#include "dispatch.hpp"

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

} // namespace

bool dispatch(Board &b, const Caller &who, const protocol::Request &rq, protocol::Reply &rp,
              std::vector<uint8_t> &bits, std::string &why) {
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
        // The decoder has checked both windows against the frame limit; a read
        // window outside the scan is refused by the board before any bit is
        // read, so no memory is taken for it.
        const bool fits = uint64_t(a.read_offset) + a.read_length <= a.length;
        bits.assign(read && fits ? bytes_of(a.read_length) : 0, 0);
        const void *w = write ? (rq.bits_size ? rq.bits : none) : nullptr;
        void *r = read ? (bits.empty() ? none : bits.data()) : nullptr;
        rp.code = service::access_dr(b, who, handle, a.length, a.scan_control, a.write_offset,
                                     a.write_length, w, a.read_offset, a.read_length, r);
        if (rp.code != 0) bits.clear();
        break;
    }
    }
    return true;
}

} // namespace vyk_sim::server
