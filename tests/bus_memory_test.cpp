// SPDX-License-Identifier: Apache-2.0
// The bus memory model end to end: calibration, block round trips in both
// modes, address stepping, the mode register, bytes outside the memory and
// the board files.
#include <chrono>
#include <random>

#include "support.hpp"
#include "vyk_sim/tovera.hpp"

using vyk_sim::ToveraConfig;
using vyk_sim::ToveraNode;
using vyk_test::OneNode;
using Bytes = std::vector<uint8_t>;

namespace {

// As the address of a block read or write this value means "go on from where the address register
// stands". jtag_tovera_address gives it no such meaning and loads it like any other address.
constexpr uint32_t no_address = 0xffffffffu;

// Ties a library record to a simulated node that the test still holds: transfers go through
// `node`, while `model` lets the test fill and inspect the memory directly. Member order matters,
// because `one` is built from `model` and `node` refers into `one`.
struct Memory {
    std::shared_ptr<ToveraNode> model;
    OneNode one;
    jtag_node &node = one.node;
    explicit Memory(const ToveraConfig &c)
        : model(std::make_shared<ToveraNode>(c)), one(model, 2, c.version) {
        one.board->disable_journal();
        // Transfers depend on the widths and offset that this call stores, so it comes before any
        // test body. It is an EXPECT because an ASSERT returns from the function, which a
        // constructor does not allow; a failure is recorded and the test runs on.
        EXPECT_EQ(jtag_tovera_init(&node), 0);
    }
};

// Version 1 gets latency 3 because the model refuses latency 0 there; calibration then stores
// offset 4. The other versions are not calibrated and get 0.
ToveraConfig config(unsigned version, unsigned data_width, size_t memory_size = 4096) {
    ToveraConfig c;
    c.version = version;
    c.data_width = data_width;
    c.memory_size = memory_size;
    c.latency = version == 1 ? 3 : 0;
    return c;
}

// Keeps the low eight bits of each generator output. The seed fixes the sequence, so a failing
// comparison fails again with the same bytes.
Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &x : b) x = uint8_t(gen());
    return b;
}

TEST(BusMemory, InitFindsTheWidthsAndTheOffset) {
    struct Case {
        unsigned version, address_width, data_width, mode_width, latency;
        int32_t offset;
    };
    // On a version 1 node the expected offset is the latency plus one: 3 gives 4, and 31, the last
    // bit of the 32-bit calibration scan, gives 32. Versions 0 and 2 are not calibrated and stay
    // at 0.
    const Case cases[] = {
        {1, 32, 32, 4, 1, 2},     {1, 32, 32, 4, 3, 4}, {1, 20, 64, 0, 31, 32},
        {1, 64, 248, 15, 17, 18}, {0, 16, 8, 2, 0, 0},  {2, 24, 16, 1, 0, 0},
    };
    for (const Case &c : cases) {
        ToveraConfig cfg;
        cfg.version = c.version;
        cfg.address_width = c.address_width;
        cfg.data_width = c.data_width;
        cfg.mode_width = c.mode_width;
        cfg.latency = c.latency;
        Memory m(cfg);
        EXPECT_EQ(m.node.address_width, c.address_width & 255);
        EXPECT_EQ(m.node.data_width, int32_t(c.data_width));
        EXPECT_EQ(m.node.mode_width, c.mode_width);
        EXPECT_EQ(m.node.offset, c.offset) << "latency " << c.latency;
        // A calibration on request finds the same offset on a version 1 node.
        if (c.version == 1) {
            // Cleared first, so that a match below can only come from the new calibration and not
            // from the one made by init.
            m.node.offset = 0;
            EXPECT_EQ(jtag_tovera_get_offset(&m.node), 0);
            EXPECT_EQ(m.node.offset, c.offset);
        }
    }
}

// Random bytes at an odd address and an unaligned length: 1 MiB in packed
// mode. Word mode makes four server calls per bus word, so it moves 32768
// words or fewer (16 KiB to 256 KiB) to stay quick under the sanitizers.
struct RoundTrip {
    // Version 0 moves one bus word at a time; versions 1 and 2 use packed transfers. `count` is in
    // bytes and need not fill the last bus word.
    unsigned version, data_width;
    int32_t count;
};

class BusRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Writes one block, checks the memory around it through the model, then reads it back through the
// library. Checking the model first tells a wrong write from a wrong read, which a round trip
// alone could hide.
TEST_P(BusRoundTrip, ReadsBackWhatItWrote) {
    const RoundTrip p = GetParam();
    // Not a multiple of any word size above one byte. The memory is 0x2000 bytes larger than 1
    // MiB, so the longest block with its padding ends at 0x10100b, and the 16 bytes checked after
    // it still lie inside.
    const uint32_t address = 0x1003;
    Memory m(config(p.version, p.data_width, (1 << 20) + 0x2000));
    // The fill differs from the zeros that pad the last word, so padding, untouched bytes and an
    // overrun can be told apart.
    m.model->load(0, Bytes((1 << 20) + 0x2000, 0xee));
    const Bytes data = random_bytes(size_t(p.count), p.data_width + p.version);
    ASSERT_EQ(jtag_tovera_write(&m.node, address, data.data(), p.count), 0);

    // The block lies in the memory from `address` on; the rest of its last
    // word is 0, and nothing after that word changed.
    const size_t word = p.data_width / 8;
    // Rounds the count up to whole bus words. With 32-bit words, 1048573 bytes become (1048573 +
    // 3) / 4 * 4 = 1048576, which leaves 3 padding bytes. With 8-bit words nothing is added and
    // the padding check compares two empty vectors.
    const size_t padded = (size_t(p.count) + word - 1) / word * word;
    EXPECT_EQ(m.model->peek(address, size_t(p.count)), data);
    EXPECT_EQ(m.model->peek(address + p.count, padded - p.count), Bytes(padded - p.count, 0));
    EXPECT_EQ(m.model->peek(address + padded, 16), Bytes(16, 0xee));
    EXPECT_EQ(m.model->peek(address - 3, 3), Bytes(3, 0xee));
    EXPECT_EQ(m.model->address(), address + padded); // the node stepped word by word

    // One byte more than is asked for, as a guard: the read fetches a whole last word but must not
    // store its padding in the caller's buffer. The guard is removed before the comparison.
    Bytes back(size_t(p.count) + 1, 0x5a);
    ASSERT_EQ(jtag_tovera_read(&m.node, address, back.data(), p.count), 0);
    EXPECT_EQ(back.back(), 0x5a);
    back.pop_back();
    EXPECT_TRUE(back == data) << "the block read back differs";
    EXPECT_EQ(m.model->out_of_range(), 0u);
}

// The odd counts leave a partial last word at every width above 8 bits. For example, (1 << 20) + 5
// bytes put a single byte in the last 32-bit word, and (1 << 18) - 3 put five in the last 64-bit
// word.
INSTANTIATE_TEST_SUITE_P(
    Widths, BusRoundTrip,
    testing::Values(RoundTrip{1, 8, (1 << 20) - 3}, RoundTrip{1, 16, (1 << 20) - 3},
                    RoundTrip{1, 32, (1 << 20) - 3}, RoundTrip{1, 64, (1 << 20) - 3},
                    RoundTrip{2, 32, (1 << 20) + 5}, RoundTrip{0, 8, (1 << 14) - 3},
                    RoundTrip{0, 16, (1 << 15) - 3}, RoundTrip{0, 32, (1 << 17) - 3},
                    RoundTrip{0, 64, (1 << 18) - 3}),
    [](const testing::TestParamInfo<RoundTrip> &i) {
        // GoogleTest accepts only letters, digits and underscores here and needs each name to be
        // unique. Version and width together ensure that, as in PackedV1Width32, so a new case
        // must not repeat such a pair.
        return std::string(i.param.version == 0 ? "Word" : "Packed") + "V" +
               std::to_string(i.param.version) + "Width" + std::to_string(i.param.data_width);
    });

// Covers both transfer modes. The first write leaves the register at 0x100 + 12 = 0x10c, so the
// second block must follow it without a gap.
TEST(BusMemory, AllOnesGoesOnWhereTheLastTransferEnded) {
    for (unsigned version : {0u, 1u}) {
        Memory m(config(version, 32));
        const Bytes a = random_bytes(12, 1), b = random_bytes(8, 2);
        ASSERT_EQ(jtag_tovera_write(&m.node, 0x100, a.data(), 12), 0);
        ASSERT_EQ(jtag_tovera_write(&m.node, no_address, b.data(), 8), 0);
        // Brings the register back to the first block, since the read below gives no address of
        // its own and would otherwise start after the second block at 0x114.
        ASSERT_EQ(jtag_tovera_address(&m.node, 0x100), 0);
        Bytes back(20);
        ASSERT_EQ(jtag_tovera_read(&m.node, no_address, back.data(), 20), 0);
        Bytes want = a;
        want.insert(want.end(), b.begin(), b.end());
        EXPECT_EQ(back, want) << "version " << version;
    }
}

// With mode 1 the node does not step after a word. The three 16-bit words written here all land on
// 0x20, each over the one before.
TEST(BusMemory, HoldModeKeepsTheAddress) {
    for (unsigned version : {0u, 1u}) {
        Memory m(config(version, 16));
        m.model->load(0x20, Bytes(8, 0xee));
        ASSERT_EQ(jtag_tovera_mode(&m.node, 1), 0);
        EXPECT_EQ(m.model->mode(), 1u);
        const Bytes words{1, 2, 3, 4, 5, 6};
        ASSERT_EQ(jtag_tovera_write(&m.node, 0x20, words.data(), 6), 0);
        // Every word went to 0x20; the last one stayed.
        EXPECT_EQ(m.model->peek(0x20, 4), (Bytes{5, 6, 0xee, 0xee}));
        EXPECT_EQ(m.model->address(), 0x20u);
        Bytes back(4);
        // Two words are fetched from the same place, so the held word appears twice. After the
        // return to mode 0, the second word comes from 0x22, which still has its fill.
        ASSERT_EQ(jtag_tovera_read(&m.node, 0x20, back.data(), 4), 0);
        EXPECT_EQ(back, (Bytes{5, 6, 5, 6}));
        // Mode 0 steps again.
        ASSERT_EQ(jtag_tovera_mode(&m.node, 0), 0);
        ASSERT_EQ(jtag_tovera_read(&m.node, 0x20, back.data(), 4), 0);
        EXPECT_EQ(back, (Bytes{5, 6, 0xee, 0xee})) << "version " << version;
    }
}

// The memory ends at 64 in the middle of the transfer. The library still reports success; the
// model's counter is what shows the lost bytes, and it adds up over reads and writes.
TEST(BusMemory, BytesOutsideTheMemoryAreDroppedAndReadZero) {
    for (unsigned version : {0u, 1u}) {
        Memory m(config(version, 32, 64));
        const Bytes data = random_bytes(16, 3);
        ASSERT_EQ(jtag_tovera_write(&m.node, 56, data.data(), 16), 0);
        EXPECT_EQ(m.model->peek(56, 8), Bytes(data.begin(), data.begin() + 8));
        // The block covers 56 to 71, so bytes 64 to 71 are lost. The read of the same range counts
        // another 8 and brings the total to 16.
        EXPECT_EQ(m.model->out_of_range(), 8u);
        Bytes back(16, 0xee);
        ASSERT_EQ(jtag_tovera_read(&m.node, 56, back.data(), 16), 0);
        Bytes want(data.begin(), data.begin() + 8);
        want.resize(16, 0);
        EXPECT_EQ(back, want) << "version " << version;
        EXPECT_EQ(m.model->out_of_range(), 16u);
        // Held at the last two bytes: each word keeps two of its four.
        ASSERT_EQ(jtag_tovera_mode(&m.node, 1), 0);
        ASSERT_EQ(jtag_tovera_write(&m.node, 62, data.data(), 12), 0);
        // The third word, which starts at data[8], is the last to be written to the held address.
        // Each of the three words lost two bytes, so the count goes from 16 to 22.
        EXPECT_EQ(m.model->peek(62, 2), Bytes(data.begin() + 8, data.begin() + 10));
        EXPECT_EQ(m.model->out_of_range(), 22u);
        // Only the first eight bytes of `back` are stored again; the other eight keep the zeros of
        // the read before.
        ASSERT_EQ(jtag_tovera_read(&m.node, 62, back.data(), 8), 0);
        EXPECT_EQ(back,
                  (Bytes{data[8], data[9], 0, 0, data[8], data[9], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

// A 4 GiB memory holds pages only where something was written.
TEST(BusMemory, MemoryIsHeldOnlyWhereWritten) {
    Memory m(config(1, 32, ToveraNode::max_memory));
    EXPECT_EQ(m.model->resident(), 0u);
    const Bytes low = random_bytes(8, 6), high = random_bytes(8, 7);
    ASSERT_EQ(jtag_tovera_write(&m.node, 0xfffc, low.data(), 8), 0); // across a page boundary
    // These eight bytes end with the last byte of the memory.
    ASSERT_EQ(jtag_tovera_write(&m.node, 0xfffffff8u, high.data(), 8), 0);
    Bytes back(8), untouched(64, 0xee);
    ASSERT_EQ(jtag_tovera_read(&m.node, 0xfffffff8u, back.data(), 8), 0);
    EXPECT_EQ(back, high);
    ASSERT_EQ(jtag_tovera_read(&m.node, 0x80000000u, untouched.data(), 64), 0);
    EXPECT_EQ(untouched, Bytes(64, 0));
    // The view starts four bytes before the written block and ends four after it, so zeros are
    // expected on both sides.
    Bytes want(4, 0);
    want.insert(want.end(), low.begin(), low.end());
    want.resize(16, 0);
    EXPECT_EQ(m.model->peek(0xfff8, 16), want);
    // Two pages come from the write across the boundary and one from the write at the top. Reading
    // the untouched area gave zeros without adding a page.
    EXPECT_EQ(m.model->resident(), 3 * ToveraNode::page_bytes);
}

// A record whose widths differ from the node's: the registers load like
// shift registers, keeping the last bits shifted in.
TEST(BusMemory, RegistersKeepTheLastBitsShiftedIn) {
    // Bits go in lowest first, and each one pushes the older ones down. Of the 40 bits of
    // 0x0012345678 the low eight fall out, leaving 0x00123456; of the six bits 101101 the last
    // four, 1011, remain as 0xb.
    const struct {
        bool address;          // the address register, else the mode register
        uint32_t record_width; // bits scanned; the node's are 32 and 4
        uint32_t value, want;
    } cases[] = {
        {true, 40, 0x12345678, 0x00123456},
        {true, 32, 0x12345678, 0x12345678},
        {true, 16, 0x5678, 0x5678abcd}, // shifted in from the top, over 0xabcd1234
        {false, 6, 0x2d, 0xb},
        {false, 4, 0x9, 0x9},
    };
    for (const auto &c : cases) {
        Memory m(config(1, 32));
        // Gives the register known contents at its full width, so that a shorter load shows which
        // old bits are left.
        ASSERT_EQ(jtag_tovera_address(&m.node, 0xabcd1234), 0);
        if (c.address) {
            // Changes the library's record only; the model keeps its 32-bit register.
            m.node.address_width = c.record_width;
            ASSERT_EQ(jtag_tovera_address(&m.node, c.value), 0);
            EXPECT_EQ(m.model->address(), c.want) << c.record_width << " address bits";
        } else {
            m.node.mode_width = c.record_width;
            ASSERT_EQ(jtag_tovera_mode(&m.node, c.value), 0);
            EXPECT_EQ(m.model->mode(), c.want) << c.record_width << " mode bits";
        }
    }
}

// The memory is larger than the 8-bit address space, so the wrap comes from the register and not
// from the end of the memory. The first word goes to 0xfc, the second to 0, and the register ends
// at 4.
TEST(BusMemory, AddressRegisterWrapsWithinItsWidth) {
    ToveraConfig c = config(1, 32, 1024);
    c.address_width = 8; // 256 bytes of address space
    Memory m(c);
    const Bytes data = random_bytes(8, 4);
    ASSERT_EQ(jtag_tovera_write(&m.node, 0x1fc, data.data(), 8), 0); // 0xfc in 8 bits
    EXPECT_EQ(m.model->peek(0xfc, 4), Bytes(data.begin(), data.begin() + 4));
    EXPECT_EQ(m.model->peek(0, 4), Bytes(data.begin() + 4, data.end()));
    EXPECT_EQ(m.model->address(), 4u);
}

// The configuration is reset before each new bad value, so that only one field can cause the
// exception.
TEST(BusMemory, ModelRefusesConfigurationsItCannotServe) {
    ToveraConfig c;
    c.data_width = 12;
    EXPECT_THROW(ToveraNode{c}, std::invalid_argument);
    c = ToveraConfig{};
    c.memory_size = 0;
    EXPECT_THROW(ToveraNode{c}, std::invalid_argument);
    c = ToveraConfig{};
    c.address_width = 65;
    EXPECT_THROW(ToveraNode{c}, std::invalid_argument);
    c = ToveraConfig{};
    c.latency = 0; // version 1: the answer to the marker at bit 0
    EXPECT_THROW(ToveraNode{c}, std::invalid_argument);
    c.version = 2; // no answer: latency plays no part
    EXPECT_NO_THROW(ToveraNode{c});
    ToveraNode ok{ToveraConfig{}};
    // Seven bytes from 65530 would end one past 65536. Direct access by a test throws here, while
    // a transfer through the node drops such bytes and counts them.
    EXPECT_THROW(ok.load(65530, Bytes(7)), std::out_of_range);
    EXPECT_THROW(ok.peek(65536, 1), std::out_of_range);
}

// ---- board files --------------------------------------------------------

// Opens the bus node of `instance` on the installed board and initialises it.
struct Opened {
    // Zeroed, so that the destructor finds no handle to close when jtag_init fails.
    jtag_node node{};
    // The first failure of the two steps, or 0 when the node is ready for transfers.
    int rc;
    explicit Opened(int32_t instance) {
        vyk_test::Stdout quiet;
        rc = jtag_init(nullptr, nullptr, nullptr, nullptr, 2, instance, "test", 0, &node);
        quiet.take();
        if (rc == 0) rc = jtag_tovera_init(&node);
    }
    ~Opened() {
        if (node.handle) jtag_close(&node);
    }
};

TEST(BusBoardFile, ExampleBoardLoads) {
    auto board = vyk_sim::load_board_file(VYK_SOURCE_DIR "/sim/boards/bus_memory.json");
    vyk_sim::install(board);
    struct Case {
        int32_t instance;
        uint8_t version;
        uint32_t address;
        std::string preload;
        int32_t data_width, offset;
    };
    // Each preload is read through the library from its own address, which checks the file's
    // widths and, for version 1, the calibrated offset together with the contents.
    const Case cases[] = {
        {0, 0, 0, "word mode memory", 16, 0},
        {1, 1, 0x1000, "\xde\xad\xbe\xef", 32, 4},
        {2, 2, 0, "packed memory, read from bit 0", 64, 0},
    };
    for (const Case &c : cases) {
        Opened o(c.instance);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.node.version, c.version);
        EXPECT_EQ(o.node.data_width, c.data_width);
        EXPECT_EQ(o.node.offset, c.offset);
        std::string back(c.preload.size(), '\0');
        ASSERT_EQ(jtag_tovera_read(&o.node, c.address, back.data(), int32_t(back.size())), 0);
        EXPECT_EQ(back, c.preload);
    }
    vyk_sim::install(nullptr);
}

TEST(BusBoardFile, DemoBoardHasAMemoryNode) {
    auto board = vyk_sim::demo_board();
    vyk_sim::install(board);
    auto model = board->find<ToveraNode>();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->config().memory_size, 4u << 20);
    {
        // The inner block ends the record's life, and so closes the node, before the board is
        // uninstalled.
        Opened o(-1);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.node.type_id, 2);
        EXPECT_EQ(o.node.address_width, 32u);
        EXPECT_EQ(o.node.data_width, 32);
        EXPECT_EQ(o.node.mode_width, 4u);
        EXPECT_EQ(o.node.offset, 4);
        const Bytes data = random_bytes(4096, 5);
        // The block fills the last 4096 bytes of the 4 MiB memory, and the model must hold it
        // there.
        ASSERT_EQ(jtag_tovera_write(&o.node, (4u << 20) - 4096, data.data(), 4096), 0);
        EXPECT_EQ(model->peek((4u << 20) - 4096, 4096), data);
    }
    vyk_sim::install(nullptr);
}

TEST(BusBoardFile, BadFieldsAreNamed) {
    struct Case {
        const char *fields, *field;
    };
    // Several values lie just past a limit: 0x100000001 is one byte over 4 GiB, three bytes at
    // address 2 need a memory of 5, and mode 4 needs three bits where the register has two.
    const Case cases[] = {
        {R"("data_width": 12)", "data_width"},
        {R"("data_width": 256)", "data_width"},
        {R"("version": 0, "latency": 2)", "latency"},
        // The marker comes in at bit 0: no node can answer it at bit 0.
        {R"("version": 1, "latency": 0)", "latency"},
        {R"("memory_size": 0)", "memory_size"},
        {R"("memory_size": "0x100000001")", "memory_size"},
        {R"("memory_size": 4, "preload": "12345")", "preload"},
        {R"("memory_size": 4, "preload_address": 2, "preload": [1, 2, 3])", "preload"},
        {R"("mode_width": 2, "mode": 4)", "mode"},
        {R"("address_width": 0)", "address_width"},
        {R"("size": 4)", "size"},
    };
    for (const Case &c : cases) {
        const std::string text = std::string(R"({"hardware": [{"devices": [{"nodes": [)") +
                                 "\n{\"kind\": \"tovera\", " + c.fields + "}]}]}]}";
        try {
            vyk_sim::parse_board(text, "t.json");
            ADD_FAILURE() << c.fields << " was accepted";
        } catch (const vyk_sim::BoardError &e) {
            EXPECT_EQ(e.field(), std::string("hardware[0].devices[0].nodes[0].") + c.field)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
        }
    }
}

} // namespace
