// SPDX-License-Identifier: Apache-2.0
// jtag_init and jtag_close: the walk, the filters, the listing, the record
// and every failure path with its clean-up.
#include <cinttypes>
#include <cstdio>

#include "support.hpp"

using vyk_sim::Board;
using vyk_sim::GenericNode;
using vyk_sim::node_info;
using vyk_sim::Op;
using vyk_test::Stdout;

namespace {

// Runs jtag_init and jtag_close against a simulated board of hardware entries, devices and nodes,
// and checks the result, the node record, the printed text and the server calls. The fixture fills
// the record with known leftovers, builds and installs its board and then turns on the journal.
// Tests plant failures with fail_next before they call init, and compare counters and journal
// afterwards. A node that is found stays open, so it has to be closed while its board is still
// installed.
std::shared_ptr<GenericNode> generic() { return std::make_shared<GenericNode>(); }

// Two hardware entries: "CableA" on server "alpha" with device DEV_A holding
// a node of another maker (id 5) and a type 1 node (id 7); and a second entry
// without a server name holding device DEV_B with a type 2 instance 3 node.
struct InitTest : testing::Test {
    std::shared_ptr<Board> board = std::make_shared<Board>();
    jtag_node node;

    InitTest() {
        std::memset(&node, 0xcc, sizeof node); // what the host left in the record
        // Init must leave these three widths alone; expect_record_reset_only looks for the same
        // values again.
        node.address_width = 11;
        node.data_width = 22;
        node.mode_width = 3;
        // Known names let a test show that a failed search stored none of its own.
        std::strcpy(node.hardware_name, "left-hw");
        std::strcpy(node.server_name, "left-srv");
        std::strcpy(node.port_name, "left-port");
        std::strcpy(node.device_name, "left-dev");
        const size_t a = board->add_hardware("CableA", "sim-1", "alpha");
        const size_t da = board->add_device(a, 0x10011ffd, "DEV_A");
        // The node_info arguments are instance, manufacturer, type and version, so this node lists
        // as 2a:01:01:00 and the one on DEV_B as 6e:02:00:03.
        board->add_node(da, 5, node_info(0, 42, 1, 1), generic());
        board->add_node(da, 7, node_info(0, 110, 1, 1), generic());
        const size_t b = board->add_hardware("CableB", "sim-2", std::nullopt);
        const size_t db = board->add_device(b, 0x10012ffd, "DEV_B");
        board->add_node(db, 9, node_info(3, 110, 2, 0), generic());
        vyk_sim::install(board);
        // chain and count_failed_locks read the journal, so it has to be on before the first init.
        board->enable_journal();
    }
    ~InitTest() override {
        // The handle alone does not show that a node is open, since before any init it holds the
        // 0xcc fill; the board's count is therefore asked first. The close must come before the
        // board is taken away.
        if (board->open_handles() != 0 && node.handle != nullptr) jtag_close(&node);
        vyk_sim::install(nullptr);
    }

    // Captures standard output around this one call, so the text in out belongs to it alone. A
    // null filter, or -1 for type or instance, leaves that property unchecked.
    int init(const char *hw, const char *srv, const char *port, const char *dev, int32_t type,
             int32_t instance, int verbose, std::string *out = nullptr) {
        Stdout cap;
        const int rc = jtag_init(hw, srv, port, dev, type, instance, "init_test", verbose, &node);
        const std::string text = cap.take();
        if (out) *out = text;
        return rc;
    }
    // Even with no filter set, init keeps only a node of manufacturer 110, so on the fixture's
    // board this finds the second node of DEV_A.
    int init_any(std::string *out = nullptr) {
        return init(nullptr, nullptr, nullptr, nullptr, -1, -1, 0, out);
    }
    // Counts from 0 and includes lock calls that failed; returns 0 if there were not that many.
    // Tests need it because the handle appears in messages and its value is known only at run
    // time.
    uintptr_t chain(size_t k) const { // chain handle of the k-th lock_chain call
        size_t seen = 0;
        for (const auto &e : board->journal())
            if (e.op == Op::lock_chain && seen++ == k) return uintptr_t(e.args[0]);
        return 0;
    }
    // Each chain lock that succeeded needs one unlock call, while a failed one needs none. With
    // two lock calls of which one failed, one unlock is due: 2 - 1 = 1.
    void expect_clean() const {
        EXPECT_FALSE(board->chain_locked(0));
        EXPECT_FALSE(board->chain_locked(1));
        EXPECT_EQ(board->calls(Op::lock_chain) - board->calls(Op::unlock_chain),
                  0u + count_failed_locks());
    }
    uint64_t count_failed_locks() const {
        uint64_t n = 0;
        for (const auto &e : board->journal()) n += e.op == Op::lock_chain && e.result != 0;
        return n;
    }
    // The reset of reserved, offset and data_length holds for failed calls too, even when the
    // hardware list cannot be read, so it does not depend on a match.
    void expect_record_reset_only() const {
        EXPECT_EQ(node.reserved, 0u);
        EXPECT_EQ(node.offset, 0);
        EXPECT_EQ(node.data_length, 0);
        EXPECT_EQ(node.address_width, 11u);
        EXPECT_EQ(node.data_width, 22);
        EXPECT_EQ(node.mode_width, 3u);
    }
    // For searches that end without a match: names are stored only for a node that is kept.
    void expect_names_untouched() const {
        EXPECT_STREQ(node.hardware_name, "left-hw");
        EXPECT_STREQ(node.server_name, "left-srv");
        EXPECT_STREQ(node.port_name, "left-port");
        EXPECT_STREQ(node.device_name, "left-dev");
    }
};

TEST_F(InitTest, FirstMatchingNodeStaysOpenWithItsIdentityAndNames) {
    std::string out;
    ASSERT_EQ(init_any(&out), 0);
    EXPECT_EQ(out, "");
    EXPECT_NE(node.handle, nullptr);
    EXPECT_EQ(node.manufacturer_id, 110);
    EXPECT_EQ(node.type_id, 1);
    EXPECT_EQ(node.version, 1);
    EXPECT_EQ(node.instance_id, 0);
    EXPECT_STREQ(node.hardware_name, "CableA");
    EXPECT_STREQ(node.server_name, "alpha");
    EXPECT_STREQ(node.port_name, "sim-1");
    EXPECT_STREQ(node.device_name, "DEV_A");
    expect_record_reset_only();
    // The other maker's node was opened and closed; the second hardware entry
    // was never reached; the chain was released once.
    EXPECT_EQ(board->calls(Op::open_node), 2u);
    EXPECT_EQ(board->calls(Op::close_device), 1u);
    EXPECT_EQ(board->calls(Op::lock_chain), 1u);
    EXPECT_EQ(board->calls(Op::unlock_chain), 1u);
    EXPECT_EQ(board->open_handles(), 1u);
    expect_clean();

    // The server saw the four claims and the claim count.
    for (const auto &e : board->journal())
        if (e.op == Op::open_node) {
            EXPECT_EQ(e.args[3], 4u);
            // The four claims take two words each and fill arguments 4 to 11: (1, 0), (1, 1), (1,
            // 2) and (1, 3).
            EXPECT_EQ(std::vector<uint64_t>(e.args.begin() + 4, e.args.begin() + 12),
                      (std::vector<uint64_t>{1, 0, 1, 1, 1, 2, 1, 3}));
            EXPECT_EQ(e.text, "init_test");
        }
    EXPECT_EQ(jtag_close(&node), 0);
    EXPECT_EQ(board->open_handles(), 0u);
}

// Asking for type 2 makes the walk pass the whole first entry, so both entries are listed. A node
// line gives manufacturer, type, version and instance in hexadecimal. An entry with no server name
// drops the "on" part, and the record stores an empty string for it.
TEST_F(InitTest, VerboseListingShowsEveryEntryDeviceAndOpenedNode) {
    std::string out;
    ASSERT_EQ(init(nullptr, nullptr, nullptr, nullptr, 2, -1, 1, &out), 0);
    EXPECT_EQ(out, "\nscanning jtag ..."
                   "\n  CableA on alpha [sim-1]"
                   "\n    DEV_A, (10011ffd)"
                   "\n      2a:01:01:00"
                   "\n      6e:01:01:00"
                   "\n  CableB [sim-2]"
                   "\n    DEV_B, (10012ffd)"
                   "\n      6e:02:00:03");
    EXPECT_STREQ(node.server_name, "");
    EXPECT_EQ(node.instance_id, 3);
}

TEST_F(InitTest, NoMatchSaysSoOnlyWhenVerbose) {
    std::string out;
    EXPECT_EQ(init(nullptr, nullptr, nullptr, nullptr, 77, -1, 0, &out), JTAG_ERR_NODE);
    EXPECT_EQ(out, "");
    EXPECT_EQ(init(nullptr, nullptr, nullptr, nullptr, 77, -1, 1, &out), JTAG_ERR_NODE);
    // The message is 22 characters long with its line break, so this also shows that nothing is
    // printed after it.
    EXPECT_EQ(out.rfind("\ncannot find JTAG node"), out.size() - 22);
    // The handle held the 0xcc fill before the first call, so init itself must have set it to
    // null.
    EXPECT_EQ(node.handle, nullptr);
    expect_names_untouched();
    expect_record_reset_only();
    EXPECT_EQ(board->open_handles(), 0u);
    expect_clean();
}

// One filter set and its outcome. A null string or -1 means no filter, and device is null where no
// node is expected.
struct FilterCase {
    const char *name;
    const char *hw, *srv, *port, *dev;
    int32_t type, instance;
    int expected;       // result
    const char *device; // device_name of the node kept
};

// Names match by case-sensitive substring: "bleB" finds CableB, "cablea" finds nothing. An empty
// filter accepts any name that is present but not an absent one. Numbers are compared without
// being cut to eight bits; otherwise 256 + 3 would become 3 and wrongly find DEV_B.
TEST_F(InitTest, FiltersSelectTheNode) {
    const FilterCase cases[] = {
        {"all null", nullptr, nullptr, nullptr, nullptr, -1, -1, 0, "DEV_A"},
        {"hardware substring", "bleB", nullptr, nullptr, nullptr, -1, -1, 0, "DEV_B"},
        {"empty hardware filter", "", nullptr, nullptr, nullptr, -1, -1, 0, "DEV_A"},
        {"case-sensitive", "cablea", nullptr, nullptr, nullptr, -1, -1, JTAG_ERR_NODE, nullptr},
        {"server given skips an entry with none", "", "", nullptr, "DEV_B", -1, -1, JTAG_ERR_NODE,
         nullptr},
        {"server null accepts an entry with none", nullptr, nullptr, nullptr, "DEV_B", -1, -1, 0,
         "DEV_B"},
        {"server substring", nullptr, "lph", nullptr, nullptr, -1, -1, 0, "DEV_A"},
        {"port", nullptr, nullptr, "m-2", nullptr, -1, -1, 0, "DEV_B"},
        {"device", nullptr, nullptr, nullptr, "V_B", -1, -1, 0, "DEV_B"},
        {"type", nullptr, nullptr, nullptr, nullptr, 2, -1, 0, "DEV_B"},
        {"type 1 never the other maker", nullptr, nullptr, nullptr, "DEV_A", 1, 0, 0, "DEV_A"},
        {"type 256 never matches", nullptr, nullptr, nullptr, nullptr, 256, -1, JTAG_ERR_NODE,
         nullptr},
        {"instance", nullptr, nullptr, nullptr, nullptr, -1, 3, 0, "DEV_B"},
        {"instance 256 never matches", nullptr, nullptr, nullptr, nullptr, -1, 256 + 3,
         JTAG_ERR_NODE, nullptr},
        {"every filter at once", "Cable", "alpha", "sim", "DEV", 1, 0, 0, "DEV_A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int rc = init(c.hw, c.srv, c.port, c.dev, c.type, c.instance, 0);
        EXPECT_EQ(rc, c.expected);
        if (rc == 0) {
            EXPECT_STREQ(node.device_name, c.device);
            // The cases share one board and one record, so each kept node is closed before the
            // next init overwrites its handle.
            EXPECT_EQ(jtag_close(&node), 0);
        }
        EXPECT_EQ(board->open_handles(), 0u);
        expect_clean();
    }
}

TEST(InitNames, AbsentNamesListAsNullAndStoreEmptyAndLongNamesAreCut) {
    auto board = std::make_shared<Board>();
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const size_t hw = board->add_hardware(std::nullopt, std::nullopt, forty);
    const size_t dev = board->add_device(hw, 0x10013ffd, std::nullopt);
    board->add_node(dev, 1, node_info(0, 110, 4, 1), generic());
    vyk_sim::install(board);
    jtag_node node;
    // A fill without zero bytes shows that the empty names checked below were really written.
    std::memset(&node, 0x55, sizeof node);
    Stdout cap;
    ASSERT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "t", 1, &node), 0);
    EXPECT_EQ(cap.take(), "\nscanning jtag ...\n  (null) on " + forty +
                              " [(null)]\n    (null), (10013ffd)\n      6e:04:01:00");
    EXPECT_STREQ(node.hardware_name, "");
    EXPECT_STREQ(node.port_name, "");
    EXPECT_STREQ(node.device_name, "");
    // The record keeps 31 characters and the terminator, while the listing above shows all 40.
    EXPECT_EQ(std::string(node.server_name), forty.substr(0, 31));
    // A given filter, even empty, never matches an absent name.
    EXPECT_EQ(jtag_close(&node), 0);
    Stdout quiet;
    EXPECT_EQ(jtag_init("", nullptr, nullptr, nullptr, -1, -1, "t", 0, &node), JTAG_ERR_NODE);
    EXPECT_EQ(jtag_init(nullptr, nullptr, nullptr, "", -1, -1, "t", 0, &node), JTAG_ERR_NODE);
    quiet.take();
    vyk_sim::install(nullptr);
}

// The word splits into instance in bits 0 to 7, manufacturer in 8 to 18, type in 19 to 26 and
// version in 27 to 31. The single-bit rows probe the edges: bit 18 is the top of the manufacturer,
// 1024, and bit 19 the lowest of the type. All ones must give 255, 2047, 255 and 31, with no field
// turning negative.
TEST(InitDecode, NodeInfoFieldsTakeEveryBitWithoutSign) {
    struct Case {
        uint32_t word;
        unsigned instance, manufacturer, type, version;
    } cases[] = {
        {0xffffffffu, 255, 2047, 255, 31},
        {1u << 18, 0, 1024, 0, 0},
        {1u << 19, 0, 0, 1, 0},
        {1u << 27, 0, 0, 0, 1},
        {1u << 7, 128, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        auto board = std::make_shared<Board>();
        board->add_node(board->add_device(board->add_hardware("h", "p", "s"), 1, "d"), 0, c.word,
                        generic());
        vyk_sim::install(board);
        jtag_node node{};
        Stdout cap;
        // No row has manufacturer 110, so init finds no match and its result is not checked. The
        // identity fields still hold what was decoded from the last node it looked at.
        jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "t", 1, &node);
        cap.take();
        EXPECT_EQ(node.instance_id, c.instance);
        EXPECT_EQ(node.manufacturer_id, c.manufacturer);
        EXPECT_EQ(node.type_id, c.type);
        EXPECT_EQ(node.version, c.version);
        // Init keeps a node of manufacturer 110 open, so a row with that value has to be closed
        // before its board is replaced.
        if (node.manufacturer_id == 110) jtag_close(&node);
    }
    vyk_sim::install(nullptr);
}

// The search stops at its first server call. The "scanning" heading is missing although verbose is
// on, because it is printed only once the list has been read.
TEST_F(InitTest, HardwareListFailure) {
    board->fail_next(Op::get_hardware, 1, 17);
    std::string out;
    EXPECT_EQ(init(nullptr, nullptr, nullptr, nullptr, -1, -1, 1, &out), JTAG_ERR_HARDWARE);
    EXPECT_EQ(out, "\nkji_get_hardware(), err=17 ");
    EXPECT_EQ(board->total_calls(), 1u);
    expect_record_reset_only();
    expect_names_untouched();
}

// An empty hardware list is not an error of its own: the walk has nothing to visit and ends as a
// search without a match.
TEST_F(InitTest, NoHardwareAtAll) {
    vyk_sim::install(std::make_shared<Board>());
    std::string out;
    EXPECT_EQ(init(nullptr, nullptr, nullptr, nullptr, -1, -1, 1, &out), JTAG_ERR_NODE);
    EXPECT_EQ(out, "\nscanning jtag ...\ncannot find JTAG node");
}

// A chain that cannot be locked is reported and passed over, so both entries are tried and the
// result is "no node" and not a lock error. Nothing was locked, so nothing is released or read.
TEST_F(InitTest, EveryChainLockFails) {
    board->fail_next(Op::lock_chain, 2, 4);
    std::string out;
    EXPECT_EQ(init_any(&out), JTAG_ERR_NODE);
    EXPECT_EQ(out, "\nkji_lock_chain(), err=4\nkji_lock_chain(), err=4");
    EXPECT_EQ(board->calls(Op::unlock_chain), 0u);
    EXPECT_EQ(board->calls(Op::read_device_chain), 0u);
}

// Code 87 passes over the entry silently and 19 prints a message, but both release the chain and
// go on to DEV_B. That makes two unlocks, one for each entry.
TEST_F(InitTest, DeviceChainPassedOverOrFailedGoesOnWithTheNextEntry) {
    const struct {
        KJI_ERROR code;
        const char *message;
    } cases[] = {{87, ""}, {19, "\nkji_read_device_chain(), err=19 "}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Without the reset the second case would also count the two unlocks of the first.
        board->reset_counters();
        board->fail_next(Op::read_device_chain, 1, c.code);
        std::string out;
        ASSERT_EQ(init_any(&out), 0);
        EXPECT_EQ(out, c.message);
        EXPECT_STREQ(node.device_name, "DEV_B");
        EXPECT_EQ(board->calls(Op::unlock_chain), 2u);
        expect_clean();
        jtag_close(&node);
    }
}

// Unlike a failed device chain, a failed node list ends the whole search. The chain is still
// released once, and the failure of that release does not replace the node list error.
TEST_F(InitTest, NodeListFailureReleasesTheChainAndIgnoresItsAnswer) {
    board->fail_next(Op::get_nodes, 1, 21);
    board->fail_next(Op::unlock_chain, 1, 50); // answer ignored, no message
    std::string out;
    EXPECT_EQ(init_any(&out), JTAG_ERR_NODE_LIST);
    EXPECT_EQ(out, "\nkji_get_nodes(), err=21 ");
    EXPECT_EQ(board->calls(Op::unlock_chain), 1u);
    EXPECT_EQ(board->calls(Op::open_node), 0u);
    expect_names_untouched();
}

// Code 43 skips just this node. It never opened, so there is nothing to close and its information
// is not asked for.
TEST_F(InitTest, NodeNotOpenedIsPassedOverSilently) {
    board->fail_next(Op::open_node, 1, 43);
    std::string out;
    ASSERT_EQ(init(nullptr, nullptr, nullptr, nullptr, -1, -1, 1, &out), 0);
    // The first node is neither listed nor closed; the second one matches.
    EXPECT_EQ(out, "\nscanning jtag ...\n  CableA on alpha [sim-1]\n    DEV_A, (10011ffd)"
                   "\n      6e:01:01:00");
    EXPECT_EQ(board->calls(Op::close_device), 0u);
    EXPECT_EQ(board->calls(Op::get_node_info), 1u);
}

// Code 44, unlike 43, stops the search at once, with the same result as finding nothing. The chain
// lock is still given back.
TEST_F(InitTest, OpenFailureEndsTheSearch) {
    board->fail_next(Op::open_node, 1, 44);
    std::string out;
    EXPECT_EQ(init_any(&out), JTAG_ERR_NODE);
    // The handle is printed as the number it holds: null here.
    EXPECT_EQ(out, "\nkji_open_node(), err=44, kji_node_id=0");
    EXPECT_EQ(board->calls(Op::unlock_chain), 1u);
    EXPECT_EQ(board->open_handles(), 0u);
    expect_clean();
}

TEST_F(InitTest, NodeInfoFailureClosesTheNodeThenReleasesTheChain) {
    board->fail_next(Op::get_node_info, 1, 31);
    board->fail_next(Op::close_device, 1, 32); // ignored
    std::string out;
    EXPECT_EQ(init_any(&out), JTAG_ERR_NODE_LIST);
    EXPECT_EQ(out, "\nkji_get_node_info(), err=31 ");
    // Only the two clean-up calls are collected, in journal order: the node must be closed before
    // its chain is released.
    std::vector<Op> tail;
    for (const auto &e : board->journal())
        if (e.op == Op::close_device || e.op == Op::unlock_chain) tail.push_back(e.op);
    EXPECT_EQ(tail, (std::vector<Op>{Op::close_device, Op::unlock_chain}));
    // The handle is cleared even though the close itself failed, so the caller is not left with a
    // node to close.
    EXPECT_EQ(node.handle, nullptr);
    expect_clean();
}

// The failing close is that of the node from manufacturer 42, which is opened first. It prints
// nothing, and the search goes on to the next node.
TEST_F(InitTest, FailedCloseOfANonMatchingNodeIsIgnored) {
    board->fail_next(Op::close_device, 1, 33);
    std::string out;
    ASSERT_EQ(init_any(&out), 0);
    EXPECT_EQ(out, "");
    EXPECT_STREQ(node.device_name, "DEV_A");
    EXPECT_EQ(node.type_id, 1);
}

// An error result does not always mean that no node is open: here the match is complete, with
// handle and names stored, and the caller still has to close it.
TEST_F(InitTest, ReleaseFailureAfterAMatchLeavesTheNodeOpen) {
    board->fail_next(Op::unlock_chain, 1, 61);
    std::string out;
    EXPECT_EQ(init_any(&out), JTAG_ERR_UNLOCK);
    char expected[96];
    std::snprintf(expected, sizeof expected, "\nkji_unlock_chain(), err=61, chain_id=%" PRIxPTR,
                  chain(0));
    EXPECT_EQ(out, expected);
    EXPECT_NE(node.handle, nullptr);
    EXPECT_STREQ(node.device_name, "DEV_A");
    EXPECT_EQ(board->open_handles(), 1u);
    EXPECT_EQ(jtag_close(&node), 0);
    // The planted failure left the chain locked. A direct unlock that succeeds proves it, and
    // releases the chain.
    EXPECT_EQ(kji_unlock_chain(reinterpret_cast<KJI_CHAIN>(chain(0))), 0); // still held
}

// No device on the first entry matches DEV_B, so its chain is released before the walk would move
// on. When that release fails the search ends, although the second entry holds the wanted device.
TEST_F(InitTest, ReleaseFailureAfterAChainWithoutMatchEndsTheSearch) {
    board->fail_next(Op::unlock_chain, 1, 62);
    std::string out;
    EXPECT_EQ(init(nullptr, nullptr, nullptr, "DEV_B", -1, -1, 0, &out), JTAG_ERR_UNLOCK);
    char expected[96];
    std::snprintf(expected, sizeof expected, "\nkji_unlock_chain(), err=62, chain_id=%" PRIxPTR,
                  chain(0));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(node.handle, nullptr);
    EXPECT_EQ(board->open_handles(), 0u);
    EXPECT_EQ(board->calls(Op::lock_chain), 1u); // the second entry was not searched
    expect_names_untouched();
    // Gives back the chain lock that the planted failure left behind.
    kji_unlock_chain(reinterpret_cast<KJI_CHAIN>(chain(0)));
}

// jtag_close returns the server's own code, here 1234, and not one of the library's error values.
// The record stays byte for byte the same, so the handle is still there and a second close
// succeeds.
TEST_F(InitTest, FailedCloseHandsOnTheServerCodeAndLeavesTheRecord) {
    ASSERT_EQ(init_any(), 0);
    board->fail_next(Op::close_device, 1, 1234);
    jtag_node before = node;
    Stdout cap;
    EXPECT_EQ(jtag_close(&node), 1234);
    EXPECT_EQ(cap.take(), "\nkji_close_device(), err=1234");
    EXPECT_EQ(std::memcmp(&before, &node, sizeof node), 0);
    EXPECT_EQ(jtag_close(&node), 0);
}

// Code that uses the record through fixed offsets breaks if a field moves. The numbers need 8-byte
// pointers: handle runs from 16 to 24, after padding behind version at 9. The device name takes
// the 32 bytes from 120 to 152.
TEST(InitLayout, RecordHasTheFixedLayout) {
    EXPECT_EQ(offsetof(jtag_node, reserved), 0u);
    EXPECT_EQ(offsetof(jtag_node, instance_id), 4u);
    EXPECT_EQ(offsetof(jtag_node, manufacturer_id), 6u);
    EXPECT_EQ(offsetof(jtag_node, type_id), 8u);
    EXPECT_EQ(offsetof(jtag_node, version), 9u);
    EXPECT_EQ(offsetof(jtag_node, handle), 16u);
    EXPECT_EQ(offsetof(jtag_node, hardware_name), 24u);
    EXPECT_EQ(offsetof(jtag_node, device_name), 120u);
    EXPECT_EQ(offsetof(jtag_node, offset), 152u);
    EXPECT_EQ(offsetof(jtag_node, mode_width), 168u);
    EXPECT_EQ(sizeof(jtag_node), 176u);
}

} // namespace
