// SPDX-License-Identifier: Apache-2.0
// The C++ interface's channels on the simulated node models: round trips
// through each, what their results hold, and how their failures are thrown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc_probe.hpp"
#include "support.hpp"
#include "vyk_jtaglib.hpp"
#include "vyk_sim/brennic.hpp"
#include "vyk_sim/pio.hpp"
#include "vyk_sim/tovera.hpp"

namespace {

using vyk::jtag::errc;
using vyk::jtag::Error;
using vyk::jtag::Filter;
using vyk::jtag::Node;
using vyk_sim::Op;

// A board of one node model, installed; the node is opened, and the board's
// counters start after the open.
template <class M>
struct One {
    std::shared_ptr<M> model;
    std::shared_ptr<vyk_sim::Board> board;
    Node node;
    // Declaration order matters here: model is initialised first, and board is built from the
    // member because m has been moved from by then. The version given here should match the one
    // the model was made with.
    One(std::shared_ptr<M> m, uint32_t type, uint32_t version)
        : model(std::move(m)), board(vyk_sim::one_node_board(model, type, version)) {
        vyk_sim::install(board);
        vyk_test::Stdout quiet;
        node = Node::open(Filter{});
        board->reset_counters();
    }
    ~One() {
        // Assigning an empty Node closes the handle while the board is still installed. Left to
        // the member destructors, the close would come after install(nullptr) has taken the board
        // away.
        node = Node();
        vyk_sim::install(nullptr);
    }
};

std::shared_ptr<vyk_sim::BrennicNode> brennic(unsigned version, bool loopback = false) {
    vyk_sim::BrennicConfig c;
    c.version = version;
    c.loopback = loopback;
    return std::make_shared<vyk_sim::BrennicNode>(c);
}

std::shared_ptr<vyk_sim::ToveraNode> tovera(unsigned version) {
    vyk_sim::ToveraConfig c;
    c.version = version;
    // The latency shows up in calibration: with 2 here, a version 1 bus is expected to find an
    // offset of 3.
    c.latency = 2;
    return std::make_shared<vyk_sim::ToveraNode>(c);
}

std::string text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// Runs `call`, which must throw Error with `code` from `c_call`.
template <class F>
void expect_error(F call, errc code, const char *c_call) {
    vyk_test::Stdout quiet;
    // Only Error is caught. An exception of another type leaves this helper and fails the test in
    // gtest itself.
    try {
        call();
        ADD_FAILURE() << "no exception from " << c_call;
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), code) << e.what();
        // One C++ method can make several C calls, so the code alone does not show which one
        // failed. STREQ compares the characters of the names, not the pointers.
        EXPECT_STREQ(e.call(), c_call);
    }
}

// ---- byte stream ----

TEST(CppStream, PackedRoundTripThroughTheDemoLoopback) {
    vyk_sim::install(vyk_sim::demo_board());
    {
        // The inner block closes the node and its stream before the board is uninstalled at the
        // end of the test.
        Filter f;
        f.type = 1;
        Node node = Node::open(f);
        vyk_test::Stdout quiet;
        vyk::jtag::Stream s = node.stream();
        quiet.take();
        EXPECT_EQ(s.offset(), 2);
        EXPECT_EQ(s.data_length(), 10);
        const auto depths = s.status();
        EXPECT_EQ(depths.write_depth, 64);
        EXPECT_EQ(depths.read_depth, 64);

        const auto w = s.write("hello");
        // A flag_index of -1 means that the whole string was taken. A value of 0 or more is the
        // position to send again from.
        EXPECT_EQ(w.flag_index, -1);
        // Asks for more than is waiting: 16 characters are allowed, 5 arrive, and data is cut to
        // those 5.
        const auto r = s.read(16);
        EXPECT_EQ(text(r.data), "hello");
        EXPECT_EQ(r.received, 5);
        EXPECT_EQ(r.flag_index, -1);
    }
    vyk_sim::install(nullptr);
}

TEST(CppStream, TransferSendsAndReceivesInOneCall) {
    for (unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        One<vyk_sim::BrennicNode> one(brennic(version), 1, version);
        vyk_test::Stdout quiet;
        vyk::jtag::Stream s = one.node.stream();
        // A version 0 node is not calibrated by stream(). Its reply goes out
        // before the marker word comes in, so the marker is seen as the valid
        // bit of a character that waits: feed first.
        one.model->feed("xyz");
        // The characters fed above have to survive calibration, since the transfer below still
        // expects "xyz" in full.
        s.calibrate();
        quiet.take();
        EXPECT_EQ(s.data_length(), 10);
        const auto r = s.transfer(std::string("abc"), 8);
        EXPECT_EQ(text(r.data), "xyz");
        EXPECT_EQ(r.received, 3);
        // Checks the outgoing half on the model's side, as the result of transfer holds only what
        // came in.
        EXPECT_EQ(text(one.model->take_sent()), "abc");
    }
}

TEST(CppStream, DataNeverHoldsMoreThanWasStored) {
    // A poll counts the valid bit and stores nothing.
    {
        One<vyk_sim::BrennicNode> one(brennic(1), 1, 1);
        vyk_test::Stdout quiet;
        vyk::jtag::Stream s = one.node.stream();
        one.model->feed("q");
        const auto poll = s.read(0);
        EXPECT_EQ(poll.received, 1);
        EXPECT_TRUE(poll.data.empty());
        // The poll must not consume the character: the same "q" is still there for a read with
        // room for it.
        EXPECT_EQ(text(s.read(4).data), "q");
    }
    // A per-character transfer counts its scans, more than the one character
    // asked for.
    {
        One<vyk_sim::BrennicNode> one(brennic(0), 1, 0);
        vyk_test::Stdout quiet;
        vyk::jtag::Stream s = one.node.stream();
        s.calibrate();
        one.model->feed("xyz");
        // Three characters go out in three scans, and each scan also brings one in. So received is
        // 3, but the limit of 1 keeps only "x" and drops "y" and "z".
        const auto r = s.transfer("abc", 1);
        EXPECT_EQ(r.received, 3);
        EXPECT_EQ(text(r.data), "x");
        EXPECT_EQ(text(one.model->take_sent()), "abc");
    }
}

TEST(CppStream, AStalledWriteReportsWhereToSendAgain) {
    One<vyk_sim::BrennicNode> one(brennic(1), 1, 1);
    vyk_test::Stdout quiet;
    vyk::jtag::Stream s = one.node.stream();
    std::string line(100, '.');
    // Cycling letters instead of one repeated character make a lost, doubled or misplaced stretch
    // visible in the final comparison.
    for (size_t i = 0; i < line.size(); ++i) line[i] = char('a' + i % 26);
    one.model->pause(true);
    const auto w = s.write(line);
    // ASSERT rather than EXPECT, because the index is used in substr below: a -1 turned into
    // size_t would be far past the end of the string and throw std::out_of_range.
    ASSERT_GE(w.flag_index, 0);
    ASSERT_LT(w.flag_index, 100);
    one.model->pause(false);
    // The order is to let the model take characters again, clear the stall, and only then send the
    // rest.
    s.clear_stall();
    EXPECT_EQ(s.write(line.substr(size_t(w.flag_index))).flag_index, -1);
    // What was taken before the stall plus the part sent again must give the line exactly, with
    // nothing missing or repeated at the seam.
    EXPECT_EQ(text(one.model->take_sent()), line);
}

// ---- bus master ----

TEST(CppBus, WriteAndReadBackInEveryMode) {
    // 4099 bytes are 1024 words of 32 bits and 3 bytes more, so the last word is partial.
    std::vector<uint8_t> block(4099); // not a whole number of bus words
    // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats, and
    // data shifted by a word or two cannot pass for the right data.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 3);
    for (unsigned version : {0u, 1u, 2u}) {
        SCOPED_TRACE(version);
        One<vyk_sim::ToveraNode> one(tovera(version), 2, version);
        vyk::jtag::Bus bus = one.node.bus();
        EXPECT_EQ(bus.address_width(), 32u);
        EXPECT_EQ(bus.data_width(), 32);
        EXPECT_EQ(bus.mode_width(), 4u);
        EXPECT_EQ(bus.offset(), version == 1 ? 3 : 0);
        bus.write(0x1000, block.data(), block.size());
        EXPECT_EQ(bus.read(0x1000, block.size()), block);

        // Into the caller's buffer, the second half without an address phase.
        std::vector<uint8_t> got(10, 0xee);
        bus.read(0x1000, got.data(), 4);
        // Without an address phase the read goes on where the last one stopped, at 0x1004, so the
        // two halves together must equal the first 8 bytes of the block.
        bus.read(vyk::jtag::no_address, got.data() + 4, 4);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 8),
                  std::vector<uint8_t>(block.begin(), block.begin() + 8));
        EXPECT_EQ(got[8], 0xee);
    }
}

TEST(CppBus, SetUpFailuresAreThrown) {
    // jtag_tovera_init itself returns 0 after a failed width scan; bus()
    // throws it.
    const struct {
        uint64_t scan; // the failing data-register scan, counted from 1
        const char *call;
    } table[] = {{1, "jtag_tovera_status"}, {3, "jtag_tovera_get_offset"}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.call);
        One<vyk_sim::ToveraNode> one(tovera(1), 2, 1);
        one.board->fail_call(Op::access_dr, row.scan, 5);
        expect_error([&] { one.node.bus(); }, errc::scan, row.call);
    }
}

TEST(CppBus, TransferFailuresAndRefusals) {
    One<vyk_sim::ToveraNode> one(tovera(1), 2, 1);
    vyk::jtag::Bus bus = one.node.bus();
    // Failures are armed after bus() has returned, or its set-up scans would use them up. The call
    // that follows consumes the failure, so the next step starts with none pending.
    one.board->fail_next(Op::lock, 1, 5);
    expect_error([&] { bus.read(0, 8); }, errc::lock, "jtag_tovera_read");
    // The count starts when the failure is armed, not at the open: bus() has already made three
    // scans or more by now.
    one.board->fail_call(Op::access_dr, 2, 5); // the data scan, after the address phase
    expect_error([&] { bus.write(0, std::vector<uint8_t>(8, 1)); }, errc::scan,
                 "jtag_tovera_write");
    one.board->fail_next(Op::access_overlay, 1, 5);
    expect_error([&] { bus.set_address(4); }, errc::instruction, "jtag_tovera_address");
    one.board->fail_next(Op::unlock, 1, 5);
    expect_error([&] { bus.set_mode(1); }, errc::unlock, "jtag_tovera_mode");

    // Counts the C call cannot take are refused before any server call.
    const uint64_t before = one.board->total_calls();
    uint8_t byte = 0;
    // The cast comes before the addition, which would overflow in int32_t. The sum, 2147483648,
    // would narrow to INT32_MIN, and the C calls answer a negative count with 0 and move no data.
    // One byte is enough as a buffer because the refusal comes before it is used.
    EXPECT_THROW(bus.read(0, &byte, size_t(INT32_MAX) + 1), std::length_error);
    EXPECT_THROW(bus.write(0, &byte, size_t(INT32_MAX) + 1), std::length_error);
    EXPECT_EQ(one.board->total_calls(), before);
}

TEST(CppChannels, ScratchBufferFailuresAreThrown) {
    const struct {
        // A read obtains its write buffer first and its read buffer second, so failing the first
        // or the second allocation selects the error code.
        int fail_at;
        errc code;
    } table[] = {{1, errc::write_buffer}, {2, errc::read_buffer}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.fail_at);
        {
            // The blocks keep the two fixtures apart: the first uninstalls its board before the
            // second installs its own.
            One<vyk_sim::ToveraNode> one(tovera(1), 2, 1);
            vyk::jtag::Bus bus = one.node.bus();
            // Created after the channel is set up, so that the count begins with the buffers of
            // the read itself.
            vyk_test::AllocProbe probe(row.fail_at);
            expect_error([&] { bus.read(0, 64); }, row.code, "jtag_tovera_read");
        }
        {
            One<vyk_sim::BrennicNode> one(brennic(1), 1, 1);
            vyk_test::Stdout quiet;
            vyk::jtag::Stream s = one.node.stream();
            quiet.take();
            vyk_test::AllocProbe probe(row.fail_at);
            expect_error([&] { s.read(4); }, row.code, "jtag_brennic_read");
        }
    }
}

TEST(CppStream, SetUpAndTransferFailuresAreThrown) {
    One<vyk_sim::BrennicNode> one(brennic(1), 1, 1);
    // The stall clear comes after the calibration's three scans.
    one.board->fail_call(Op::access_dr, 4, 5);
    expect_error([&] { one.node.stream(); }, errc::scan, "jtag_brennic_clearstall");
    // stream() calibrates afresh after the failed attempt, so the third scan from here is again
    // the last one of the calibration.
    one.board->fail_call(Op::access_dr, 3, 5);
    expect_error([&] { one.node.stream(); }, errc::scan, "jtag_brennic_get_offset");

    vyk_test::Stdout quiet;
    vyk::jtag::Stream s = one.node.stream();
    quiet.take();
    one.board->fail_next(Op::lock, 1, 5);
    expect_error([&] { s.write("x"); }, errc::lock, "jtag_brennic_write");
    one.board->fail_next(Op::access_overlay, 1, 5);
    expect_error([&] { s.transfer("x", 1); }, errc::instruction, "jtag_brennic_transfer");
    one.board->fail_next(Op::access_dr, 1, 5);
    expect_error([&] { s.status(); }, errc::scan, "jtag_brennic_status");
}

// ---- parallel I/O ----

TEST(CppPio, RoundTripThroughTheDemoLoopback) {
    vyk_sim::install(vyk_sim::demo_board());
    {
        Filter f;
        f.type = 3;
        Node node = Node::open(f);
        vyk::jtag::Pio p = node.pio();
        EXPECT_EQ(p.outputs_width(), 16);
        EXPECT_EQ(p.inputs_width(), 16);
        EXPECT_EQ(p.data_length(), 16);
        // Bytes come low end first, so the 16-bit port value 0x00a5 reads as a5 00. After the
        // write below, the loopback returns 0x3c5a as 5a 3c.
        EXPECT_EQ(p.read(), (std::vector<uint8_t>{0xa5, 0x00}));
        p.write(0x3c5a);
        EXPECT_EQ(p.read(), (std::vector<uint8_t>{0x5a, 0x3c}));
        const auto st = p.status();
        EXPECT_EQ(st.outputs_width, 16);
        EXPECT_EQ(st.inputs_width, 16);
    }
    vyk_sim::install(nullptr);
}

TEST(CppPio, PortsOfAnyWidth) {
    One<vyk_sim::PioNode> one(std::make_shared<vyk_sim::PioNode>(70, 9), 3, 1);
    vyk::jtag::Pio p = one.node.pio();
    EXPECT_EQ(p.outputs_width(), 70);
    EXPECT_EQ(p.inputs_width(), 9);
    // The scan is as long as the wider of the two ports, here 70 bits of output against 9 of
    // input.
    EXPECT_EQ(p.data_length(), 70);
    std::vector<uint8_t> outputs(9);
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i] = uint8_t(0x11 * (i + 1));
    // Nine bytes hold 72 bits, but the port has 70. The mask turns the last byte from 0x99 into
    // 0x19, so the read can be compared with the whole vector.
    outputs[8] &= 0x3f; // 70 bits
    one.model->set_outputs(outputs);
    EXPECT_EQ(p.read(), outputs);

    // A short buffer is padded with zeros up to the scan length, never read
    // past its end.
    p.write(std::vector<uint8_t>{0xff, 0x01});
    EXPECT_EQ(one.model->inputs(), (std::vector<uint8_t>{0xff, 0x01}));
    // The previous write left bit 8 set. The zero padding must clear it, which is why the second
    // byte is now 0x00.
    p.write(std::vector<uint8_t>{0x03});
    EXPECT_EQ(one.model->inputs(), (std::vector<uint8_t>{0x03, 0x00}));
    p.write(uint64_t(0x1fe));
    EXPECT_EQ(one.model->inputs_word(), 0x1feu);
}

TEST(CppPio, FailuresAreThrown) {
    One<vyk_sim::PioNode> one(std::make_shared<vyk_sim::PioNode>(8, 8), 3, 1);
    one.board->fail_call(Op::access_dr, 2, 5);
    expect_error([&] { one.node.pio(); }, errc::scan, "jtag_pio_status");
    // The failed set-up leaves the node usable: a second pio() on it succeeds.
    vyk::jtag::Pio p = one.node.pio();
    one.board->fail_next(Op::lock, 1, 5);
    expect_error([&] { p.read(); }, errc::lock, "jtag_pio_read_outputs");
    one.board->fail_next(Op::access_dr, 1, 5);
    expect_error([&] { p.write(1); }, errc::scan, "jtag_pio_write_inputs");
}

// ---- lifetimes ----

// A stream and a port taken from Nodes that have gone: every call throws
// std::logic_error and reaches no server, and the channels are destroyed
// last with nothing left to close.
TEST(CppChannels, StreamAndPioOutlivingTheirNodesThrow) {
    auto board = vyk_sim::demo_board();
    vyk_sim::install(board);
    {
        // Declared outside the block that owns the nodes, so both channels outlive them.
        std::optional<vyk::jtag::Stream> s;
        std::optional<vyk::jtag::Pio> p;
        {
            vyk_test::Stdout quiet;
            Filter f;
            f.type = 1;
            Node stream_node = Node::open(f);
            f.type = 3;
            Node pio_node = Node::open(f);
            s.emplace(stream_node.stream());
            p.emplace(pio_node.pio());
            // One handle for each node: the channels have opened none of their own.
            EXPECT_EQ(board->open_handles(), 2u);
        }
        EXPECT_EQ(board->open_handles(), 0u);
        const uint64_t before = board->total_calls();
        EXPECT_THROW(s->write("x"), std::logic_error);
        EXPECT_THROW(s->read(4), std::logic_error);
        EXPECT_THROW(s->transfer("x", 1), std::logic_error);
        EXPECT_THROW(s->status(), std::logic_error);
        EXPECT_THROW(s->clear_stall(), std::logic_error);
        EXPECT_THROW(p->read(), std::logic_error);
        EXPECT_THROW(p->write(1), std::logic_error);
        EXPECT_THROW(p->status(), std::logic_error);
        EXPECT_EQ(board->total_calls(), before);
        // The widths were stored when the channels were set up, so they can still be read without
        // a node.
        EXPECT_EQ(s->data_length(), 10);
        EXPECT_EQ(p->outputs_width(), 16);
    }
    vyk_sim::install(nullptr);
}

} // namespace
