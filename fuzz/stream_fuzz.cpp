// SPDX-License-Identifier: Apache-2.0
// Drives the three stream transfers with arbitrary record fields (version,
// offset, data_length), counts, buffers and replies. Buffers are sized
// exactly, so AddressSanitizer sees any access past them.
//
// Inputs whose scan would run to millions of bits, but still within the
// 32-bit scan length, are skipped to keep the runs fast; larger ones go
// through (the library refuses them before allocating).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vyk_jtaglib.h"
#include "vyk_sim/one_node_board.hpp"
#include "vyk_sim/model.hpp"

namespace {

// Answers every scan with the reply bytes of the current input.
class FuzzNode : public vyk_sim::NodeModel {
public:
    std::vector<uint8_t> reply;
    void scan(uint32_t, vyk_sim::Scan &scan) override {
        const size_t fit = std::min(reply.size(), (size_t(scan.length()) + 7) / 8);
        scan.out_bytes(0, reply.data(), fit);
    }
};

struct World {
    std::shared_ptr<FuzzNode> model = std::make_shared<FuzzNode>();
    jtag_node node{};
    World() {
        vyk_sim::install(vyk_sim::one_node_board(model, 1, 1));
        if (jtag_init(nullptr, nullptr, nullptr, nullptr, 1, -1, "fuzz", 0, &node) != 0)
            std::abort();
    }
};

int32_t count(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return in.ConsumeIntegralInRange<int32_t>(0, 64);
    case 1:
        return in.ConsumeIntegralInRange<int32_t>(0, 2048);
    case 2:
        return in.ConsumeIntegralInRange<int32_t>(INT32_MIN, -1);
    default:
        return in.ConsumeIntegral<int32_t>();
    }
}

int32_t field(FuzzedDataProvider &in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-40, 80)
                            : in.ConsumeIntegral<int32_t>();
}

int64_t magnitude(int32_t v) { return v < 0 ? -int64_t(v) : v; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World world;
    FuzzedDataProvider in(data, size);
    jtag_node &node = world.node;
    node.version = in.ConsumeIntegral<uint8_t>();
    node.offset = field(in);
    node.data_length = field(in);
    const int op = in.ConsumeIntegralInRange<int>(0, 2);
    int32_t wc = op == 1 ? 0 : count(in);
    int32_t rc = op == 0 ? 0 : count(in);
    const bool with_buffer = in.ConsumeBool();
    const bool with_outputs = in.ConsumeBool();

    // Slots come from the positive counts only.
    const int64_t most = std::max<int64_t>({wc, rc, 0});
    if (node.version == 0) {
        if (most > 512) return 0; // one scan per character
    } else {
        // At least the scan length (+ one slot); above 2^33 the scan cannot fit
        // the 32-bit scan length and is refused.
        const int64_t bits = magnitude(node.offset) + (most + 1) * magnitude(node.data_length);
        if (bits > (int64_t(1) << 22) && bits <= (int64_t(1) << 33)) return 0;
        // Counts beyond the buffers only where the scan is refused.
        if (bits <= (int64_t(1) << 33) && most > 2048) return 0;
    }

    const size_t char_bytes = node.version == 0      ? 1
                              : node.data_length < 0 ? 0
                                                     : (size_t(node.data_length) + 5) / 8;
    std::vector<uint8_t> write_data(wc > 0 && wc <= 2048 ? size_t(wc) : 0);
    for (auto &b : write_data) b = in.ConsumeIntegral<uint8_t>();
    const size_t read_bytes = rc > 0 && rc <= 2048 ? size_t(rc) * char_bytes : 0;
    if (read_bytes > (1u << 20)) return 0;
    std::unique_ptr<uint8_t[]> read_buffer(with_buffer && read_bytes ? new uint8_t[read_bytes]
                                                                     : nullptr);
    const bool read_buffer_given = with_buffer && (read_bytes != 0 || rc <= 0);
    uint8_t *rb = read_buffer ? read_buffer.get() : nullptr;
    // A zero-byte buffer: any store would be out of bounds.
    std::unique_ptr<uint8_t[]> empty(new uint8_t[0]);
    if (read_buffer_given && rb == nullptr) rb = empty.get();
    world.model->reply = in.ConsumeRemainingBytes<uint8_t>();

    const uint8_t *wd = write_data.empty() ? nullptr : write_data.data();
    int32_t a = 0, f = 0;
    int32_t *count_out = with_outputs ? &a : nullptr;
    int32_t *flag_out = with_outputs ? &f : nullptr;
    int r;
    if (op == 0)
        r = jtag_brennic_write(&node, wd, wc, count_out, flag_out);
    else if (op == 1)
        r = jtag_brennic_read(&node, rb, rc, count_out, flag_out);
    else
        r = jtag_brennic_transfer(&node, wd, wc, rb, rc, count_out, flag_out);
    if (r == 0 && with_outputs && (f < -1)) std::abort();
    return 0;
}
