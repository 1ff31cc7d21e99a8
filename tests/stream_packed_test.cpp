// SPDX-License-Identifier: Apache-2.0
// Packed stream transfers (every version but 0), against scripted replies.
#include <cstring>
#include <random>

#include "alloc_probe.hpp"
#include "support.hpp"

using vyk_sim::Op;
using vyk_test::AllocProbe;
using vyk_test::bit_string;
using vyk_test::OneNode;
using vyk_test::Stdout;

namespace {

// Reply bits: `bits` lists the positions that are set.
std::vector<uint8_t> reply_bits(std::initializer_list<uint64_t> bits, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    // Bit 11 is bit 3 of byte 1, so {1, 11, 21} gives 0x02 0x08 0x20 and then zeros. Positions
    // must stay below 8 * bytes, since nothing checks them.
    for (uint64_t b : bits) out[b / 8] |= uint8_t(1u << (b % 8));
    return out;
}

// A reply slot at bit q: valid, flag and the character bits.
void put_slot(std::vector<uint8_t> &r, uint64_t q, bool valid, bool flag, uint64_t ch) {
    // ch has 64 bits so that a wide slot can carry more than one byte. Bits are only added, so
    // slots that overlap are ORed together.
    const uint64_t v = uint64_t(valid) | (uint64_t(flag) << 1) | (ch << 2);
    for (unsigned i = 0; i < 64; ++i)
        if ((v >> i) & 1) r.at((q + i) / 8) |= uint8_t(1u << ((q + i) % 8));
}

struct StreamPacked : testing::Test {
    std::shared_ptr<vyk_sim::ScriptNode> script = std::make_shared<vyk_sim::ScriptNode>();
    OneNode one{script, 1, 1};
    jtag_node *node = &one.node;
    int32_t count = 77, flag = 77;

    void SetUp() override {
        // Set by hand instead of calibrated. Reply slot i then starts at bit 1 + 10 * i, the same
        // bit as request slot i, which keeps the positions in these tests simple.
        node->offset = 1;
        node->data_length = 10;
    }
    // Returns scan 0 of the record, so a test that makes several calls has to clear the script
    // before using it for a later one. at() throws if nothing was scanned.
    vyk_sim::ScriptNode::Record last() const { return script->scans().at(0); }
};

TEST_F(StreamPacked, WriteOfTwoCharacters) {
    const uint8_t data[] = {'a', 'b'};
    EXPECT_EQ(jtag_brennic_write(node, data, 2, &count, &flag), 0);
    auto s = last();
    EXPECT_EQ(s.instruction, 0u);
    EXPECT_EQ(s.length, 21u);
    // Bit by bit, lowest first: the marker 1, then 01 (no read request, character sent) and 'a' as
    // 10000110, then 01 and 'b' as 01000110. That is 1 + 2 * 10 = 21 bits.
    EXPECT_EQ(bit_string(s.in, 21), "101100001100101000110");
    EXPECT_EQ(s.in, (std::vector<uint8_t>{0x0d, 0x53, 0x0c}));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flag, -1);
}

TEST_F(StreamPacked, ReadOfTwoAndItsReply) {
    uint8_t buf[3] = {0xee, 0xee, 0xee};
    // Slot 0 at bit 1 is valid and unflagged with 0x78, 'x'. Slot 1 at bit 11 is valid and flagged
    // with 0x79, 'y'. A read of two scans a third slot, hence 1 + 3 * 10 = 31 bits, but requests
    // just two: bits 1 and 11.
    script->reply({0xc2, 0x3b, 0x0f, 0x00});
    EXPECT_EQ(jtag_brennic_read(node, buf, 2, &count, &flag), 0);
    auto s = last();
    EXPECT_EQ(s.length, 31u);
    EXPECT_EQ(s.in, (std::vector<uint8_t>{0x03, 0x08, 0x00, 0x00}));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[1], 'y');
    EXPECT_EQ(buf[2], 0xee);
    EXPECT_EQ(flag, 0); // y's flag in reply slot 1
}

TEST_F(StreamPacked, ReceivedCountsValidSlotsBelowReadCount) {
    // The read asks for two characters and scans three slots. A valid slot is stored at the next
    // place while there is room, but counted only if its number is below 2.
    const struct {
        bool v0, v1, v2;
        int32_t received;
        std::vector<uint8_t> stored; // bytes 0 and 1 after the read
    } table[] = {
        {true, false, true, 1, {'A', 'C'}}, // slot 2 is stored at the next place, not counted
        {true, true, true, 2, {'A', 'B'}},  // slot 2 is not stored
        {false, true, false, 1, {'B', 0xee}},
        {false, false, false, 0, {0xee, 0xee}},
    };
    for (const auto &c : table) {
        std::vector<uint8_t> r(8);
        put_slot(r, 1, c.v0, false, 'A');
        put_slot(r, 11, c.v1, false, 'B');
        put_slot(r, 21, c.v2, false, 'C');
        script->reply(r);
        std::vector<uint8_t> buf(3, 0xee);
        EXPECT_EQ(jtag_brennic_read(node, buf.data(), 2, &count, &flag), 0);
        EXPECT_EQ(count, c.received);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 2), c.stored);
        EXPECT_EQ(buf[2], 0xee);
    }
}

TEST_F(StreamPacked, FlagIndexIsAdjustedByOneSlot) {
    const struct {
        int first_flagged; // reply slot, -1: none
        int32_t index;
    } table[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {-1, -1}};
    // The reported index is the flagged slot less one, and 0 for slot 0, so slots 0 and 1 both
    // give 0. The slots here are not valid, which shows that flags are seen without characters.
    for (const auto &c : table) {
        std::vector<uint8_t> r(8);
        for (int i = 0; i < 5; ++i)
            put_slot(r, 1 + 10 * i, false, c.first_flagged >= 0 && i >= c.first_flagged, 0);
        script->reply(r);
        EXPECT_EQ(jtag_brennic_read(node, nullptr, 4, &count, &flag), 0);
        EXPECT_EQ(flag, c.index);
    }
    // One flagged slot in a run of valid ones, which is decoded several slots at a time.
    for (int flagged : {0, 1, 4, 6}) {
        std::vector<uint8_t> r(24);
        // Nine slots for a read of eight. The last one, 'i', is valid too, but the eight places
        // are taken by then, so it is neither stored nor counted.
        for (int i = 0; i < 9; ++i) put_slot(r, 1 + 10 * i, true, i == flagged, 'a' + i);
        script->reply(r);
        uint8_t buf[8] = {};
        EXPECT_EQ(jtag_brennic_read(node, buf, 8, &count, &flag), 0);
        EXPECT_EQ(count, 8);
        EXPECT_EQ(std::string(buf, buf + 8), "abcdefgh");
        EXPECT_EQ(flag, flagged == 0 ? 0 : flagged - 1) << "flag in reply slot " << flagged;
    }
}

TEST_F(StreamPacked, WideSlotStoresTwoBytesPerCharacter) {
    node->data_length = 12; // B = 2
    uint8_t buf[3] = {0xee, 0xee, 0xee};
    // The character bits start at bit 3, so 0x3c sets bits 13 to 16, and slot 1 starts at bit 13.
    // It therefore looks valid, yet it is past the read count and finds no place left.
    std::vector<uint8_t> r(4);
    put_slot(r, 1, true, false, 0xa5 | (0x3c << 8)); // the second byte reaches into slot 1
    script->reply(r);
    EXPECT_EQ(jtag_brennic_read(node, buf, 1, &count, &flag), 0);
    EXPECT_EQ(last().length, 25u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(buf[0], 0xa5);
    EXPECT_EQ(buf[1], 0x3c);
    EXPECT_EQ(buf[2], 0xee);
}

TEST_F(StreamPacked, NarrowSlotsAreOredTogether) {
    node->offset = 0;
    // Slots start at bits 1 and 10, while a request needs ten bits. Bit 7 of 0x80 lands on bit 10,
    // and slot 1 adds bits 11 and 12, so both characters leave their bits in an 18-bit scan.
    node->data_length = 9;
    const uint8_t data[] = {0x80, 0x01};
    EXPECT_EQ(jtag_brennic_write(node, data, 2, &count, &flag), 0);
    // Character 0's bit 7 lands on slot 1's read request, next to its write valid.
    EXPECT_EQ(bit_string(last().in, last().length), "101000000011100000");
}

TEST_F(StreamPacked, EmptyTransferScansOffsetPlusThree) {
    for (bool valid : {true, false}) {
        script->clear();
        // The valid bit is read at bit 1, the offset. 0x02 sets that bit alone and 0xfd sets all
        // the others, so a look at any other bit gives the wrong count.
        script->reply({uint8_t(valid ? 0x02 : 0xfd)});
        EXPECT_EQ(jtag_brennic_transfer(node, nullptr, 0, nullptr, 0, &count, &flag), 0);
        EXPECT_EQ(bit_string(last().in, last().length), "1000");
        EXPECT_EQ(count, int32_t(valid));
        // A write of nothing is the same scan; `available` is reply bit offset.
        script->reply({uint8_t(valid ? 0x02 : 0xfd)});
        EXPECT_EQ(jtag_brennic_write(node, nullptr, 0, &count, &flag), 0);
        EXPECT_EQ(script->scans().at(1).length, 4u);
        EXPECT_EQ(count, int32_t(valid));
    }
}

TEST_F(StreamPacked, WriteReportsTheLastSlotsValidBit) {
    const uint8_t data[5] = {};
    for (bool valid : {true, false}) {
        std::vector<uint8_t> r(8);
        // The first four slots say the opposite of slot 4 at bit 41, so a result taken from one of
        // them would fail.
        for (int i = 0; i < 4; ++i) put_slot(r, 1 + 10 * i, !valid, false, 0);
        put_slot(r, 41, valid, false, 0);
        script->reply(r);
        EXPECT_EQ(jtag_brennic_write(node, data, 5, &count, &flag), 0);
        EXPECT_EQ(count, int32_t(valid));
    }
    EXPECT_EQ(script->scans().at(0).length, 51u);
}

TEST_F(StreamPacked, FailedScanStillWritesTheOutputs) {
    uint8_t buf[2] = {0xee, 0xee};
    // The lock fails, so nothing is scanned, yet count becomes 0 and flag -1. This differs from
    // version 0 nodes, where a failed call leaves both outputs as they were.
    one.board->fail_next(Op::lock, 1, 7);
    Stdout cap;
    EXPECT_EQ(jtag_brennic_read(node, buf, 2, &count, &flag), JTAG_ERR_LOCK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_TRUE(script->scans().empty());

    // A failed data-register scan: decoded from what the server left.
    one.board->fail_next(Op::access_dr, 1, 5);
    count = flag = 77;
    EXPECT_EQ(jtag_brennic_transfer(node, buf, 1, buf, 1, &count, &flag), JTAG_ERR_SCAN);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flag, -1);
}

TEST_F(StreamPacked, UncalibratedNodeScansNothing) {
    node->version = 2;
    node->offset = 0;
    // With width 0 and offset 0, n slots add up to 0 bits. The empty transfer still adds its
    // three. The calls succeed and are recorded as scans.
    node->data_length = 0;
    uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
    const uint8_t data[] = {1, 2, 3};
    // Set bits in the reply must not be taken for valid slots: they lie outside a scan of length
    // 0, so the buffer keeps its 0xee.
    script->reply({0xff});
    EXPECT_EQ(jtag_brennic_read(node, buf, 4, &count, &flag), 0);
    EXPECT_EQ(jtag_brennic_write(node, data, 3, &count, &flag), 0);
    EXPECT_EQ(jtag_brennic_transfer(node, nullptr, 0, nullptr, 0, &count, &flag), 0);
    auto s = script->scans();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].length, 0u);
    EXPECT_EQ(s[1].length, 0u);
    EXPECT_EQ(s[2].length, 3u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(4, 0xee));
}

TEST_F(StreamPacked, ScratchBuffersAreTwoOfTheStatedSize) {
    const uint8_t data[3] = {};
    {
        // The probe has its own block so that just the allocations of this one call are in its
        // list. Three slots of ten bits give 30 / 8 + 10 = 13 bytes, once for the bits going out
        // and once for the reply.
        AllocProbe p;
        EXPECT_EQ(jtag_brennic_write(node, data, 3, &count, &flag), 0);
        EXPECT_EQ(p.sizes(), (std::vector<size_t>{3 * 10 / 8 + 10, 3 * 10 / 8 + 10}));
    }
    // An offset above 32 needs more room than (n * W) / 8 + 10 bytes.
    node->offset = 1000;
    // The scan has 1000 + 3 * 10 = 1030 bits and needs 129 bytes, where the plain formula would
    // give 13. The two reply slots start at bits 1000 and 1010.
    std::vector<uint8_t> r(126 + 10);
    put_slot(r, 1000, true, false, 'p');
    put_slot(r, 1010, true, true, 'q');
    script->reply(r);
    uint8_t buf[2] = {};
    {
        AllocProbe p;
        EXPECT_EQ(jtag_brennic_read(node, buf, 2, &count, &flag), 0);
        ASSERT_EQ(p.sizes().size(), 2u);
        EXPECT_GE(p.sizes()[0], (1000u + 30 + 7) / 8);
    }
    EXPECT_EQ(count, 2);
    EXPECT_EQ(buf[0], 'p');
    EXPECT_EQ(buf[1], 'q');
    EXPECT_EQ(flag, 0);
}

TEST_F(StreamPacked, ScratchBufferFailures) {
    const uint8_t data[2] = {1, 2};
    // The number picks the allocation that fails. The shift-in buffer comes first and gives the
    // write-buffer error; the reply buffer comes second. Either way the outputs stay untouched.
    for (int which : {1, 2}) {
        count = flag = 77;
        AllocProbe p(which);
        EXPECT_EQ(jtag_brennic_write(node, data, 2, &count, &flag),
                  which == 1 ? JTAG_ERR_WRITE_BUFFER : JTAG_ERR_READ_BUFFER);
        EXPECT_EQ(probe::calls, which); // no second buffer after the first failed
        EXPECT_EQ(count, 77);
        EXPECT_EQ(flag, 77);
    }
    EXPECT_EQ(one.board->calls(Op::lock), 0u); // no scan
    // The shift-in buffer of the second case was released: the leak checker
    // of the sanitizer build reports it otherwise.
}

TEST_F(StreamPacked, RecordsThatAllowNoScanAreRefused) {
    const uint8_t data[4] = {};
    uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
    const struct {
        // The scan length must fit 32 unsigned bits. The last row gives 2 * 2147483647 + 2 =
        // 4294967296, one above the largest.
        int32_t offset, data_length, write_count, read_count;
    } table[] = {
        {1, -1, 2, 0},
        {1, INT32_MIN, 0, 2},
        {-1, 10, 2, 0},
        {INT32_MIN, 10, 0, 0},
        {1, 10, INT32_MAX, 0}, // 2^31 slots of 10 bits: more than 32 bits
                               // can say
        {0, 2, 0, INT32_MAX},  // 2 * 2^31 bits
        {2, INT32_MAX, 2, 0},  // 2 * (2^31 - 1) + 2 bits: one too many
    };
    for (const auto &c : table) {
        node->offset = c.offset;
        node->data_length = c.data_length;
        AllocProbe p;
        const int r =
            jtag_brennic_transfer(node, data, c.write_count, buf, c.read_count, &count, &flag);
        EXPECT_EQ(r, JTAG_ERR_SCAN);
        // No allocation was tried, so the refusal comes before the buffers are sized. It must also
        // come before data is read, which holds four bytes while one row claims INT32_MAX
        // characters.
        EXPECT_EQ(probe::calls, 0);
    }
    EXPECT_TRUE(script->scans().empty());
    EXPECT_EQ(count, 77);
    EXPECT_EQ(flag, 77);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(4, 0xee));
}

TEST_F(StreamPacked, BothCountsNegativeMakeNoScan) {
    // Unlike two zero counts, which make a short scan, two negative ones make none. The pair -2,
    // -1 matters because the slot rule, read count plus one, would give 0 slots for it.
    for (auto counts : {std::pair<int32_t, int32_t>{-1, -2}, {-2, -1}, {INT32_MIN, INT32_MIN}}) {
        count = flag = 77;
        AllocProbe p;
        EXPECT_EQ(jtag_brennic_transfer(node, nullptr, counts.first, nullptr, counts.second, &count,
                                        &flag),
                  0);
        EXPECT_EQ(probe::calls, 0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(flag, -1);
    }
    EXPECT_TRUE(script->scans().empty());
}

TEST_F(StreamPacked, OneNegativeCountFollowsTheSlotRule) {
    const uint8_t data[3] = {'a', 'b', 'c'};
    // A negative read count: n = write_count, no read requests, nothing counted.
    script->reply(reply_bits({1, 11, 21}, 4));
    uint8_t buf[1] = {0xee};
    EXPECT_EQ(jtag_brennic_transfer(node, data, 3, buf, -1, &count, &flag), 0);
    EXPECT_EQ(last().length, 31u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buf[0], 0xee);
    // A negative write count: a read.
    script->clear();
    EXPECT_EQ(jtag_brennic_transfer(node, data, -5, nullptr, 2, &count, &flag), 0);
    EXPECT_EQ(last().in, (std::vector<uint8_t>{0x03, 0x08, 0x00, 0x00}));
}

} // namespace

namespace {

// The packed transfer bit by bit, as plainly as it can be said: the oracle
// for the word-wise building and decoding, on random records and replies.
struct Reference {
    std::vector<uint8_t> stream;
    uint64_t length;
    std::vector<uint8_t> stored;
    int32_t count, flag;
};

bool bit(const std::vector<uint8_t> &v, uint64_t i) {
    // Positions past the end of the vector read as 0, so callers need not check the range.
    return i / 8 < v.size() && ((v[i / 8] >> (i % 8)) & 1);
}

Reference reference(int64_t w, int64_t off, const std::vector<uint8_t> &data, int32_t wc,
                    int32_t rc, const std::vector<uint8_t> &reply, size_t buffer_bytes) {
    Reference r;
    // A write needs one slot per character; a read needs one more than it asks for. Write 5 and
    // read 2 gives 5 slots, write 2 and read 2 gives 3. The sum is made in 64 bits so that it
    // cannot overflow.
    int64_t n = wc > rc ? wc : int64_t(rc) + 1;
    if (n == 0) n = 1;
    r.length = uint64_t((wc == 0 && rc == 0) ? off + 3 : off + n * w);
    // The 16 spare bytes take the bits that the last slot sets past the end of the scan: at width
    // 0 and offset 0 the length is 0, yet bits up to 10 can be set.
    r.stream.assign((r.length + 7) / 8 + 16, 0);
    auto set = [&](uint64_t i) { r.stream[i / 8] |= uint8_t(1u << (i % 8)); };
    set(0);
    for (int64_t i = 0; i < n; ++i) {
        // Requests start right after the marker at bit 0, whatever the offset is. Replies start at
        // the offset.
        const uint64_t p = uint64_t(i * w + 1);
        if (i < rc) set(p);
        if (i < wc) {
            set(p + 1);
            for (int b = 0; b < 8; ++b)
                if ((data[size_t(i)] >> b) & 1) set(p + 2 + uint64_t(b));
        }
    }
    r.stream.resize((r.length + 7) / 8);
    for (size_t i = r.length; i < 8 * r.stream.size(); ++i) // only the scan's bits are sent
        r.stream[i / 8] &= uint8_t(~(1u << (i % 8)));
    // Widths 3 to 10 give one byte and 11 gives two. Below 3 it is 0: valid slots are counted but
    // nothing is stored.
    const uint64_t b = uint64_t(w + 5) / 8;
    r.stored.assign(buffer_bytes, 0xee);
    r.flag = -1;
    int64_t c = 0;
    bool valid = false;
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t q = uint64_t(off + i * w);
        valid = bit(reply, q) && q < r.length;
        if (r.flag == -1 && bit(reply, q + 1) && q + 1 < r.length)
            r.flag = i == 0 ? 0 : int32_t(i - 1);
        // Storing asks whether there is room and counting asks for a slot below rc. A valid slot
        // past rc can thus fill a free place without raising c, and a later one writes over it.
        if (valid && c < rc)
            for (uint64_t k = 0; k < 8 * b; ++k) {
                const uint64_t at = q + 2 + k;
                uint8_t &dst = r.stored[size_t(uint64_t(c) * b + k / 8)];
                // Bits past the end of the scan count as 0 and clear the 0xee filling, so a stored
                // byte is written whole.
                if (at < r.length && bit(reply, at))
                    dst = uint8_t(dst | (1u << (k % 8)));
                else
                    dst = uint8_t(dst & ~(1u << (k % 8)));
            }
        if (valid && i < rc) ++c;
    }
    r.count = rc != 0 ? int32_t(c) : int32_t(valid);
    return r;
}

int32_t rc_pick(std::mt19937 &rng) {
    switch (rng() % 3) {
    case 0:
        // The cast comes before the subtraction, as an unsigned value would wrap around instead of
        // going down to -2.
        return int32_t(rng() % 8) - 2;
    case 1:
        return int32_t(rng() % 300);
    default:
        return 0;
    }
}

TEST_F(StreamPacked, AgreesWithABitByBitReference) {
    std::mt19937 rng(5);
    for (int round = 0; round < 1000; ++round) {
        // Every fourth round uses a width of 0 to 9, where slots overlap; the others use 10 to 69,
        // which goes past one 64-bit word.
        const int64_t w = round % 4 == 0 ? int64_t(rng() % 10) : int64_t(10 + rng() % 60);
        const int64_t off = int64_t(rng() % 45);
        const int32_t wc = int32_t(rng() % 200) - 2, rc = int32_t(rc_pick(rng));
        // Two negative counts make no scan, so there would be no record to compare.
        // BothCountsNegativeMakeNoScan covers them.
        if (wc < 0 && rc < 0) continue;
        node->data_length = int32_t(w);
        node->offset = int32_t(off);
        std::vector<uint8_t> data(size_t(std::max(wc, 0)));
        for (auto &d : data) d = uint8_t(rng());
        const size_t b = size_t(w + 5) / 8;
        const size_t buffer_bytes = size_t(std::max(rc, 0)) * b;
        // The largest read count is 299, which means 300 slots. The 16 extra bytes cover the
        // character bits of the last one that run past its width.
        std::vector<uint8_t> reply(size_t(off + 300 * w) / 8 + 16);
        // Replies: random; or every slot valid; or, in either case, no flags.
        const unsigned kind = rng() % 4;
        for (auto &x : reply) x = uint8_t(rng());
        for (int64_t i = 0; i < 300; ++i) {
            const uint64_t q = uint64_t(off + i * w);
            // Bit 0 of kind makes the slots valid and bit 1 removes their flags, so long runs of
            // plain valid slots occur as well as noise.
            if (kind & 1) reply[q / 8] |= uint8_t(1u << (q % 8));
            if (kind & 2) reply[(q + 1) / 8] &= uint8_t(~(1u << ((q + 1) % 8)));
        }
        const Reference ref = reference(w, off, data, wc, rc, reply, buffer_bytes);
        script->clear();
        script->reply(reply);
        std::vector<uint8_t> buf(buffer_bytes, 0xee);
        count = flag = 77;
        ASSERT_EQ(jtag_brennic_transfer(node, data.data(), wc, buf.data(), rc, &count, &flag), 0);
        const auto s = script->scans().at(0);
        ASSERT_EQ(s.length, ref.length) << round;
        ASSERT_EQ(s.in, ref.stream) << round;
        ASSERT_EQ(count, ref.count) << round;
        ASSERT_EQ(flag, ref.flag) << round;
        // The whole buffer is compared, so a byte written where the reference left 0xee fails as
        // surely as a wrong character.
        ASSERT_EQ(buf, ref.stored) << round;
    }
}

} // namespace
