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

// Matches the exact name only; any other gives nullopt. Both presets are unpaced, so charge()
// returns no time to wait for with them.
std::optional<Cable> cable_preset(const std::string &name) {
    if (name == "usb-hs") return Cable{name, 24000000, 125, false};
    if (name == "usb-fs") return Cable{name, 6000000, 1000, false};
    return std::nullopt;
}

// Latency counts once per round trip and the bits once in total, rounded up to a whole nanosecond.
// With usb-hs, 1 round trip of 100 bits costs 125 * 1000 + ceil(100 * 10^9 / 24000000) = 125000 +
// 4167 = 129167 ns.
uint64_t modeled_ns(const Cable &cable, const WireCost &cost) {
    // Keeps the division below from dividing by zero; the latency is then not charged either.
    if (cable.tck_hz == 0) return 0;
    // At most 2^32 + 18 bits a call and 10^9 Hz: no overflow in 128 bits, nor
    // in 64 for a single call's bits times 10^9 (2^33 * 2^30 < 2^64).
    const unsigned __int128 bit_ns =
        (static_cast<unsigned __int128>(cost.tck_bits) * 1000000000u + cable.tck_hz - 1) / cable.tck_hz;
    return cost.round_trips * cable.latency_us * 1000 + uint64_t(bit_ns);
}

std::string figures_text(const WireFigures &f) {
    char b[160];
    std::snprintf(b, sizeof b, "%" PRIu64 " round trip%s, %" PRIu64 " TCK bits, %.3f ms modeled",
                  f.round_trips, f.round_trips == 1 ? "" : "s", f.tck_bits,
                  double(f.modeled_ns) / 1e6);
    return b;
}

// The deadline is absolute, so time spent between charge() and this call counts towards it, and
// one already past returns at once.
void WireWait::wait() const {
    if (until) std::this_thread::sleep_until(*until);
}

namespace {

std::string name_or(const std::optional<std::string> &n, const char *absent) {
    return n ? *n : absent;
}

// "cable 0, SimCable [sim-0]"
std::string cable_label(const Board::Impl &s, size_t i) {
    const auto &hw = s.hardware[i];
    return "cable " + std::to_string(i) + ", " + name_or(hw.hardware_name, "(no name)") + " [" +
           name_or(hw.port_name, "") + "]";
}

// "usb-hs: 24000000 Hz, 125 us per round trip, paced", or "no cable".
std::string cable_text(const std::optional<Cable> &c) {
    if (!c) return "no cable";
    return (c->name.empty() ? "" : c->name + ": ") + std::to_string(c->tck_hz) + " Hz, " +
           std::to_string(c->latency_us) + " us per round trip" + (c->pace ? ", paced" : "");
}

} // namespace

// Takes no lock although it changes the queue, figures and trace that Board's methods use under
// the mutex, so the caller must hold it. It never sleeps: the time to wait for goes back in the
// WireWait.
WireWait Board::Impl::charge(size_t index, uint64_t client, const std::string &node, bool selection,
                              uint32_t ir, uint64_t round_trips, uint64_t tck_bits) {
    CableState &w = hardware[index].wire;
    const WireCost cost{round_trips, tck_bits};
    // Without a cable the scan takes no modeled time, but its round trips and bits are still
    // counted and traced.
    const uint64_t duration = w.cable ? modeled_ns(*w.cable, cost) : 0;
    const auto now = wire_clock::now();
    const uint64_t now_ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch).count());
    // Queued behind every scan before it on this cable, and not before it was asked for.
    const uint64_t start = std::max(w.free_at_ns, now_ns);
    // With free_at_ns 500000, a scan of 129167 ns asked for at 300000 starts at 500000 and leaves
    // 629167; one asked for at 700000 then starts at once. The queue moves on for unpaced cables
    // too, so their modeled time can run ahead of the clock.
    w.free_at_ns = start + duration;
    const WireFigures f{cost.round_trips, cost.tck_bits, duration};
    w.total += f;
    // The first round trip creates the client's entry; client_report() relies on a missing entry
    // meaning no round trips.
    w.clients[client] += f;
    if (trace) trace->round_trip(index, client, node, selection, ir, cost.tck_bits, start, duration);
    if (w.cable && w.cable->pace) return {epoch + std::chrono::nanoseconds(start + duration), start};
    return {std::nullopt, start};
}

// Builds the chain at first use and returns the same one afterwards, so its TAP state and TCK
// count carry over between calls. If Chain's constructor throws, tap.chain stays empty and the
// next call tries again.
Chain &Board::Impl::tap_chain(size_t index) {
    Tap &tap = *hardware[index].tap;
    if (!tap.chain) {
        std::vector<Chain::Device> devs;
        // The list order becomes the chain order, first entry nearest TDI; chain_position()
        // depends on the same order.
        for (size_t d : hardware[index].devices) {
            const Device &dev = devices[d];
            Chain::Device cd;
            cd.idcode = dev.id;
            // A device that gives no IR length gets 8 bits without nodes and 10 with them.
            cd.ir_length = dev.ir_length ? *dev.ir_length : dev.nodes.empty() ? 8 : 10;
            for (const Node &n : dev.nodes) cd.nodes.push_back(n.model);
            devs.push_back(std::move(cd));
        }
        tap.chain = std::make_unique<Chain>(std::move(devs));
    }
    return *tap.chain;
}

// The index of the device in its tap_chain(): in a list {3, 5}, device 5 is at position 1. A
// device absent from the list would give the list's size.
size_t Board::Impl::chain_position(size_t device) const {
    const auto &list = hardware[devices[device].hardware].devices;
    return size_t(std::find(list.begin(), list.end(), device) - list.begin());
}

void Board::set_cable(size_t hardware, std::optional<Cable> cable) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    if (hardware >= impl_->hardware.size()) throw std::out_of_range("no such hardware entry");
    // A zero rate is refused here because modeled_ns() would treat it as a cable that costs
    // nothing.
    if (cable && (cable->tck_hz == 0 || cable->tck_hz > max_tck_hz || cable->latency_us > max_latency_us))
        throw std::invalid_argument("a cable's TCK rate is 1 Hz to 1 GHz and its latency at most 1 s");
    // Only the cable changes: the figures stay, and so does free_at_ns, so new scans still queue
    // behind those charged at the old rate.
    impl_->hardware[hardware].wire.cable = std::move(cable);
}

// An index out of range reads the same as an entry without a cable, where set_cable() throws.
std::optional<Cable> Board::cable(size_t hardware) const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    if (hardware >= impl_->hardware.size()) return std::nullopt;
    return impl_->hardware[hardware].wire.cable;
}

WireFigures Board::cable_figures(size_t hardware) const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    if (hardware >= impl_->hardware.size()) return {};
    return impl_->hardware[hardware].wire.total;
}

WireFigures Board::client_figures(uint64_t client) const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    WireFigures sum;
    for (const auto &hw : impl_->hardware) {
        auto it = hw.wire.clients.find(client);
        if (it != hw.wire.clients.end()) sum += it->second;
    }
    return sum;
}

std::vector<std::string> Board::cable_report() const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    std::vector<std::string> lines;
    for (size_t i = 0; i < impl_->hardware.size(); ++i) {
        const CableState &w = impl_->hardware[i].wire;
        // The total can exceed the sum of the client lines, since forget_client_figures() leaves
        // it alone.
        lines.push_back(cable_label(*impl_, i) + " (" + cable_text(w.cable) + "): " + figures_text(w.total));
        for (const auto &c : w.clients)
            lines.push_back("  client " + std::to_string(c.first) + ": " + figures_text(c.second));
    }
    return lines;
}

std::vector<std::string> Board::client_report(uint64_t client) const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    std::vector<std::string> lines;
    const std::string who = "client " + std::to_string(client);
    for (size_t i = 0; i < impl_->hardware.size(); ++i) {
        const auto &clients = impl_->hardware[i].wire.clients;
        auto it = clients.find(client);
        if (it != clients.end()) lines.push_back(who + " on " + cable_label(*impl_, i) + ": " + figures_text(it->second));
    }
    if (lines.empty()) lines.push_back(who + ": no round trips");
    return lines;
}

void Board::forget_client_figures(uint64_t client) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    for (auto &hw : impl_->hardware) hw.wire.clients.erase(client);
}

void Board::start_trace(const std::string &path, uint64_t max_bytes) {
    // Made before the lock is taken: if the file cannot be made, the exception leaves a running
    // trace in place.
    auto trace = std::make_unique<Trace>(path, max_bytes);
    std::lock_guard<std::mutex> g(impl_->mutex);
    // Rows are named before the trace is installed, so before its first round trip. A later
    // set_cable() does not change the label.
    for (size_t i = 0; i < impl_->hardware.size(); ++i)
        trace->name_cable(i, cable_label(*impl_, i) + " (" + cable_text(impl_->hardware[i].wire.cable) + ")");
    // A trace already running is destroyed here, which ends its file while the mutex is held.
    impl_->trace = std::move(trace);
}

void Board::stop_trace() {
    // Declared before the guard so that it is destroyed after it: the file is ended with the mutex
    // already released.
    std::unique_ptr<Trace> old;
    std::lock_guard<std::mutex> g(impl_->mutex);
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
    // Ends the file explicitly, as other owners may still keep the board alive.
    exit_board->stop_trace();
}
} // namespace

void watch_embedded_board(const std::shared_ptr<Board> &board) {
    const char *stats = std::getenv("VYK_JTAG_SIM_STATS");
    const char *trace = std::getenv("VYK_JTAG_SIM_TRACE");
    // Set on each call, even one that returns early below, so the latest call decides whether
    // at_exit() reports figures.
    exit_stats = stats != nullptr && std::strcmp(stats, "1") == 0;
    const bool tracing = trace != nullptr && *trace != '\0';
    if (!exit_stats && !tracing) return;
    if (tracing) {
        try {
            board->start_trace(trace);
        } catch (const std::exception &e) {
            log::line(log::Level::error, "%s", e.what());
        }
    }
    // Registered once, while no board is held. exit_board was constructed earlier, so at_exit()
    // runs before its destruction. A later board replaces the earlier one, which then gets no
    // report at exit.
    if (!exit_board) std::atexit(at_exit);
    exit_board = board;
}

} // namespace vyk_sim
