// SPDX-License-Identifier: Apache-2.0
// Byte-stream set-up: calibration, status, stall clear and init by version.
#include "support.hpp"

using vyk_sim::Op;
using vyk_test::bit_string;
using vyk_test::OneNode;
using vyk_test::Stdout;

namespace {

// Queues replies in a scripted node, runs the set-up calls of the byte-stream library on it, and
// compares the return codes, the node's fields, the printed lines and the recorded scans. SetUp
// opens a version 1 node before each test; tests that need another version change node->version or
// replace the script and open again. Errors are armed on the board, so a chosen lock or scan fails
// while the rest go on. The node pointer leads into the object held by one, so it dangles after
// one.reset() until open() sets it again.
struct StreamSetup : testing::Test {
    std::shared_ptr<vyk_sim::ScriptNode> script = std::make_shared<vyk_sim::ScriptNode>();
    std::unique_ptr<OneNode> one;
    jtag_node *node = nullptr;

    void open(uint32_t version) {
        one = std::make_unique<OneNode>(script, 1, version);
        node = &one->node;
    }
    void SetUp() override { open(1); }
};

// The expected length is k + 5 - offset, where k counts the agreeing positions from bit 4 up. For
// 0x7ff, bits 4..10 give k = 7, so offset 1 yields 11, offset 5 yields 7 and offset 32 yields -20.
TEST_F(StreamSetup, CalibrationDecodesMarkerAndAgreement) {
    // Replies that agree in given positions only, built from a mask of agreement.
    struct Agree {
        // The offset is the index of the lowest set bit plus one, or 0 if no bit is set: 0x210 has
        // bit 4 lowest, which gives 5.
        uint32_t marker;
        uint64_t agree;
        int32_t offset, data_length;
    } table[] = {
        {0x1, 0x7ff, 1, 11},           // bits 0..10: k = 7
        {0x1, 0x3ff0, 1, 14},          // bits 4..13: k = 10
        {0x1, 0xf, 1, 4},              // bits 0..3 only: k = 0
        {0x1, 0, 1, 4},                // nowhere
        {0x210, 0x7ff, 5, 7},          // offset from the lowest of bits 4 and 9
        {0x80000000u, 0x7ff, 32, -20}, // stored as computed
        {0, 0x7ff, 0, 12},
        {0x1, 0xf0f0ull << 32, 1, 12}, // agreement need not be a leading run
        {0x1, ~0ull, 1, 64},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.data_length);
        script->clear();
        script->reply_word(c.marker);
        script->reply_word(~0ull);   // ones scan: all set
        script->reply_word(c.agree); // zeros scan: set only where they agree
        Stdout cap;
        EXPECT_EQ(jtag_brennic_get_offset(node), 0);
        EXPECT_EQ(node->offset, c.offset);
        EXPECT_EQ(node->data_length, c.data_length);
        EXPECT_EQ(cap.take(), "\n  offset=" + std::to_string(c.offset) +
                                  "\n  node->data_length=" + std::to_string(c.data_length));
    }
    // Each row starts with clear(), so only the last row's three scans are left here.
    auto scans = script->scans();
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[0].instruction, 0u);
    EXPECT_EQ(scans[0].length, 32u);
    EXPECT_EQ(scans[0].in, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(scans[1].instruction, 1u);
    EXPECT_EQ(scans[1].length, 64u);
    EXPECT_EQ(scans[1].in, std::vector<uint8_t>(8, 0xff));
    EXPECT_EQ(scans[2].instruction, 1u);
    EXPECT_EQ(scans[2].in, std::vector<uint8_t>(8, 0));
}

TEST_F(StreamSetup, OffsetLineIsPrintedBeforeTheWideScans) {
    // The ones scan fails and captures nothing (A = 0); the zeros scan then
    // agrees with it in bits 0..10 only.
    script->reply_word(0x2);
    script->reply_word(~0x7ffull);
    // The printed length is hexadecimal: 40 is the 64 bits of the wide scan. The error is reported
    // but not returned, and the result is still computed: k = 7, so 7 + 5 - 2 = 10.
    one->board->fail_call(Op::access_dr, 2, 5);
    Stdout cap;
    EXPECT_EQ(jtag_brennic_get_offset(node), 0);
    EXPECT_EQ(cap.take(), "\n  offset=2"
                          "\nkji_access_dr(), err=5, length=40, data_in=ff ff, data_out=00 00"
                          "\n  node->data_length=10");
}

TEST_F(StreamSetup, FailedCalibrationStillStoresItsValues) {
    one->board->fail_next(Op::lock, 3, 7);
    Stdout cap;
    EXPECT_EQ(jtag_brennic_get_offset(node), JTAG_ERR_LOCK);
    EXPECT_EQ(node->offset, 0);
    // With no captures both wide words are zero and agree in all 64 positions, so k = 60 and the
    // length is 60 + 5 - 0.
    EXPECT_EQ(node->data_length, 65);
    EXPECT_EQ(cap.take(), "\nkji_lock(), err=7 \n  offset=0\nkji_lock(), err=7 "
                          "\nkji_lock(), err=7 \n  node->data_length=65");
}

TEST_F(StreamSetup, OnlyTheZerosScanResultIsReturned) {
    one->board->fail_call(Op::lock, 1, 7);
    one->board->fail_call(Op::lock, 2, 7);
    Stdout cap;
    EXPECT_EQ(jtag_brennic_get_offset(node), 0);
    // The 3 counts locks from this point on, so it hits the zeros scan of the second calibration.
    one->board->fail_call(Op::lock, 3, 7);
    EXPECT_EQ(jtag_brennic_get_offset(node), JTAG_ERR_LOCK);
}

TEST_F(StreamSetup, StatusDecodesBothExponents) {
    const struct {
        uint64_t word;
        // Each size is two to the power of a four-bit field, the low one first: 0x53 holds 3 and
        // 5, giving 8 and 32. Bits 8 and 9 take no part, as 0x300 shows.
        int32_t first, second;
    } table[] = {{0x53, 8, 32}, {0x3ff, 32768, 32768}, {0x300, 1, 1}, {0x0f0, 1, 32768}};
    for (const auto &c : table) {
        script->reply_word(c.word);
        int32_t first = -5, second = -5;
        EXPECT_EQ(jtag_brennic_status(node, &first, &second), 0);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
    auto scans = script->scans();
    EXPECT_EQ(scans.back().instruction, 1u);
    EXPECT_EQ(scans.back().length, 10u);
    EXPECT_EQ(one->scans().back().args[4], 0u); // nothing shifted in
}

TEST_F(StreamSetup, FailedStatusScanGivesSizesOfOne) {
    one->board->fail_next(Op::lock, 1, 7);
    int32_t first = 0, second = 0;
    Stdout cap;
    EXPECT_EQ(jtag_brennic_status(node, &first, &second), JTAG_ERR_LOCK);
    // A failed scan leaves a zero word, and two to the power 0 is 1. The outputs are written even
    // so, which means only the return code tells this from a real size of one.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(StreamSetup, StallClearByMethod) {
    // Packed: 1, 0, 0, 1 whatever data_length is.
    node->data_length = 10;
    EXPECT_EQ(jtag_brennic_clearstall(node), 0);
    auto s = script->scans().back();
    EXPECT_EQ(s.instruction, 0u);
    EXPECT_EQ(bit_string(s.in, s.length), "1001");
    EXPECT_EQ(one->scans().back().args[7], 0u); // nothing captured

    // Per character: bit 7 of a data_length-bit word.
    node->version = 0;
    EXPECT_EQ(jtag_brennic_clearstall(node), 0);
    s = script->scans().back();
    EXPECT_EQ(bit_string(s.in, s.length), "0000000100");
    node->data_length = 32;
    EXPECT_EQ(jtag_brennic_clearstall(node), 0);
    EXPECT_EQ(script->scans().back().length, 32u);
    // A length of zero is accepted and still makes a scan, of no bits.
    node->data_length = 0;
    EXPECT_EQ(jtag_brennic_clearstall(node), 0);
    EXPECT_EQ(script->scans().back().length, 0u);
}

TEST_F(StreamSetup, StallClearRefusesLengthsTheWordCannotCover) {
    node->version = 0;
    // An unchanged count shows that the length is rejected before any data scan is made.
    const size_t before = script->scans().size();
    for (int32_t length : {33, 65, -1, INT32_MIN}) {
        node->data_length = length;
        EXPECT_EQ(jtag_brennic_clearstall(node), JTAG_ERR_SCAN);
    }
    EXPECT_EQ(script->scans().size(), before);
}

TEST_F(StreamSetup, StallClearReturnsTheScanResult) {
    // The error is armed on the instruction selection, which comes before the data scan and has
    // its own return code.
    one->board->fail_next(Op::access_overlay, 1, 12);
    Stdout cap;
    EXPECT_EQ(jtag_brennic_clearstall(node), JTAG_ERR_INSTRUCTION);
}

TEST_F(StreamSetup, InitScansByVersion) {
    struct Case {
        uint32_t version;
        std::vector<std::pair<uint32_t, uint32_t>> scans; // instruction, length
        int32_t offset, data_length;
    } cases[] = {
        {0, {{0, 0}}, 0, 0},
        {1, {{0, 32}, {1, 64}, {1, 64}, {0, 4}}, 1, 11},
        {2, {{0, 4}}, 0, 0},
        {31, {{0, 4}}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        script = std::make_shared<vyk_sim::ScriptNode>();
        // The old node must go before the new one is built: its destructor uninstalls the current
        // board, which would otherwise be the new one.
        one.reset();
        open(c.version);
        script->reply_word(1);
        script->reply_word(~0ull);
        script->reply_word(0x7ff);
        // Capture starts after open(), which captures stdout itself; GoogleTest allows only one
        // such capture at a time.
        Stdout cap;
        EXPECT_EQ(jtag_brennic_init(node), 0);
        const std::string out = cap.take();
        EXPECT_EQ(out, c.version == 1 ? "\n  offset=1\n  node->data_length=11" : "");
        std::vector<std::pair<uint32_t, uint32_t>> made;
        for (auto &s : script->scans()) made.emplace_back(s.instruction, s.length);
        EXPECT_EQ(made, c.scans);
        EXPECT_EQ(node->offset, c.offset);
        EXPECT_EQ(node->data_length, c.data_length);
    }
}

TEST_F(StreamSetup, InitReturnsZeroWhenEveryScanFails) {
    one->board->fail_next(Op::lock, 4, 7);
    Stdout cap;
    EXPECT_EQ(jtag_brennic_init(node), 0);
    // Three locks belong to the calibration and the fourth to the stall clear, so init carries on
    // after a failed calibration.
    EXPECT_EQ(one->board->calls(Op::lock), 4u);
    EXPECT_EQ(node->data_length, 65);
}

// Calibration itself does not depend on the version; it is init that leaves it out for version 0.
// Here bits 4..13 agree, so the length is 10 + 5 - 1 = 14.
TEST_F(StreamSetup, GetOffsetWorksOnAVersionZeroNode) {
    script = std::make_shared<vyk_sim::ScriptNode>();
    one.reset();
    open(0);
    script->reply_word(1);
    script->reply_word(~0ull);
    script->reply_word(0x3fff);
    Stdout cap;
    EXPECT_EQ(jtag_brennic_get_offset(node), 0);
    EXPECT_EQ(cap.take(), "\n  offset=1\n  node->data_length=14");
    EXPECT_EQ(script->scans().size(), 3u);
    EXPECT_EQ(node->offset, 1);
    EXPECT_EQ(node->data_length, 14);
}

} // namespace
