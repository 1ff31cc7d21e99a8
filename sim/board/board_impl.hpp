// Internal state of a simulated board: topology, handles, locks, journal and
// faults. One mutex guards it all; scans run outside it under the node's own
// scan mutex, so a long scan does not stall the rest of the server.
#ifndef VYK_SIM_BOARD_IMPL_HPP
#define VYK_SIM_BOARD_IMPL_HPP

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vyk_sim/board.hpp"

namespace vyk_sim {

constexpr size_t max_entries = 16; // hardware entries, devices, nodes

struct Board::Impl {
    struct Node {
        uint32_t id;
        uint32_t info;
        std::shared_ptr<NodeModel> model;
        std::unique_ptr<std::mutex> scan_mutex = std::make_unique<std::mutex>();
        uintptr_t lock_owner = 0; // handle holding the node lock, 0: free
        bool ir_valid = false;
        uint32_t ir = 0;
    };
    struct Device {
        size_t hardware;
        uint32_t id;
        std::optional<std::string> name;
        std::vector<Node> nodes;
    };
    struct Hardware {
        std::optional<std::string> hardware_name, port_name, server_name;
        uintptr_t chain;
        std::vector<size_t> devices;
        bool locked = false;
        std::thread::id owner;
    };
    struct Handle {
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

    bool available = true;
    std::string unavailable_why;

    // Counts the call of `op` and answers an injected code, or 0.
    KJI_ERROR count_and_fault(Op op);
    void record(JournalEntry entry);
    Hardware *chain(KJI_CHAIN c);
    Node &node_of(const Handle &h) { return devices[h.device].nodes[h.node]; }
};

} // namespace vyk_sim

#endif
