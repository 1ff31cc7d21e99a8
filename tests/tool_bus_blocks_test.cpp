// SPDX-License-Identifier: Apache-2.0
// vyk-jtag's block transfers with a bus-master node, on the memory model.
#include <numeric>

#include "bus_blocks.hpp"
#include "status.hpp"
#include "support.hpp"
#include "vyk_sim/tovera.hpp"

using vyk_tool::BusBlocks;
using vyk_tool::Failure;

namespace {

struct Memory {
    std::shared_ptr<vyk_sim::ToveraNode> model;
    vyk_test::OneNode one;
    explicit Memory(vyk_sim::ToveraConfig c)
        : model(std::make_shared<vyk_sim::ToveraNode>(c)), one(model, 2, c.version) {}
};

vyk_sim::ToveraConfig config(unsigned version, unsigned data_width, unsigned address_width = 32) {
    vyk_sim::ToveraConfig c;
    c.memory_size = 4096;
    c.version = version;
    c.data_width = data_width;
    c.address_width = address_width;
    if (version == 1) c.latency = 2;
    return c;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + 7 * i);
    return v;
}

// Writes and reads in blocks, on word and packed nodes of several widths:
// the memory holds exactly the bytes written, at their addresses, and the
// bytes around the range keep their values, also when the range begins or
// ends inside a bus word.
TEST(BusBlocks, RangesLandExactlyInBlocks) {
    const struct {
        unsigned version, data_width;
        uint64_t block, address, size;
    } cases[] = {
        {1, 32, 16, 0x100, 100}, // 7 blocks, the last 4 bytes
        {1, 32, 16, 0x101, 99},  // unaligned start, part word at the end
        {1, 64, 20, 0x200, 61},  // block rounded down to 16, part word of 5 bytes
        {0, 16, 8, 0x300, 33},   // word mode
        {2, 8, 1, 0x400, 5},     // byte words, one byte per block
        {1, 32, 4, 0x10, 10},    // one word per block
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << ", width " << c.data_width
                                        << ", address " << c.address << ", size " << c.size);
        Memory m(config(c.version, c.data_width));
        const std::vector<uint8_t> before = pattern(4096, 0x11);
        m.model->load(0, before);
        BusBlocks bus(m.one.node, c.block);
        EXPECT_EQ(bus.block() % bus.word_bytes(), 0u);
        ASSERT_NO_THROW(bus.check_range(c.address, c.size));

        const std::vector<uint8_t> data = pattern(c.size, 0xa0);
        std::vector<uint64_t> blocks;
        bus.write(c.address, data.data(), data.size(), [&](uint64_t n) { blocks.push_back(n); });
        EXPECT_EQ(std::accumulate(blocks.begin(), blocks.end(), uint64_t(0)), c.size);
        for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_LE(blocks[i], bus.block());

        std::vector<uint8_t> expect = before;
        std::copy(data.begin(), data.end(), expect.begin() + ptrdiff_t(c.address));
        EXPECT_EQ(m.model->peek(0, 4096), expect);

        std::vector<uint8_t> back(c.size, 0);
        bus.read(c.address, back.data(), back.size(), nullptr);
        EXPECT_EQ(back, data);
        EXPECT_EQ(m.model->out_of_range(), 0u);
    }
}

TEST(BusBlocks, RangeChecks) {
    {
        Memory m(config(1, 32, 12));
        BusBlocks bus(m.one.node, 64);
        EXPECT_NO_THROW(bus.check_range(0, 4096));
        EXPECT_NO_THROW(bus.check_range(4095, 1));
        EXPECT_NO_THROW(bus.check_range(4096, 0));
        EXPECT_THROW(bus.check_range(4095, 2), Failure);
        EXPECT_THROW(bus.check_range(4097, 0), Failure);
    }
    Memory wide(config(1, 32, 32));
    BusBlocks bus32(wide.one.node, 64);
    EXPECT_NO_THROW(bus32.check_range(0, uint64_t(1) << 32));
    EXPECT_NO_THROW(bus32.check_range(0xfffffffe, 1));
    EXPECT_THROW(bus32.check_range(0xfffffffe, 3), Failure);
    try {
        bus32.check_range(0xffffffff, 1);
        ADD_FAILURE() << "no failure";
    } catch (const Failure &e) {
        EXPECT_STREQ(e.what(), "address 0xffffffff cannot be loaded into the address register");
    }
    // A write that ends in a part word at 0xffffffff is refused before any
    // scan; one that ends on a whole word, or a read, is not.
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_NO_THROW(bus32.check_write_range(0xfffffffc, 4));
    EXPECT_NO_THROW(bus32.check_range(0xfffffffb, 5));
    EXPECT_THROW(bus32.check_write_range(0xfffffffb, 5), Failure);
    EXPECT_THROW(bus32.check_write_range(0xfffffffe, 3), Failure); // past the end
    wide.one.board->reset_counters();
    try {
        bus32.write(0xfffffffb, data, 5, nullptr);
        ADD_FAILURE() << "no failure";
    } catch (const Failure &e) {
        EXPECT_STREQ(e.what(), "the bus word at 0xffffffff cannot be completed");
    }
    EXPECT_EQ(wide.one.board->calls(vyk_sim::Op::lock), 0u);
}

TEST(BusBlocks, FailuresNameTheCall) {
    Memory m(config(1, 32));
    BusBlocks bus(m.one.node, 16);
    uint8_t data[64] = {};
    // The third block's data scan fails at the lock.
    m.one.board->reset_counters();
    m.one.board->fail_call(vyk_sim::Op::lock, 6, 207);
    int blocks = 0;
    vyk_test::Stdout quiet;
    try {
        bus.read(0, data, sizeof data, [&](uint64_t) { ++blocks; });
        ADD_FAILURE() << "no failure";
    } catch (const Failure &e) {
        EXPECT_STREQ(e.what(), "jtag_tovera_read: JTAG_ERR_LOCK (-93)");
    }
    EXPECT_EQ(blocks, 2);

    // A progress callback that throws stops the transfer after its block.
    blocks = 0;
    struct Stop {};
    EXPECT_THROW(bus.write(0, data, sizeof data,
                           [&](uint64_t) {
                               if (++blocks == 1) throw Stop{};
                           }),
                 Stop);
    EXPECT_EQ(blocks, 1);
}

TEST(BusBlocks, RefusesNodesWithoutWholeBytes) {
    auto script = std::make_shared<vyk_sim::ScriptNode>();
    vyk_test::OneNode one(script, 2, 0);
    script->reply_word(0x40420); // address width 32, data width 4, mode width 4
    try {
        BusBlocks bus(one.node, 16);
        ADD_FAILURE() << "no failure";
    } catch (const Failure &e) {
        EXPECT_STREQ(e.what(), "the node's data width is 4 bits: less than a byte per bus word");
    }
}

} // namespace
