// SPDX-License-Identifier: Apache-2.0
// Bus transfers: the exact scans of word mode and packed mode, failures and
// the refusals of records that no transfer can serve.
#include "alloc_probe.hpp"
#include "bus_support.hpp"

using vyk_sim::Op;
using vyk_test::AllocProbe;
using vyk_test::le32;
using vyk_test::ScriptedBus;
using vyk_test::Stdout;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t no_address = 0xffffffffu;

// The scans the node saw, as (instruction, length, shifted-in bytes).
struct Seen {
    uint32_t instruction, length;
    Bytes in;
    bool operator==(const Seen &o) const {
        return instruction == o.instruction && length == o.length && in == o.in;
    }
};
std::ostream &operator<<(std::ostream &os, const Seen &s) {
    os << "{ir " << s.instruction << ", " << s.length << " bits:";
    for (uint8_t b : s.in) os << ' ' << std::hex << unsigned(b) << std::dec;
    return os << '}';
}
std::vector<Seen> seen(const ScriptedBus &bus) {
    std::vector<Seen> out;
    for (auto &r : bus.script->scans()) out.push_back({r.instruction, r.length, r.in});
    return out;
}

// ---- word mode ----------------------------------------------------------

TEST(BusWordMode, WritesOneScanPerWord) {
    struct Case {
        int32_t data_width;
        Bytes data;
        std::vector<Seen> scans; // after the address phase
    };
    const Case cases[] = {
        {32, {1, 2, 3, 4, 5, 6, 7, 8}, {{1, 32, {1, 2, 3, 4}}, {1, 32, {5, 6, 7, 8}}}},
        // The last word carries byte 4 and zeros; no byte after it is read.
        {32, {1, 2, 3, 4, 5}, {{1, 32, {1, 2, 3, 4}}, {1, 32, {5, 0, 0, 0}}}},
        {16, {0xa1, 0xb2, 0xc3}, {{1, 16, {0xa1, 0xb2}}, {1, 16, {0xc3, 0}}}},
        // One whole byte per word; the upper 4 bits come from the next byte.
        {12,
         {0x21, 0x43, 0x65},
         {{1, 12, {0x21, 0x03}}, {1, 12, {0x43, 0x05}}, {1, 12, {0x65, 0}}}},
        // Wider than 64 bits: 9 bytes per word.
        {72,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         {{1, 72, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {1, 72, {10, 0, 0, 0, 0, 0, 0, 0, 0}}}},
    };
    for (const Case &c : cases) {
        ScriptedBus bus(0);
        bus.widths(32, c.data_width);
        // Exactly sized, so that AddressSanitizer sees any read past the end.
        auto data = std::make_unique<uint8_t[]>(c.data.size());
        std::copy(c.data.begin(), c.data.end(), data.get());
        EXPECT_EQ(jtag_tovera_write(&bus.node, 0x12345678, data.get(), int32_t(c.data.size())), 0);
        std::vector<Seen> want{{0, 32, le32(0x12345678)}};
        want.insert(want.end(), c.scans.begin(), c.scans.end());
        EXPECT_EQ(seen(bus), want) << "data_width " << c.data_width;
        EXPECT_EQ(bus.one.scans().at(1).args[7], 0u); // nothing captured
    }
}

TEST(BusWordMode, ReadsOneScanPerWord) {
    struct Case {
        int32_t data_width;
        std::vector<uint64_t> replies;
        Bytes want; // byte_count bytes, then one that must stay as it was
    };
    const Case cases[] = {
        {32, {0x04030201, 0x08070605}, {1, 2, 3, 4, 5, 6, 7, 8, 0xee}},
        // Bits 8..31 of the second word are dropped.
        {32, {0x04030201, 0xaabbcc05}, {1, 2, 3, 4, 5, 0xee}},
        {16, {0xb2a1, 0xffc3}, {0xa1, 0xb2, 0xc3, 0xee}},
        // Each word lands on byte i and the low half of byte i + 1, which the
        // next word overwrites; the last word's upper bits are dropped.
        {12, {0xabc, 0xdef, 0x987}, {0xbc, 0xef, 0x87, 0xee}},
    };
    for (const Case &c : cases) {
        ScriptedBus bus(0);
        bus.widths(32, c.data_width);
        bus.script->reply({}); // address phase
        for (uint64_t r : c.replies) bus.script->reply_word(r);
        Bytes data(c.want.size(), 0xee);
        const int32_t count = int32_t(c.want.size() - 1);
        EXPECT_EQ(jtag_tovera_read(&bus.node, 0, data.data(), count), 0);
        EXPECT_EQ(data, c.want) << "data_width " << c.data_width;
        auto scans = seen(bus);
        ASSERT_EQ(scans.size(), 1 + c.replies.size());
        for (size_t i = 1; i < scans.size(); ++i) {
            EXPECT_EQ(scans[i].instruction, 2u);
            EXPECT_EQ(scans[i].length, uint32_t(c.data_width));
            EXPECT_EQ(bus.one.scans()[i].args[4], 0u); // nothing shifted in
        }
    }
}

TEST(BusWordMode, NoWordsForACountOfZeroOrLess) {
    for (int32_t count : {0, -1, -4, -5, INT32_MIN}) {
        for (bool reading : {false, true}) {
            ScriptedBus bus(0);
            bus.widths(32, 32);
            uint8_t data[4] = {9, 9, 9, 9};
            const int rc = reading ? jtag_tovera_read(&bus.node, 0x40, data, count)
                                   : jtag_tovera_write(&bus.node, 0x40, data, count);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(seen(bus), (std::vector<Seen>{{0, 32, le32(0x40)}})) << count;
            EXPECT_EQ(data[0], 9);
        }
    }
    ScriptedBus bus(0);
    bus.widths(32, 32);
    EXPECT_EQ(jtag_tovera_write(&bus.node, no_address, nullptr, 0), 0);
    EXPECT_EQ(jtag_tovera_read(&bus.node, no_address, nullptr, 0), 0);
    EXPECT_EQ(bus.board.total_calls(), 0u);
}

TEST(BusWordMode, StopsAtTheFirstFailedWord) {
    {
        ScriptedBus bus(0);
        bus.widths(32, 32);
        bus.script->reply({});
        bus.script->reply_word(0x04030201);
        bus.board.fail_call(Op::lock, 3, 5); // address, word 0, then word 1
        Bytes data(12, 0xee);
        Stdout quiet;
        EXPECT_EQ(jtag_tovera_read(&bus.node, 0, data.data(), 12), JTAG_ERR_LOCK);
        EXPECT_EQ(data, (Bytes{1, 2, 3, 4, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}));
        EXPECT_EQ(bus.board.calls(Op::access_dr), 2u);
        EXPECT_EQ(bus.board.calls(Op::lock), 3u);
    }
    {
        // A lock failure on the last, partial word leaves its bytes as they were.
        ScriptedBus bus(0);
        bus.widths(32, 32);
        bus.board.fail_call(Op::lock, 3, 5);
        Bytes data(6, 0xee);
        Stdout quiet;
        EXPECT_EQ(jtag_tovera_read(&bus.node, 0, data.data(), 5), JTAG_ERR_LOCK);
        EXPECT_EQ(data, (Bytes{0, 0, 0, 0, 0xee, 0xee}));
    }
    {
        ScriptedBus bus(0);
        bus.widths(32, 32);
        bus.board.fail_call(Op::access_dr, 2, 9);
        const Bytes data(8, 1);
        Stdout quiet;
        EXPECT_EQ(jtag_tovera_write(&bus.node, 0, data.data(), 8), JTAG_ERR_SCAN);
        EXPECT_EQ(bus.board.calls(Op::access_dr), 2u);
    }
}

// ---- packed mode --------------------------------------------------------

// The packed write stream of `data` in a scan of `bits` bits.
Bytes stream_of(const Bytes &data, uint32_t bits) {
    Bytes s((bits + 7) / 8, 0);
    s[0] = 1;
    for (size_t i = 0; i < 8 * data.size(); ++i)
        if ((data[i / 8] >> (i % 8)) & 1) s[(i + 1) / 8] |= uint8_t(1u << ((i + 1) % 8));
    return s;
}

TEST(BusPackedMode, WritesTheBlockInOneMarkedScan) {
    struct Case {
        int32_t data_width;
        Bytes data;
        uint32_t bits;
    };
    const Case cases[] = {
        {32, {0x81, 0x42, 0x24, 0x18}, 33},
        {32, {0xff, 0x01, 0x80, 0x55, 0xaa}, 65}, // bits 41..64 are 0
        {32, {}, 1},                              // only the marker
        {8, {0xff, 0xff, 0xff}, 25},
        {12, {0xff, 0xff}, 25},
        {64, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 129},
    };
    for (const Case &c : cases) {
        ScriptedBus bus(1);
        bus.widths(32, c.data_width);
        auto data = std::make_unique<uint8_t[]>(c.data.size());
        std::copy(c.data.begin(), c.data.end(), data.get());
        EXPECT_EQ(jtag_tovera_write(&bus.node, 0x100, data.get(), int32_t(c.data.size())), 0);
        EXPECT_EQ(seen(bus),
                  (std::vector<Seen>{{0, 32, le32(0x100)}, {1, c.bits, stream_of(c.data, c.bits)}}))
            << "data_width " << c.data_width << ", " << c.data.size() << " bytes";
        EXPECT_EQ(bus.one.scans().at(1).args[7], 0u);
    }
    EXPECT_EQ(stream_of({0xff, 0x01, 0x80, 0x55, 0xaa}, 65)[5],
              0x01); // bit 40 is the last data bit
}

TEST(BusPackedMode, ReadsTheBlockFromBitOffset) {
    // offset 4: reply bits 4..35 are the four bytes; bit 3 answers the marker.
    ScriptedBus bus(1);
    bus.widths(32, 32).node.offset = 4;
    bus.script->reply({});
    bus.script->reply({0x18 | 0x0f, 0x2a, 0x3b, 0x4c, 0x05, 0xff});
    Bytes data(5, 0xee);
    EXPECT_EQ(jtag_tovera_read(&bus.node, 0x200, data.data(), 4), 0);
    EXPECT_EQ(data, (Bytes{0xa1, 0xb2, 0xc3, 0x54, 0xee}));
    EXPECT_EQ(seen(bus), (std::vector<Seen>{{0, 32, le32(0x200)}, {2, 36, {1, 0, 0, 0, 0}}}));
    EXPECT_EQ(bus.one.scans()[1].args[7], 36u);
}

TEST(BusPackedMode, ReadsFromBitZeroWithoutCalibration) {
    ScriptedBus bus(2);
    bus.widths(32, 32).node.offset = 0;
    bus.script->reply({});
    bus.script->reply({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    Bytes data(6, 0xee);
    EXPECT_EQ(jtag_tovera_read(&bus.node, 0, data.data(), 5), 0);
    EXPECT_EQ(data, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0xee}));
    EXPECT_EQ(seen(bus).at(1).length, 64u);
}

TEST(BusPackedMode, ReadOfNoBytesScansTheOffset) {
    ScriptedBus bus(1);
    bus.widths(32, 32).node.offset = 7;
    uint8_t data[1] = {0xee};
    EXPECT_EQ(jtag_tovera_read(&bus.node, 0, data, 0), 0);
    EXPECT_EQ(data[0], 0xee);
    EXPECT_EQ(seen(bus).at(1), (Seen{2, 7, {1}}));
}

TEST(BusPackedMode, FailedReadLeavesZeros) {
    // At the lock of the data scan, after a good address phase and without one.
    for (uint32_t address : {0x300u, no_address}) {
        ScriptedBus bus(1);
        bus.widths(32, 32).node.offset = 4;
        bus.board.fail_call(Op::lock, address == no_address ? 1 : 2, 5);
        Bytes data(9, 0xee);
        Stdout quiet;
        EXPECT_EQ(jtag_tovera_read(&bus.node, address, data.data(), 8), JTAG_ERR_LOCK);
        EXPECT_EQ(data, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xee}));
        EXPECT_EQ(bus.board.calls(Op::access_dr), address == no_address ? 0u : 1u);
    }
    // A failed data-register scan that captured nothing.
    ScriptedBus bus(1);
    bus.widths(32, 32).node.offset = 1;
    bus.board.fail_call(Op::access_dr, 2, 9);
    Bytes data(4, 0xee);
    Stdout quiet;
    EXPECT_EQ(jtag_tovera_read(&bus.node, 0, data.data(), 4), JTAG_ERR_SCAN);
    EXPECT_EQ(data, Bytes(4, 0));
}

TEST(BusPackedMode, FailedAddressPhaseMovesNothing) {
    for (bool reading : {false, true}) {
        ScriptedBus bus(1);
        bus.widths(32, 32);
        bus.board.fail_next(Op::access_overlay, 1, 9);
        Bytes data(4, 0xee);
        Stdout quiet;
        const int rc = reading ? jtag_tovera_read(&bus.node, 0, data.data(), 4)
                               : jtag_tovera_write(&bus.node, 0, data.data(), 4);
        EXPECT_EQ(rc, JTAG_ERR_INSTRUCTION);
        EXPECT_EQ(data, Bytes(4, 0xee));
        EXPECT_EQ(bus.board.calls(Op::lock), 1u);
        EXPECT_EQ(bus.board.calls(Op::access_dr), 0u);
    }
}

TEST(BusPackedMode, NegativeCountMakesOnlyTheAddressPhase) {
    for (bool reading : {false, true}) {
        ScriptedBus bus(1);
        bus.widths(32, 32).node.offset = 3;
        uint8_t data[1] = {0xee};
        const int rc = reading ? jtag_tovera_read(&bus.node, 8, data, -1)
                               : jtag_tovera_write(&bus.node, 8, data, INT32_MIN);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(seen(bus), (std::vector<Seen>{{0, 32, le32(8)}}));
        EXPECT_EQ(data[0], 0xee);
    }
}

// ---- the address phase --------------------------------------------------

TEST(BusAddressPhase, AllOnesSkipsItInEveryMethod) {
    for (uint32_t version : {0u, 1u}) {
        for (bool reading : {false, true}) {
            for (uint32_t address : {0u, no_address}) {
                ScriptedBus bus(version);
                bus.widths(20, 32).node.offset = 1;
                Bytes data(4, 0);
                const int rc = reading ? jtag_tovera_read(&bus.node, address, data.data(), 4)
                                       : jtag_tovera_write(&bus.node, address, data.data(), 4);
                EXPECT_EQ(rc, 0);
                auto scans = seen(bus);
                ASSERT_FALSE(scans.empty());
                if (address == 0) {
                    ASSERT_EQ(scans.size(), 2u);
                    EXPECT_EQ(scans[0], (Seen{0, 20, {0, 0, 0}})); // 20 zero bits
                } else {
                    ASSERT_EQ(scans.size(), 1u);
                    EXPECT_NE(scans[0].instruction, 0u);
                }
            }
        }
    }
}

TEST(BusAddressPhase, WideRegisterGetsZerosAboveTheAddress) {
    ScriptedBus bus(1);
    bus.widths(48, 32);
    uint8_t data[1] = {0};
    EXPECT_EQ(jtag_tovera_write(&bus.node, 0xdeadbeef, data, 1), 0);
    EXPECT_EQ(seen(bus).at(0), (Seen{0, 48, {0xef, 0xbe, 0xad, 0xde, 0, 0}}));
}

// ---- records that no transfer can serve ----------------------------------

TEST(BusRefusals, NothingIsScannedForAnUnservableRecord) {
    struct Case {
        const char *what;
        uint8_t version;
        uint32_t address_width;
        int32_t data_width;
        int32_t offset;
        int32_t count;
        bool reading;
    };
    const Case cases[] = {
        {"no whole byte per word", 0, 32, 7, 0, 4, false},
        {"no whole byte per word", 0, 32, 0, 0, 4, true},
        {"no whole byte per word", 1, 32, -8, 0, 4, false},
        {"no whole byte per word", 1, 32, 7, 0, 0, true},
        {"word wider than any node", 0, 32, 256, 0, 4, false},
        {"word wider than any node", 0, 32, INT32_MAX, 0, 4, true},
        {"negative offset", 1, 32, 32, -1, 4, true},
        {"address register wider than any node", 1, 256, 32, 0, 4, false},
        {"address register wider than any node", 0, 0xffffffffu, 32, 0, 4, true},
        // Packed scans longer than 2^32 - 1 bits.
        {"scan too long", 1, 32, INT32_MAX, 0, INT32_MAX, false},
        {"scan too long", 1, 32, 8, 1, 536870912, true}, // 2^32 + 1 bits
        {"scan too long", 1, 32, INT32_MAX, INT32_MAX, 268435456, true},
    };
    for (const Case &c : cases) {
        ScriptedBus bus(c.version);
        bus.widths(c.address_width, c.data_width).node.offset = c.offset;
        uint8_t data[4] = {0xee, 0xee, 0xee, 0xee};
        // The refusal comes before the host's bytes are touched, so a short
        // buffer stands in for a huge count here.
        const int rc = c.reading ? jtag_tovera_read(&bus.node, 0, data, c.count)
                                 : jtag_tovera_write(&bus.node, 0, data, c.count);
        EXPECT_EQ(rc, JTAG_ERR_SCAN) << c.what;
        EXPECT_EQ(bus.board.total_calls(), 0u) << c.what;
        EXPECT_EQ(data[0], 0xee) << c.what;
    }
}

TEST(BusRefusals, ScanJustShortOfTheLimitIsStillMade) {
    // One word of 2^31 - 1 bits after an offset of 2^31 - 1: 2^32 - 2 bits.
    // The data scan fails at its lock, so only the buffers are made.
    ScriptedBus bus(1);
    bus.widths(32, INT32_MAX).node.offset = INT32_MAX;
    bus.board.fail_call(Op::lock, 2, 5);
    uint8_t data[2] = {0xee, 0xee};
    Stdout quiet;
    EXPECT_EQ(jtag_tovera_read(&bus.node, 0, data, 1), JTAG_ERR_LOCK);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[1], 0xee);
    EXPECT_EQ(bus.board.calls(Op::lock), 2u);
}

// ---- scratch buffers that cannot be obtained ------------------------------

TEST(BusScratch, BufferThatCannotBeObtainedEndsTheTransfer) {
    struct Case {
        bool reading;
        int good_buffers; // buffers obtained before the one that fails
        int want;
    };
    const Case cases[] = {
        {false, 0, JTAG_ERR_WRITE_BUFFER},
        {true, 0, JTAG_ERR_WRITE_BUFFER},
        {true, 1, JTAG_ERR_READ_BUFFER},
    };
    for (const Case &c : cases) {
        ScriptedBus bus(1);
        bus.widths(32, 32).node.offset = 0;
        uint8_t data[2] = {0xee, 0xee};
        int rc;
        {
            AllocProbe p(c.good_buffers + 1);
            rc = c.reading ? jtag_tovera_read(&bus.node, 0x10, data, 1)
                           : jtag_tovera_write(&bus.node, 0x10, data, 1);
            EXPECT_EQ(probe::calls, c.good_buffers + 1); // none after the one that failed
        }
        EXPECT_EQ(rc, c.want);
        // The address phase was made, the data scan was not.
        EXPECT_EQ(seen(bus), (std::vector<Seen>{{0, 32, le32(0x10)}}));
        EXPECT_EQ(data[0], c.reading ? 0 : 0xee);
        EXPECT_EQ(data[1], 0xee);
    }
}

} // namespace
