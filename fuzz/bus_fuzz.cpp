// SPDX-License-Identifier: Apache-2.0
// Fuzzes the bus-master channel: transfers and register loads on records
// with arbitrary version, offset and widths, against the bus memory model.
// Host buffers are sized exactly, so AddressSanitizer reports any access
// past them. Counts are kept to 1024 bytes or less, and the record's widths
// and offset to 16 bits, so that no scan is longer than about 64 K bits and
// inputs run fast; a faithful record (the widths that the node reported) must
// round-trip.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vyk_jtaglib.h"
#include "vyk_sim/one_node_board.hpp"
#include "vyk_sim/tovera.hpp"

namespace {

constexpr size_t memory_size = 1 << 16;
constexpr int32_t max_count = 1024;

// One node of each version, instances 0 to 2, on one device.
struct Fixture {
    std::shared_ptr<vyk_sim::Board> board;
    jtag_node nodes[3]{};

    Fixture() {
        const unsigned versions[3] = {0, 1, 2}, data_widths[3] = {16, 32, 64};
        const unsigned address_widths[3] = {16, 32, 24}, latencies[3] = {0, 3, 0};
        for (uint32_t i = 0; i < 3; ++i) {
            vyk_sim::ToveraConfig c;
            c.memory_size = memory_size;
            c.version = versions[i];
            c.data_width = data_widths[i];
            c.address_width = address_widths[i];
            c.mode_width = 2;
            c.latency = latencies[i];
            auto model = std::make_shared<vyk_sim::ToveraNode>(c);
            if (i == 0)
                board = vyk_sim::one_node_board(model, 2, versions[i]);
            else
                board->add_node(0, i, vyk_sim::node_info(i, 110, 2, versions[i]), model);
        }
        vyk_sim::install(board);
        for (int32_t i = 0; i < 3; ++i) {
            if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, i, "fuzz", 0, &nodes[i]) != 0 ||
                jtag_tovera_init(&nodes[i]) != 0)
                std::abort();
        }
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Takes fields from the input; past its end they read 0.
struct Input {
    const uint8_t *p;
    size_t n;
    template <class T>
    T take() {
        T v{};
        const size_t k = n < sizeof v ? n : sizeof v;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

int32_t bounded_count(int16_t raw) { return int32_t(raw) % (max_count + 1); }

std::unique_ptr<uint8_t[]> buffer(int32_t count) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[count > 0 ? size_t(count) : 0]);
}

void fuzzed_record(const jtag_node &open, Input &in) {
    jtag_node node = open;
    node.version = in.take<uint8_t>();
    node.offset = in.take<int16_t>();
    node.address_width = in.take<uint16_t>();
    node.data_width = in.take<int16_t>();
    node.mode_width = in.take<uint16_t>();
    const uint32_t address = in.take<uint32_t>();
    const uint8_t ops = in.take<uint8_t>();
    const int32_t write_count = bounded_count(in.take<int16_t>());
    const int32_t read_count = bounded_count(in.take<int16_t>());

    if (ops & 1) {
        auto data = buffer(write_count);
        for (int32_t i = 0; i < write_count; ++i) data[size_t(i)] = in.take<uint8_t>();
        jtag_tovera_write(&node, address, data.get(), write_count);
    }
    if (ops & 2) {
        auto data = buffer(read_count);
        jtag_tovera_read(&node, address, data.get(), read_count);
    }
    if (ops & 4) jtag_tovera_address(&node, address);
    if (ops & 8) jtag_tovera_mode(&node, address);
    if (ops & 16) jtag_tovera_get_offset(&node);
    if (ops & 32) jtag_tovera_status(&node);
}

void faithful_round_trip(jtag_node &node, Input &in) {
    const int32_t count = bounded_count(in.take<int16_t>());
    if (count <= 0) return;
    const uint32_t address = in.take<uint32_t>() % uint32_t(memory_size - max_count - 8);
    auto out = buffer(count), back = buffer(count);
    for (int32_t i = 0; i < count; ++i) out[size_t(i)] = in.take<uint8_t>();
    if (jtag_tovera_mode(&node, 0) != 0 ||
        jtag_tovera_write(&node, address, out.get(), count) != 0 ||
        jtag_tovera_read(&node, address, back.get(), count) != 0 ||
        std::memcmp(out.get(), back.get(), size_t(count)) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fixture &f = fixture();
    Input in{data, size};
    const uint8_t pick = in.take<uint8_t>();
    jtag_node &open = f.nodes[pick % 3];
    if (pick & 0x80)
        faithful_round_trip(open, in);
    else
        fuzzed_record(open, in);
    return 0;
}
