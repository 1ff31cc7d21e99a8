// SPDX-License-Identifier: Apache-2.0
// The byte-stream node model: calibration, FIFOs, stall and flag, the design
// side, board files, and characters end to end through the library.
#include <random>

#include "support.hpp"
#include "vyk_sim/brennic.hpp"

using vyk_sim::BrennicConfig;
using vyk_sim::BrennicNode;
using vyk_test::OneNode;
using vyk_test::Stdout;

namespace {

BrennicConfig config(unsigned version, unsigned width, unsigned offset, unsigned wdepth = 64,
                     unsigned rdepth = 64, bool loopback = true) {
    // The defaults give roomy FIFOs and loopback, so a test names depths only when it wants a FIFO
    // to fill, and passes false to look at the design side itself.
    BrennicConfig c;
    c.version = version;
    c.width = width;
    c.offset = offset;
    c.write_depth = wdepth;
    c.read_depth = rdepth;
    c.loopback = loopback;
    return c;
}

// A board with one stream node of this configuration, calibrated.
struct Stream {
    // The order matters: one is built from model, and node points into one. A copied Stream would
    // keep pointing at the node of the original, so pass it by reference.
    std::shared_ptr<BrennicNode> model;
    OneNode one;
    jtag_node *node;
    explicit Stream(const BrennicConfig &c)
        : model(std::make_shared<BrennicNode>(c)), one(model, 1, c.version), node(&one.node) {
        one.board->disable_journal();
        // Calibration prints the offset and width it finds; capturing that keeps it out of the
        // test output. It has to run first, because it fills in the offset and data_length that
        // later transfers use.
        Stdout quiet;
        EXPECT_EQ(jtag_brennic_get_offset(node), 0);
    }
};

// Takes one byte per character, so it suits width 10 and version 0. Wider packed slots need
// chars() with its stride. n must not be negative.
std::string text(const uint8_t *p, int32_t n) { return std::string(p, p + n); }

// Bytes per received character: a packed slot wider than 10 bits gives
// (W + 5) / 8 of them, the character first.
size_t char_bytes(const BrennicConfig &c) { return c.version == 0 ? 1 : (c.width + 5) / 8; }

// The characters of a read buffer.
std::string chars(const std::vector<uint8_t> &buf, int32_t n, size_t b) {
    std::string out;
    // With b = 2 and n = 4 this picks bytes 0, 2, 4 and 6. at() throws if the reported count would
    // run past the buffer.
    for (int32_t i = 0; i < n; ++i) out += char(buf.at(size_t(i) * b));
    return out;
}

TEST(StreamModel, CalibrationRecoversWidthOffsetAndDepths) {
    // The rows sit on the accepted limits: version 0 at widths 10 and 32, packed offsets 2 and 32,
    // width plus offset of 65 (33 + 32 and 63 + 2), version 31, and depths from 1 to 32768.
    const BrennicConfig table[] = {
        config(0, 10, 1, 1, 32768), config(0, 32, 1, 16, 2),  config(1, 10, 2),
        config(1, 12, 3, 8, 4),     config(1, 33, 32),        config(1, 63, 2, 32768, 1),
        config(2, 20, 7),           config(31, 10, 32, 2, 2),
    };
    for (const auto &c : table) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " width " + std::to_string(c.width) +
                     " offset " + std::to_string(c.offset));
        auto model = std::make_shared<BrennicNode>(c);
        // Fed before the node is calibrated, so characters are already waiting while the offset
        // and width are being measured.
        model->feed("waiting characters do not disturb the calibration");
        OneNode one(model, 1, c.version);
        Stdout cap;
        EXPECT_EQ(jtag_brennic_get_offset(&one.node), 0);
        EXPECT_EQ(cap.take(), "\n  offset=" + std::to_string(c.offset) +
                                  "\n  node->data_length=" + std::to_string(c.width));
        EXPECT_EQ(one.node.offset, int32_t(c.offset));
        EXPECT_EQ(one.node.data_length, int32_t(c.width));
        int32_t first = 0, second = 0;
        // The first output is the write depth and the second the read depth, both as configured
        // and not as currently filled.
        EXPECT_EQ(jtag_brennic_status(&one.node, &first, &second), 0);
        EXPECT_EQ(first, int32_t(c.write_depth));
        EXPECT_EQ(second, int32_t(c.read_depth));
    }
}

TEST(StreamModel, ConfigurationsOutOfRangeAreRefused) {
    // Several rows lie one step past a limit that CalibrationRecoversWidthOffsetAndDepths accepts:
    // offset 33 after 32, width plus offset 66 after 65, and width 33 for version 0 after 32.
    const BrennicConfig bad[] = {
        config(1, 9, 2),
        config(1, 10, 33),
        // A packed reply's marker cannot be bit 0: the marker comes in with it.
        config(1, 10, 1),
        config(2, 12, 1),
        config(1, 60, 6),
        config(0, 10, 2),
        config(0, 33, 1),
        config(1, 10, 1, 3, 4),
        config(1, 10, 1, 8, 65536),
        config(32, 10, 1),
    };
    // The braces keep this an expression. Written as BrennicNode(c), the statement would declare a
    // new variable named c.
    for (const auto &c : bad) EXPECT_THROW(BrennicNode{c}, std::invalid_argument);
}

TEST(StreamModel, LoopbackReturnsWhatWasWritten) {
    for (unsigned version : {0u, 1u, 2u}) {
        SCOPED_TRACE(version);
        // A 14-bit slot gives (14 + 5) / 8 = 2 bytes per character, so the packed versions also
        // test the stride of the read buffer. Version 0 uses one byte.
        const BrennicConfig c = config(version, version ? 14 : 10, version ? 4 : 1);
        Stream s(c);
        const std::string line = "a line through the node";
        int32_t available = -5, flag = -5, got = -5;
        EXPECT_EQ(jtag_brennic_write(s.node, line.data(), int32_t(line.size()), &available, &flag),
                  0);
        EXPECT_EQ(flag, -1);
        // Available is the valid bit of the last reply and not a number: the 23 characters are
        // coming back, yet it is 1.
        EXPECT_EQ(available, 1);
        std::vector<uint8_t> buf(64 * char_bytes(c));
        EXPECT_EQ(jtag_brennic_read(s.node, buf.data(), 64, &got, &flag), 0);
        EXPECT_EQ(chars(buf, got, char_bytes(c)), line);
        EXPECT_EQ(jtag_brennic_read(s.node, nullptr, 0, &got, &flag), 0); // poll: nothing left
        EXPECT_EQ(got, 0);
    }
}

TEST(StreamModel, FlagIndexIsTheFirstCharacterNotTaken) {
    const uint8_t data[8] = {'0', '1', '2', '3', '4', '5', '6', '7'};
    struct Case {
        unsigned version;
        int32_t count;
        int32_t flag; // = characters taken
    } cases[] = {
        {1, 6, 4},  // room for 4
        {1, 5, -1}, // the 5th takes the place kept for a last character
        {1, 7, 4},  // ... which no other character takes
        {1, 4, -1}, {1, 1, -1},
        {0, 6, 4},  {0, 5, 4}, // every character scan has its own reply: no place is kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + ": " + std::to_string(c.count));
        Stream s(config(c.version, 10, c.version ? 2 : 1, 4, 4, false));
        // With the design paused nothing drains the write FIFO, so its depth of 4 alone decides
        // where the refusal falls.
        s.model->pause(true);
        int32_t available, flag;
        EXPECT_EQ(jtag_brennic_write(s.node, data, c.count, &available, &flag), 0);
        EXPECT_EQ(flag, c.flag);
        // No flag means that the whole write was taken. A packed write of 5 gives -1 and leaves 5
        // characters in a FIFO of depth 4; a write of 6 gives 4 and leaves 4.
        const size_t taken = c.flag < 0 ? size_t(c.count) : size_t(c.flag);
        EXPECT_EQ(s.model->write_fifo_count(), taken);
        EXPECT_EQ(s.model->stalled(), c.flag >= 0);
        // The FIFO has to be counted before this line, since the design drains it once it runs
        // again. take_sent() then shows that the refused characters did not slip through.
        s.model->pause(false);
        EXPECT_EQ(s.model->take_sent(), std::vector<uint8_t>(data, data + taken));
    }
}

TEST(StreamModel, StallHoldsUntilCleared) {
    for (unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        Stream s(config(version, 10, version ? 2 : 1, 2, 4, false));
        s.model->pause(true);
        const uint8_t data[4] = {'a', 'b', 'c', 'd'};
        int32_t available, flag;
        // Depth 2: a packed write's last character may take a place beyond it,
        // so a packed write of 4 stalls where a character write of 3 does.
        const int32_t taken = 2, n = version == 0 ? 3 : 4;
        EXPECT_EQ(jtag_brennic_write(s.node, data, n, &available, &flag), 0);
        EXPECT_EQ(flag, taken);
        // Stalled: not even a single character is taken, though there may be room.
        EXPECT_EQ(jtag_brennic_write(s.node, data + taken, 1, &available, &flag), 0);
        EXPECT_EQ(flag, 0);
        // The design now empties the FIFO, yet the next write is refused at index 0. Room alone
        // does not end a stall; the host has to clear it.
        s.model->pause(false);
        EXPECT_EQ(s.model->take_sent(), std::vector<uint8_t>(data, data + taken));
        EXPECT_EQ(jtag_brennic_write(s.node, data + taken, 1, &available, &flag), 0);
        EXPECT_EQ(flag, 0);
        EXPECT_TRUE(s.model->take_sent().empty());
        EXPECT_EQ(jtag_brennic_clearstall(s.node), 0);
        EXPECT_FALSE(s.model->stalled());
        // Sending resumes at the first refused character, so 'c', and 'd' in the packed case,
        // arrive once and in order.
        EXPECT_EQ(jtag_brennic_write(s.node, data + taken, n - taken, &available, &flag), 0);
        EXPECT_EQ(flag, -1);
        EXPECT_EQ(s.model->take_sent(), std::vector<uint8_t>(data + taken, data + n));

        // A full FIFO at the start of a write: its single character is refused.
        s.model->pause(true);
        // Two characters fill the FIFO exactly, without a refusal. The extra place for a last
        // character does not help the packed write that follows: the FIFO still holds 2 after it.
        EXPECT_EQ(jtag_brennic_write(s.node, data, 2, &available, &flag), 0);
        EXPECT_EQ(flag, -1);
        EXPECT_FALSE(s.model->stalled());
        EXPECT_EQ(jtag_brennic_write(s.node, data + 2, 1, &available, &flag), 0);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(s.model->write_fifo_count(), 2u);
    }
}

TEST(StreamModel, FedCharactersReachTheHostInOrder) {
    for (unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        Stream s(config(version, 10, version ? 2 : 1, 4, 4, false));
        s.model->feed("0123456789");
        // Ten characters are fed into a read FIFO of depth 4, so four are in it and six wait
        // outside.
        EXPECT_EQ(s.model->read_fifo_count(), 4u);
        EXPECT_EQ(s.model->pending_feed(), 6u);
        uint8_t buf[16] = {};
        int32_t got, flag;
        EXPECT_EQ(jtag_brennic_read(s.node, buf, 3, &got, &flag), 0);
        EXPECT_EQ(text(buf, got), "012");
        // Seven characters come back from a FIFO that holds four: the waiting ones move up while
        // the read goes on, so one call can return more than the depth.
        EXPECT_EQ(jtag_brennic_read(s.node, buf, 16, &got, &flag), 0);
        EXPECT_EQ(text(buf, got), "3456789");
        EXPECT_EQ(jtag_brennic_read(s.node, buf, 16, &got, &flag), 0);
        EXPECT_EQ(got, 0);
    }
}

TEST(StreamModel, WriteReportsWaitingCharactersWithoutTakingThem) {
    Stream s(config(1, 10, 2, 4, 4, false));
    s.model->feed("z");
    const uint8_t data[2] = {'a', 'b'};
    int32_t available = 0, flag;
    EXPECT_EQ(jtag_brennic_write(s.node, data, 2, &available, &flag), 0);
    EXPECT_EQ(available, 1);
    // The count is still 1 because a plain write makes no read request. It only sees the valid bit
    // of what waits.
    EXPECT_EQ(s.model->read_fifo_count(), 1u);
    // A packed read asks for one more slot than it wants: it shows what is left.
    s.model->feed("yx");
    uint8_t buf[2];
    int32_t got;
    EXPECT_EQ(jtag_brennic_read(s.node, buf, 2, &got, &flag), 0);
    EXPECT_EQ(text(buf, got), "zy");
    EXPECT_EQ(s.model->read_fifo_count(), 1u);
}

// The host side of the documented protocol: write what it can, clear the
// stall after a refusal and send the rest again, read whatever came back.
std::vector<uint8_t> pump(Stream &s, const std::vector<uint8_t> &data, bool use_transfer,
                          int &refusals) {
    std::vector<uint8_t> back;
    size_t sent = 0;
    // The fixed seed repeats the same chunk sizes on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    const size_t b = char_bytes(s.model->config());
    std::vector<uint8_t> buf(64 * b);
    // The bound on rounds turns a lost character into a failed test instead of an endless loop.
    for (int rounds = 0; back.size() < data.size() && rounds < 1000000; ++rounds) {
        // Between 1 and 40 characters, cut to what is left. Once everything is sent the chunk is 0
        // and the rounds go on just to read.
        const int32_t chunk = int32_t(std::min<size_t>(data.size() - sent, 1 + rng() % 40));
        const int32_t want = int32_t(1 + rng() % (use_transfer ? 16 : 64));
        int32_t flag = -1, got = 0, available;
        if (use_transfer) {
            EXPECT_EQ(jtag_brennic_transfer(s.node, data.data() + sent, chunk, buf.data(), want,
                                            &got, &flag),
                      0);
        } else {
            if (chunk > 0) {
                EXPECT_EQ(jtag_brennic_write(s.node, data.data() + sent, chunk, &available, &flag),
                          0);
            }
            // The flag output is null so that the read cannot overwrite the refusal index of the
            // write above, which the next step needs.
            EXPECT_EQ(jtag_brennic_read(s.node, buf.data(), want, &got, nullptr), 0);
        }
        // A chunk of 40 with flag -1 advances by 40. With flag 12 it advances by 12, and the next
        // round starts with the refused character.
        sent += flag < 0 ? size_t(chunk) : size_t(flag);
        if (flag >= 0) {
            ++refusals;
            // Without this the node would stay stalled and refuse each later write at index 0.
            EXPECT_EQ(jtag_brennic_clearstall(s.node), 0);
        }
        for (int32_t i = 0; i < got; ++i) back.push_back(buf[size_t(i) * b]);
    }
    EXPECT_EQ(sent, data.size());
    return back;
}

TEST(StreamModel, SixtyFourKibibytesComeBackOnceAndInOrder) {
    std::vector<uint8_t> data(64 * 1024);
    std::mt19937 rng(1);
    for (auto &b : data) b = uint8_t(rng());
    const struct {
        BrennicConfig c;
        bool transfer;
    } cases[] = {
        {config(0, 10, 1, 8, 4), false},
        {config(1, 10, 2, 8, 4), false},
        {config(1, 13, 5, 4, 2), true},
        {config(2, 12, 3, 1, 1), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.c.version) + (c.transfer ? " transfer" : " write/read"));
        Stream s(c.c);
        if (c.c.version == 2) {
            int32_t first = 0, second = 0;
            ASSERT_EQ(jtag_brennic_status(s.node, &first, &second), 0);
            ASSERT_EQ(first, 1);
        }
        int refusals = 0;
        EXPECT_TRUE(pump(s, data, c.transfer, refusals) == data);
        // Guards the test itself: without refusals the resend path in pump() would pass unused.
        EXPECT_GT(refusals, 100); // the small FIFOs were full again and again
        EXPECT_EQ(s.model->write_fifo_count() + s.model->read_fifo_count(), 0u);
    }
}

TEST(StreamModel, ExampleBoardFileLoads) {
    auto board = vyk_sim::load_board_file(VYK_SOURCE_DIR "/sim/boards/stream_loopback.json");
    // The board must be installed before jtag_init() can open one of its nodes. The test removes
    // it again at the end so that later tests do not meet it.
    vyk_sim::install(board);
    jtag_node node{};
    Stdout cap;
    ASSERT_EQ(jtag_init(nullptr, nullptr, "sim-1", nullptr, 1, 0, "test", 0, &node), 0);
    EXPECT_EQ(jtag_brennic_init(&node), 0);
    EXPECT_EQ(cap.take(), "\n  offset=3\n  node->data_length=12");
    int32_t first, second, got, flag;
    EXPECT_EQ(jtag_brennic_status(&node, &first, &second), 0);
    EXPECT_EQ(first, 16);
    EXPECT_EQ(second, 8);
    EXPECT_EQ(jtag_brennic_write(&node, "ping", 4, nullptr, nullptr), 0);
    std::vector<uint8_t> buf(8 * 2); // 12-bit slots: two bytes per character
    EXPECT_EQ(jtag_brennic_read(&node, buf.data(), 8, &got, &flag), 0);
    EXPECT_EQ(chars(buf, got, 2), "ping");
    jtag_close(&node);

    // The version 0 node feeds a line and keeps what the host sends.
    ASSERT_EQ(jtag_init(nullptr, nullptr, "sim-1", nullptr, 1, 1, "test", 0, &node), 0);
    EXPECT_EQ(node.version, 0);
    // No calibration is run on this node here, so the length is set by hand: two status bits and
    // eight character bits.
    node.data_length = 10;
    uint8_t line[64];
    EXPECT_EQ(jtag_brennic_read(&node, line, 64, &got, &flag), 0);
    EXPECT_EQ(text(line, got), "hello from the design\n");
    EXPECT_EQ(jtag_brennic_write(&node, "ok", 2, nullptr, &flag), 0);
    EXPECT_EQ(flag, -1);
    // The cast gives null if another kind of model sits there, and the assertion then stops the
    // test before it is used.
    auto model = std::dynamic_pointer_cast<BrennicNode>(board->model(0, 1));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->take_sent(), (std::vector<uint8_t>{'o', 'k'}));
    jtag_close(&node);
    vyk_sim::install(nullptr);
}

TEST(StreamModel, DemoBoardHasAStreamNode) {
    vyk_sim::install(vyk_sim::demo_board());
    jtag_node node{};
    Stdout cap;
    ASSERT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, 1, -1, "test", 0, &node), 0);
    EXPECT_EQ(node.version, 1);
    EXPECT_EQ(jtag_brennic_init(&node), 0);
    // The slot is 10 bits wide, so each character takes one byte and a buffer of four is enough
    // for a read of four.
    EXPECT_EQ(cap.take(), "\n  offset=2\n  node->data_length=10");
    int32_t got;
    EXPECT_EQ(jtag_brennic_write(&node, "hi", 2, nullptr, nullptr), 0);
    uint8_t buf[4];
    EXPECT_EQ(jtag_brennic_read(&node, buf, 4, &got, nullptr), 0);
    EXPECT_EQ(text(buf, got), "hi");
    jtag_close(&node);
    vyk_sim::install(nullptr);
}

TEST(StreamModel, BoardFileFieldsAreChecked) {
    // Each row adds its fields to an otherwise accepted node and names the field to be blamed.
    // When width and offset are too large together, the error points at width; a key that is not
    // known, such as depth, is blamed itself.
    const struct {
        const char *fields;
        const char *field;
    } table[] = {
        {R"("width": 9)", "width"},
        {R"("offset": 40)", "offset"},
        {R"("width": 60, "offset": 6)", "width"},
        {R"("write_depth": 12)", "write_depth"},
        {R"("read_depth": 65536)", "read_depth"},
        {R"("version": 0, "offset": 2)", "offset"},
        {R"("loopback": 1)", "loopback"},
        {R"("feed": 5)", "feed"},
        {R"("depth": 4)", "depth"},
    };
    for (const auto &c : table) {
        const std::string doc = std::string(R"({"hardware": [{"devices": [{"nodes": [
            {"kind": "brennic", )") +
                                c.fields + "}]}]}]}";
        try {
            vyk_sim::parse_board(doc, "t.json");
            // Reached when parse_board() did not throw. ADD_FAILURE records the problem and lets
            // the other rows run.
            ADD_FAILURE() << c.fields << " was accepted";
        } catch (const vyk_sim::BoardError &e) {
            EXPECT_EQ(e.field(), std::string("hardware[0].devices[0].nodes[0].") + c.field)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
        }
    }
    // Here feed is a list of numbers instead of a string: 104 and 105 are 'h' and 'i', and both
    // are in the read FIFO as soon as the board is parsed.
    auto board = vyk_sim::parse_board(R"({"hardware": [{"devices": [{"nodes": [
        {"kind": "brennic", "node_info": "0x080b6e00", "width": 20, "feed": [104, 105]}]}]}]})",
                                      "ok.json");
    auto model = board->find<BrennicNode>();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->config().version, 1u);
    EXPECT_EQ(model->config().width, 20u);
    EXPECT_EQ(model->read_fifo_count(), 2u);
}

} // namespace

namespace {

// Random packed scans straight into two models, one served slot by slot:
// the replies and every state the design side sees must be the same.
TEST(StreamModel, FastPathsAgreeWithSlotBySlot) {
    std::mt19937 rng(11);
    for (int config_round = 0; config_round < 12; ++config_round) {
        // The first eight rounds stay at widths 10 to 28, the others go up to 63.
        const unsigned width = 10 + unsigned(rng() % (config_round < 8 ? 19 : 54));
        // Keeps width plus offset at 65 or less, or the constructor would throw: width 63 leaves
        // offset 2 alone, width 10 allows 2 to 32.
        const unsigned offset = 2 + unsigned(rng() % std::min(31u, 64 - width));
        const BrennicConfig c = config(1 + config_round % 3, width, offset, 1u << (rng() % 4),
                                       1u << (rng() % 4), false);
        SCOPED_TRACE("width " + std::to_string(width) + " offset " + std::to_string(offset));
        BrennicNode fast(c), slow(c);
        slow.set_fast_paths(false);
        for (int round = 0; round < 200; ++round) {
            if (rng() % 4 == 0) {
                std::string text(rng() % 200, '\0');
                for (auto &ch : text) ch = char(rng());
                fast.feed(text);
                slow.feed(text);
            }
            if (rng() % 16 == 0) {
                const bool paused = rng() % 2;
                fast.pause(paused);
                slow.pause(paused);
            }
            // A marker and runs of slots of one kind each.
            std::vector<uint8_t> in(4096);
            // Sets the low ten bits of v from bit pos upwards. It only adds bits, so in has to
            // start out as zeros.
            auto put = [&](uint64_t pos, uint64_t v) {
                for (unsigned b = 0; b < 10; ++b)
                    if ((v >> b) & 1) in[(pos + b) / 8] |= uint8_t(1u << ((pos + b) % 8));
            };
            in[0] = 1;
            uint64_t slots = 0;
            // Holding back 64 bits leaves room for the offset of up to 32 and the two extra bits
            // in length. At width 10 there are at most 32704 / 10 = 3270 slots.
            const uint64_t max_slots = (8 * in.size() - 64) / width;
            while (slots < max_slots && rng() % 12 != 0) {
                const unsigned kind = rng() % 6;
                for (uint64_t run = 1 + rng() % 60; run > 0 && slots < max_slots; --run, ++slots) {
                    const uint64_t ch = rng() & 0xff;
                    // Bit 0 is a read request, bit 1 marks a character sent, and the character
                    // starts at bit 2. So 1 reads, 2 writes, 3 does both and 0 is idle; the last
                    // kind mixes all ten bits at random.
                    const uint64_t v = kind == 0   ? 1
                                       : kind == 1 ? 2 | ch << 2
                                       : kind == 2 ? 3 | ch << 2
                                       : kind == 3 ? 0
                                       : kind == 4 ? (ch | 1) << 2 // a stall clear
                                                   : rng() & 0x3ff;
                    put(1 + slots * width, v);
                }
            }
            // Up to two bits more than whole slots, so that some scans end inside a slot.
            const uint32_t length = uint32_t(offset + slots * width + rng() % 3);
            std::vector<uint8_t> out_fast(in.size(), 0), out_slow(in.size(), 0);
            vyk_sim::Scan a(length, in.data(), 0, length, out_fast.data(), 0, length);
            vyk_sim::Scan b(length, in.data(), 0, length, out_slow.data(), 0, length);
            fast.scan(0, a);
            slow.scan(0, b);
            // Assertions end the test at the first difference, as two models that have drifted
            // apart would disagree in the rounds after it too.
            ASSERT_EQ(out_fast, out_slow) << "round " << round;
            ASSERT_EQ(fast.stalled(), slow.stalled());
            ASSERT_EQ(fast.read_fifo_count(), slow.read_fifo_count());
            ASSERT_EQ(fast.pending_feed(), slow.pending_feed());
            ASSERT_EQ(fast.write_fifo_count(), slow.write_fifo_count());
            ASSERT_EQ(fast.take_sent(), slow.take_sent());
        }
    }
}

} // namespace
