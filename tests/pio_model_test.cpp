// SPDX-License-Identifier: Apache-2.0
// The parallel I/O node model: its scans, its design side, its board-file
// kind, and the library carrying every port bit through it.
#include <gmock/gmock.h>

#include <random>

#include "support.hpp"
#include "vyk_sim/pio.hpp"

using vyk_sim::PioNode;
using vyk_test::OneNode;

namespace {

// An n-bit buffer of (n + 7) / 8 bytes from the low bits of `word`.
std::vector<uint8_t> bits_of(uint64_t word, unsigned n) {
    std::vector<uint8_t> b((n + 7) / 8);
    // Bytes from the ninth on are 0, as a shift by 64 or more is undefined for a 64-bit word.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i < 8 ? word >> (8 * i) : 0);
    // Clears the bits past n: for n = 12 the last byte is masked with 0x0f. When n is 0 the buffer
    // is empty, and the test of n % 8 also keeps back() from being called on it.
    if (n % 8) b.back() &= uint8_t((1u << (n % 8)) - 1);
    return b;
}

// The reverse of bits_of for up to 64 bits: the first byte is the lowest, and bytes after the
// eighth are ignored.
uint64_t word_of(const std::vector<uint8_t> &b) {
    uint64_t w = 0;
    for (size_t i = 0; i < b.size() && i < 8; ++i) w |= uint64_t(b[i]) << (8 * i);
    return w;
}

// One scan sent straight through jtag_command, without the pio calls. Both data fields are single
// words, so a row can be at most 64 bits long.
struct RawScan {
    uint32_t instruction, length;
    uint64_t shifted_in, captured;
};

// Reads and one write go to a single node with a 12-bit output port and a 20-bit input port, at
// lengths that do not match the port or the width register.
TEST(PioModel, AnswersScansOfAnyLength) {
    auto pio = std::make_shared<PioNode>(12, 20);
    OneNode one{pio, 3, 1};
    pio->set_outputs_word(0xabc);
    const RawScan reads[] = {
        {0, 12, 0, 0xabc},     {0, 8, 0, 0xbc}, // shorter than the port: its low bits
        {0, 40, ~0ull, 0xabc},                  // longer: 0 past the port; shifted-in bits ignored
        {2, 11, 0, 12},                         // output width
        {3, 11, 0, 20},                         // input width
        {2, 20, ~0ull, 12},                     // 0 after the 11 width bits
        {3, 5, 0, 20 & 0x1f},  {1, 20, 0x12345, 0}, // a write captures 0
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(testing::Message()
                     << "instruction " << r.instruction << ", " << r.length << " bits");
        // `out` starts as all ones so that bits the scan should leave alone can be told from
        // captured zeros. Using a word as the byte buffer puts its low bits first only on a
        // little-endian host.
        uint64_t in = r.shifted_in, out = ~0ull;
        ASSERT_EQ(jtag_command(&one.node, r.instruction, r.length, &in, &out), 0);
        // A 12-bit scan gives the mask 0xfff. The 64-bit case is apart because shifting by the
        // full width of the type is undefined.
        const uint64_t mask = r.length >= 64 ? ~0ull : (1ull << r.length) - 1;
        EXPECT_EQ(out & mask, r.captured);
        EXPECT_EQ(out & ~mask, ~mask); // nothing past the scan is touched
    }
    // The write row is the one that set the inputs; the next check shows that it left the outputs
    // as they were.
    EXPECT_EQ(pio->inputs_word(), 0x12345u);
    EXPECT_EQ(word_of(pio->outputs()), 0xabcu);
}

TEST(PioModel, WriteScansShorterOrLongerThanTheInputs) {
    auto pio = std::make_shared<PioNode>(8, 12);
    OneNode one{pio, 3, 1};
    // The rows build on each other, so their order matters. After 0xfff, four zero bits give
    // 0xff0. Nine bits of 0x0a5 then replace bits 0 to 8 and keep 0xe00, giving 0xea5. Of the 20
    // bits of 0xf1234 the low twelve, 0x234, stay, and a scan of no bits changes nothing.
    const struct {
        uint32_t length;
        uint64_t bits, inputs_after;
    } writes[] = {
        {12, 0xfff, 0xfff}, {4, 0x0, 0xff0},      // shorter: the bits from bit 4 on are kept
        {9, 0x0a5, 0xea5},  {20, 0xf1234, 0x234}, // longer: bits past the port are dropped
        {0, 0, 0x234},
    };
    for (const auto &w : writes) {
        SCOPED_TRACE(w.length);
        uint64_t in = w.bits;
        ASSERT_EQ(jtag_command(&one.node, 1, w.length, &in, nullptr), 0);
        EXPECT_EQ(pio->inputs_word(), w.inputs_after);
        // The byte view must agree with the word view, with the bits past the twelfth at 0.
        EXPECT_EQ(pio->inputs(), bits_of(w.inputs_after, 12));
    }
    EXPECT_EQ(word_of(pio->outputs()), 0u); // no loopback
}

// The output port is wider than the input port, so the test can tell bits that are looped back
// from bits that only the design drives.
TEST(PioModel, LoopbackCopiesTheInputsToTheOutputs) {
    auto pio = std::make_shared<PioNode>(16, 12, true);
    OneNode one{pio, 3, 1};
    pio->set_outputs_word(0xa000);
    int32_t first = 0, second = 0;
    ASSERT_EQ(jtag_pio_status(&one.node, &first, &second), 0);
    ASSERT_EQ(one.node.data_length, 16);
    // The bytes are 0xbeef, low byte first. All 16 bits are sent, but the node has just 12 inputs
    // and takes 0xeef; with the 0xa000 driven before, the outputs become 0xaeef.
    uint8_t in[2] = {0xef, 0xbe}, out[2] = {0, 0};
    ASSERT_EQ(jtag_pio_write_inputs(&one.node, in), 0);
    ASSERT_EQ(jtag_pio_read_outputs(&one.node, out), 0);
    // The 12 input bits come back; output bits 12..15 keep what the design drove.
    EXPECT_EQ(out[0], 0xef);
    EXPECT_EQ(out[1], 0xae);
    EXPECT_EQ(pio->inputs_word(), 0xeefu);

    pio->set_outputs_word(0x1234); // the design side may still drive them
    EXPECT_EQ(word_of(pio->outputs()), 0x1234u);
    // With loopback off, the write of zeros must reach the inputs and leave the outputs at 0x1234.
    pio->set_loopback(false);
    uint8_t other[2] = {0x00, 0x00};
    ASSERT_EQ(jtag_pio_write_inputs(&one.node, other), 0);
    EXPECT_EQ(word_of(pio->outputs()), 0x1234u);
    EXPECT_EQ(pio->inputs_word(), 0u);
}

TEST(PioModel, DesignSideKeepsToThePortWidth) {
    PioNode pio(10, 0);
    // Ten bits need two bytes: the third byte is dropped and the second is cut to its low two
    // bits, 0x03.
    pio.set_outputs({0xff, 0xff, 0xff});
    EXPECT_EQ(pio.outputs(), (std::vector<uint8_t>{0xff, 0x03}));
    pio.set_outputs({0x01}); // missing bytes are 0
    EXPECT_EQ(pio.outputs(), (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_TRUE(pio.inputs().empty());
    EXPECT_EQ(pio.inputs_word(), 0u);
    EXPECT_EQ(PioNode(2047, 2047).outputs().size(), 256u);
    // A width is reported in 11 bits, so 2047 is the largest that a status scan can carry; the
    // constructor refuses 2048 on either side.
    EXPECT_THROW(PioNode(2048, 0), std::invalid_argument);
    EXPECT_THROW(PioNode(0, 2048), std::invalid_argument);
}

// The widths of one port pair; the tests cover equal, unequal and zero widths.
struct PortCase {
    unsigned outputs_width, inputs_width;
};

// Through the library, every output bit reaches the host and every input bit
// the node, each seen both as 0 and as 1; the host's buffers are sized
// exactly, and their bits past data_length are left alone.
TEST(PioEndToEnd, EveryBitCrossesBothWays) {
    const PortCase cases[] = {{20, 20}, {2047, 2047}, {8, 20}, {20, 8}, {0, 0}, {2047, 1}};
    // The fixed seed makes the pattern the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.outputs_width << " and " << c.inputs_width);
        auto pio = std::make_shared<PioNode>(c.outputs_width, c.inputs_width);
        OneNode one{pio, 3, 1};
        int32_t first = -1, second = -1;
        ASSERT_EQ(jtag_pio_status(&one.node, &first, &second), 0);
        EXPECT_EQ(first, int32_t(c.outputs_width));
        EXPECT_EQ(second, int32_t(c.inputs_width));
        const unsigned n = std::max(c.outputs_width, c.inputs_width);
        ASSERT_EQ(one.node.data_length, int32_t(n));
        const size_t bytes = (n + 7) / 8;
        // For n = 20 this is 0xf0, the upper half of the third byte. It is 0 when n fills whole
        // bytes, and also for n = 0, where the buffers are empty and back() must not be called.
        const uint8_t spare = n % 8 ? uint8_t(0xff << (n % 8)) : 0; // bits past the scan

        std::vector<uint8_t> pattern(bytes);
        for (auto &b : pattern) b = uint8_t(rng());
        for (const bool inverted : {false, true}) {
            std::vector<uint8_t> sent(pattern);
            if (inverted)
                for (auto &b : sent) b = uint8_t(~b);

            // `sent` is as long as the wider port, so it may carry bits past the output width; the
            // model drops them.
            pio->set_outputs(sent);
            std::vector<uint8_t> outputs(bytes, 0);
            // The bits past the scan start as ones, so a read that cleared them would be noticed.
            if (spare) outputs.back() = spare;
            ASSERT_EQ(jtag_pio_read_outputs(&one.node, outputs.data()), 0);
            const std::string got = vyk_test::bit_string(outputs, n);
            // The scan is as long as the wider port, so past the output width the host must read
            // zeros. For 8 and 20 these are the 8 bits sent and then twelve 0s.
            const std::string want =
                vyk_test::bit_string(sent, c.outputs_width) + std::string(n - c.outputs_width, '0');
            EXPECT_EQ(got, want);
            if (spare) {
                EXPECT_EQ(outputs.back() & spare, spare);
            }

            std::vector<uint8_t> inputs(sent);
            if (spare) inputs.back() = uint8_t(inputs.back() | spare); // must not be sent
            ASSERT_EQ(jtag_pio_write_inputs(&one.node, inputs.data()), 0);
            EXPECT_EQ(vyk_test::bit_string(pio->inputs(), c.inputs_width),
                      vyk_test::bit_string(sent, c.inputs_width));
            const auto seen = pio->inputs();
            // The model must not store scan bits that lie past its own port: with 20 inputs, the
            // upper half of the third byte stays 0.
            if (c.inputs_width % 8) {
                EXPECT_EQ(seen.back() >> (c.inputs_width % 8), 0);
            }
        }
    }
}

// ---- board files ----

std::string board_with(const std::string &node_fields) {
    // The fields are put in after a comma, so at least one must be given for the text to be valid
    // JSON. The nesting is also what fixes the path hardware[0].devices[0].nodes[0] in the error
    // checks.
    return R"({"hardware": [{"hardware_name": "SimCable", "devices": [{"device_id": "0x10001ffd",
              "nodes": [{"kind": "pio", )" +
           node_fields + "}]}]}]}";
}

TEST(PioBoardFile, FieldsAndDefaults) {
    // The outputs text is 0xabc, written to show that a capital X, underscores, mixed case and a
    // leading zero are accepted. It is stored low byte first, as bc 0a.
    auto board = vyk_sim::parse_board(board_with(R"("outputs_width": 12, "inputs_width": 2047,
        "outputs": "0X0_a_Bc", "loopback": true)"),
                                      "test");
    auto pio = board->find<PioNode>();
    ASSERT_NE(pio, nullptr);
    EXPECT_EQ(pio->outputs_width(), 12u);
    EXPECT_EQ(pio->inputs_width(), 2047u);
    EXPECT_EQ(pio->outputs(), (std::vector<uint8_t>{0xbc, 0x0a}));
    EXPECT_TRUE(pio->loopback());

    auto plain = vyk_sim::parse_board(board_with(R"("node_id": 4)"), "test")->find<PioNode>();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->outputs_width(), 32u);
    EXPECT_EQ(plain->inputs_width(), 32u);
    EXPECT_EQ(word_of(plain->outputs()), 0u);
    EXPECT_FALSE(plain->loopback());

    // Leading zeros past the port are fine; the top bit of a 2047-bit port is reachable.
    auto wide = vyk_sim::parse_board(board_with(R"("outputs_width": 2047, "outputs": "0x04)" +
                                                std::string(511, '0') + "\""),
                                     "test")
                    ->find<PioNode>();
    ASSERT_NE(wide, nullptr);
    // The digit 4 stands above 511 hexadecimal zeros, or 2044 bits, so it sets bit 2046. That is
    // bit 6 of byte 255, the last one.
    EXPECT_EQ(wide->outputs().back(), 0x40);
}

TEST(PioBoardFile, BadFieldsNameTheField) {
    // Each row adds fields to an otherwise good node. The rows on fit also set outputs_width,
    // because 0x100 would fit the default of 32 bits; "0x_" is refused as it holds no digit at
    // all.
    const struct {
        std::string fields, field, why;
    } cases[] = {
        {R"("outputs_width": 2048)", "outputs_width", "must be from 0 to 2047"},
        {R"("inputs_width": -1)", "inputs_width", "must be a number of 0 or more"},
        {R"("outputs": "0x1g")", "outputs", "must be hexadecimal text"},
        {R"("outputs": "")", "outputs", "must be hexadecimal text"},
        {R"("outputs": "0x_")", "outputs", "must be hexadecimal text"},
        {R"("outputs": 5)", "outputs", "must be text"},
        {R"("outputs_width": 8, "outputs": "0x100")", "outputs", "does not fit in 8 bits"},
        {R"("outputs_width": 0, "outputs": "1")", "outputs", "does not fit in 0 bits"},
        {R"("loopback": "yes")", "loopback", "must be true or false"},
        {R"("width": 8)", "width", "unknown field"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        try {
            vyk_sim::parse_board(board_with(c.fields), "pio.json");
            // Reached only when the parser throws nothing. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const vyk_sim::BoardError &e) {
            EXPECT_EQ(e.field(), "hardware[0].devices[0].nodes[0]." + c.field);
            EXPECT_THAT(e.what(), testing::HasSubstr("board file pio.json, line "));
            EXPECT_THAT(e.what(), testing::HasSubstr(c.why));
        }
    }
}

TEST(PioBoardFile, ExampleBoardLoadsAndServes) {
    auto board = vyk_sim::load_board_file(VYK_SOURCE_DIR "/sim/boards/pio_ports.json");
    // The cast gives null if the node at that place is of another kind, which the checks below
    // catch before the pointers are used.
    auto narrow = std::dynamic_pointer_cast<PioNode>(board->model(0, 0));
    auto wide = std::dynamic_pointer_cast<PioNode>(board->model(0, 1));
    ASSERT_NE(narrow, nullptr);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->outputs_width(), 2047u);
    EXPECT_TRUE(wide->loopback());
    EXPECT_EQ(wide->outputs()[0], 0x01);
    EXPECT_EQ(wide->outputs()[15], 0x40); // bit 126

    // jtag_init takes no board argument, so the board has to be installed before it; the install
    // of nullptr at the end keeps it from serving later tests.
    vyk_sim::install(board);
    jtag_node node{};
    vyk_test::Stdout quiet;
    ASSERT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, 3, 0, "test", 0, &node), 0);
    int32_t first = 0, second = 0;
    EXPECT_EQ(jtag_pio_status(&node, &first, &second), 0);
    EXPECT_EQ(first, 8);
    EXPECT_EQ(second, 20);
    // Three bytes, because the status call set data_length to the larger width, 20. The output
    // port has 8 bits, so the value is in the first byte and the others read as 0.
    std::vector<uint8_t> outputs(3, 0);
    EXPECT_EQ(jtag_pio_read_outputs(&node, outputs.data()), 0);
    EXPECT_EQ(outputs, (std::vector<uint8_t>{0x3c, 0, 0}));
    EXPECT_EQ(jtag_close(&node), 0);
    // Covers the whole session from opening to closing: when nothing fails, the library prints
    // nothing.
    EXPECT_EQ(quiet.take(), "");
    vyk_sim::install(nullptr);
}

TEST(PioBoardFile, DemoBoardLoopsItsPortBack) {
    vyk_sim::install(vyk_sim::demo_board());
    jtag_node node{};
    vyk_test::Stdout quiet;
    ASSERT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, 3, -1, "test", 0, &node), 0);
    EXPECT_EQ(node.type_id, 3);
    EXPECT_EQ(node.version, 1);
    EXPECT_EQ(node.instance_id, 0);
    int32_t first = 0, second = 0;
    ASSERT_EQ(jtag_pio_status(&node, &first, &second), 0);
    EXPECT_EQ(first, 16);
    EXPECT_EQ(second, 16);
    // Both widths are 16, so a uint16_t is exactly the (16 + 7) / 8 = 2 bytes moved; a wider demo
    // port would need larger buffers here.
    uint16_t outputs = 0, inputs = 0x1234;
    EXPECT_EQ(jtag_pio_read_outputs(&node, &outputs), 0);
    // This read has to come before the write, while the port still holds the value the demo board
    // gives it; afterwards the loopback replaces it with 0x1234.
    EXPECT_EQ(outputs, 0x00a5);
    EXPECT_EQ(jtag_pio_write_inputs(&node, &inputs), 0);
    EXPECT_EQ(jtag_pio_read_outputs(&node, &outputs), 0);
    EXPECT_EQ(outputs, 0x1234);
    EXPECT_EQ(jtag_close(&node), 0);
    EXPECT_EQ(quiet.take(), "");
    vyk_sim::install(nullptr);
}

} // namespace
