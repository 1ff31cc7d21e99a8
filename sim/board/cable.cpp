// SPDX-License-Identifier: Apache-2.0
// The cables: presets, costs in modeled time, the queue of each cable, the
// figures and their report, the trace, and the embedded board's figures at
// exit.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>

#include "log.hpp"
#include "board_impl.hpp"

namespace vyk_sim {

// Turns the bits and round trips of each scan into modeled time, and keeps that time per cable and
// per client. A scan is charged to its entry, which queues it behind earlier scans, adds to the
// figures, writes to a running trace and, for a paced cable, returns a deadline to sleep until.
// The reports and sums read the same figures under each entry's mutex. The board's mutex guards
// the trace, and where both are needed the entry's is taken first. Environment variables can have
// one board report its figures and end its trace at process exit.
std::optional<Cable> cable_preset(const std::string &name) {
    if (name == "usb-hs") return Cable{name, 24000000, 125, false};
    if (name == "usb-fs") return Cable{name, 6000000, 1000, false};
    return std::nullopt;
}

// The bit time is rounded up to a whole nanosecond and the latency is added per round trip. With
// usb-hs, one round trip of 24 bits costs 125000 + 1000 = 126000 ns, while a single bit takes 42
// ns, not 41.67.
uint64_t modeled_ns(const Cable &cable, const CableCost &cost) {
    // A zero rate would divide by zero below; such a cable costs nothing, its latency included.
    if (cable.tck_hz == 0) return 0;
    // At most 2^32 + 18 bits a call and 10^9 Hz: no overflow in 128 bits, nor
    // in 64 for a single call's bits times 10^9 (2^33 * 2^30 < 2^64).
    const unsigned __int128 bit_ns =
        (static_cast<unsigned __int128>(cost.tck_bits) * 1000000000u + cable.tck_hz - 1) /
        cable.tck_hz;
    return cost.round_trips * cable.latency_us * 1000 + uint64_t(bit_ns);
}

// One round trip of 24 bits lasting 126000 ns reads "1 round trip, 24 TCK bits, 0.126 ms modeled".
std::string figures_text(const CableFigures &f) {
    char b[160];
    std::snprintf(b, sizeof b, "%" PRIu64 " round trip%s, %" PRIu64 " TCK bits, %.3f ms modeled",
                  f.round_trips, f.round_trips == 1 ? "" : "s", f.tck_bits,
                  double(f.modeled_ns) / 1e6);
    return b;
}

void CableWait::wait() const {
    if (until) std::this_thread::sleep_until(*until);
}

namespace {

std::string name_or(const std::optional<std::string> &n, const char *absent) {
    return n ? *n : absent;
}

// "cable 0, SimCable [sim-0]"
std::string cable_label(const Board::Impl::Entry &e) {
    return "cable " + std::to_string(e.index) + ", " + name_or(e.hardware_name, "(no name)") +
           " [" + name_or(e.port_name, "") + "]";
}

// "usb-hs: 24000000 Hz, 125 us per round trip, paced", or "no cable".
std::string cable_text(const std::optional<Cable> &c) {
    if (!c) return "no cable";
    return (c->name.empty() ? "" : c->name + ": ") + std::to_string(c->tck_hz) + " Hz, " +
           std::to_string(c->latency_us) + " us per round trip" + (c->pace ? ", paced" : "");
}

} // namespace

// Call with the entry's mutex held, since the queue and figures change here without a lock of
// their own; the caller releases it before waiting on the result.
CableWait Board::Impl::charge(Entry &e, uint64_t client, const std::function<std::string()> &node,
                              bool selection, uint32_t ir, uint64_t round_trips,
                              uint64_t tck_bits) {
    CableState &w = e.cable;
    const CableCost cost{round_trips, tck_bits};
    const uint64_t duration = w.params ? modeled_ns(*w.params, cost) : 0;
    const auto now = cable_clock::now();
    const uint64_t now_ns =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch).count());
    // Queued behind every scan before it on this cable, and not before it was asked for.
    const uint64_t start = std::max(w.free_at_ns, now_ns);
    // With the cable free at 500 and a scan of 200 asked for at 300, it starts at 500 and frees
    // the cable at 700; asked for at 900, it would run from 900 to 1100. Unpaced callers do not
    // sleep, so this clock can run ahead of real time.
    w.free_at_ns = start + duration;
    const CableFigures f{cost.round_trips, cost.tck_bits, duration};
    w.total += f;
    w.clients[client] += f;
    // The flag spares untraced scans the board's mutex and the building of the node's label. The
    // pointer is tested again under the mutex because stop_trace may have cleared it in between.
    if (tracing) {
        std::lock_guard<std::mutex> g(mutex);
        if (trace)
            trace->round_trip(e.index, client, node(), selection, ir, cost.tck_bits, start,
                              duration);
    }
    if (w.params && w.params->pace)
        return {epoch + std::chrono::nanoseconds(start + duration), start};
    return {std::nullopt, start};
}

namespace {
// The entry of index `hardware`, or throws std::out_of_range.
Board::Impl::Entry &existing(Board::Impl &s, size_t hardware) {
    Board::Impl::Entry *e = s.entry(hardware);
    if (e == nullptr) throw std::out_of_range("no such hardware entry");
    return *e;
}
} // namespace

void Board::set_cable(size_t hardware, std::optional<Cable> cable) {
    Impl::Entry &e = existing(*impl_, hardware);
    if (cable &&
        (cable->tck_hz == 0 || cable->tck_hz > max_tck_hz || cable->latency_us > max_latency_us))
        throw std::invalid_argument(
            "a cable's TCK rate is 1 Hz to 1 GHz and its latency at most 1 s");
    std::lock_guard<std::mutex> g(e.mutex);
    // Only the parameters change: time already queued and figures already counted stay, and an
    // empty value removes the cable.
    e.cable.params = std::move(cable);
}

std::optional<Cable> Board::cable(size_t hardware) const {
    Impl::Entry *e = impl_->entry(hardware);
    if (e == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> g(e->mutex);
    return e->cable.params;
}

CableFigures Board::cable_figures(size_t hardware) const {
    Impl::Entry *e = impl_->entry(hardware);
    if (e == nullptr) return {};
    std::lock_guard<std::mutex> g(e->mutex);
    return e->cable.total;
}

CableFigures Board::client_figures(uint64_t client) const {
    CableFigures sum;
    // Entries are locked one at a time, so scans running meanwhile may be counted on one cable and
    // missed on another.
    for (Impl::Entry *e : impl_->all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        auto it = e->cable.clients.find(client);
        if (it != e->cable.clients.end()) sum += it->second;
    }
    return sum;
}

std::vector<std::string> Board::cable_report() const {
    std::vector<std::string> lines;
    for (Impl::Entry *e : impl_->all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        const CableState &w = e->cable;
        lines.push_back(cable_label(*e) + " (" + cable_text(w.params) +
                        "): " + figures_text(w.total));
        for (const auto &c : w.clients)
            lines.push_back("  client " + std::to_string(c.first) + ": " + figures_text(c.second));
    }
    return lines;
}

std::vector<std::string> Board::client_report(uint64_t client) const {
    std::vector<std::string> lines;
    const std::string who = "client " + std::to_string(client);
    for (Impl::Entry *e : impl_->all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        auto it = e->cable.clients.find(client);
        if (it != e->cable.clients.end())
            lines.push_back(who + " on " + cable_label(*e) + ": " + figures_text(it->second));
    }
    if (lines.empty()) lines.push_back(who + ": no round trips");
    return lines;
}

void Board::forget_client_figures(uint64_t client) {
    for (Impl::Entry *e : impl_->all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        // The cable's total keeps this client's share, so the client lines of a report may add up
        // to less than the total.
        e->cable.clients.erase(client);
    }
}

void Board::start_trace(const std::string &path, uint64_t max_bytes) {
    // Made before any shared state changes: if this throws, a trace already running goes on.
    auto trace = std::make_unique<Trace>(path, max_bytes);
    for (Impl::Entry *e : impl_->all_entries()) {
        std::lock_guard<std::mutex> g(e->mutex);
        trace->name_cable(e->index, cable_label(*e) + " (" + cable_text(e->cable.params) + ")");
    }
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->trace = std::move(trace);
    impl_->tracing = true;
}

void Board::stop_trace() {
    // Declared before the lock guard and so destroyed after it: the trace is torn down once the
    // board's mutex is free.
    std::unique_ptr<Trace> old;
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->tracing = false;
    old = std::move(impl_->trace);
}

// ---- the embedded board ----

namespace {
std::shared_ptr<Board> exit_board; // the board whose figures and trace end at exit
bool exit_stats = false;

void at_exit() {
    if (!exit_board) return;
    if (exit_stats)
        for (const std::string &line : exit_board->cable_report())
            log::text(log::Level::notice, line);
    exit_board->stop_trace();
}
} // namespace

void watch_embedded_board(const std::shared_ptr<Board> &board) {
    const char *stats = std::getenv("VYK_JTAG_SIM_STATS");
    const char *trace = std::getenv("VYK_JTAG_SIM_TRACE");
    exit_stats = stats != nullptr && std::strcmp(stats, "1") == 0;
    // An empty path counts as unset.
    const bool tracing = trace != nullptr && *trace != '\0';
    if (!exit_stats && !tracing) return;
    if (tracing) {
        try {
            // A trace that cannot start is logged and the process goes on, with the board still
            // watched for its figures.
            board->start_trace(trace);
        } catch (const std::exception &e) {
            log::line(log::Level::error, "%s", e.what());
        }
    }
    // Registered once; a later call only swaps the board that the handler reports, and the shared
    // pointer keeps that board alive until exit.
    if (!exit_board) std::atexit(at_exit);
    exit_board = board;
}

} // namespace vyk_sim
