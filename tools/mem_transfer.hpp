// SPDX-License-Identifier: Apache-2.0
// What the mem subcommands share: the open bus node, the transfer figures
// (--stats, the progress line) and the options of every transfer.
#ifndef VYK_TOOL_MEM_TRANSFER_HPP
#define VYK_TOOL_MEM_TRANSFER_HPP

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bus_blocks.hpp"
#include "numbers.hpp"
#include "output.hpp"
#include "selected_node.hpp"
#include "signals.hpp"

namespace vyk_tool {

constexpr uint64_t mem_address_space = uint64_t(1) << 32;
constexpr uint64_t max_block = 16u << 20;

// "1.5 MiB/s", "12.0 KiB/s", "800 B/s".
inline std::string rate_text(double rate) {
    char figure[32];
    if (rate >= 1024.0 * 1024.0)
        std::snprintf(figure, sizeof figure, "%.1f MiB/s", rate / 1024.0 / 1024.0);
    else if (rate >= 1024.0)
        std::snprintf(figure, sizeof figure, "%.1f KiB/s", rate / 1024.0);
    else
        std::snprintf(figure, sizeof figure, "%.0f B/s", rate);
    return figure;
}

// A time left as "0:07" or "1:02:03".
inline std::string time_left_text(double seconds) {
    const uint64_t s = uint64_t(seconds + 0.5);
    char text[40];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", s / 3600, unsigned(s / 60 % 60),
                      unsigned(s % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", unsigned(s / 60), unsigned(s % 60));
    return text;
}

// Transfer figures for --stats and the progress line. A transfer that a
// signal ends (Ctrl-C) says how far it came: "interrupted after N of M
// bytes", on standard error, --quiet or not.
class Meter {
public:
    // show_progress: whether a progress line may be shown on a terminal.
    Meter(std::string what, uint64_t total, bool show_progress)
        : what_(std::move(what)), total_(total), show_progress_(show_progress && isatty(2)) {}
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;
    ~Meter() {
        if (finished_ || caught_signal() == 0) return;
        end_progress();
        message("vyk-jtag: " + what_ + ": interrupted after " + std::to_string(done_) + " of " +
                std::to_string(total_) + " bytes");
    }

    // After every block: counts it, updates the progress line, and stops the
    // transfer when a signal came.
    void block_done(uint64_t bytes) {
        check_signal();
        ++blocks_;
        done_ += bytes;
        const auto now = clock::now();
        if (show_progress_ && done_ < total_ && now - shown_ > std::chrono::milliseconds(100)) {
            shown_ = now;
            std::string line = what_ + ": " + std::to_string(done_) + " of " +
                               std::to_string(total_) + " bytes (" +
                               std::to_string(done_ * 100 / total_) + "%)";
            // The rate over the transfer so far, and the time left at it.
            const double s = std::chrono::duration<double>(now - start_).count();
            if (s > 0) {
                const double rate = double(done_) / s;
                line += ", " + rate_text(rate) + ", " +
                        time_left_text(double(total_ - done_) / rate) + " left";
            }
            progress(line);
        }
    }
    void finish(bool stats) {
        finished_ = true;
        const double s = seconds(); // the time of the transfer, fixed here
        end_progress();
        if (!stats) return;
        char line[200];
        std::snprintf(line, sizeof line,
                      "vyk-jtag: %s: %" PRIu64 " bytes%s in %" PRIu64 " block%s, %.3f s, %s",
                      what_.c_str(), done_, note_.c_str(), blocks_, blocks_ == 1 ? "" : "s", s,
                      rate_text(s > 0 ? double(done_) / s : 0.0).c_str());
        message(line);
    }
    // Said after the byte count of the summary, e.g. " (written and read back)".
    void note(std::string text) { note_ = std::move(text); }

    uint64_t done() const { return done_; }
    uint64_t blocks() const { return blocks_; }
    double seconds() const {
        if (!finished_at_set_) {
            finished_at_ = clock::now();
            finished_at_set_ = true;
        }
        return std::chrono::duration<double>(finished_at_ - start_).count();
    }

private:
    using clock = std::chrono::steady_clock;
    std::string what_, note_;
    uint64_t total_, done_ = 0, blocks_ = 0;
    bool show_progress_, finished_ = false;
    clock::time_point start_ = clock::now(), shown_ = start_;
    mutable clock::time_point finished_at_{};
    mutable bool finished_at_set_ = false;
};

// The figures of a transfer for --json: where, how much, and how it went
// (bytes moved over the bus, blocks, seconds, bytes per second).
inline nlohmann::json transfer_json(uint64_t address, uint64_t size, const Meter &m) {
    const double s = m.seconds();
    return {{"address", address},
            {"address_hex", format_address(address)},
            {"bytes", size},
            {"transferred", m.done()},
            {"blocks", m.blocks()},
            {"seconds", s},
            {"bytes_per_second", s > 0 ? double(m.done()) / s : 0.0}};
}

// An open bus-master node, set up for blocks of --block bytes. Options: any
// record with the node options as `node` and --block as `block`.
class BusNode {
public:
    template <class Options>
    explicit BusNode(const Options &o)
        : node_(o.node, bus_type),
          blocks_(node_.node(), parse_size(o.block, max_block), o.node.lock_wait) {}

    void read(uint64_t address, uint8_t *data, uint64_t size, Meter &m) {
        blocks_.read(address, data, size, [&m](uint64_t n) { m.block_done(n); });
    }
    void write(uint64_t address, const uint8_t *data, uint64_t size, Meter &m) {
        blocks_.write(address, data, size, [&m](uint64_t n) { m.block_done(n); });
    }
    void check_range(uint64_t address, uint64_t size) const { blocks_.check_range(address, size); }
    void check_write_range(uint64_t address, uint64_t size) const {
        blocks_.check_write_range(address, size);
    }
    uint64_t block() const { return blocks_.block(); }
    void close() { node_.close(); }

private:
    SelectedNode node_;
    BusBlocks blocks_;
};

// A command-line check that a value parses as a size of at most `max`.
inline CLI::Validator size_check(uint64_t max, const char *name) {
    return CLI::Validator(
        [max](std::string &text) -> std::string {
            try {
                parse_size(text, max);
            } catch (const std::invalid_argument &e) {
                return e.what();
            }
            return "";
        },
        name);
}

// A command-line check that a value parses as hexadecimal bytes (one at least).
inline CLI::Validator hex_bytes_check() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            try {
                parse_hex_bytes(text);
            } catch (const std::invalid_argument &e) {
                return e.what();
            }
            return "";
        },
        "HEX");
}

// The node options, --block, --stats and --quiet.
inline void add_transfer_options(CLI::App *cmd, NodeOptions &node, std::string &block, bool &stats,
                                 bool &quiet) {
    add_node_options(cmd, node, bus_type);
    cmd->add_option("--block", block,
                    "Bytes per transfer (rounded down to whole bus words; at least one word)")
        ->check(size_check(max_block, "SIZE"))
        ->capture_default_str();
    cmd->add_flag("--stats", stats,
                  "End with a line of figures on standard error: bytes, blocks, time, rate");
    cmd->add_flag("-q,--quiet", quiet,
                  "No progress line on standard error (failures and --stats are still said)");
    node.lock_wait = default_lock_wait();
    cmd->add_option(
           "--lock-wait", node.lock_wait,
           "Seconds to wait for the node's lock while another vyk-jtag or Python program holds it "
           "(default: VYK_JTAG_LOCK_WAIT, else 30); the holder's process id is said after a second")
        ->check(CLI::Range(0.0, 1e9).description(""))
        ->type_name("SECONDS")
        ->group("Node selection");
}

} // namespace vyk_tool

#endif
