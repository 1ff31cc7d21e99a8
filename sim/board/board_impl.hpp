// SPDX-License-Identifier: Apache-2.0
// Internal state of a simulated board: each hardware entry's state (its
// devices, nodes, locks, waiters, cable and port) under a mutex of its own,
// and what the board shares (handles, counters, faults, journal, trace)
// under the board's mutex.
//
// Who calls is a Caller: the client (a process, or one connection's session
// in vyk-jtag-server) owns handles; the thread (a thread of the embedding
// process, or one connection) owns chain locks and its node-lock requests.
//
// Lock order. A thread that holds a mutex of this list takes only mutexes
// further down it, and never two of one rank:
//   1. the served board's mutex (board.cpp: the choice of the board);
//   2. an Entry's mutex: one entry at a time, never two entries';
//   3. the board's mutex (Impl::mutex), taken for a moment under an entry's
//      (a handle looked up, a waiter's handle gone, a charge traced);
//   4. a node's scan mutex, taken alone: the fast path scans a model with
//      neither an entry's nor the board's mutex held (a model's design side
//      may take its time), and takes none of them under it.
// A port without a fast path scans its nodes inside the port, so under its
// entry's mutex (rank 2) and without the scan mutex: every scan of such a
// chain is then one after the other.
// Waiting (a lock's turn, paced cable time, a TAP-level client's in-flight
// scans) releases the mutexes it waits under; nothing sleeps holding one.
#ifndef VYK_SIM_BOARD_IMPL_HPP
#define VYK_SIM_BOARD_IMPL_HPP

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "../chain/port.hpp"
#include "trace.hpp"
#include "vyk_sim/board.hpp"
#include "cable_state.hpp"

namespace vyk_sim {

constexpr size_t max_entries = 16; // hardware entries, devices, nodes

struct Board::Impl {
    struct Node {
        uint32_t id;
        uint32_t info;
        std::shared_ptr<NodeModel> model;
        // One scan of the model at a time, made outside the board's and the
        // entry's mutexes (a model's design side may take its time).
        std::shared_ptr<std::mutex> scan_mutex = std::make_shared<std::mutex>();
        uintptr_t lock_owner = 0;     // handle holding the node lock, 0: free
        uint64_t lock_thread = 0;     // the thread that took it
        std::deque<uint64_t> waiters; // tickets of lock requests, in arrival order
        bool ir_valid = false;
        uint32_t ir = 0;
    };
    struct Device {
        uint32_t id;
        std::optional<std::string> name;
        std::vector<Node> nodes;
        std::optional<uint32_t> ir_length; // default: 10 with nodes, 8 without
    };
    // One hardware entry. Its index, names and chain value are set when it
    // is added and never change (read without a lock); all else is guarded
    // by `mutex`, and `changed` wakes the entry's waiters (for its chain
    // lock, its node locks, the end of its in-flight scans).
    struct Entry {
        size_t index = 0;
        std::optional<std::string> hardware_name, port_name, server_name;
        uintptr_t chain = 0;

        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Device> devices; // in chain order, the first nearest TDI
        bool locked = false;
        uint64_t owner = 0; // the thread holding the chain lock
        std::deque<uint64_t> waiters;
        uint64_t next_ticket = 1;
        // The handles open on the entry's nodes: one enters `handles` (and
        // leaves it) only with the entry's mutex held, so that a handle
        // listed here stays open while the mutex is.
        std::vector<uintptr_t> open;
        CableState cable;
        // The port of the entry's chain, made on first use (chains.cpp).
        // `held`: a TAP-level client drives it, and the library's scans keep
        // off. `in_flight`: node scans clocked on it whose models are still
        // scanning (outside the mutex); a TAP-level client waits for them.
        std::unique_ptr<TapPort> port_;
        // The port clocks every bit of a node scan (no fast path): the path
        // of a chain without one, for its tests. Set before first use.
        bool bit_level = false;
        bool held = false;
        int in_flight = 0;
        // The chain is a remote_bitbang target at this Unix socket (chains.cpp).
        std::optional<std::string> external_path;
        uint32_t external_timeout_ms = 0;

        // The port, made now on first use; `mutex` held.
        TapPort &port();
    };
    struct Handle {
        uint64_t client;
        Entry *entry;
        size_t device; // index into Entry::devices
        size_t node;   // index into Device::nodes
        std::vector<uint32_t> claimed;
    };
    struct Fault {
        uint64_t first, last; // call numbers of the op, counted from 1
        KJI_ERROR code;
    };

    // ---- shared: guarded by `mutex` ----
    mutable std::mutex mutex;
    // Entries are only ever added: an Entry's address holds for the board's life.
    std::vector<std::unique_ptr<Entry>> entries;
    // The board's device numbers (add_device): entry and position on its chain.
    std::vector<std::pair<Entry *, size_t>> device_at;
    std::unordered_map<uintptr_t, Handle> handles;

    std::array<uint64_t, op_count> counts{};
    std::array<std::vector<Fault>, op_count> faults;

    bool journal_on = false;
    size_t journal_capacity = 0;
    uint32_t journal_bits = 0;
    std::deque<JournalEntry> journal;

    bool available = true;
    std::string unavailable_why;

    // The trace, when one is on; modeled time counts from `epoch` (never changed).
    // `tracing` says, without the mutex, whether one may be on: set after
    // `trace` is, cleared before it goes, so that a call that reads it false
    // costs the mutex nothing.
    std::unique_ptr<Trace> trace;
    std::atomic<bool> tracing{false};
    const cable_clock::time_point epoch = cable_clock::now();

    // Charges one round trip of `tck_bits` clocked bits on entry `e`'s cable
    // for `client`: a selection or data scan of the node that `node` names
    // for the trace (asked only while one is on), with instruction `ir`, or
    // a TAP-level client's traffic. `e.mutex` held; takes `mutex`.
    CableWait charge(Entry &e, uint64_t client, const std::function<std::string()> &node,
                     bool selection, uint32_t ir, uint64_t round_trips, uint64_t tck_bits);

    // `mutex` held: counts the call of `op` and answers an injected code, or 0.
    KJI_ERROR count_and_fault(Op op);
    // `mutex` held.
    void record(JournalEntry entry);
    // Take `mutex` themselves (never call them with it held).
    Entry *entry(size_t index);
    Entry *entry_of(KJI_CHAIN c);
    std::vector<Entry *> all_entries();
};

} // namespace vyk_sim

#endif
