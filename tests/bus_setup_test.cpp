// SPDX-License-Identifier: Apache-2.0
// Bus set-up: width word, calibration, init by version, address and mode loads.
#include "bus_support.hpp"

using vyk_sim::Op;

namespace {

using vyk_test::le32;
using vyk_test::ScriptedBus;

// The word holds the address width in bits 0 to 7, the data width in bits 8 to 15 and the mode
// width in bits 16 to 19. In the last case 0x0812 gives 0x12, 8 and 0.
TEST(BusStatus, DecodesTheWidthWord) {
    struct Case {
        uint64_t reply;
        uint32_t address_width;
        int32_t data_width;
        uint32_t mode_width;
    };
    const Case cases[] = {
        {32u | 32u << 8 | 4u << 16, 32, 32, 4},
        {0xfffff, 255, 255, 15},
        // Only 20 bits are scanned: whatever lies above them never arrives.
        {0xfff00000u | 0x0812u, 0x12, 8, 0},
    };
    for (const Case &c : cases) {
        ScriptedBus bus;
        bus.script->reply_word(c.reply);
        EXPECT_EQ(jtag_tovera_status(&bus.node), 0);
        EXPECT_EQ(bus.node.address_width, c.address_width);
        EXPECT_EQ(bus.node.data_width, c.data_width);
        EXPECT_EQ(bus.node.mode_width, c.mode_width);
        auto scans = bus.one.scans();
        ASSERT_EQ(scans.size(), 1u);
        EXPECT_EQ(scans[0].args[1], 20u); // length
        EXPECT_EQ(scans[0].args[4], 0u);  // nothing shifted in
        EXPECT_EQ(scans[0].args[7], 20u); // the width word captured
        EXPECT_EQ(bus.script->scans()[0].instruction, 0u);
    }
}

TEST(BusStatus, FailedScanStoresZeroWidths) {
    ScriptedBus bus;
    // Values other than zero, so that the checks can tell widths stored as 0 from widths left
    // alone.
    bus.node.address_width = 7;
    bus.node.data_width = 7;
    bus.node.mode_width = 7;
    // The status scan fails at its lock with error 5, the number that the printed diagnostic must
    // carry.
    bus.board.fail_next(Op::lock, 1, 5);
    vyk_test::Stdout quiet;
    EXPECT_EQ(jtag_tovera_status(&bus.node), JTAG_ERR_LOCK);
    EXPECT_EQ(quiet.take(), "\nkji_lock(), err=5 ");
    EXPECT_EQ(bus.node.address_width, 0u);
    EXPECT_EQ(bus.node.data_width, 0);
    EXPECT_EQ(bus.node.mode_width, 0u);
}

TEST(BusOffset, CalibratesFromTheLowestSetBit) {
    // The stored offset is the position of the lowest set bit plus one, and higher bits do not
    // matter: with bits 2 and 3 set it is 3. A reply without any set bit gives 0.
    const std::pair<uint32_t, int32_t> cases[] = {
        {1u << 3, 4}, {(1u << 2) | (1u << 3), 3}, {1u << 31, 32}, {0, 0}, {0xffffffffu, 1}};
    for (const auto &[reply, offset] : cases) {
        ScriptedBus bus;
        bus.node.address_width = 24;
        // A value that no reply can produce, so the case that expects 0 proves that 0 was stored.
        bus.node.offset = 99;
        // Replies are used up in scan order, so the address load needs one of its own, or it would
        // take the calibration's.
        bus.script->reply({});         // the zero load of the address register
        bus.script->reply_word(reply); // the calibration scan
        EXPECT_EQ(jtag_tovera_get_offset(&bus.node), 0);
        EXPECT_EQ(bus.node.offset, offset) << std::hex << reply;
        auto scans = bus.script->scans();
        ASSERT_EQ(scans.size(), 2u);
        EXPECT_EQ(scans[0].instruction, 0u);
        EXPECT_EQ(scans[0].length, 24u);
        EXPECT_EQ(scans[0].in, std::vector<uint8_t>(3, 0));
        EXPECT_EQ(scans[1].instruction, 2u);
        EXPECT_EQ(scans[1].length, 32u);
        EXPECT_EQ(scans[1].in, le32(1));            // a single 1 at bit 0
        EXPECT_EQ(bus.one.scans()[0].args[4], 24u); // the zero load is a given buffer
    }
}

// At 255 bits the zero load needs (255 + 7) / 8 = 32 bytes, all of which must be zero.
TEST(BusOffset, ZeroLoadCoversAWideAddressRegister) {
    ScriptedBus bus;
    bus.node.address_width = 255;
    bus.script->reply({});
    bus.script->reply_word(1u << 5);
    EXPECT_EQ(jtag_tovera_get_offset(&bus.node), 0);
    EXPECT_EQ(bus.node.offset, 6);
    auto scans = bus.script->scans();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].length, 255u);
    EXPECT_EQ(scans[0].in, std::vector<uint8_t>(32, 0));
}

TEST(BusOffset, FailedAddressLoadLeavesTheOffset) {
    ScriptedBus bus;
    bus.node.address_width = 32;
    bus.node.offset = 17;
    // The first data scan belongs to the address load. When it fails, calibration stops before the
    // offset is touched, unlike a failure in the calibration scan itself.
    bus.board.fail_next(Op::access_dr, 1, 9);
    vyk_test::Stdout quiet;
    EXPECT_EQ(jtag_tovera_get_offset(&bus.node), JTAG_ERR_SCAN);
    EXPECT_EQ(bus.node.offset, 17);
    EXPECT_EQ(bus.board.calls(Op::access_dr), 1u); // no calibration scan
}

TEST(BusOffset, FailedCalibrationStoresWhatWasCaptured) {
    ScriptedBus bus;
    bus.node.address_width = 32;
    bus.node.offset = 17;
    // The second lock belongs to the calibration scan, as the address load took the first. By then
    // the offset is stored whatever the scan returns, so the old 17 is lost.
    bus.board.fail_call(Op::lock, 2, 5);
    vyk_test::Stdout quiet;
    EXPECT_EQ(jtag_tovera_get_offset(&bus.node), JTAG_ERR_LOCK);
    EXPECT_EQ(bus.node.offset, 0); // nothing was captured
}

// Other versions keep the offset they had, so a host that sets one before init will find it
// unchanged.
TEST(BusInit, CalibratesOnlyVersionOne) {
    const uint64_t width_word = 32u | 32u << 8 | 4u << 16;
    for (uint32_t version : {0u, 1u, 2u, 31u}) {
        ScriptedBus bus(version);
        bus.node.offset = 9; // what the host left, kept unless calibrated
        bus.script->reply_word(width_word);
        bus.script->reply({});
        bus.script->reply_word(1u << 3);
        EXPECT_EQ(jtag_tovera_init(&bus.node), 0);
        EXPECT_EQ(bus.node.data_width, 32);
        // Version 1 makes the status scan, the zero load of the address register and the
        // calibration scan. The others stop after the status scan and leave the last two replies
        // unused.
        const size_t scans = version == 1 ? 3 : 1;
        EXPECT_EQ(bus.script->scans().size(), scans) << "version " << version;
        EXPECT_EQ(bus.node.offset, version == 1 ? 4 : 9) << "version " << version;
    }
}

// A return of 0 from init does not prove that the widths were read: for versions 0 and 2 a failed
// status scan leaves them at 0 and is not reported or tried again.
TEST(BusInit, IgnoresAFailedStatusScan) {
    for (uint32_t version : {0u, 2u}) {
        ScriptedBus bus(version);
        bus.board.fail_next(Op::lock, 1, 5);
        vyk_test::Stdout quiet;
        EXPECT_EQ(jtag_tovera_init(&bus.node), 0);
        EXPECT_EQ(bus.node.address_width, 0u);
        EXPECT_EQ(bus.board.calls(Op::lock), 1u);
    }
    // A version 1 node is calibrated with the widths that the failure left
    // and returns the calibration's result.
    ScriptedBus bus(1);
    // The failed status scan never reaches the script, so both replies queued here go to the
    // calibration, and only its two scans are recorded.
    bus.board.fail_next(Op::lock, 1, 5);
    bus.script->reply({});
    bus.script->reply_word(1u << 1);
    vyk_test::Stdout quiet;
    EXPECT_EQ(jtag_tovera_init(&bus.node), 0);
    EXPECT_EQ(bus.node.offset, 2);
    auto scans = bus.script->scans();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].length, 0u); // address_width 0
}

TEST(BusInit, ReturnsTheCalibrationResult) {
    ScriptedBus bus(1);
    bus.script->reply_word(32u | 32u << 8);
    // The third instruction load is the calibration scan's, after those of the status scan and the
    // zero load. Its error becomes the result of init, and the offset is stored as 0.
    bus.board.fail_call(Op::access_overlay, 3, 9);
    vyk_test::Stdout quiet;
    EXPECT_EQ(jtag_tovera_init(&bus.node), JTAG_ERR_INSTRUCTION);
    EXPECT_EQ(bus.node.offset, 0);
}

TEST(BusRegisters, AddressSendsItsLowBits) {
    struct Case {
        uint32_t width;
        uint32_t address;
        std::vector<uint8_t> sent;
    };
    // Bytes go out lowest first and unused bits of the last byte are cleared: with width 5, 0xff
    // is sent as 0x1f. A width above 32 extends the value with zeros.
    const Case cases[] = {
        {24, 0x89abcdefu, {0xef, 0xcd, 0xab}},       // bits 24..31 are not sent
        {32, 0xffffffffu, {0xff, 0xff, 0xff, 0xff}}, // all ones is an address here
        {32, 0, {0, 0, 0, 0}},
        {40, 0xfffffffeu, {0xfe, 0xff, 0xff, 0xff, 0x00}}, // zeros above bit 31
        {5, 0xffu, {0x1f}},
    };
    for (const Case &c : cases) {
        ScriptedBus bus;
        bus.node.address_width = c.width;
        EXPECT_EQ(jtag_tovera_address(&bus.node, c.address), 0);
        auto scans = bus.script->scans();
        ASSERT_EQ(scans.size(), 1u);
        EXPECT_EQ(scans[0].instruction, 0u);
        EXPECT_EQ(scans[0].length, c.width);
        EXPECT_EQ(scans[0].in, c.sent) << "width " << c.width;
        EXPECT_EQ(bus.one.scans()[0].args[7], 0u); // nothing captured
    }
}

TEST(BusRegisters, ModeSendsItsLowBits) {
    ScriptedBus bus;
    bus.node.mode_width = 4;
    EXPECT_EQ(jtag_tovera_mode(&bus.node, 0xfffffffau), 0);
    bus.node.mode_width = 0;
    EXPECT_EQ(jtag_tovera_mode(&bus.node, 1), 0);
    // Thirty-six bits take five bytes, so the 32-bit value is followed by a zero byte.
    bus.node.mode_width = 36;
    EXPECT_EQ(jtag_tovera_mode(&bus.node, 0x80000001u), 0);
    auto scans = bus.script->scans();
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[0].instruction, 3u);
    EXPECT_EQ(scans[0].length, 4u);
    EXPECT_EQ(scans[0].in, std::vector<uint8_t>{0x0a});
    EXPECT_EQ(scans[1].instruction, 3u);
    EXPECT_EQ(scans[1].length, 0u); // still a scan, of no bits
    EXPECT_EQ(scans[2].in, (std::vector<uint8_t>{0x01, 0, 0, 0x80, 0}));
}

// A 255-bit address register is accepted above and 256 bits are refused here. The check comes
// before any server call, so the board sees no traffic and the offset stays as it was.
TEST(BusRegisters, RegistersWiderThanAnyNodeAreRefused) {
    ScriptedBus bus;
    bus.node.address_width = 256;
    bus.node.mode_width = 0xffffffffu;
    bus.node.offset = 5;
    EXPECT_EQ(jtag_tovera_address(&bus.node, 1), JTAG_ERR_SCAN);
    EXPECT_EQ(jtag_tovera_mode(&bus.node, 1), JTAG_ERR_SCAN);
    EXPECT_EQ(jtag_tovera_get_offset(&bus.node), JTAG_ERR_SCAN);
    EXPECT_EQ(bus.node.offset, 5);
    EXPECT_EQ(bus.board.total_calls(), 0u);
}

} // namespace
