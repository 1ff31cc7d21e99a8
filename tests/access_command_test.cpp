// SPDX-License-Identifier: Apache-2.0
// jtag_command: call sequences, retries, buffers and messages.
#include <chrono>

#include "support.hpp"

using vyk_sim::Op;
using vyk_test::OneNode;
using vyk_test::Stdout;

namespace {

// Drives jtag_command against a simulated server that holds one scripted node, and checks the
// result, the printed text and the server calls it made. Failures are planted before the call:
// fail_next makes the coming calls of one operation fail with a given code, fail_call picks one
// call by its number. The member order matters, since one is built from script and board refers
// into one.
struct CommandTest : testing::Test {
    std::shared_ptr<vyk_sim::ScriptNode> script = std::make_shared<vyk_sim::ScriptNode>();
    OneNode one{script, 9, 1};
    vyk_sim::Board &board = *one.board;
};

TEST_F(CommandTest, ScanMovesBitsBothWays) {
    script->reply({0x5a, 0x03});
    // The second bytes are chosen to show the cut at 12 bits: 0xff goes out as 0x0f, and reply
    // byte 0x03 joins the old 0xf0 to give 0xf3.
    uint8_t in[2] = {0xa5, 0xff}, out[2] = {0, 0xf0};
    Stdout cap;
    EXPECT_EQ(jtag_command(&one.node, 2, 12, in, out), 0);
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(out[0], 0x5a);
    EXPECT_EQ(out[1], 0xf3); // bits past the 12 captured ones are left as they were
    auto scans = script->scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].instruction, 2u);
    EXPECT_EQ(scans[0].length, 12u);
    EXPECT_EQ(scans[0].in, (std::vector<uint8_t>{0xa5, 0x0f})); // only 12 bits are sent
    EXPECT_EQ(one.ops(),
              (std::vector<Op>{Op::lock, Op::access_overlay, Op::access_dr, Op::unlock}));
    auto dr = one.scans()[0];
    // handle, length, scan control, write offset, write length, -, read offset, read length
    EXPECT_EQ(dr.args[1], 12u);
    EXPECT_EQ(dr.args[2], 15u);
    EXPECT_EQ(dr.args[3], 0u);
    EXPECT_EQ(dr.args[4], 12u);
    EXPECT_EQ(dr.args[6], 0u);
    EXPECT_EQ(dr.args[7], 12u);
    auto lock = board.journal()[0];
    EXPECT_EQ(lock.args[1], 500u); // time-out
    EXPECT_EQ(lock.args[2], 1u);   // pack style
    EXPECT_EQ(board.node_locks_held(), 0u);
}

// A null buffer only sets its own transfer length to 0; the scan itself keeps its full 40 bits.
TEST_F(CommandTest, BothBuffersAbsentStillScans) {
    EXPECT_EQ(jtag_command(&one.node, 0, 40, nullptr, nullptr), 0);
    auto dr = one.scans();
    ASSERT_EQ(dr.size(), 1u);
    EXPECT_EQ(dr[0].args[1], 40u);
    EXPECT_EQ(dr[0].args[4], 0u);
    EXPECT_EQ(dr[0].args[7], 0u);
    EXPECT_EQ(script->scans().at(0).length, 40u);
}

// Without the lock there is nothing to release, so no unlock follows, and the caller's buffer
// keeps its 0x77.
TEST_F(CommandTest, LockFailureMakesNoOtherCall) {
    board.fail_next(Op::lock, 1, 7);
    uint8_t out[1] = {0x77};
    Stdout cap;
    EXPECT_EQ(jtag_command(&one.node, 0, 8, nullptr, out), JTAG_ERR_LOCK);
    EXPECT_EQ(cap.take(), "\nkji_lock(), err=7 ");
    EXPECT_EQ(one.ops(), std::vector<Op>{Op::lock});
    EXPECT_EQ(out[0], 0x77);
}

// Code 36 is the busy answer that is tried again. Two of them lead to three selections, each
// preceded by its own lock call, and a single unlock at the end.
TEST_F(CommandTest, BusySelectionIsRetried) {
    board.fail_next(Op::access_overlay, 2, 36);
    const auto start = std::chrono::steady_clock::now();
    Stdout cap;
    EXPECT_EQ(jtag_command(&one.node, 1, 8, nullptr, nullptr), 0);
    EXPECT_EQ(cap.take(), "");
    // Two retries must take at least 200 ms together, which shows that the call waits between
    // them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(one.ops(),
              (std::vector<Op>{Op::lock, Op::access_overlay, Op::lock, Op::access_overlay, Op::lock,
                               Op::access_overlay, Op::access_dr, Op::unlock}));
    EXPECT_EQ(board.node_locks_held(), 0u);
}

// The second lock call is the one made for the retry. Its failure is printed but does not stop the
// selection, the scan or the release, so the result is still 0.
TEST_F(CommandTest, FailedRelockIsReportedAndTheCallGoesOn) {
    board.fail_next(Op::access_overlay, 1, 36);
    board.fail_call(Op::lock, 2, 5);
    Stdout cap;
    EXPECT_EQ(jtag_command(&one.node, 1, 8, nullptr, nullptr), 0);
    EXPECT_EQ(cap.take(), "\nkji_lock(), err=5 ");
    EXPECT_EQ(board.calls(Op::access_dr), 1u);
    EXPECT_EQ(board.calls(Op::unlock), 1u);
}

TEST_F(CommandTest, EndlessBusySelectionGivesUpAfterTheBound) {
    // 1000 failures are far more than the 21 selections made, so the bound ends the loop and not a
    // success.
    board.fail_next(Op::access_overlay, 1000, 36);
    Stdout cap;
    EXPECT_EQ(jtag_command(&one.node, 3, 8, nullptr, nullptr), JTAG_ERR_INSTRUCTION);
    EXPECT_EQ(cap.take(), "\nkji_access_overlay(), err=36, instruction=3 ");
    EXPECT_EQ(board.calls(Op::access_overlay), 21u); // the first selection and 20 retries
    EXPECT_EQ(board.calls(Op::lock), 21u);
    EXPECT_EQ(board.calls(Op::access_dr), 0u);
    EXPECT_EQ(board.calls(Op::unlock), 1u);
}

// Code 12 is not the busy answer, so one selection is enough to give up. The failing unlock
// neither prints nor replaces the selection error. The message shows the instruction in
// hexadecimal.
TEST_F(CommandTest, SelectionFailureReleasesWithoutScan) {
    board.fail_next(Op::access_overlay, 1, 12);
    board.fail_next(Op::unlock, 1, 99); // ignored
    uint8_t out[1] = {0x42};
    Stdout cap;
    EXPECT_EQ(jtag_command(&one.node, 0x2b, 8, nullptr, out), JTAG_ERR_INSTRUCTION);
    EXPECT_EQ(cap.take(), "\nkji_access_overlay(), err=12, instruction=2b ");
    EXPECT_EQ(one.ops(), (std::vector<Op>{Op::lock, Op::access_overlay, Op::unlock}));
    EXPECT_EQ(out[0], 0x42);
}

// No failure is planted here: the simulated server itself answers 209 for instruction 4.
TEST_F(CommandTest, UnclaimedInstructionIsRefusedByTheServer) {
    Stdout cap;
    EXPECT_EQ(jtag_command(&one.node, 4, 8, nullptr, nullptr), JTAG_ERR_INSTRUCTION);
    EXPECT_EQ(cap.take(), "\nkji_access_overlay(), err=209, instruction=4 ");
}

// One failing scan: its length in bits, which of the two buffers is passed, and the whole text
// expected on standard output.
struct ScanFailureCase {
    uint32_t length;
    bool write, read;
    const char *message;
};

// The message has two byte places for each direction, and a place shows 00 when its buffer is
// absent or the scan does not reach it. The length is in hexadecimal, so 16 bits print as 10.
TEST_F(CommandTest, ScanFailureMessageShowsOnlyBytesTheScanCovers) {
    const ScanFailureCase cases[] = {
        {16, true, true, "\nkji_access_dr(), err=3, length=10, data_in=a5 3c, data_out=e1 d2"},
        {16, true, false, "\nkji_access_dr(), err=3, length=10, data_in=a5 3c, data_out=00 00"},
        {16, false, true, "\nkji_access_dr(), err=3, length=10, data_in=00 00, data_out=e1 d2"},
        {8, true, true, "\nkji_access_dr(), err=3, length=8, data_in=a5 00, data_out=e1 00"},
        {0, true, true, "\nkji_access_dr(), err=3, length=0, data_in=00 00, data_out=00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // One-byte buffers for short scans: the message must not read byte 1.
        std::vector<uint8_t> in = c.length > 8 ? std::vector<uint8_t>{0xa5, 0x3c}
                                               : std::vector<uint8_t>(c.length ? 1 : 0, 0xa5);
        std::vector<uint8_t> out = c.length > 8 ? std::vector<uint8_t>{0xe1, 0xd2}
                                                : std::vector<uint8_t>(c.length ? 1 : 0, 0xe1);
        board.fail_next(Op::access_dr, 1, 3);
        // The call counters run on through the loop, so each case compares with the count taken
        // just before it.
        const uint64_t unlocks = board.calls(Op::unlock);
        Stdout cap;
        EXPECT_EQ(jtag_command(&one.node, 0, c.length, c.write ? in.data() : nullptr,
                               c.read ? out.data() : nullptr),
                  JTAG_ERR_SCAN);
        EXPECT_EQ(cap.take(), c.message);
        EXPECT_EQ(board.calls(Op::unlock), unlocks + 1);
    }
}

// JTAG_ERR_UNLOCK does not mean that no data came: the scan was done before the release failed,
// and its bits are already in the buffer.
TEST_F(CommandTest, ReleaseFailureAfterGoodScanKeepsTheBits) {
    script->reply({0x81});
    board.fail_next(Op::unlock, 1, 8);
    uint8_t out[1] = {0};
    Stdout cap;
    EXPECT_EQ(jtag_command(&one.node, 0, 8, nullptr, out), JTAG_ERR_UNLOCK);
    EXPECT_EQ(cap.take(), "\nkji_unlock(), err=8 ");
    EXPECT_EQ(out[0], 0x81);
}

// Each message begins with its line break and ends without one, so the second starts on a new line
// without help from the first.
TEST_F(CommandTest, TwoMessagesStandOnTwoLines) {
    board.fail_next(Op::lock, 2, 7);
    Stdout cap;
    jtag_command(&one.node, 0, 8, nullptr, nullptr);
    jtag_command(&one.node, 0, 8, nullptr, nullptr);
    EXPECT_EQ(cap.take(), "\nkji_lock(), err=7 \nkji_lock(), err=7 ");
}

} // namespace
