// SPDX-License-Identifier: Apache-2.0
// Faults named in a board file.
#include "support.hpp"

namespace {

// Builds one-device boards whose fault list comes from JSON text, and checks which library calls
// then fail. three_scans takes a fault list through parsing, installs the board, opens a node and
// returns the result of three scans in order, so a test compares the whole sequence at once. The
// malformed lists stop at parsing, where only the error text matters. The installed board is
// shared by the whole program, so three_scans installs null before it returns.
std::shared_ptr<vyk_sim::Board> board_with(const std::string &faults) {
    return vyk_sim::parse_board(R"({ "hardware": [ { "hardware_name": "H", "devices": [
        { "device_id": "0x10001ffd", "nodes": [ { "kind": "generic", "type": 9 } ] } ] } ],
        "faults": )" + faults + "}",
                                "b.json");
}

// Three scans through the library; the results show which calls failed.
std::vector<int> three_scans(const std::string &faults) {
    auto board = board_with(faults);
    vyk_sim::install(board);
    vyk_test::Stdout out;
    jtag_node node{};
    std::vector<int> results;
    EXPECT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "t", 0, &node), 0);
    for (int i = 0; i < 3; ++i) {
        uint8_t bits[1] = {};
        results.push_back(jtag_command(&node, 0, 8, bits, bits));
    }
    EXPECT_EQ(jtag_close(&node), 0);
    vyk_sim::install(nullptr);
    return results;
}

TEST(BoardFileFaults, CallAndNextFailTheNamedCalls) {
    // Calls are counted from 1, so call 2 falls on the second scan and the third succeeds again.
    EXPECT_EQ(three_scans(R"([ { "op": "kji_access_dr", "call": 2, "code": 90 } ])"),
              (std::vector<int>{0, JTAG_ERR_SCAN, 0}));
    // The two failures hit the first two scans. jtag_init runs after the fault is installed and
    // must still return 0, so this expects that opening a node uses up no lock call.
    EXPECT_EQ(three_scans(R"([ { "op": "kji_lock", "next": 2, "code": 77 } ])"),
              (std::vector<int>{JTAG_ERR_LOCK, JTAG_ERR_LOCK, 0}));
}

TEST(BoardFileFaults, MalformedFaultsNameTheField) {
    struct Case {
        const char *faults, *message;
    } cases[] = {
        {R"([ { "op": "kji_nothing", "call": 1, "code": 5 } ])",
         "faults[0].op: must name a server call"},
        {R"([ { "op": "kji_lock", "code": 5 } ])", "faults[0].call: give either call or next"},
        {R"([ { "op": "kji_lock", "call": 1, "next": 1, "code": 5 } ])",
         "faults[0].call: give either"},
        {R"([ { "op": "kji_lock", "call": 0, "code": 5 } ])", "faults[0].call: must be from 1"},
        {R"([ { "op": "kji_lock", "call": 1 } ])", "faults[0].code: is missing"},
        {R"([ { "op": "kji_lock", "call": 1, "code": 5, "when": 1 } ])",
         "faults[0].when: unknown field"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        try {
            board_with(c.faults);
            ADD_FAILURE() << "no error";
        } catch (const vyk_sim::BoardError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace
