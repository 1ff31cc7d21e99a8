// SPDX-License-Identifier: Apache-2.0
// Internal state of a simulated board: topology, handles, locks, journal and
// faults. One mutex guards it all; scans run outside it under the node's own
// scan mutex, so a long scan does not stall the rest of the server.
//
// Who calls is a Caller: the client (a process, or one connection's session
// in vyk-jtag-server) owns handles; the thread (a thread of the embedding
// process, or one connection) owns chain locks and its node-lock requests.
#ifndef VYK_SIM_BOARD_IMPL_HPP
#define VYK_SIM_BOARD_IMPL_HPP

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "../chain/chain.hpp"
#include "trace.hpp"
#include "vyk_sim/board.hpp"
#include "wire.hpp"

namespace vyk_sim {

constexpr size_t max_entries = 16; // hardware entries, devices, nodes

struct Board::Impl {
    struct Node {
        uint32_t id;
        uint32_t info;
        std::shared_ptr<NodeModel> model;
        // One scan of the model at a time, made outside the board's and the
        // chain's mutexes (a model's design side may take its time).
        std::shared_ptr<std::mutex> scan_mutex = std::make_shared<std::mutex>();
        uintptr_t lock_owner = 0; // handle holding the node lock, 0: free
        uint64_t lock_thread = 0; // the thread that took it
        std::deque<uint64_t> waiters; // tickets of lock requests, in arrival order
        bool ir_valid = false;
        uint32_t ir = 0;
    };
    struct Device {
        size_t hardware;
        uint32_t id;
        std::optional<std::string> name;
        std::vector<Node> nodes;
        std::optional<uint32_t> ir_length; // default: 10 with nodes, 8 without
    };
    // The TAP-level chain of a hardware entry, made on first use. Every scan
    // on it runs under `mutex`, outside the board's; `held` (guarded by
    // `mutex`) says that a TAP-level client drives it.
    struct Tap {
        std::mutex mutex; // guards what follows
        std::unique_ptr<Chain> chain;
        bool held = false;
        // Node scans clocked on the chain whose models are still scanning
        // (outside the mutex): a TAP-level client waits for them to end.
        int in_flight = 0;
        std::condition_variable idle;
    };
    struct Hardware {
        std::optional<std::string> hardware_name, port_name, server_name;
        uintptr_t chain;
        std::vector<size_t> devices;
        bool locked = false;
        uint64_t owner = 0; // the thread holding the chain lock
        std::deque<uint64_t> waiters;
        CableState wire;
        std::unique_ptr<Tap> tap = std::make_unique<Tap>();
    };
    struct Handle {
        uint64_t client;
        size_t device;
        size_t node; // index into Device::nodes
        std::vector<uint32_t> claimed;
    };
    struct Fault {
        uint64_t first, last; // call numbers of the op, counted from 1
        KJI_ERROR code;
    };

    mutable std::mutex mutex;
    std::condition_variable changed;

    std::vector<Hardware> hardware;
    std::vector<Device> devices;
    std::unordered_map<uintptr_t, Handle> handles;

    std::array<uint64_t, op_count> counts{};
    std::array<std::vector<Fault>, op_count> faults;

    bool journal_on = false;
    size_t journal_capacity = 0;
    uint32_t journal_bits = 0;
    std::deque<JournalEntry> journal;

    uint64_t next_ticket = 1;

    bool available = true;
    std::string unavailable_why;

    // The cables: modeled time counts from `epoch`; the trace, when one is on.
    wire_clock::time_point epoch = wire_clock::now();
    std::unique_ptr<Trace> trace;
    // Charges one round trip of `tck_bits` clocked bits on the cable of
    // hardware entry `index`, for `client`: a selection or data scan of
    // `node` (as the trace names it, with instruction `ir`), or a
    // TAP-level client's traffic.
    WireWait charge(size_t index, uint64_t client, const std::string &node, bool selection,
                    uint32_t ir, uint64_t round_trips, uint64_t tck_bits);
    // The chain of hardware entry `index` (made now on first use), and the
    // position of device `device` on it.
    Chain &tap_chain(size_t index);
    size_t chain_position(size_t device) const;

    // Counts the call of `op` and answers an injected code, or 0.
    KJI_ERROR count_and_fault(Op op);
    void record(JournalEntry entry);
    Hardware *chain(KJI_CHAIN c);
    Node &node_of(const Handle &h) { return devices[h.device].nodes[h.node]; }
    Hardware &hardware_of(const Handle &h) { return hardware[devices[h.device].hardware]; }
};

} // namespace vyk_sim

#endif
