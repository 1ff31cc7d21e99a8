// SPDX-License-Identifier: Apache-2.0
// Parallel I/O channel: the exact scans of jtag_pio_* against a scripted node.
#include <climits>

#include "support.hpp"

using vyk_sim::Op;
using vyk_test::OneNode;
using vyk_test::Stdout;

namespace {

// The members are built in the order declared: `one` needs `script`, and `board` refers into
// `one`, so the order must stay.
struct PioChannelTest : testing::Test {
    std::shared_ptr<vyk_sim::ScriptNode> script = std::make_shared<vyk_sim::ScriptNode>();
    OneNode one{script, 3, 1};
    vyk_sim::Board &board = *one.board;

    // Runs jtag_pio_status on replies `first` and `second`.
    void set_widths(uint64_t first, uint64_t second) {
        // A status call makes two data scans, one per width, so it takes two replies; the larger
        // width is then left in data_length for the test to use.
        script->reply_word(first);
        script->reply_word(second);
        int32_t a = 0, b = 0;
        ASSERT_EQ(jtag_pio_status(&one.node, &a, &b), 0);
        // Forgetting the status scans here lets a test index its own scans from 0 and count them
        // exactly.
        script->clear();
        board.clear_journal();
    }
};

TEST_F(PioChannelTest, InitTouchesNothing) {
    jtag_node never_opened;
    // The fill stands in for a record that was never set up: a byte written by the init, even a
    // zero, would differ from 0xab in the comparison below.
    std::memset(&never_opened, 0xab, sizeof never_opened);
    const jtag_node before = never_opened;
    // The count is compared with its value before the calls, not with 0, because setting up the
    // fixture may already have used the board.
    const uint64_t calls = board.total_calls();
    Stdout cap;
    EXPECT_EQ(jtag_pio_init(nullptr), 0);
    EXPECT_EQ(jtag_pio_init(&never_opened), 0);
    EXPECT_EQ(jtag_pio_init(&one.node), 0);
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(std::memcmp(&never_opened, &before, sizeof before), 0);
    EXPECT_EQ(board.total_calls(), calls);
    EXPECT_EQ(one.node.data_length, 0);
}

// One row for a status call. A scan that fails before it reaches the node uses up no reply, so a
// row lists fewer replies than scans attempted: with the first lock failing, the single reply 20
// goes to the second scan.
struct StatusCase {
    const char *name;
    std::vector<uint64_t> replies;               // for the scans that reach the node
    std::vector<std::pair<Op, uint64_t>> faults; // call k of op answers its code
    std::vector<uint32_t> scanned;               // instructions that reached the node
    int32_t first, second, data_length;
    int rc;
    const char *message;
};

// The codes for the lock, the selection and the data scan differ, so that the printed text shows
// which call failed.
KJI_ERROR code_for(Op op) { return op == Op::lock ? 7 : op == Op::access_overlay ? 12 : 3; }

TEST_F(PioChannelTest, StatusReadsBothWidthsAndSetsTheLarger) {
    // A failed scan gives width 0 and does not keep the other from being tried. The expected rc is
    // that of the second scan: when only the first fails, rc is 0 and the printed line is the sole
    // sign of it. The messages give the length in hexadecimal, so b is 11 bits, which take the two
    // data bytes shown.
    const StatusCase cases[] = {
        {"12 and 12", {12, 12}, {}, {2, 3}, 12, 12, 12, 0, ""},
        {"8 and 20", {8, 20}, {}, {2, 3}, 8, 20, 20, 0, ""},
        {"20 and 8", {20, 8}, {}, {2, 3}, 20, 8, 20, 0, ""},
        // Reply bits past bit 10 are not captured: the widths are 2047 and 0.
        {"widest", {0xffffffff, 0xfffff800}, {}, {2, 3}, 2047, 0, 2047, 0, ""},
        {"first fails at the lock",
         {20},
         {{Op::lock, 1}},
         {3},
         0,
         20,
         20,
         0,
         "\nkji_lock(), err=7 "},
        {"both fail at the lock",
         {},
         {{Op::lock, 1}, {Op::lock, 2}},
         {},
         0,
         0,
         0,
         JTAG_ERR_LOCK,
         "\nkji_lock(), err=7 \nkji_lock(), err=7 "},
        {"second fails at the selection",
         {12},
         {{Op::access_overlay, 2}},
         {2},
         12,
         0,
         12,
         JTAG_ERR_INSTRUCTION,
         "\nkji_access_overlay(), err=12, instruction=3 "},
        {"second data scan fails",
         {12},
         {{Op::access_dr, 2}},
         {2},
         12,
         0,
         12,
         JTAG_ERR_SCAN,
         "\nkji_access_dr(), err=3, length=b, data_in=00 00, data_out=00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so replies, faults and journal entries left by one row would
        // spoil the counts of the next.
        script->clear();
        board.clear_faults();
        board.clear_journal();
        for (uint64_t r : c.replies) script->reply_word(r);
        for (const auto &f : c.faults) board.fail_call(f.first, f.second, code_for(f.first));
        // No row expects -7 or, for data_length, 555. A 0 found after a failure was therefore
        // written by the call and is not a leftover.
        int32_t first = -7, second = -7;
        one.node.data_length = 555;
        Stdout cap;
        EXPECT_EQ(jtag_pio_status(&one.node, &first, &second), c.rc);
        EXPECT_EQ(cap.take(), c.message);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(one.node.data_length, c.data_length);
        std::vector<uint32_t> scanned;
        for (const auto &s : script->scans()) {
            scanned.push_back(s.instruction);
            EXPECT_EQ(s.length, 11u);
            EXPECT_EQ(s.in, std::vector<uint8_t>(2, 0));
        }
        // Comparing the whole list checks the order as well: instruction 2 is scanned before 3.
        EXPECT_EQ(scanned, c.scanned);
        for (const auto &dr : one.scans()) {
            EXPECT_EQ(dr.args[4], 0u);  // nothing shifted in
            EXPECT_EQ(dr.args[7], 11u); // 11 bits captured
        }
        // The lock must be free after the failing rows too, not just after the good ones.
        EXPECT_EQ(board.node_locks_held(), 0u);
    }
}

// With no status call made first, data_length is still 0. Both transfers succeed and reach the
// node, but move no bits, so the reply 0xff must leave the 0x5a in the buffer alone.
TEST_F(PioChannelTest, FreshRecordScansZeroBits) {
    ASSERT_EQ(one.node.data_length, 0);
    script->reply({0xff});
    uint8_t outputs[1] = {0x5a};
    const uint8_t inputs[1] = {0xff};
    EXPECT_EQ(jtag_pio_read_outputs(&one.node, outputs), 0);
    EXPECT_EQ(jtag_pio_write_inputs(&one.node, inputs), 0);
    EXPECT_EQ(outputs[0], 0x5a);
    auto scans = script->scans();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].instruction, 0u);
    EXPECT_EQ(scans[0].length, 0u);
    EXPECT_EQ(scans[1].instruction, 1u);
    EXPECT_EQ(scans[1].length, 0u);
}

TEST_F(PioChannelTest, WidePortMovesDataLengthBitsThroughThreeByteBuffers) {
    set_widths(8, 20);
    ASSERT_EQ(one.node.data_length, 20);
    // Exactly (20 + 7) / 8 bytes on the heap, so that an overrun shows.
    std::vector<uint8_t> outputs{0x00, 0x00, 0xc0};
    // The reply is longer than the scan. Of its third byte only the low four bits belong to the
    // 20, so 5 from 0xf5 joins the c already in the buffer to give 0xc5; 0xee must not show up
    // anywhere.
    script->reply({0x12, 0x34, 0xf5, 0xee});
    EXPECT_EQ(jtag_pio_read_outputs(&one.node, outputs.data()), 0);
    EXPECT_EQ(outputs, (std::vector<uint8_t>{0x12, 0x34, 0xc5})); // bits 20..23 kept

    const std::vector<uint8_t> inputs{0xa5, 0x5a, 0xff};
    EXPECT_EQ(jtag_pio_write_inputs(&one.node, inputs.data()), 0);

    auto scans = script->scans();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].instruction, 0u);
    EXPECT_EQ(scans[0].length, 20u);
    EXPECT_EQ(scans[0].in, std::vector<uint8_t>(3, 0));
    EXPECT_EQ(scans[1].instruction, 1u);
    EXPECT_EQ(scans[1].length, 20u);
    // The 20 bits are two whole bytes and the low half of the third, so the caller's 0xff arrives
    // as 0x0f.
    EXPECT_EQ(scans[1].in, (std::vector<uint8_t>{0xa5, 0x5a, 0x0f}));
    auto dr = one.scans();
    ASSERT_EQ(dr.size(), 2u);
    EXPECT_EQ(dr[0].args[4], 0u); // read: nothing shifted in, 20 bits captured
    EXPECT_EQ(dr[0].args[7], 20u);
    EXPECT_EQ(dr[1].args[4], 20u); // write: 20 bits shifted in, nothing captured
    EXPECT_EQ(dr[1].args[7], 0u);
}

TEST_F(PioChannelTest, AbsentBuffersStillScan) {
    set_widths(20, 8);
    script->reply({0xff, 0xff, 0xff});
    EXPECT_EQ(jtag_pio_read_outputs(&one.node, nullptr), 0);
    EXPECT_EQ(jtag_pio_write_inputs(&one.node, nullptr), 0);
    auto scans = script->scans();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].length, 20u);
    EXPECT_EQ(scans[1].length, 20u);
    EXPECT_EQ(scans[1].in, std::vector<uint8_t>(3, 0)); // zeros shifted in
    auto dr = one.scans();
    ASSERT_EQ(dr.size(), 2u);
    // With no buffer the captured or shifted-in count passed to the driver drops to 0, while the
    // scan length stays 20 as checked above.
    EXPECT_EQ(dr[0].args[7], 0u);
    EXPECT_EQ(dr[1].args[4], 0u);
}

TEST_F(PioChannelTest, NegativeDataLengthIsRefusedWithoutAScan) {
    // INT32_MIN is included because it has no positive counterpart, so a check that worked by
    // negating the length would miss it.
    for (int32_t length : {-1, -20, INT32_MIN}) {
        SCOPED_TRACE(length);
        one.node.data_length = length;
        uint8_t outputs[2] = {0x11, 0x22};
        const uint8_t inputs[2] = {0x33, 0x44};
        const uint64_t calls = board.total_calls();
        Stdout cap;
        EXPECT_EQ(jtag_pio_read_outputs(&one.node, outputs), JTAG_ERR_SCAN);
        EXPECT_EQ(jtag_pio_write_inputs(&one.node, inputs), JTAG_ERR_SCAN);
        EXPECT_EQ(jtag_pio_read_outputs(&one.node, nullptr), JTAG_ERR_SCAN);
        // The same code after a failed data scan comes with a printed line; here the refusal is
        // silent and comes before any board call.
        EXPECT_EQ(cap.take(), "");
        EXPECT_EQ(board.total_calls(), calls);
        EXPECT_EQ(outputs[0], 0x11);
        EXPECT_EQ(outputs[1], 0x22);
        EXPECT_EQ(one.node.data_length, length);
    }
}

// One driver call made to fail, with the result and text expected from a read and from a write.
struct TransferFailure {
    Op op;
    KJI_ERROR code;
    int rc;
    const char *read_message, *write_message;
};

TEST_F(PioChannelTest, ReadAndWriteHandOnTheScanResult) {
    set_widths(12, 12);
    // Read and write differ in the text by instruction, 0 or 1, and by the bytes shown. A failed
    // read shows the caller's own 99 99 as data_out. A failed write shows 21 43 in full, although
    // only 12 bits (length=c) take part.
    const TransferFailure cases[] = {
        {Op::lock, 7, JTAG_ERR_LOCK, "\nkji_lock(), err=7 ", "\nkji_lock(), err=7 "},
        {Op::access_overlay, 12, JTAG_ERR_INSTRUCTION,
         "\nkji_access_overlay(), err=12, instruction=0 ",
         "\nkji_access_overlay(), err=12, instruction=1 "},
        {Op::access_dr, 3, JTAG_ERR_SCAN,
         "\nkji_access_dr(), err=3, length=c, data_in=00 00, data_out=99 99",
         "\nkji_access_dr(), err=3, length=c, data_in=21 43, data_out=00 00"},
        {Op::unlock, 8, JTAG_ERR_UNLOCK, "\nkji_unlock(), err=8 ", "\nkji_unlock(), err=8 "},
    };
    for (const auto &c : cases) {
        for (const bool read : {true, false}) {
            SCOPED_TRACE(std::string(vyk_sim::op_name(c.op)) + (read ? " read" : " write"));
            script->clear();
            board.fail_next(c.op, 1, c.code);
            std::vector<uint8_t> outputs{0x99, 0x99};
            const std::vector<uint8_t> inputs{0x21, 0x43};
            // Rows that fail before the data scan leave this reply unused; the clear at the top of
            // the next pass drops it.
            script->reply({0x5a, 0x0f});
            Stdout cap;
            const int rc = read ? jtag_pio_read_outputs(&one.node, outputs.data())
                                : jtag_pio_write_inputs(&one.node, inputs.data());
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(cap.take(), read ? c.read_message : c.write_message);
            if (read && (c.op == Op::lock || c.op == Op::access_overlay)) {
                EXPECT_EQ(outputs, (std::vector<uint8_t>{0x99, 0x99})); // no scan was made
            }
            // Twelve bits are 0x5a and the low half of 0x0f; the upper 9 of the old 0x99 stays,
            // which gives 0x9f.
            if (read && c.op == Op::unlock) { // a good scan, then the failed release
                EXPECT_EQ(outputs, (std::vector<uint8_t>{0x5a, 0x9f}));
            }
            // A failed release leaves the lock with this handle; the next call takes it again.
            if (c.op != Op::unlock) {
                EXPECT_EQ(board.node_locks_held(), 0u);
            }
        }
    }
}

} // namespace
