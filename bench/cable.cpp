// SPDX-License-Identifier: Apache-2.0
// What vyk-jtag's transfers cost on a cable: each run goes through the
// library as the tool makes it (the node it opens, the set-up of the channel and
// the tool's own block code), on the simulated board with a cable, and is
// charged in round trips and modeled cable time (vyk_sim/cable.hpp).
//
//   mem read, write, verify   1 MiB and 16 MiB with the tool's default block;
//                             payload rate against the raw TCK rate
//                             (tck_hz / 8 bytes a second).
//   terminal                  64 KiB piped through the loopback node, ended
//                             by the tool's default idle time; against its
//                             bound: one jtag_command per block of the
//                             node's FIFO depth, and nothing else, at the
//                             round trips and TCK cycles that the chain
//                             model counts for it (its selection in effect
//                             already: one round trip, the data scan).
//
// Each table is made on the demo board's device alone and on a chain of
// three devices with the nodes' device in the middle (their IR scans and
// bypass bits are then on the cable too).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bus_blocks.hpp"
#include "status.hpp"
#include "stream_pump.hpp"
#include "vyk_jtaglib.h"
#include "chain.hpp"
#include "operations.hpp"
#include "vyk_sim/board.hpp"
#include "vyk_sim/test_models.hpp"

namespace {

using vyk_tool::check;
using vyk_tool::Failure;

constexpr uint64_t embedded_client = 1; // the process, as the embedded board counts it

// The demo board's stream and bus nodes, with memory for 16 MiB; with
// `three`, between a device of a 6-bit IR before it and one of 8 bits after.
std::string board_text(const std::string &cable, bool three) {
    const std::string nodes = R"({ "device_id": "0x10001ffd", "device_name": "SIMDEV", "nodes": [
        { "node_id": 0, "kind": "brennic", "type": 1, "version": 1, "instance": 0 },
        { "node_id": 1, "kind": "tovera", "type": 2, "version": 1, "instance": 0,
          "memory_size": "0x1000000", "address_width": 32, "data_width": 32,
          "mode_width": 4, "latency": 3 } ] })";
    const std::string devices =
        three ? R"({ "device_id": "0x10002ffd", "device_name": "SIMDEV2", "ir_length": 6 }, )" +
                    nodes +
                    R"(, { "device_id": "0x10003ffd", "device_name": "SIMDEV3", "ir_length": 8 })"
              : nodes;
    return R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
      "server_name": "localhost", "cable": ")" +
           cable + R"(", "devices": [ )" + devices + " ] } ] }";
}

// Round trips and TCK cycles of one jtag_command of `length` bits on the
// node's device (`three`: the middle one of three), as the chain model
// counts them: a call that clocks nothing costs no round trip.
vyk_sim::CableCost command_cost(bool three, uint32_t length) {
    std::vector<vyk_sim::Chain::Device> devs{
        {0x10001ffd, 10, {std::make_shared<vyk_sim::GenericNode>(8, 0)}}};
    if (three) {
        devs.insert(devs.begin(), {0x10002ffd, 6, {}});
        devs.push_back({0x10003ffd, 8, {}});
    }
    vyk_sim::Chain chain(devs);
    namespace tap = vyk_sim::tap;
    const size_t at = three ? 1 : 0;
    std::vector<uint8_t> bits((length + 7) / 8);
    vyk_sim::Scan scan(length, bits.data(), 0, length, nullptr, 0, 0);
    // A block's command follows the one before: its selection and the data
    // instruction are then in effect.
    tap::select(chain, at, 0, 1);
    tap::scan(chain, at, 0, 1, scan);
    vyk_sim::CableCost cost;
    for (int call = 0; call < 2; ++call) {
        const uint64_t before = chain.tck();
        if (call == 0)
            tap::select(chain, at, 0, 1);
        else
            tap::scan(chain, at, 0, 1, scan);
        const uint64_t tck = chain.tck() - before;
        cost.round_trips += tck > 0;
        cost.tck_bits += tck;
    }
    return cost;
}

// The node that vyk-jtag opens for a subcommand of node type `type`.
struct OpenNode {
    jtag_node node{};
    explicit OpenNode(int type) {
        check("jtag_init",
              jtag_init(nullptr, nullptr, nullptr, nullptr, type, -1, "vyk-jtag", 0, &node));
    }
    ~OpenNode() { jtag_close(&node); }
};

// The library's calibration lines go to standard output: kept out of the table.
template <class F>
void quietly(F f) {
    std::fflush(stdout);
    const int saved = dup(1);
    FILE *null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    try {
        f();
    } catch (...) {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::fclose(null);
        throw;
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(null);
}

struct Row {
    std::string what;
    uint64_t bytes;
    vyk_sim::CableFigures cable;
    double bound_ns = 0; // terminal only
};

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(gen());
    return v;
}

enum class Mem { read, write, verify };

// vyk-jtag mem read/write/verify 0 SIZE, as run_read and run_write make them.
uint64_t mem_run(Mem op, uint64_t size) {
    const std::vector<uint8_t> data = random_bytes(size, 7);
    OpenNode s(2);
    const vyk_tool::BusBlocks blocks(s.node, vyk_tool::default_block);
    blocks.check_range(0, size);
    if (op == Mem::read) {
        std::vector<uint8_t> back(size);
        blocks.read(0, back.data(), size, nullptr);
        return size;
    }
    blocks.write(0, data.data(), size, nullptr);
    if (op == Mem::write) return size;
    std::vector<uint8_t> back(size);
    blocks.read(0, back.data(), size, nullptr);
    if (back != data) throw Failure("mem verify: the bytes read back differ");
    return 2 * size;
}

// vyk-jtag terminal < FILE with FILE of `size` bytes.
Row terminal_run(const vyk_sim::Board &board, uint64_t size, bool three) {
    const std::vector<uint8_t> data = random_bytes(size, 9);
    char path[] = "/tmp/vyk-cable-bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        throw Failure("cannot make the input file");
    unlink(path);
    std::vector<uint8_t> got;
    Row row{"terminal", size, {}, 0};
    {
        OpenNode s(1);
        vyk_tool::StreamSetup setup;
        quietly([&] { setup = vyk_tool::setup_stream(s.node); });
        vyk_tool::PumpEnds ends;
        ends.input = fd;
        ends.output = [&](const uint8_t *p, size_t n) { got.insert(got.end(), p, p + n); };
        vyk_tool::pump(s.node, setup, ends, false, vyk_tool::default_idle_ms);
        // The bound: each block of the FIFO's depth in one packed transfer
        // (n = depth + 1 slots) with its selection, which is in effect.
        const uint64_t depth = uint64_t(setup.write_depth);
        const uint64_t blocks = (size + depth - 1) / depth;
        const uint32_t length =
            uint32_t(s.node.offset + (depth + 1) * uint64_t(s.node.data_length));
        const vyk_sim::Cable cable = *board.cable(0);
        row.bound_ns =
            double(blocks) * double(vyk_sim::modeled_ns(cable, command_cost(three, length)));
    }
    close(fd);
    if (got != data) throw Failure("terminal: the bytes that came back differ from those sent");
    return row;
}

template <class F>
Row measure(const vyk_sim::Board &board, const std::string &what, F run) {
    const vyk_sim::CableFigures before = board.client_figures(embedded_client);
    Row row = run();
    const vyk_sim::CableFigures after = board.client_figures(embedded_client);
    row.what = what;
    row.cable = {after.round_trips - before.round_trips, after.tck_bits - before.tck_bits,
                 after.modeled_ns - before.modeled_ns};
    return row;
}

void print(const vyk_sim::Cable &cable, bool three, const std::vector<Row> &rows) {
    std::printf("\n%s, %s: %" PRIu64 " Hz TCK, %" PRIu64 " us per round trip, raw %.3f MiB/s\n",
                cable.name.c_str(), three ? "three devices" : "one device", cable.tck_hz,
                cable.latency_us, double(cable.tck_hz) / 8 / 1048576);
    std::printf("| %-16s | %10s | %11s | %13s | %13s | %7s | %7s |\n", "operation", "bytes",
                "round trips", "modeled time", "payload rate", "% raw", "% bound");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(18, '-').c_str(),
                std::string(12, '-').c_str(), std::string(13, '-').c_str(),
                std::string(15, '-').c_str(), std::string(15, '-').c_str(),
                std::string(9, '-').c_str(), std::string(9, '-').c_str());
    for (const Row &r : rows) {
        const double s = double(r.cable.modeled_ns) / 1e9;
        const double rate = s > 0 ? double(r.bytes) / s : 0;
        char bound[16] = "";
        if (r.bound_ns > 0)
            std::snprintf(bound, sizeof bound, "%.1f",
                          100.0 * r.bound_ns / double(r.cable.modeled_ns));
        std::printf("| %-16s | %10" PRIu64 " | %11" PRIu64
                    " | %11.1f ms | %8.3f MiB/s | %7.2f | %7s |\n",
                    r.what.c_str(), r.bytes, r.cable.round_trips, s * 1e3, rate / 1048576,
                    100.0 * rate / (double(cable.tck_hz) / 8), bound);
    }
}

} // namespace

int main() {
    try {
        std::printf("vyk-jtag on a cable: mem with blocks of %s, terminal with --idle %d\n",
                    vyk_tool::default_block_text().c_str(), vyk_tool::default_idle_ms);
        for (const bool three : {false, true})
            for (const char *preset : {"usb-hs", "usb-fs"}) {
                auto board = vyk_sim::parse_board(board_text(preset, three), preset);
                vyk_sim::install(board);
                std::vector<Row> rows;
                for (uint64_t size : {uint64_t(1) << 20, uint64_t(16) << 20}) {
                    const std::string mib = " " + std::to_string(size >> 20) + "M";
                    const struct {
                        const char *name;
                        Mem op;
                    } ops[] = {{"mem read", Mem::read},
                               {"mem write", Mem::write},
                               {"mem verify", Mem::verify}};
                    for (const auto &o : ops)
                        rows.push_back(measure(*board, o.name + mib, [&] {
                            return Row{"", mem_run(o.op, size), {}, 0};
                        }));
                }
                rows.push_back(measure(*board, "terminal 64K",
                                       [&] { return terminal_run(*board, 64 << 10, three); }));
                print(*board->cable(0), three, rows);
                vyk_sim::install(nullptr);
            }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cable bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
