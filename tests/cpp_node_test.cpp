// SPDX-License-Identifier: Apache-2.0
// The C++ interface: status codes and their category, opening and closing a
// Node, jtag_command through it, and the lifetime rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vyk_jtaglib.hpp"

namespace {

using vyk::jtag::errc;
using vyk::jtag::Error;
using vyk::jtag::Filter;
using vyk::jtag::Node;
using vyk_sim::Op;

// A board of one generic node (32 bits, capturing 0x5a), installed, with
// the journal on; the board is dropped at the end.
struct Generic {
    std::shared_ptr<vyk_sim::Board> board;
    Generic()
        : board(vyk_sim::one_node_board(std::make_shared<vyk_sim::GenericNode>(32, 0x5a), 9, 1)) {
        vyk_sim::install(board);
        board->enable_journal();
    }
    ~Generic() { vyk_sim::install(nullptr); }

    // The close_device calls of the journal, each with the handle it closed.
    std::vector<uint64_t> closes() const {
        // The handles come in the order of the calls, and a close that failed is listed too.
        // AFailedCloseThrowsTheServerCodeAndIsNotRepeated relies on that to count attempts.
        std::vector<uint64_t> out;
        for (auto &e : board->journal())
            if (e.op == Op::close_device) out.push_back(e.args.at(0));
        return out;
    }
    // The handle of the node opened last (as kji_get_node_info saw it).
    uint64_t last_open() const {
        // Later entries overwrite earlier ones, so the newest open wins. The result is 0 when the
        // journal holds no such entry, for instance just after clear_journal().
        uint64_t h = 0;
        for (auto &e : board->journal())
            if (e.op == Op::get_node_info) h = e.args.at(0);
        return h;
    }
};

Node open_quiet(const Filter &f = {}) {
    vyk_test::Stdout quiet;
    // The Node is built directly in the caller's object, so no temporary is left behind whose
    // destructor could add a close to the journal.
    return Node::open(f);
}

TEST(CppCategory, NamesEveryCodeAndSaysWhichCallFailed) {
    const std::error_category &cat = vyk::jtag::category();
    EXPECT_STREQ(cat.name(), "vyk_jtag");
    const struct {
        errc e;
        int code;
        const char *message;
    } table[] = {
        {errc::hardware, -99, "JTAG_ERR_HARDWARE (-99)"},
        {errc::node, -96, "JTAG_ERR_NODE (-96)"},
        {errc::node_list, -95, "JTAG_ERR_NODE_LIST (-95)"},
        {errc::lock, -93, "JTAG_ERR_LOCK (-93)"},
        {errc::unlock, -92, "JTAG_ERR_UNLOCK (-92)"},
        {errc::instruction, -91, "JTAG_ERR_INSTRUCTION (-91)"},
        {errc::scan, -90, "JTAG_ERR_SCAN (-90)"},
        {errc::write_buffer, -1, "JTAG_ERR_WRITE_BUFFER (-1)"},
        {errc::read_buffer, -2, "JTAG_ERR_READ_BUFFER (-2)"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(cat.message(row.code), row.message);
        const Error e(row.code, "jtag_tovera_read");
        EXPECT_EQ(e.code(), row.e);
        // Error categories are compared by address, so the exception has to carry this very
        // object; another one with the same name would make equal codes compare as different.
        EXPECT_EQ(&e.code().category(), &cat);
        EXPECT_EQ(e.code().value(), row.code);
        EXPECT_STREQ(e.call(), "jtag_tovera_read");
        EXPECT_EQ(std::string(e.what()), std::string("jtag_tovera_read: ") + row.message);
    }
    // jtag_close hands on the server's own codes, which have no name.
    EXPECT_EQ(cat.message(203), "code 203");
    EXPECT_EQ(cat.message(0), "success");
    // Both sides hold the number -93. They differ because the category is part of the comparison.
    EXPECT_NE(std::error_code(errc::lock), std::error_code(JTAG_ERR_LOCK, std::generic_category()));
    // Caught as the standard exception it derives from.
    try {
        throw Error(JTAG_ERR_SCAN, "jtag_command");
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), errc::scan);
    }
}

TEST(CppNode, OpenFillsTheAccessorsAndPassesTheFilters) {
    Generic g;
    // Hardware, server and port are given in part, and the accessors below return the full names:
    // "Sim" finds "SimCable", "local" finds "localhost" and "sim" finds "sim-0".
    Filter f;
    f.hardware = "Sim";
    f.server = "local";
    f.port = "sim";
    f.device = "SIMDEV";
    f.type = 9;
    f.instance = 0;
    f.app_name = "cpp_test";
    Node node = open_quiet(f);
    ASSERT_TRUE(node.is_open());
    EXPECT_EQ(node.manufacturer_id(), 110);
    EXPECT_EQ(node.type_id(), 9);
    EXPECT_EQ(node.version(), 1);
    EXPECT_EQ(node.instance_id(), 0);
    EXPECT_EQ(node.hardware_name(), "SimCable");
    EXPECT_EQ(node.server_name(), "localhost");
    EXPECT_EQ(node.port_name(), "sim-0");
    EXPECT_EQ(node.device_name(), "SIMDEV");
    EXPECT_EQ(node.offset(), 0);
    EXPECT_EQ(node.data_length(), 0);
    // The application name cannot be read back from the Node, so the journal's open_node entry is
    // searched for it.
    bool named = false;
    for (auto &e : g.board->journal())
        if (e.op == Op::open_node) named = e.text == "cpp_test";
    EXPECT_TRUE(named);
}

TEST(CppNode, EmptyTextFiltersMatchAnAbsentName) {
    // An entry without a server: an empty Filter::server is "any" (NULL),
    // never the "" that would refuse it.
    auto board = std::make_shared<vyk_sim::Board>();
    auto dev = board->add_device(board->add_hardware("SimCable", "sim-0", std::nullopt), 0x10001ffd,
                                 std::nullopt);
    board->add_node(dev, 0, vyk_sim::node_info(0, 110, 9, 1),
                    std::make_shared<vyk_sim::GenericNode>());
    vyk_sim::install(board);
    {
        Node node = open_quiet();
        EXPECT_EQ(node.server_name(), "");
        EXPECT_EQ(node.device_name(), "");
    }
    vyk_sim::install(nullptr);
}

TEST(CppNode, EveryFailureOfOpenThrowsAndLeavesNothingOpen) {
    const struct {
        const char *what;
        Op op;
        uint64_t call; // the k-th call of op fails (0: none)
        // With -1 the type filter accepts the board's node, so the open gets as far as the armed
        // step. The 7 matches nothing, since the one node on the board has type 9.
        int type;
        errc expected;
    } table[] = {
        {"hardware list", Op::get_hardware, 1, -1, errc::hardware},
        {"no node matches", Op::get_hardware, 0, 7, errc::node},
        {"node open", Op::open_node, 1, -1, errc::node},
        {"node list", Op::get_nodes, 1, -1, errc::node_list},
        {"node_info", Op::get_node_info, 1, -1, errc::node_list},
        {"chain release after the match", Op::unlock_chain, 1, -1, errc::unlock},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        Generic g;
        // The row with call 0 arms nothing; there the failure comes from the filter alone.
        if (row.call != 0) g.board->fail_call(row.op, row.call, 5);
        Filter f;
        f.type = row.type;
        try {
            open_quiet(f);
            ADD_FAILURE() << "no exception";
        } catch (const Error &e) {
            EXPECT_EQ(e.code(), row.expected);
            EXPECT_STREQ(e.call(), "jtag_init");
        }
        // Checked after the exception has been handled. In the chain release row the device had
        // already been opened, so a missing close would show here as a handle left open.
        EXPECT_EQ(g.board->open_handles(), 0u);
    }
}

TEST(CppNode, AMatchWhoseChainReleaseFailsIsClosedOnce) {
    Generic g;
    g.board->fail_call(Op::unlock_chain, 1, 5);
    EXPECT_THROW(open_quiet(), Error);
    const uint64_t handle = g.last_open();
    ASSERT_NE(handle, 0u);
    // The match was opened before the release failed, and the caller gets no Node that could close
    // it, so open() has to do so before it throws. Comparing the whole list catches a second close
    // as well as a missing one.
    EXPECT_EQ(g.closes(), std::vector<uint64_t>{handle});
}

TEST(CppNode, MovesAndDestructionCloseExactlyOnce) {
    Generic g;
    uint64_t first = 0;
    {
        Node a = open_quiet();
        first = g.last_open();
        Node b(std::move(a));
        // Looking at a after the move is deliberate: a Node that was moved from must report itself
        // closed, or its destructor would close the handle that b now owns.
        EXPECT_FALSE(a.is_open());
        EXPECT_TRUE(b.is_open());
        Node c;
        c = std::move(b);
        EXPECT_TRUE(c.is_open());
        EXPECT_TRUE(g.closes().empty());
    }
    // Three Nodes have gone out of scope, but a and b were empty by then, so only c closed the
    // handle.
    EXPECT_EQ(g.closes(), std::vector<uint64_t>{first});

    // Assigning onto an open Node closes the node it held, once; the moved-in
    // node is closed when its new owner goes.
    g.board->clear_journal();
    {
        Node a = open_quiet();
        // The handle has to be noted before the next open, because last_open() would then return
        // the handle of b.
        const uint64_t ha = g.last_open();
        Node b = open_quiet();
        const uint64_t hb = g.last_open();
        a = std::move(b);
        // The old node is closed by the assignment itself, not later when a is destroyed, and the
        // handle taken over from b stays open.
        EXPECT_EQ(g.closes(), std::vector<uint64_t>{ha});
        a = std::move(a); // self-move keeps the node
        EXPECT_TRUE(a.is_open());
        // Clearing the journal drops the close of ha, so the list below can contain nothing but
        // the close of hb.
        g.board->clear_journal();
        a.close();
        EXPECT_FALSE(a.is_open());
        a.close(); // nothing more to close
        EXPECT_EQ(g.closes(), std::vector<uint64_t>{hb});
    }
    // The destructors of a and b have run since and must have added no close: a was closed by hand
    // and b was emptied by the move.
    EXPECT_EQ(g.closes().size(), 1u);
    EXPECT_EQ(g.board->open_handles(), 0u);
}

TEST(CppNode, AnExceptionLeavesTheNodeClosed) {
    Generic g;
    try {
        Node node = open_quiet();
        g.board->fail_next(Op::access_dr, 1, 5);
        vyk_test::Stdout quiet;
        node.command(0, 8);
        ADD_FAILURE() << "no exception";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), errc::scan);
    }
    // Unwinding destroyed the Node before the handler was entered, so its close is already in the
    // journal here.
    EXPECT_EQ(g.closes().size(), 1u);
    EXPECT_EQ(g.board->open_handles(), 0u);
}

TEST(CppNode, AFailedCloseThrowsTheServerCodeAndIsNotRepeated) {
    Generic g;
    {
        Node node = open_quiet();
        g.board->fail_next(Op::close_device, 1, 77);
        vyk_test::Stdout quiet;
        try {
            node.close();
            ADD_FAILURE() << "no exception";
        } catch (const Error &e) {
            // The server's 77 comes through unchanged; unlike a failed scan or lock, it is not
            // replaced by one of the library's own codes.
            EXPECT_EQ(e.code().value(), 77);
            EXPECT_STREQ(e.what(), "jtag_close: code 77");
        }
        // The Node gives up its handle even though the close failed. This is what keeps the
        // destructor from making a second attempt.
        EXPECT_FALSE(node.is_open());
    }
    // The destructor did not try again.
    EXPECT_EQ(g.closes().size(), 1u);
}

TEST(CppNode, CommandShiftsAndCapturesWholeBytes) {
    Generic g;
    Node node = open_quiet();
    g.board->clear_journal();
    // 32 captured bits, then the first 12 bits shifted in.
    const std::vector<uint8_t> in = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // A 44-bit scan fills 6 bytes. The register's 32 bits come out first as 0x5a, 0, 0, 0, then
    // the first 12 bits of in follow: 0x11 whole and the low half of 0x22, which gives 0x02.
    std::vector<uint8_t> out = node.command(3, 44, in);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x5a, 0, 0, 0, 0x11, 0x02}));
    out = node.command(3, 12); // zeros shifted in
    EXPECT_EQ(out, (std::vector<uint8_t>{0x5a, 0x00}));
    // A scan of no bits returns an empty vector but still reaches the server, which is why three
    // scans are expected below.
    EXPECT_TRUE(node.command(3, 0).empty());

    std::vector<vyk_sim::JournalEntry> scans;
    for (auto &e : g.board->journal())
        if (e.op == Op::access_dr) scans.push_back(e);
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[0].args.at(1), 44u);
    // Only 44 of the 48 bits in the buffer are compared; the upper half of 0x66 lies beyond the
    // scan.
    EXPECT_EQ(vyk_test::bit_string(scans[0].written, 44), vyk_test::bit_string(in, 44));
    EXPECT_EQ(vyk_test::bit_string(scans[1].written, 12), std::string(12, '0'));

    // A write buffer short of the scan is refused before any server call.
    const uint64_t before = g.board->total_calls();
    // 17 bits need three bytes and two are given, so the scan would read past the end of the
    // buffer.
    EXPECT_THROW(node.command(3, 17, {1, 2}), std::invalid_argument);
    EXPECT_EQ(g.board->total_calls(), before);
}

TEST(CppNode, CommandFailuresThrowTheirCodes) {
    const struct {
        Op op;
        errc expected;
    } table[] = {
        {Op::lock, errc::lock},
        {Op::access_overlay, errc::instruction},
        {Op::access_dr, errc::scan},
        {Op::unlock, errc::unlock},
    };
    Generic g;
    Node node = open_quiet();
    // One Node serves all four rows, listed in the order in which a command takes these steps. A
    // failed command must leave it open and able to get as far as the next row's step.
    for (const auto &row : table) {
        SCOPED_TRACE(vyk_sim::op_name(row.op));
        g.board->fail_next(row.op, 1, 5);
        vyk_test::Stdout quiet;
        try {
            node.command(1, 8, {0xff});
            ADD_FAILURE() << "no exception";
        } catch (const Error &e) {
            EXPECT_EQ(e.code(), row.expected);
            EXPECT_STREQ(e.call(), "jtag_command");
        }
    }
}

TEST(CppNode, TheRecordServesCCallsAndFollowsAMove) {
    Generic g;
    Node node = open_quiet();
    jtag_node &r = node.record();
    EXPECT_EQ(r.type_id, 9);
    uint8_t in[4] = {0x11, 0x22, 0x33, 0x44}, out[4] = {};
    ASSERT_EQ(jtag_command(&r, 3, 32, in, out), 0);
    EXPECT_EQ(out[0], 0x5a);

    Node moved = std::move(node);
    EXPECT_EQ(&moved.record(), &r);
    EXPECT_THROW(node.record(), std::logic_error);
    moved.close();
    EXPECT_EQ(g.closes().size(), 1u);
    EXPECT_THROW(moved.record(), std::logic_error);
    EXPECT_THROW(Node().record(), std::logic_error);
}

TEST(CppNode, ANodeThatIsNotOpenMakesNoCall) {
    Generic g;
    Node never;
    EXPECT_FALSE(never);
    EXPECT_EQ(never.hardware_name(), "");
    EXPECT_THROW(never.command(0, 8), std::logic_error);
    EXPECT_THROW(never.bus(), std::logic_error);

    Node node = open_quiet();
    // The channel is made while the node is open and kept across the close. Closing under a living
    // channel is allowed; using the channel afterwards must throw without a call to the server.
    vyk::jtag::Bus bus = node.bus();
    node.close();
    const uint64_t before = g.board->total_calls();
    EXPECT_THROW(node.command(0, 8), std::logic_error);
    EXPECT_THROW(node.pio(), std::logic_error);
    EXPECT_THROW(bus.set_address(0), std::logic_error);
    EXPECT_EQ(g.board->total_calls(), before);
}

TEST(CppNode, ChannelsFollowAMovedNode) {
    Generic g;
    Node b; // declared first: it goes after the bus
    Node a = open_quiet();
    vyk::jtag::Bus bus = a.bus();
    b = std::move(a);
    const uint64_t before = g.board->calls(Op::access_dr);
    bus.set_mode(1);
    EXPECT_EQ(g.board->calls(Op::access_dr), before + 1);
    vyk::jtag::Bus copy = bus;
    copy = bus;
    // A channel moved from goes on serving the node, as a copy does.
    vyk::jtag::Bus moved = std::move(copy);
    copy.set_mode(0);
    moved.set_mode(1);
    EXPECT_EQ(g.board->calls(Op::access_dr), before + 3);
}

// A channel may outlive its Node however the Node ends: the end closes the
// node at once, once; the channel's calls then throw std::logic_error with
// no server call, also when a new Node has been opened since (whose record
// may take the freed one's place on the heap), and the channels go after
// the Node in any order.
TEST(CppNode, AChannelOutlivingItsNodeThrowsAndNeverReachesAnotherNode) {
    const struct {
        const char *how;
        void (*end)(Node &);
    } table[] = {
        {"assigned over", [](Node &n) { n = Node(); }},
        {"moved into a Node that goes first", [](Node &n) { Node m = std::move(n); }},
        {"closed", [](Node &n) { n.close(); }},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.how);
        Generic g;
        std::optional<Node> node(open_quiet());
        const uint64_t handle = g.last_open();
        vyk::jtag::Bus bus = node->bus();
        vyk::jtag::Bus copy = bus;
        const int32_t offset = bus.offset();
        row.end(*node);
        EXPECT_EQ(g.closes(), std::vector<uint64_t>{handle});
        node.reset(); // the Node itself goes before its channels

        Node other = open_quiet();
        const uint64_t before = g.board->total_calls();
        EXPECT_THROW(bus.read(0x40, 4), std::logic_error);
        EXPECT_THROW(copy.set_address(0), std::logic_error);
        EXPECT_THROW(bus.status(), std::logic_error);
        EXPECT_EQ(g.board->total_calls(), before);
        EXPECT_EQ(bus.offset(), offset); // the record's figures stay readable
        copy = bus;
        other.close();
        EXPECT_EQ(g.closes().size(), 2u);
        EXPECT_EQ(g.board->open_handles(), 0u);
    }
}

} // namespace
