// SPDX-License-Identifier: Apache-2.0
// The board that the simulated JTAG server serves, and its test API.
//
// A board is a list of hardware entries (up to 16), each with one chain of
// devices (up to 16), each device with nodes (up to 16). The server's kji_*
// functions serve the installed board; install() swaps it, which also drops
// every open handle and lock of the board before.
//
//   auto board = std::make_shared<vyk_sim::Board>();
//   auto hw = board->add_hardware("SimCable", "sim-0", std::nullopt);
//   auto dev = board->add_device(hw, 0x10001ffd, "SIMDEV");
//   board->add_node(dev, 0, vyk_sim::node_info(0, 110, 1, 1), model);
//   vyk_sim::install(board);
#ifndef VYK_SIM_BOARD_HPP
#define VYK_SIM_BOARD_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jtag_client.h"
#include "vyk_sim/cable.hpp"
#include "vyk_sim/codes.h"
#include "vyk_sim/model.hpp"
#include "vyk_sim/ops.hpp"

namespace vyk_sim {

// One server call. args holds the call's scalar arguments in order (handles
// as their uintptr_t values, absent pointers as 0). For access_dr, `written`
// and `read` hold the bits shifted in and captured (the caller's windows, up
// to the board's per-entry bit cap); written_bits and read_bits say how many.
// For open_node, args ends with the claims (kind, value pairs) and text holds
// the application name.
struct JournalEntry {
    Op op;
    std::vector<uint64_t> args;
    std::string text;
    KJI_ERROR result = 0;
    std::vector<uint8_t> written;
    std::vector<uint8_t> read;
    uint32_t written_bits = 0;
    uint32_t read_bits = 0;
};

// node_info word from its four fields.
constexpr uint32_t node_info(uint32_t instance, uint32_t manufacturer, uint32_t type,
                             uint32_t version) {
    return (instance & 0xffu) | ((manufacturer & 0x7ffu) << 8) | ((type & 0xffu) << 19) |
           ((version & 0x1fu) << 27);
}

class Board {
public:
    Board();
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // ---- topology (build before install) ----
    // An absent name (nullopt) is served as NULL.
    size_t add_hardware(std::optional<std::string> hardware_name,
                        std::optional<std::string> port_name,
                        std::optional<std::string> server_name);
    // `ir_length`: the TAP's instruction register, 2 to 32 bits (otherwise
    // std::invalid_argument); by default 10 for a device with nodes, 8
    // without. devices nearest TDI are added first (see sim/chain/chain.hpp).
    size_t add_device(size_t hardware, uint32_t device_id, std::optional<std::string> name,
                      std::optional<uint32_t> ir_length = std::nullopt);
    void add_node(size_t device, uint32_t node_id, uint32_t node_info,
                  std::shared_ptr<NodeModel> model);
    size_t hardware_count() const;

    // The model of node `node_id` on device `device` (as add_device numbered it).
    std::shared_ptr<NodeModel> model(size_t device, uint32_t node_id) const;
    // The first node model of this C++ type, in topology order.
    template <class M>
    std::shared_ptr<M> find() const {
        for (const auto &m : models())
            if (auto p = std::dynamic_pointer_cast<M>(m)) return p;
        return nullptr;
    }
    std::vector<std::shared_ptr<NodeModel>> models() const;

    // ---- journal: off by default; keeps the last `capacity` entries ----
    void enable_journal(size_t capacity = 4096, uint32_t max_bits_per_entry = 1u << 16);
    void disable_journal();
    std::vector<JournalEntry> journal() const;
    void clear_journal();

    // ---- call counters: always kept ----
    uint64_t calls(Op op) const;
    uint64_t total_calls() const;
    void reset_counters();

    // ---- fault injection: a faulted call answers `code` and does nothing ----
    // The k-th call of `op` from now on (k = 1: the next one).
    void fail_call(Op op, uint64_t k, KJI_ERROR code);
    // The next n calls of `op`.
    void fail_next(Op op, uint64_t n, KJI_ERROR code);
    void clear_faults();

    // ---- inspection ----
    size_t open_handles() const;
    bool chain_locked(size_t hardware) const;
    size_t node_locks_held() const;

    // What a program may read of the board's state at one moment (for the
    // server's status): handles and node locks by client, and each hardware
    // entry's chain with its owner. Reads only; takes the board's mutex.
    struct Snapshot {
        struct Client {
            uint64_t id = 0;
            size_t handles = 0, node_locks = 0;
        };
        struct Chain {
            size_t entry = 0;
            std::string hardware; // its hardware name ("" when none)
            // none; library: a library client's thread holds the chain
            // lock; remote_bitbang: a TAP-level client drives the chain.
            enum class Owner { none, library, remote_bitbang } owner = Owner::none;
            uint64_t owner_thread = 0; // the thread holding the chain lock, 0: none
            size_t waiters = 0;        // threads waiting for the chain lock
            size_t node_locks = 0, node_lock_waiters = 0;
        };
        size_t handles = 0, node_locks = 0;
        std::vector<Client> clients; // by id, only those with a handle
        std::vector<Chain> chains;   // by hardware entry
    };
    Snapshot snapshot() const;

    // A board that failed to load: every kji_get_hardware answers
    // KJI_SIM_ERR_NO_BOARD.
    void set_unavailable(std::string why);
    bool available() const;

    // ---- a chain outside the board (sim/chain/external_chain.hpp) ----
    // Hardware entry `hardware`'s chain is the remote_bitbang target at the
    // Unix socket `path` rather than a simulated one: its devices and nodes
    // are listed as for any entry, but every selection and scan crosses the
    // socket (the target scans the nodes; their models are never asked).
    // `timeout_ms`: the longest the target may make no progress before the
    // chain fails. Set before the chain is first used.
    void set_external_chain(size_t hardware, std::string path,
                            uint32_t timeout_ms = default_external_timeout_ms);
    static constexpr uint32_t default_external_timeout_ms = 5000;
    // The target of hardware entry `hardware`, when its chain is external.
    std::optional<std::string> external_chain(size_t hardware) const;
    // Connects every external chain not yet attached and checks its IDCODEs
    // and IR lengths against its devices: the reasons of those that failed,
    // one line each, naming the entry and the difference ("" when all agree).
    std::string attach_external_chains();

    // ---- the cable of each hardware entry (vyk_sim/cable.hpp) ----
    // nullopt: scans take no time. Throws std::invalid_argument for a TCK
    // rate of 0 or above max_tck_hz, or a latency above max_latency_us.
    void set_cable(size_t hardware, std::optional<Cable> cable);
    std::optional<Cable> cable(size_t hardware) const;
    // Figures of every hardware entry, with or without a cable (modeled time
    // is then 0), per cable and per client (a client's over every cable).
    CableFigures cable_figures(size_t hardware) const;
    CableFigures client_figures(uint64_t client) const;
    // Report lines, without line feeds: every cable (its figures, then a
    // line for each client that used it); one client's (a line per cable it
    // used, or one saying it made none).
    std::vector<std::string> cable_report() const;
    std::vector<std::string> client_report(uint64_t client) const;
    // A client that left: its own figures go (the cables' totals stay).
    void forget_client_figures(uint64_t client);
    // Writes every round trip from now on to `path` (trace-event JSON, see
    // sim/board/trace.hpp), ending with a note when the file reaches `max_bytes`; a trace
    // already on is ended first. Throws std::runtime_error when the file
    // cannot be made. stop_trace ends the file, as the board's end does.
    static constexpr uint64_t default_trace_limit = uint64_t(64) << 20;
    void start_trace(const std::string &path, uint64_t max_bytes = default_trace_limit);
    void stop_trace();

    struct Impl;
    Impl &impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Serve `board` from now on; nullptr goes back to the default board.
void install(std::shared_ptr<Board> board);
// The board being served; the default one is made on first use: the board
// file named by VYK_JTAG_SIM_BOARD, or the built-in demo board. On the
// default board, VYK_JTAG_SIM_TRACE=FILE starts a trace (start_trace), and
// VYK_JTAG_SIM_STATS=1 prints cable_report() on standard error at exit.
std::shared_ptr<Board> current();

// Reads a board file. Throws BoardError with a message naming the file, the
// line and the field.
std::shared_ptr<Board> load_board_file(const std::string &path);
// Parses board-file text; `name` stands for the file in messages.
std::shared_ptr<Board> parse_board(const std::string &text, const std::string &name);
// The built-in demo board (the same as sim/boards/demo.json).
std::shared_ptr<Board> demo_board();

} // namespace vyk_sim

#endif
