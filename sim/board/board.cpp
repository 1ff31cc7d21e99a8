// SPDX-License-Identifier: Apache-2.0
// Board building, inspection, journal, counters and fault injection, and the
// choice of the board that the server serves.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "log.hpp"
#include "board_impl.hpp"

namespace vyk_sim {

// Handle values are unique across every board of the process, so that a
// handle or chain of a board that was swapped out is recognised as stale.
// Each names its hardware entry in bits 4 to 7 (the low four are the
// client's, which tags a value with its server), so that a call finds the
// entry without the board's mutex.
static std::atomic<uintptr_t> next_token{0x10000};
uintptr_t new_token(size_t entry) {
    static_assert(max_entries <= 16, "an entry's index fits bits 4 to 7");
    return next_token.fetch_add(0x100) | uintptr_t(entry) << 4;
}

// The trace and the figures at exit of the default board (cable.cpp).
void watch_embedded_board(const std::shared_ptr<Board> &board);

const char *op_name(Op op) { return size_t(op) < op_count ? op_names[size_t(op)] : nullptr; }

Board::Board() : impl_(std::make_unique<Impl>()) {}
Board::~Board() = default;

size_t Board::add_hardware(std::optional<std::string> hardware_name,
                           std::optional<std::string> port_name,
                           std::optional<std::string> server_name) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    const size_t n = impl_->entry_count.load();
    if (n >= max_entries) throw std::length_error("a board has at most 16 hardware entries");
    auto e = std::make_unique<Impl::Entry>();
    e->index = n;
    e->hardware_name = std::move(hardware_name);
    e->port_name = std::move(port_name);
    e->server_name = std::move(server_name);
    e->chain = new_token(n);
    impl_->entries[n] = std::move(e);
    impl_->entry_count.store(n + 1); // published: read without the mutex from now on
    return n;
}

size_t Board::add_device(size_t hardware, uint32_t device_id, std::optional<std::string> name,
                         std::optional<uint32_t> ir_length) {
    if (ir_length && (*ir_length < 2 || *ir_length > 32))
        throw std::invalid_argument("an instruction register has 2 to 32 bits");
    Impl::Entry *e = impl_->entry(hardware);
    if (e == nullptr) throw std::out_of_range("no such hardware entry");
    std::lock_guard<std::mutex> ge(e->mutex);
    if (e->devices.size() >= max_entries) throw std::length_error("a chain has at most 16 devices");
    std::lock_guard<std::mutex> g(impl_->mutex);
    e->devices.push_back(Impl::Device{device_id, std::move(name), {}, ir_length});
    impl_->device_at.push_back({e, e->devices.size() - 1});
    return impl_->device_at.size() - 1;
}

namespace {
// The entry and position of the board's device `device`, or {nullptr, 0}.
std::pair<Board::Impl::Entry *, size_t> device_of(Board::Impl &s, size_t device) {
    std::lock_guard<std::mutex> g(s.mutex);
    if (device >= s.device_at.size()) return {nullptr, 0};
    return s.device_at[device];
}
} // namespace

void Board::add_node(size_t device, uint32_t node_id, uint32_t info,
                     std::shared_ptr<NodeModel> model) {
    const auto at = device_of(*impl_, device);
    if (at.first == nullptr) throw std::out_of_range("no such device");
    if (!model) throw std::invalid_argument("a node needs a model");
    std::lock_guard<std::mutex> g(at.first->mutex);
    auto &dev = at.first->devices[at.second];
    if (dev.nodes.size() >= max_entries) throw std::length_error("a device has at most 16 nodes");
    for (const auto &n : dev.nodes)
        if (n.id == node_id) throw std::invalid_argument("node id used twice on one device");
    Impl::Node n;
    n.id = node_id;
    n.info = info;
    n.model = std::move(model);
    dev.nodes.push_back(std::move(n));
}

size_t Board::hardware_count() const { return impl_->entry_count.load(); }

std::shared_ptr<NodeModel> Board::model(size_t device, uint32_t node_id) const {
    const auto at = device_of(*impl_, device);
    if (at.first == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(at.first->mutex);
    for (const auto &n : at.first->devices[at.second].nodes)
        if (n.id == node_id) return n.model;
    return nullptr;
}

std::vector<std::shared_ptr<NodeModel>> Board::models() const {
    std::vector<std::shared_ptr<NodeModel>> all;
    for (Impl::Entry *e : impl_->all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        for (const auto &d : e->devices)
            for (const auto &n : d.nodes) all.push_back(n.model);
    }
    return all;
}

// Shrinking drops the oldest entries: with 10 held, a capacity of 4 leaves the last four. Capacity
// 0 switches recording off and empties the journal.
void Board::enable_journal(size_t capacity, uint32_t max_bits_per_entry) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->journal_on = capacity > 0;
    impl_->journal_capacity = capacity;
    impl_->journal_bits = max_bits_per_entry;
    while (impl_->journal.size() > capacity) impl_->journal.pop_front();
}

// Entries recorded so far stay readable through journal().
void Board::disable_journal() {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->journal_on = false;
}

std::vector<JournalEntry> Board::journal() const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    return {impl_->journal.begin(), impl_->journal.end()};
}

void Board::clear_journal() {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->journal.clear();
}

uint64_t Board::calls(Op op) const { return impl_->counts[size_t(op)].load(); }

uint64_t Board::total_calls() const {
    uint64_t sum = 0;
    for (const auto &c : impl_->counts) sum += c.load();
    return sum;
}

void Board::reset_counters() {
    std::lock_guard<std::mutex> g(impl_->mutex);
    // Pending faults keep their place relative to the calls still to come.
    for (size_t op = 0; op < op_count; ++op) {
        const uint64_t done = impl_->counts[op].exchange(0);
        auto &list = impl_->faults[op];
        for (auto it = list.begin(); it != list.end();) {
            if (it->last <= done) {
                it = list.erase(it);
                continue;
            }
            // What is left of it: the calls after `done`, each still to come.
            it->first = it->first > done ? it->first - done : 1;
            it->last -= done;
            it->hits = 0;
            ++it;
        }
    }
    impl_->faults_armed = impl_->any_fault();
}

void Board::fail_call(Op op, uint64_t k, KJI_ERROR code) {
    if (k == 0) return;
    std::lock_guard<std::mutex> g(impl_->mutex);
    // Armed before the count is read: a call that finds the faults unarmed
    // was counted before it, so that it is never the call meant.
    impl_->faults_armed = true;
    const uint64_t at = impl_->counts[size_t(op)].load() + k;
    impl_->faults[size_t(op)].push_back({at, at, code});
}

void Board::fail_next(Op op, uint64_t n, KJI_ERROR code) {
    if (n == 0) return;
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->faults_armed = true; // before the count is read, as in fail_call
    const uint64_t c = impl_->counts[size_t(op)].load();
    impl_->faults[size_t(op)].push_back({c + 1, c + n, code});
}

void Board::clear_faults() {
    std::lock_guard<std::mutex> g(impl_->mutex);
    for (auto &list : impl_->faults) list.clear();
    impl_->faults_armed = false;
}

size_t Board::open_handles() const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->handles.size();
}

bool Board::chain_locked(size_t hardware) const {
    Impl::Entry *e = impl_->entry(hardware);
    if (e == nullptr) return false;
    std::lock_guard<std::mutex> g(e->mutex);
    return e->locked;
}

size_t Board::node_locks_held() const {
    size_t held = 0;
    for (Impl::Entry *e : impl_->all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        for (const auto &d : e->devices)
            for (const auto &n : d.nodes) held += n.lock_owner != 0;
    }
    return held;
}

void Board::set_unavailable(std::string why) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->available = false;
    impl_->unavailable_why = std::move(why);
}

bool Board::available() const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->available;
}

KJI_ERROR Board::Impl::count_and_fault(Op op) {
    const uint64_t n = counts[size_t(op)].fetch_add(1) + 1;
    if (!faults_armed.load()) return 0;
    std::lock_guard<std::mutex> g(mutex);
    auto &list = faults[size_t(op)];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (n < it->first || n > it->last) continue;
        const KJI_ERROR code = it->code;
        // Calls counted one after the other may come here in another order:
        // a fault goes once each of its calls has been answered.
        if (++it->hits == it->last - it->first + 1) {
            list.erase(it);
            faults_armed = any_fault();
        }
        return code;
    }
    return 0;
}

bool Board::Impl::any_fault() const {
    for (const auto &list : faults)
        if (!list.empty()) return true;
    return false;
}

void Board::Impl::record(JournalEntry entry) {
    if (!journal_on) return;
    // enable_journal() turns recording on only for a capacity above 0, so a full journal has an
    // entry to drop.
    if (journal.size() >= journal_capacity) journal.pop_front();
    journal.push_back(std::move(entry));
}

Board::Impl::Entry *Board::Impl::entry(size_t index) const {
    return index < entry_count.load() ? entries[index].get() : nullptr;
}

Board::Impl::Entry *Board::Impl::entry_of_token(uintptr_t t) const { return entry((t >> 4) & 0xf); }

Board::Impl::Entry *Board::Impl::entry_of(KJI_CHAIN c) const {
    const uintptr_t t = reinterpret_cast<uintptr_t>(c);
    Entry *e = entry_of_token(t);
    return e != nullptr && e->chain == t ? e : nullptr;
}

Board::Impl::Handle *Board::Impl::Entry::find_open(uintptr_t token) const {
    for (const Open &o : open)
        if (o.token == token) return o.handle;
    return nullptr;
}

std::vector<Board::Impl::Entry *> Board::Impl::all_entries() const {
    const size_t n = entry_count.load();
    std::vector<Entry *> all;
    for (size_t i = 0; i < n; ++i) all.push_back(entries[i].get());
    return all;
}

// ---- the served board ----

// Never destroyed: a thread may still call while the process exits.
struct Served {
    std::mutex mutex;
    std::shared_ptr<Board> board;
};
static Served &served() {
    static Served &s = *new Served;
    return s;
}
// Set by install() alone: a default board built in current() leaves it false.
static std::atomic<bool> installed{false};

// Callers that already hold the previous board from current() keep it alive until they let go.
// After a null board, the next current() builds a default one.
void install(std::shared_ptr<Board> board) {
    std::lock_guard<std::mutex> g(served().mutex);
    served().board = std::move(board);
    installed = true;
}

bool board_installed() { return installed; }

std::shared_ptr<Board> current() {
    Served &s = served();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.board) return s.board;
    const char *path = std::getenv("VYK_JTAG_SIM_BOARD");
    if (path != nullptr && *path != '\0') {
        try {
            s.board = load_board_file(path);
        } catch (const std::exception &e) {
            // One clear message; the server then offers no hardware.
            log::line(log::Level::error, "%s", e.what());
            s.board = std::make_shared<Board>();
            s.board->set_unavailable(e.what());
        }
    } else {
        s.board = demo_board();
    }
    watch_embedded_board(s.board);
    return s.board;
}

} // namespace vyk_sim
