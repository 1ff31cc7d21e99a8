// SPDX-License-Identifier: Apache-2.0
// Per-character stream transfers (version 0 nodes), against scripted replies.
#include "support.hpp"

using vyk_sim::Op;
using vyk_test::OneNode;
using vyk_test::Stdout;

namespace {

// A reply word: bit 0 valid, bit 1 flag, bits 9..2 the character.
uint64_t reply(bool valid, bool flag = false, uint8_t ch = 0) {
    // Each part is widened before it is shifted, so they join in one 64-bit word: reply(true,
    // false, 'x') is 1 | 0x78 << 2 = 0x1e1. The ten bits used are what a scan of data_length 10
    // can return.
    return uint64_t(valid) | (uint64_t(flag) << 1) | (uint64_t(ch) << 2);
}

// The script answers scans with queued words and records what was shifted in; one puts it behind a
// version 0 node. Members are initialised in declaration order, so script must stay above one,
// which is built from it, and node below, since it points into one.
struct StreamChar : testing::Test {
    std::shared_ptr<vyk_sim::ScriptNode> script = std::make_shared<vyk_sim::ScriptNode>();
    OneNode one{script, 1, 0};
    jtag_node *node = &one.node;
    // No call in these tests reports 77, so an output still at 77 was left alone by the call.
    int32_t count = 77, flag = 77;

    // Ten bits hold valid, flag and the eight character bits. The length is set by hand, without a
    // calibration.
    void SetUp() override { node->data_length = 10; }
    // One word answers one scan, in the order queued. A scan with nothing queued reads as neither
    // valid nor flagged, which WriteSendsOneWordPerCharacter depends on.
    void replies(std::initializer_list<uint64_t> words) {
        for (uint64_t w : words) script->reply_word(w);
    }
    // The words shifted in, one per scan, and every scan's length.
    std::vector<uint32_t> words() const {
        // The length check below uses data_length as it is at this moment, so call this before a
        // test changes the field.
        std::vector<uint32_t> out;
        for (auto &s : script->scans()) {
            EXPECT_EQ(s.instruction, 0u);
            EXPECT_EQ(s.length, uint32_t(node->data_length));
            uint32_t w = 0;
            // Low byte first: the bytes 0x61 0x02 of a ten-bit scan give 0x261. Stopping at four
            // bytes keeps the shift below the 32 bits of w.
            for (size_t i = 0; i < s.in.size() && i < 4; ++i) w |= uint32_t(s.in[i]) << (8 * i);
            out.push_back(w);
        }
        return out;
    }
};

TEST_F(StreamChar, WriteSendsOneWordPerCharacter) {
    const uint8_t data[] = {'a', 'b'};
    EXPECT_EQ(jtag_brennic_write(node, data, 2, &count, &flag), 0);
    // 0x261 is 0x200 | 'a': bit 9 says that a character is sent and bits 7..0 carry it. Bit 8, the
    // read request, stays clear in a plain write.
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x261, 0x262}));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flag, -1);
}

TEST_F(StreamChar, WriteReportsFirstFlagAndLastValidBit) {
    const uint8_t data[] = {1, 2, 3};
    // The flag first appears in reply 1, so the index is 1 although reply 2 has it too. The two
    // invalid replies would end a read, but a write goes on to its last character.
    replies({reply(false), reply(false, true), reply(true, true)});
    EXPECT_EQ(jtag_brennic_write(node, data, 3, &count, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(count, 1);                   // only the last reply counts
    EXPECT_EQ(script->scans().size(), 3u); // a write never stops early

    replies({reply(true), reply(true), reply(false)});
    EXPECT_EQ(jtag_brennic_write(node, data, 3, &count, &flag), 0);
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(count, 0);
}

TEST_F(StreamChar, WriteOfNoCharactersMakesNoScan) {
    for (int32_t n : {0, -1, INT32_MIN}) {
        // Both outputs are reset for each count, so 0 and -1 prove that the call wrote them even
        // without a scan.
        count = flag = 77;
        EXPECT_EQ(jtag_brennic_write(node, nullptr, n, &count, &flag), 0);
        EXPECT_EQ(count, 0); // no reply, so no character is reported
        EXPECT_EQ(flag, -1);
    }
    EXPECT_TRUE(script->scans().empty());
}

TEST_F(StreamChar, ReadStopsAtTheFirstEmptyReply) {
    uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
    // The third reply is empty, so the fourth request is not made and 'z' stays out of the buffer.
    // Each word is 256, the read request in bit 8 with no character.
    replies(
        {reply(true, false, 'x'), reply(true, false, 'y'), reply(false), reply(true, false, 'z')});
    EXPECT_EQ(jtag_brennic_read(node, buf, 4, &count, &flag), 0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{256, 256, 256}));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[1], 'y');
    EXPECT_EQ(buf[2], 0xee);
    EXPECT_EQ(buf[3], 0xee);
}

TEST_F(StreamChar, ReadOfAllValidRepliesAndWithoutBuffer) {
    for (bool with_buffer : {true, false}) {
        // Dropping the recorded scans makes the count of three below hold for each pass. Without a
        // buffer the characters are still requested and counted, just not stored.
        script->clear();
        uint8_t buf[3] = {};
        replies({reply(true, false, 0xa5), reply(true, true, 0x5a), reply(true, true, 0xff)});
        EXPECT_EQ(jtag_brennic_read(node, with_buffer ? buf : nullptr, 3, &count, &flag), 0);
        EXPECT_EQ(script->scans().size(), 3u);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(flag, 1);
        if (with_buffer) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{0xa5, 0x5a, 0xff}));
        }
    }
}

// A read count of 0 makes one scan with neither request bit set, and count becomes that reply's
// valid bit.
TEST_F(StreamChar, PollStoresNothing) {
    uint8_t buf[1] = {0xee};
    replies({reply(true, false, 'q'), reply(false)});
    EXPECT_EQ(jtag_brennic_read(node, buf, 0, &count, &flag), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(jtag_brennic_read(node, buf, 0, &count, &flag), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0, 0}));
}

TEST_F(StreamChar, NegativeCountsMakeNoScan) {
    EXPECT_EQ(jtag_brennic_read(node, nullptr, -3, &count, &flag), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flag, -1);
    count = flag = 77;
    EXPECT_EQ(jtag_brennic_transfer(node, nullptr, -1, nullptr, -2, &count, &flag), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flag, -1);
    EXPECT_TRUE(script->scans().empty());
}

TEST_F(StreamChar, TransferSendsAndAsksInTheSameScans) {
    const uint8_t data[] = {'a', 'b', 'c'};
    uint8_t buf[2] = {0xee, 0xee};
    replies({reply(true, false, 'x'), reply(true, false, 'y'), reply(true, false, 'z')});
    EXPECT_EQ(jtag_brennic_transfer(node, data, 3, buf, 1, &count, &flag), 0);
    // The read request covers only the first read_count scans: 'a' goes out with 512 + 256 = 768,
    // the other two with 512 alone.
    EXPECT_EQ(words(), (std::vector<uint32_t>{'a' | 768u, 'b' | 512u, 'c' | 512u}));
    EXPECT_EQ(count, 3); // counts scans, not stored characters
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[1], 0xee);
}

TEST_F(StreamChar, TransferStopsEvenWithCharactersLeft) {
    const uint8_t data[] = {'a', 'b', 'c'};
    uint8_t buf[1] = {};
    // The third reply is valid on purpose: a transfer that went on after the empty second one
    // would report 2 and send 'c'.
    replies({reply(true, false, 'x'), reply(false), reply(true)});
    EXPECT_EQ(jtag_brennic_transfer(node, data, 3, buf, 1, &count, &flag), 0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{'a' | 768u, 'b' | 512u})); // c is not sent
    EXPECT_EQ(count, 1);
}

// The scans made are the larger of the two counts, but at least one when both are 0. With a read
// count of 0, count is a valid bit, otherwise the number of valid replies.
TEST_F(StreamChar, TransferWordsForSmallCounts) {
    replies({reply(true), reply(true)});
    EXPECT_EQ(jtag_brennic_transfer(node, nullptr, 0, nullptr, 2, &count, &flag), 0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{256, 256}));
    EXPECT_EQ(count, 2);

    for (bool valid : {true, false}) {
        script->clear();
        replies({reply(valid)});
        EXPECT_EQ(jtag_brennic_transfer(node, nullptr, 0, nullptr, 0, &count, &flag), 0);
        EXPECT_EQ(words(), std::vector<uint32_t>{0});
        EXPECT_EQ(count, int32_t(valid));
    }

    // Characters sent, none asked for, every reply valid: 1, not the scans made.
    script->clear();
    const uint8_t data[] = {'a', 'b', 'c'};
    replies({reply(true), reply(true), reply(true)});
    EXPECT_EQ(jtag_brennic_transfer(node, data, 3, nullptr, 0, &count, &flag), 0);
    EXPECT_EQ(words(), (std::vector<uint32_t>{'a' | 512u, 'b' | 512u, 'c' | 512u}));
    EXPECT_EQ(count, 1);
}

TEST_F(StreamChar, TransferFlagIndex) {
    const uint8_t data[] = {1, 2, 3};
    const struct {
        bool f0, f1, f2;
        int32_t index;
    } table[] = {{false, true, false, 1}, {true, true, false, 0}, {false, false, false, -1}};
    for (const auto &c : table) {
        // Every reply is valid, since an empty one would end the transfer before a later flag was
        // seen.
        replies({reply(true, c.f0), reply(true, c.f1), reply(true, c.f2)});
        EXPECT_EQ(jtag_brennic_transfer(node, data, 3, nullptr, 3, &count, &flag), 0);
        EXPECT_EQ(flag, c.index);
    }
}

TEST_F(StreamChar, FailedScanEndsTheCallAndLeavesTheOutputs) {
    const uint8_t data[] = {1, 2, 3, 4};
    // The third lock call fails with error 7, so two characters have gone out and the third is not
    // scanned.
    one.board->fail_call(Op::lock, 3, 7);
    Stdout cap;
    EXPECT_EQ(jtag_brennic_write(node, data, 4, &count, &flag), JTAG_ERR_LOCK);
    EXPECT_EQ(words(), (std::vector<uint32_t>{1 | 512u, 2 | 512u}));
    EXPECT_EQ(count, 77);
    EXPECT_EQ(flag, 77);

    // A read keeps what it stored before the failure.
    script->clear();
    uint8_t buf[3] = {0xee, 0xee, 0xee};
    replies({reply(true, false, 'x'), reply(true, false, 'y')});
    // The second data-register access from here on fails, so 'x' is already in the buffer while
    // count and flag are still unwritten.
    one.board->fail_call(Op::access_dr, 2, 5);
    EXPECT_EQ(jtag_brennic_read(node, buf, 3, &count, &flag), JTAG_ERR_SCAN);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[1], 0xee);
    EXPECT_EQ(count, 77);
    EXPECT_EQ(flag, 77);
    // The length is printed in hex, so a is ten bits, and 00 01 is the read request 0x100 with its
    // low byte first.
    EXPECT_EQ(cap.take(), "\nkji_lock(), err=7 "
                          "\nkji_access_dr(), err=5, length=a, data_in=00 01, data_out=00 00");
}

TEST_F(StreamChar, ZeroLengthScansReadZero) {
    node->data_length = 0;
    const uint8_t data[] = {1, 2};
    // The queued bits say valid and flagged, but a scan of no bits brings none of them in. The
    // write still makes two scans, and the read of five ends after its first.
    replies({reply(true, true), reply(true, true), reply(true, true)});
    EXPECT_EQ(jtag_brennic_write(node, data, 2, &count, &flag), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(jtag_brennic_read(node, nullptr, 5, &count, &flag), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(script->scans().size(), 3u);
}

TEST_F(StreamChar, LengthsTheWordCannotCoverAreRefused) {
    const uint8_t data[] = {1};
    uint8_t buf[1] = {0xee};
    // The length is checked before the counts are looked at: even a write of 0 characters, which
    // otherwise succeeds without a scan, is refused.
    for (int32_t length : {33, 64, -1, INT32_MIN, INT32_MAX}) {
        node->data_length = length;
        EXPECT_EQ(jtag_brennic_write(node, data, 1, &count, &flag), JTAG_ERR_SCAN);
        EXPECT_EQ(jtag_brennic_write(node, data, 0, &count, &flag), JTAG_ERR_SCAN);
        EXPECT_EQ(jtag_brennic_read(node, buf, 1, &count, &flag), JTAG_ERR_SCAN);
        EXPECT_EQ(jtag_brennic_read(node, buf, 0, &count, &flag), JTAG_ERR_SCAN);
        EXPECT_EQ(jtag_brennic_transfer(node, data, 1, buf, 1, &count, &flag), JTAG_ERR_SCAN);
    }
    EXPECT_TRUE(script->scans().empty());
    EXPECT_EQ(count, 77);
    EXPECT_EQ(flag, 77);
    EXPECT_EQ(buf[0], 0xee);

    // 32 bits is the widest scan, and it carries the whole word.
    node->data_length = 32;
    // The four top bits are set as well, to show that bits above the character do not reach the
    // buffer.
    replies({reply(true, false, 'k') | (0xfull << 28)});
    EXPECT_EQ(jtag_brennic_read(node, buf, 1, &count, &flag), 0);
    EXPECT_EQ(script->scans().at(0).length, 32u);
    EXPECT_EQ(buf[0], 'k');
}

} // namespace
