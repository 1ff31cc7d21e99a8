// SPDX-License-Identifier: Apache-2.0
// The kji_* entry points of the stand-in libjtag_client.so.1: each call goes
// to the embedded board or to the server that gave its chain or handle.
#include <cstring>
#include <mutex>
#include <set>

#include "client.hpp"

using namespace vyk_sim;
using namespace vyk_sim::client;
using protocol::Reply;
using protocol::Request;

namespace {

// Chains and handles are pointer types in the API but are treated as numbers here: token() gives
// the integer whose low bits carry the server index, and as() turns such an integer back. Nothing
// in these functions reads through the pointer.
uint64_t token(const void *p) { return reinterpret_cast<uintptr_t>(p); }
// The way back from token(). The cast goes through uintptr_t, so where pointers are narrower than
// 64 bits the upper bits of `v` are dropped.
template <class T>
T as(uint64_t v) {
    return reinterpret_cast<T>(uintptr_t(v));
}

// Served in process with values as they are: no server is involved.
bool in_process() { return board_installed() || (count() == 1 && is_embedded(0)); }

// A value given out for server i: the server's own value, tagged with i.
constexpr uint64_t tag_mask = max_servers - 1;
// Undoes the tagging: 0x23 gives i = 3 and remote = 0x20. Both outputs are written even when the
// answer is false, so a caller must test the result before using them.
bool split(uint64_t local, size_t &i, uint64_t &remote) {
    i = size_t(local & tag_mask);
    remote = local & ~tag_mask;
    // The index is checked before anyone uses it to reach into the server list. The test on
    // `remote` refuses null, and also a bare tag such as 0x3, which carries an index but no value
    // of a server.
    return i < count() && remote != 0;
}

// Names of remote entries live as long as the process, so that they outlast
// every later call (the contract asks less: until the next list), and are
// never destroyed: a thread may still read them while the process exits.
const char *intern(const std::optional<std::string> &s) {
    struct Names {
        std::mutex m;
        std::set<std::string> names;
    };
    static Names &all = *new Names;
    // An absent name stays a null pointer, distinct from an empty string, and needs no lock.
    if (!s) return nullptr;
    std::lock_guard<std::mutex> g(all.m);
    // A std::set keeps its elements in place when others are inserted, and nothing is erased here,
    // so the pointer stays good after the mutex is released. Inserting a name already present
    // yields the existing element: equal names share one pointer, and the set grows only with
    // distinct names.
    return all.names.insert(*s).first->c_str();
}

using protocol::Args;
using protocol::request;

// Sends `rq` to server i; the server's code, or the stand-in's own.
KJI_ERROR remote(size_t i, const Request &rq, Reply &rp, uint32_t wait_ms = 0) {
    // A non-zero answer from call() means there is no usable reply, so rp.code may be read only
    // after this test.
    if (KJI_ERROR r = call(i, rq, rp, wait_ms)) return r;
    return rp.code;
}

// A count and list answered by a server for a caller's list of `*count`
// entries at `list`: the count is the caller's on success and when the list
// was too small, as on the board. A success that lists more than the caller
// has room for (or entries other than its count) is a protocol error, and
// the caller's count and list keep their values.
KJI_ERROR take_list(KJI_ERROR r, uint32_t *count, const void *list, const Reply &rp) {
    // Once this test passes on success, callers can write one list element per entry without
    // checks of their own. With room for 4, a success that counts 6 is refused and *count stays 4;
    // a success with 0 entries is accepted even when `list` is null.
    if (r == 0 && (rp.entries.size() != rp.count || count == nullptr || rp.count > *count ||
                   (rp.count > 0 && list == nullptr)))
        return KJI_SIM_ERR_PROTOCOL;
    // When the list was too small, the count still goes back so that the caller can see the size
    // and try again: room for 2 on a chain of 5 leaves *count at 5. Other errors leave it as it
    // was.
    if (count != nullptr && (r == 0 || r == KJI_SIM_ERR_CAPACITY)) *count = rp.count;
    return r;
}

KJI_ERROR hardware_of(size_t i, std::vector<KJI_HARDWARE> &all, uint32_t timeout_ms) {
    KJI_HARDWARE list[protocol::max_list];
    uint32_t n = protocol::max_list;
    if (is_embedded(i)) {
        if (KJI_ERROR r =
                service::get_hardware(*current(), embedded_caller(), &n, list, timeout_ms))
            return r;
        for (uint32_t k = 0; k < n; ++k) {
            // The low four bits are free, so OR adds the index without disturbing the value: 0x40
            // from entry 2 is given out as 0x42.
            list[k].chain = as<KJI_CHAIN>(token(list[k].chain) | i);
            all.push_back(list[k]);
        }
        return 0;
    }
    Args<Op::get_hardware> a;
    // Asks for the protocol's largest list whatever room the caller has, because the caller's
    // count applies to the merged list of every server and is handled in kji_get_hardware.
    a.capacity = protocol::max_list;
    a.timeout_ms = timeout_ms;
    const Request rq = request(0, a, protocol::p_count | protocol::p_list);
    Reply rp;
    if (KJI_ERROR r = remote(i, rq, rp, timeout_ms)) return r;
    const std::string *fallback = entry_server_name(i);
    for (const auto &e : rp.entries) {
        // An id with low bits of its own would come back as another server's: 0x41 from server 2
        // would be given out as 0x43 and read as server 3. An id of 0 would become a bare tag,
        // which split() refuses.
        if (e.id == 0 || (e.id & tag_mask) != 0) return KJI_SIM_ERR_PROTOCOL;
        KJI_HARDWARE hw{};
        hw.chain = as<KJI_CHAIN>(e.id | i);
        hw.hardware_name = intern(e.names[0]);
        hw.port_name = intern(e.names[1]);
        // The condition groups as (names[2] || fallback == nullptr): an entry's own server name
        // wins, and the address from the list is used only when the entry has none.
        hw.server_name = e.names[2] || fallback == nullptr ? intern(e.names[2]) : intern(*fallback);
        all.push_back(hw);
    }
    return 0;
}

} // namespace

extern "C" {

KJI_ERROR kji_get_hardware(uint32_t *count, KJI_HARDWARE *hardware, uint32_t timeout_ms) {
    // An installed board is tested first, so it takes precedence over the configured servers.
    // Values go out untagged here; for a lone embedded board the tag would be 0 anyway.
    if (in_process())
        return service::get_hardware(*current(), embedded_caller(), count, hardware, timeout_ms);
    // Without this test the loop below would run zero times and an empty list would pass for a
    // success.
    if (client::count() == 0) return KJI_SIM_ERR_SERVER_REFUSED;
    // The lists of every server that answers, merged in the order given.
    std::vector<KJI_HARDWARE> all;
    KJI_ERROR first = 0;
    for (size_t i = 0; i < client::count(); ++i) {
        // Servers are asked one after another, each with the full timeout_ms, so the waits can add
        // up: two servers and 1000 ms may take 2000 ms by the time-outs alone.
        const KJI_ERROR r = hardware_of(i, all, timeout_ms);
        if (r != 0 && first == 0) first = r;
    }
    // One failing server doesn't hide the others: its error is reported only when no entry was
    // collected at all, and then the first error counts. Servers that all answer with empty lists
    // give an empty success.
    if (all.empty() && first != 0) return first;
    return fill_list(count, hardware, all.size(), [&](size_t k) { hardware[k] = all[k]; });
}

KJI_ERROR kji_lock_chain(KJI_CHAIN chain, uint32_t timeout_ms) {
    if (in_process()) return service::lock_chain(*current(), embedded_caller(), chain, timeout_ms);
    size_t i;
    uint64_t c;
    // A value with an unknown index or no server value is refused here, before any request is
    // sent. The embedded board and remote servers both get the untagged value, since the tag means
    // something only to this library.
    if (!split(token(chain), i, c)) return KJI_SIM_ERR_BAD_CHAIN;
    if (is_embedded(i))
        return service::lock_chain(*current(), embedded_caller(), as<KJI_CHAIN>(c), timeout_ms);
    Args<Op::lock_chain> a;
    a.timeout_ms = timeout_ms;
    Reply rp;
    // The time-out is used twice: in the arguments it goes to the server, and as wait_ms it
    // extends this side's deadline. With the default margin of 60000 ms, a time-out of 2000 gives
    // the reply up to 62000 ms.
    return remote(i, request(c, a), rp, timeout_ms);
}

KJI_ERROR kji_unlock_chain(KJI_CHAIN chain) {
    if (in_process()) return service::unlock_chain(*current(), embedded_caller(), chain);
    size_t i;
    uint64_t c;
    if (!split(token(chain), i, c)) return KJI_SIM_ERR_BAD_CHAIN;
    if (is_embedded(i))
        return service::unlock_chain(*current(), embedded_caller(), as<KJI_CHAIN>(c));
    Reply rp;
    // wait_ms stays 0, so the margin alone bounds the wait. The request travels on the calling
    // thread's own connection.
    return remote(i, request(c, Args<Op::unlock_chain>{}), rp);
}

KJI_ERROR kji_read_device_chain(KJI_CHAIN chain, uint32_t *count, KJI_DEVICE *devices, int flag) {
    if (in_process())
        return service::read_device_chain(*current(), embedded_caller(), chain, count, devices,
                                          flag);
    size_t i;
    uint64_t c;
    if (!split(token(chain), i, c)) return KJI_SIM_ERR_BAD_CHAIN;
    if (is_embedded(i))
        return service::read_device_chain(*current(), embedded_caller(), as<KJI_CHAIN>(c), count,
                                          devices, flag);
    Args<Op::read_device_chain> a;
    // A null count is sent as capacity 0; the flags in `present` let the server tell that from a
    // real count of 0, and likewise show whether a list was given.
    a.capacity = count ? std::min<uint32_t>(*count, protocol::max_list) : 0;
    a.flag = uint32_t(flag);
    const uint8_t present = (count ? protocol::p_count : 0) | (devices ? protocol::p_list : 0);
    Reply rp;
    // take_list() holds `rp` by reference and reads it only after its arguments are evaluated, so
    // it sees the reply that the nested remote() filled.
    const KJI_ERROR r = take_list(remote(i, request(c, a, present), rp), count, devices, rp);
    if (r == 0)
        for (size_t k = 0; k < rp.entries.size(); ++k) {
            devices[k].device_id = uint32_t(rp.entries[k].id);
            devices[k].device_name = intern(rp.entries[k].names[0]);
        }
    return r;
}

KJI_ERROR kji_get_nodes(KJI_CHAIN chain, uint32_t device_index, uint32_t *node_ids,
                        uint32_t *count) {
    if (in_process())
        return service::get_nodes(*current(), embedded_caller(), chain, device_index, node_ids,
                                  count);
    size_t i;
    uint64_t c;
    if (!split(token(chain), i, c)) return KJI_SIM_ERR_BAD_CHAIN;
    if (is_embedded(i))
        return service::get_nodes(*current(), embedded_caller(), as<KJI_CHAIN>(c), device_index,
                                  node_ids, count);
    Args<Op::get_nodes> a;
    a.device_index = device_index;
    a.capacity = count ? std::min<uint32_t>(*count, protocol::max_list) : 0;
    const uint8_t present = (count ? protocol::p_count : 0) | (node_ids ? protocol::p_list : 0);
    Reply rp;
    const KJI_ERROR r = take_list(remote(i, request(c, a, present), rp), count, node_ids, rp);
    // Node ids are plain numbers, not values to route by, so they are given out without a tag.
    if (r == 0)
        for (size_t k = 0; k < rp.entries.size(); ++k) node_ids[k] = uint32_t(rp.entries[k].id);
    return r;
}

KJI_ERROR kji_open_node(KJI_CHAIN chain, uint32_t device_index, uint32_t node_id, KJI_OPEN *handle,
                        const KJI_CLAIM *claims, uint32_t claim_count, const char *app_name) {
    if (in_process())
        return service::open_node(*current(), embedded_caller(), chain, device_index, node_id,
                                  handle, claims, claim_count, app_name);
    size_t i;
    uint64_t c;
    if (!split(token(chain), i, c)) return KJI_SIM_ERR_BAD_CHAIN;
    if (is_embedded(i)) {
        const KJI_ERROR r =
            service::open_node(*current(), embedded_caller(), as<KJI_CHAIN>(c), device_index,
                               node_id, handle, claims, claim_count, app_name);
        // Only a successful open is tagged; after an error *handle must not be read or changed
        // here.
        if (r == 0) *handle = as<KJI_OPEN>(token(*handle) | i);
        return r;
    }
    const uint32_t sent = std::min(claim_count, protocol::max_claims);
    Args<Op::open_node> a;
    a.device_index = device_index;
    a.node_id = node_id;
    // With null claims nothing is copied, yet the caller's own count is sent, so the server still
    // sees a count without claims. Otherwise the count matches the claims assigned below.
    a.claim_count = claims ? sent : claim_count;
    Request rq =
        request(c, a, (handle ? protocol::p_handle : 0) | (claims ? protocol::p_claims : 0));
    if (claims) rq.claims.assign(claims, claims + sent);
    // strnlen reads at most max_text bytes, so a longer name is cut there and a name without a
    // terminator in that range is not read further.
    if (app_name) rq.text = std::string(app_name, strnlen(app_name, protocol::max_text));
    Reply rp;
    const KJI_ERROR r = remote(i, rq, rp);
    if (r != 0) return r;
    // Success with no place for the handle is not an honest server's answer.
    if (handle == nullptr || rp.value == 0 || (rp.value & tag_mask) != 0)
        return KJI_SIM_ERR_PROTOCOL;
    *handle = as<KJI_OPEN>(rp.value | i);
    return 0;
}

} // extern "C"

namespace {

// A call on a handle: in process, or to the server that gave it.
template <class Local, class Remote>
KJI_ERROR on_handle(KJI_OPEN handle, Local &&local, Remote &&rem) {
    // `local` serves two cases: here it gets the handle as given, below the embedded board's value
    // with the tag removed. It must therefore use its own parameter, not the caller's handle.
    if (in_process()) return local(handle);
    size_t i;
    uint64_t h;
    if (!split(token(handle), i, h)) return KJI_SIM_ERR_BAD_HANDLE;
    if (is_embedded(i)) return local(as<KJI_OPEN>(h));
    return rem(i, h);
}

} // namespace

extern "C" {

KJI_ERROR kji_get_node_info(KJI_OPEN handle, uint32_t *unused, uint32_t *node_info) {
    (void)unused;
    return on_handle(
        handle,
        [&](KJI_OPEN h) {
            return service::get_node_info(*current(), embedded_caller(), h, node_info);
        },
        [&](size_t i, uint64_t h) {
            const Request rq =
                request(h, Args<Op::get_node_info>{}, node_info ? protocol::p_out : 0);
            Reply rp;
            const KJI_ERROR r = remote(i, rq, rp);
            if (r != 0) return r;
            // The value travels in the reply's count field. A success without a place to put it
            // contradicts the missing p_out flag, so it counts as a protocol error.
            if (node_info == nullptr) return KJI_SIM_ERR_PROTOCOL;
            *node_info = rp.count;
            return 0;
        });
}

KJI_ERROR kji_close_device(KJI_OPEN handle) {
    return on_handle(
        handle, [&](KJI_OPEN h) { return service::close_device(*current(), embedded_caller(), h); },
        [&](size_t i, uint64_t h) {
            Reply rp;
            // Handles are not recorded on this side, so there is nothing to clean up. A closed
            // handle still passes split(), and its server is the one to judge it.
            return remote(i, request(h, Args<Op::close_device>{}), rp);
        });
}

KJI_ERROR kji_lock(KJI_OPEN handle, uint32_t timeout_ms, KJI_PACK_STYLE pack_style) {
    return on_handle(
        handle,
        [&](KJI_OPEN h) {
            return service::lock(*current(), embedded_caller(), h, timeout_ms, pack_style);
        },
        [&](size_t i, uint64_t h) {
            Args<Op::lock> a;
            a.timeout_ms = timeout_ms;
            a.pack_style = pack_style;
            Reply rp;
            // Without the last argument, a time-out of 120000 would outlast the default 60000 ms
            // margin: call() would give up while the server still waits, and mark the whole
            // session lost.
            return remote(i, request(h, a), rp, timeout_ms);
        });
}

KJI_ERROR kji_unlock(KJI_OPEN handle) {
    return on_handle(
        handle, [&](KJI_OPEN h) { return service::unlock(*current(), embedded_caller(), h); },
        [&](size_t i, uint64_t h) {
            Reply rp;
            return remote(i, request(h, Args<Op::unlock>{}), rp);
        });
}

KJI_ERROR kji_access_overlay(KJI_OPEN handle, uint32_t instruction, uint32_t *captured) {
    return on_handle(
        handle,
        [&](KJI_OPEN h) {
            return service::access_overlay(*current(), embedded_caller(), h, instruction, captured);
        },
        [&](size_t i, uint64_t h) {
            Args<Op::access_overlay> a;
            a.instruction = instruction;
            Reply rp;
            const KJI_ERROR r = remote(i, request(h, a, captured ? protocol::p_out : 0), rp);
            // Unlike in kji_get_node_info, a null pointer is fine on success: the captured value
            // is optional, and the flag tells the server whether it was asked for.
            if (r == 0 && captured) *captured = rp.count;
            return r;
        });
}

KJI_ERROR kji_access_dr(KJI_OPEN handle, uint32_t length, uint32_t scan_control,
                        uint32_t write_offset, uint32_t write_length, const void *write_bits,
                        uint32_t read_offset, uint32_t read_length, void *read_bits) {
    return on_handle(
        handle,
        [&](KJI_OPEN h) {
            return service::access_dr(*current(), embedded_caller(), h, length, scan_control,
                                      write_offset, write_length, write_bits, read_offset,
                                      read_length, read_bits);
        },
        [&](size_t i, uint64_t h) -> KJI_ERROR {
            // The limit applies to a window only when its buffer is given. A length with a null
            // buffer is sent as it is, without the matching flag, and offsets are not compared
            // with `length` on this side.
            if ((write_bits && write_length > protocol::max_window_bits) ||
                (read_bits && read_length > protocol::max_window_bits))
                return KJI_SIM_ERR_TOO_LARGE;
            Args<Op::access_dr> a;
            a.length = length;
            a.scan_control = scan_control;
            a.write_offset = write_offset;
            a.write_length = write_length;
            a.read_offset = read_offset;
            a.read_length = read_length;
            Request rq = request(
                h, a, (write_bits ? protocol::p_write : 0) | (read_bits ? protocol::p_read : 0));
            if (write_bits) {
                // The bits are not copied: the request points into the caller's buffer, which is
                // enough because remote() has finished sending when it returns.
                rq.bits = static_cast<const uint8_t *>(write_bits);
                rq.bits_size = uint32_t(protocol::bytes_of(write_length));
            }
            Reply rp;
            const KJI_ERROR r = remote(i, rq, rp);
            if (r != 0 || read_bits == nullptr) return r;
            // This must come before the copy: the code below reads as many reply bytes as
            // read_length needs, and a shorter reply would be read past its end. The reply's bits
            // lie in a buffer that this thread's next call reuses, so they are copied out now.
            if (rp.bits_size != protocol::bytes_of(read_length)) return KJI_SIM_ERR_PROTOCOL;
            // Exactly read_length bits: the bits after them keep their value.
            auto *out = static_cast<uint8_t *>(read_bits);
            const size_t whole = read_length / 8;
            // memcpy needs valid pointers even for a length of 0, so a read of fewer than 8 bits
            // skips it.
            if (whole) std::memcpy(out, rp.bits, whole);
            if (const unsigned rest = read_length % 8) {
                // For read_length 13, one whole byte is copied and rest is 5, so the mask is 0x1F.
                // If out[1] holds 0xFF and the reply's byte is 0x0A, the result is 0xEA: low five
                // bits from the reply, upper three kept.
                const uint8_t mask = uint8_t((1u << rest) - 1);
                out[whole] = uint8_t((out[whole] & ~mask) | (rp.bits[whole] & mask));
            }
            return 0;
        });
}

} // extern "C"
