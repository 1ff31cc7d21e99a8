// SPDX-License-Identifier: Apache-2.0
// The kji_* operations served from one board, for one caller. The client
// library's entry points (embedded board) and vyk-jtag-server (one board for
// many connections) both serve through these; arguments, pointers and codes
// are those of the C functions in jtag_client.h.
#ifndef VYK_SIM_SERVICE_HPP
#define VYK_SIM_SERVICE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "vyk_sim/board.hpp"

namespace vyk_sim {

class TapPort;

// Who makes a call. `client` owns the handles it opens: a handle is unknown
// to every other client. `thread` owns chain locks and node-lock holds: a
// lock request on a handle whose node lock another thread holds answers
// KJI_SIM_ERR_HANDLE_BUSY at once. Embedded, the client is the process and
// the thread its calling thread; in vyk-jtag-server, the client is a session
// (the connections of one process) and the thread one connection.
struct Caller {
    uint64_t client;
    uint64_t thread;
};

// Whether the process chose its board through install(): it is then served
// in process, whatever servers the environment names.
bool board_installed();

// Fills a caller's list of `*count` entries from `n` items, or says how many
// it would need (the list calls of the board and of the client library).
template <class Fill>
KJI_ERROR fill_list(uint32_t *count, const void *list, size_t n, Fill &&fill) {
    if (count == nullptr || (list == nullptr && *count > 0)) return KJI_SIM_ERR_NULL_ARGUMENT;
    if (*count < n) {
        *count = uint32_t(n);
        return KJI_SIM_ERR_CAPACITY;
    }
    for (size_t i = 0; i < n; ++i) fill(i);
    *count = uint32_t(n);
    return 0;
}

namespace service {

KJI_ERROR get_hardware(Board &b, const Caller &who, uint32_t *count, KJI_HARDWARE *hardware,
                       uint32_t timeout_ms);
KJI_ERROR lock_chain(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t timeout_ms);
KJI_ERROR unlock_chain(Board &b, const Caller &who, KJI_CHAIN chain);
KJI_ERROR read_device_chain(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t *count,
                            KJI_DEVICE *devices, int flag);
KJI_ERROR get_nodes(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t device_index,
                    uint32_t *node_ids, uint32_t *count);
KJI_ERROR open_node(Board &b, const Caller &who, KJI_CHAIN chain, uint32_t device_index,
                    uint32_t node_id, KJI_OPEN *handle, const KJI_CLAIM *claims,
                    uint32_t claim_count, const char *app_name);
KJI_ERROR get_node_info(Board &b, const Caller &who, KJI_OPEN handle, uint32_t *node_info);
KJI_ERROR close_device(Board &b, const Caller &who, KJI_OPEN handle);
KJI_ERROR lock(Board &b, const Caller &who, KJI_OPEN handle, uint32_t timeout_ms,
               KJI_PACK_STYLE pack_style);
KJI_ERROR unlock(Board &b, const Caller &who, KJI_OPEN handle);
KJI_ERROR access_overlay(Board &b, const Caller &who, KJI_OPEN handle, uint32_t instruction,
                         uint32_t *captured);
KJI_ERROR access_dr(Board &b, const Caller &who, KJI_OPEN handle, uint32_t length,
                    uint32_t scan_control, uint32_t write_offset, uint32_t write_length,
                    const void *write_bits, uint32_t read_offset, uint32_t read_length,
                    void *read_bits);

// A TAP-level client of hardware entry `hardware` (remote_bitbang). The cable
// has one owner at a time: attach_tap takes the chain lock as `who.thread`
// only when no library client holds it or waits for it and no library client
// has a node open on that chain, so that no transfer of a library client is
// ever split by a TAP-level client. It waits up to timeout_ms for that (the
// library's clients go first), checking `stopping` at least every 100 ms,
// and answers KJI_SIM_ERR_CHAIN_TIMEOUT (or KJI_SIM_ERR_BAD_CHAIN) with the
// reason in `why`; `waiting` is told once why, when it has to wait. While attached, the library's
// kji_lock_chain on that chain waits its time-out as for any holder of the chain lock (and
// kji_open_node needs that lock); a selection or data scan that still reaches the chain answers as
// for a held chain (36, KJI_SIM_ERR_CHAIN_HELD). The client clocks
// `*chain` with `*mutex` (the entry's) locked, and calls nothing of the board
// while it holds it. charge_tap adds round trips and clocked TCK
// cycles to its figures; detach_tap releases TRST, resets the chain to
// Test-Logic-Reset and Run-Test/Idle (charged to the cable, apart from the
// client's figures: call it after reading them), releases the chain lock and
// answers the reset's TCK cycles.
struct TapLink {
    size_t hardware = 0;
    TapPort *chain = nullptr;
    std::mutex *mutex = nullptr;
};
KJI_ERROR attach_tap(Board &b, const Caller &who, size_t hardware, uint32_t timeout_ms,
                     const std::function<bool()> &stopping,
                     const std::function<void(const std::string &)> &waiting, TapLink &link,
                     std::string &why);
void charge_tap(Board &b, const Caller &who, const TapLink &link, uint64_t round_trips,
                uint64_t tck);
uint64_t detach_tap(Board &b, const Caller &who, const TapLink &link);

// A thread that went away: its chain locks and the node locks it took are
// released.
void drop_thread(Board &b, uint64_t thread);
// A client that went away: its handles are closed and their locks released.
void drop_client(Board &b, uint64_t client);

} // namespace service
} // namespace vyk_sim

#endif
