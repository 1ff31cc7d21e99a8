// SPDX-License-Identifier: Apache-2.0
// vyk-jtag as a process: scan, info, the common options, error lines and
// exit statuses.
#include "tool_run.hpp"

using vyk_test::board_path;
using vyk_test::lines_of;
using vyk_test::run_tool;
using vyk_test::TempDir;

namespace {

// Two hardware entries; the second has no server name and two devices.
const char *two_cables = R"({ "hardware": [
  { "hardware_name": "CableA", "port_name": "sim-0", "server_name": "alpha",
    "devices": [ { "device_id": "0x10004ffd", "device_name": "DEV-A",
      "nodes": [ { "kind": "generic", "type": 9, "version": 1, "instance": 0 },
                 { "kind": "generic", "type": 9, "version": 1, "instance": 4 } ] } ] },
  { "hardware_name": "CableB", "port_name": "sim-1",
    "devices": [ { "device_id": "0x10005ffd", "device_name": "DEV-B1", "nodes": [] },
                 { "device_id": "0x10006ffd", "device_name": "DEV-B2",
      "nodes": [ { "kind": "generic", "type": 7, "version": 2, "instance": 1, "manufacturer": 42 } ] } ] }
  ]
})";

// Gives "" for text without lines, because back() on an empty vector is undefined.
// BrokenBoardFilesFailTheSearch uses it to compare the tool's closing error line apart from the
// simulator's text before it.
std::string last_line(const std::string &text) {
    const auto lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// The whole output is compared, so the order of entries, the indentation and the line ends are all
// fixed here.
TEST(ToolScan, ListsEveryNodeOnStandardOutput) {
    TempDir dir;
    vyk_test::write_file(dir.file("b.json"), two_cables);
    const auto r = run_tool({"scan"}, dir.file("b.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    // A node line is manufacturer, type, version and instance, each as two hex digits. The last
    // node of two_cables has manufacturer 42, type 7, version 2 and instance 1, giving
    // 2a:07:02:01. The nodes that state no manufacturer come out with 6e, which is 110. DEV-B1 has
    // no nodes and still gets its line, and CableB has no "on" part because it has no server name.
    EXPECT_EQ(r.out, "scanning jtag ...\n"
                     "  CableA on alpha [sim-0]\n"
                     "    DEV-A, (10004ffd)\n"
                     "      6e:09:01:00\n"
                     "      6e:09:01:04\n"
                     "  CableB [sim-1]\n"
                     "    DEV-B1, (10005ffd)\n"
                     "    DEV-B2, (10006ffd)\n"
                     "      2a:07:02:01\n");
    EXPECT_EQ(r.err, "");
}

// The node options narrow the listing as they narrow the search of the
// other commands: by names contained, by numbers equal.
TEST(ToolScan, FiltersNarrowTheListing) {
    TempDir dir;
    vyk_test::write_file(dir.file("b.json"), two_cables);
    // The heading is expected even when nothing passes the filters. The text in a runs on through
    // the device line, as CableA has one device, while b stops at the hardware line because the
    // filter decides which of CableB's two devices follow.
    const std::string head = "scanning jtag ...\n",
                      a = "  CableA on alpha [sim-0]\n    DEV-A, (10004ffd)\n",
                      b = "  CableB [sim-1]\n";
    // Expected text without the heading. DEV-B1, which has no nodes, stays listed under a hardware
    // or device filter that fits it, but goes when a number is asked for: --instance 1 leaves only
    // DEV-B2. A hardware line goes as well once nothing under it passes, so --type 9 shows no
    // CableB.
    const struct {
        std::vector<std::string> filters;
        std::string out;
    } cases[] = {
        {{"--hardware", "CableB"},
         b + "    DEV-B1, (10005ffd)\n    DEV-B2, (10006ffd)\n      2a:07:02:01\n"},
        {{"--port", "sim-0"}, a + "      6e:09:01:00\n      6e:09:01:04\n"},
        // An entry without a server passes no --server.
        {{"--server", "alp"}, a + "      6e:09:01:00\n      6e:09:01:04\n"},
        {{"--device", "B2"}, b + "    DEV-B2, (10006ffd)\n      2a:07:02:01\n"},
        {{"--device", "DEV-B"},
         b + "    DEV-B1, (10005ffd)\n    DEV-B2, (10006ffd)\n      2a:07:02:01\n"},
        {{"--type", "9"}, a + "      6e:09:01:00\n      6e:09:01:04\n"},
        {{"--type", "9", "--instance", "4"}, a + "      6e:09:01:04\n"},
        {{"--instance", "1"}, b + "    DEV-B2, (10006ffd)\n      2a:07:02:01\n"},
        {{"--type", "7", "--hardware", "CableA"}, ""},
        {{"--device", "nothing"}, ""},
    };
    for (const auto &c : cases) {
        // Names the row in a failure message, since the rows share the same assertions.
        SCOPED_TRACE(testing::PrintToString(c.filters));
        std::vector<std::string> args{"scan"};
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        auto r = run_tool(args, dir.file("b.json"));
        // Status 0 holds for the two rows that match nothing too: an empty listing is a result for
        // scan, whereas info fails when no node matches.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, head + c.out);
        EXPECT_EQ(r.err, "");
    }
    // The same filters must narrow the JSON form. Type 9 leaves instances 0 and 4 of CableA, and
    // instance 4 leaves one of them.
    const auto r =
        run_tool({"scan", "--type", "9", "--instance", "4", "--json"}, dir.file("b.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    // This check also gives the one for instance 0 below its meaning: it fixes the spelling of the
    // key, with one space after the colon. With another spelling the search for instance 0 would
    // find nothing and pass whatever was listed.
    EXPECT_NE(r.out.find("\"instance\": 4"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("CableB"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"instance\": 0"), std::string::npos) << r.out;
}

TEST(ToolScan, TheDemoBoardByDefault) {
    const auto r = run_tool({"scan"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[1], "  SimCable on localhost [sim-0]");
    EXPECT_EQ(lines[3], "      6e:01:01:00");
    EXPECT_EQ(lines[4], "      6e:02:01:00");
    EXPECT_EQ(lines[5], "      6e:03:01:00");
}

// Covers two faults in the walk over the chains, one that it survives and one that ends it. In
// both, the failing server call is reported on standard error with its code.
TEST(ToolScan, ServerFailuresGoToStandardError) {
    TempDir dir;
    // A chain that cannot be locked is passed over: the walk still completes.
    std::string board = two_cables;
    // The last closing brace in the text is that of the outermost object, so the insertion adds a
    // member after "hardware"; hence the leading comma. The fault hits the first lock call, which
    // is the one for CableA.
    board.insert(board.rfind('}'),
                 R"(, "faults": [ { "op": "kji_lock_chain", "call": 1, "code": 204 } ])");
    vyk_test::write_file(dir.file("lock.json"), board);
    auto r = run_tool({"scan"}, dir.file("lock.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kji_lock_chain(), err=204\n");
    // The full listing has nine lines. Losing DEV-A and its two nodes leaves six, so the line for
    // CableA itself is still printed, and CableB is listed in full.
    EXPECT_EQ(lines_of(r.out).size(), 6u) << r.out;
    EXPECT_EQ(r.out.find("DEV-A"), std::string::npos);

    // A node list that cannot be read ends the walk: a failure.
    board = two_cables;
    // The board was set back to two_cables first, so this run has only the node list fault and not
    // the lock fault as well.
    board.insert(board.rfind('}'),
                 R"(, "faults": [ { "op": "kji_get_nodes", "call": 2, "code": 211 } ])");
    vyk_test::write_file(dir.file("nodes.json"), board);
    r = run_tool({"scan"}, dir.file("nodes.json"));
    EXPECT_EQ(r.status, 1);
    // Two lines in this order: the failing server call with the server's own code, 211, then the
    // tool's line with the library's code, -95. The exit status is 1 and carries neither code.
    EXPECT_EQ(r.err, "kji_get_nodes(), err=211\nvyk-jtag: jtag_init: JTAG_ERR_NODE_LIST (-95)\n");
}

// The values are those that scan shows, but the numbers are decimal here: manufacturer 110 is the
// 6e of the listing.
TEST(ToolInfo, ShowsIdentityAndNames) {
    TempDir dir;
    vyk_test::write_file(dir.file("b.json"), two_cables);
    // Instance 4 is the second node on CableA. A search that ignored the filter would stop at
    // instance 0 and fail the comparison.
    const auto r = run_tool({"info", "--instance", "4"}, dir.file("b.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "manufacturer:   110\n"
                     "type:           9\n"
                     "version:        1\n"
                     "instance:       4\n"
                     "hardware:       CableA\n"
                     "server:         alpha\n"
                     "port:           sim-0\n"
                     "device:         DEV-A\n"
                     "channel:        none\n");
    EXPECT_EQ(r.err, "");
}

// Only nodes of manufacturer 110 count for info, unlike scan. The type 7 node on CableB has
// manufacturer 42, so --type 7 finds nothing here although scan lists that node.
TEST(ToolInfo, FiltersMapOntoTheSearch) {
    TempDir dir;
    vyk_test::write_file(dir.file("b.json"), two_cables);
    const std::string b = dir.file("b.json");
    // With no filters, or with filters that both type 9 nodes pass, the first in board order is
    // taken, so the answer is instance 0. It takes --instance 4 to reach the second.
    const struct {
        std::vector<std::string> args;
        const char *instance; // "" when no node matches
    } cases[] = {
        {{}, "0"},
        {{"--hardware", "CableA"}, "0"},
        {{"--hardware", "ableA"}, "0"},
        {{"--hardware", "cablea"}, ""}, // case-sensitive
        {{"--server", "alp"}, "0"},
        {{"--port", "sim-1"}, ""}, // only the other manufacturer's node there
        {{"--device", "DEV-A"}, "0"},
        {{"--device", "DEV-B"}, ""},
        {{"--type", "9", "--instance", "4"}, "4"},
        {{"--type", "7"}, ""},
        {{"--instance", "5"}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"info"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run_tool(args, b);
        // Tests the first character of the string: "" marks a row where no node may match.
        if (*c.instance) {
            EXPECT_EQ(r.status, 0) << r.err;
            // The newline closes the number, so an expected 4 would not be satisfied by 40.
            EXPECT_NE(r.out.find(std::string("instance:       ") + c.instance + "\n"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The filters that follow differ from row to row, and AMissingNodeNamesTheFilters
            // compares them in full.
            EXPECT_EQ(
                r.err.rfind("vyk-jtag: jtag_init: JTAG_ERR_NODE (-96): no node matches --", 0), 0u)
                << r.err;
            EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        }
    }
}

// A text filter given as '' matches every name that is there, and no name
// that is absent: the first entry has no names, the second has all of them.
TEST(ToolInfo, AnEmptyTextFilterMatchesOnlyANameThatIsThere) {
    TempDir dir;
    // Both nodes have the same type and version and differ in instance, so the instance that info
    // prints tells which entry was chosen.
    vyk_test::write_file(dir.file("b.json"), R"({ "hardware": [
  { "port_name": "sim-0", "devices": [ { "device_id": "0x10004ffd",
      "nodes": [ { "kind": "generic", "type": 9, "version": 1, "instance": 1 } ] } ] },
  { "hardware_name": "CableB", "port_name": "sim-1", "server_name": "beta",
    "devices": [ { "device_id": "0x10005ffd", "device_name": "DEV-B",
      "nodes": [ { "kind": "generic", "type": 9, "version": 1, "instance": 2 } ] } ] } ] })");
    // Without a filter the first entry wins. An empty hardware, server or device filter passes
    // over it, as it lacks those names, and reaches instance 2. Both entries have a port name, so
    // an empty --port excludes neither and the answer is instance 1 again.
    const struct {
        std::vector<std::string> args;
        const char *instance;
    } cases[] = {
        {{"info"}, "1"},
        {{"info", "--hardware", ""}, "2"},
        {{"info", "--server", ""}, "2"},
        {{"info", "--device", ""}, "2"},
        {{"info", "--port", ""}, "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run_tool(c.args, dir.file("b.json"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("instance:       ") + c.instance + "\n"),
                  std::string::npos)
            << r.out;
    }
}

// The line for a node that is not there names the filters of the search.
TEST(ToolInfo, AMissingNodeNamesTheFilters) {
    TempDir dir;
    vyk_test::write_file(dir.file("b.json"), two_cables);
    // Text values are quoted and numbers are not; the quotes keep a value with a space, such as
    // 'DEV B', readable as one value. In the last row no filter was given, yet the line names type
    // 3, which pio adds to the search.
    const struct {
        std::vector<std::string> args;
        const char *filters;
    } cases[] = {
        {{"info", "--hardware", "cablea"}, "--hardware 'cablea'"},
        {{"info", "--port", "sim-1", "--device", "DEV B", "--type", "9", "--instance", "0"},
         "--port 'sim-1' --device 'DEV B' --type 9 --instance 0"},
        {{"pio", "read"}, "--type 3"}, // the subcommand's own type
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run_tool(c.args, dir.file("b.json"));
        EXPECT_EQ(r.status, 1);
        // Comparing all of standard error, newline included, also shows that nothing else was
        // written there.
        EXPECT_EQ(r.err, std::string("vyk-jtag: jtag_init: JTAG_ERR_NODE (-96): no node matches ") +
                             c.filters + "\n");
    }
    // No filters at all: an empty chain.
    vyk_test::write_file(dir.file("empty.json"), R"({ "hardware": [] })");
    // With no filter to name, the message ends in "no node found" instead of "no node matches".
    const auto r = run_tool({"info"}, dir.file("empty.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vyk-jtag: jtag_init: JTAG_ERR_NODE (-96): no node found\n");
}

// With --verbose, info also writes the walk over the chains. That text must go to standard error,
// so that standard output holds only the result, which is nothing for a failed search.
TEST(ToolInfo, VerboseListingStaysOffTheData) {
    TempDir dir;
    vyk_test::write_file(dir.file("b.json"), two_cables);
    // Type 7 exists on the board but with manufacturer 42, so the search fails while the listing
    // still has CableB to show.
    const auto r = run_tool({"info", "--verbose", "--type", "7"}, dir.file("b.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The newline in front requires the hardware line to start a line, after some earlier text.
    EXPECT_NE(r.err.find("\n  CableB [sim-1]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\ncannot find JTAG node"), std::string::npos) << r.err;
    // The error line stands on a line of its own after the library's text.
    const std::string last =
        "\nvyk-jtag: jtag_init: JTAG_ERR_NODE (-96): no node matches --type 7\n";
    // For a shorter text the subtraction below would wrap around, as sizes are unsigned, and
    // substr would throw std::out_of_range. Being strictly larger also means that something stands
    // before the error line.
    ASSERT_GT(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
}

// Whatever is wrong with the board file, the tool ends with the same hardware error. What differs
// is the simulator's message, which names the file and the fault in it.
TEST(ToolErrors, BrokenBoardFilesFailTheSearch) {
    TempDir dir;
    const std::string demo = vyk_test::read_file(board_path("demo.json"));
    const struct {
        const char *name;
        std::string text;
        const char *sim_message;
    } cases[] = {
        {"truncated.json", demo.substr(0, demo.size() / 2), "parse error"},
        {"empty.json", "", "parse error"},
        {"field.json", R"({ "hardware": [ { "hardware_name": "H", "devices": [
            { "device_id": "0x10001ffd", "nodes": [ { "kind": "generic", "width": 99 } ] } ] } ] })",
         "line 2, field hardware[0].devices[0].nodes[0].width: must be from 0 to 64"},
        {"kind.json",
         R"({ "hardware": [ { "devices": [ { "nodes": [ { "kind": "warp" } ] } ] } ] })",
         "field hardware[0].devices[0].nodes[0].kind: must be one of"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vyk_test::write_file(dir.file(c.name), c.text);
        // Both commands must fail alike. For scan, the empty standard output means that not even
        // its heading line is printed.
        for (const char *cmd : {"scan", "info"}) {
            const auto r = run_tool({cmd}, dir.file(c.name));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("vyk_sim: board file " + dir.file(c.name)), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.sim_message), std::string::npos) << r.err;
            EXPECT_EQ(last_line(r.err), "vyk-jtag: jtag_init: JTAG_ERR_HARDWARE (-99)") << r.err;
        }
    }
    // No row above writes a file of this name, so this is the case of a board that does not exist.
    const auto r = run_tool({"scan"}, dir.file("missing.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
}

// Every argument error: one line that names what is wrong and the help of
// the command, status 2, nothing on standard output.
TEST(ToolErrors, ArgumentErrorsAreOneLineWithTheHint) {
    // The help hint names the deepest command that was recognised: "frob" alone points to the
    // top-level help, "mem frob" to that of mem. 65536 is the first value that 16 bits cannot
    // hold, and 0x12345 needs 17 bits. A VALUE needs 0x to be read as hexadecimal, so "ff" is
    // refused there. A null line means that the full wording is not fixed.
    const struct {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{}, "vyk-jtag: a command is required; see 'vyk-jtag --help'"},
        {{"frob"}, "vyk-jtag: unknown command 'frob'; see 'vyk-jtag --help'"},
        {{"mem"}, "vyk-jtag: a command is required; see 'vyk-jtag mem --help'"},
        {{"mem", "frob", "0"}, "vyk-jtag: unknown command 'frob'; see 'vyk-jtag mem --help'"},
        {{"scan", "extra"},
         "vyk-jtag: The following argument was not expected: extra; see 'vyk-jtag scan --help'"},
        {{"info", "--type", "256"},
         "vyk-jtag: --type: Value 256 not in range -1 to 255; see 'vyk-jtag info --help'"},
        {{"info", "--channel", "serial"},
         "vyk-jtag: --channel: serial not in {auto,stream,bus,pio,none}; see 'vyk-jtag info "
         "--help'"},
        {{"info", "--no-such-option"},
         "vyk-jtag: The following argument was not expected: --no-such-option; see 'vyk-jtag info "
         "--help'"},
        {{"mem", "read", "0"}, "vyk-jtag: LENGTH is required; see 'vyk-jtag mem read --help'"},
        {{"mem", "write", "0", "--hex", "zz"},
         "vyk-jtag: --hex: must be hexadecimal bytes; 'z' is not a hex digit; see 'vyk-jtag mem "
         "write --help'"},
        {{"mem", "write", "0", "--hex", ""},
         "vyk-jtag: --hex: must hold at least one hexadecimal byte; see 'vyk-jtag mem write "
         "--help'"},
        {{"mem", "write", "0", "--width", "16", "0x12345"},
         "vyk-jtag: VALUE 0x12345: must fit in 16 bits; see 'vyk-jtag mem write --help'"},
        {{"mem", "write", "0", "--width", "16", "65536"},
         "vyk-jtag: VALUE 65536: must fit in 16 bits; see 'vyk-jtag mem write --help'"},
        {{"mem", "write", "0", "--width", "32", "ff"},
         "vyk-jtag: VALUE ff: must be a number (decimal, or hexadecimal with 0x; K and M "
         "suffixes); see 'vyk-jtag mem write --help'"},
        {{"mem", "fill", "0", "4", "--pattern", "abc"},
         "vyk-jtag: --pattern: must be hexadecimal bytes: two digits per byte; see 'vyk-jtag mem "
         "fill --help'"},
        {{"pio", "write", "0xg"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run_tool(c.args, "");
        // Status 2 sets a mistake in the arguments apart from a command that ran and failed, which
        // gives 1.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const auto lines = lines_of(r.err);
        // An ASSERT, as lines[0] is read next and an empty standard error would have no such
        // element.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        // For the row with a null line only the hint at the help of pio write is checked.
        if (c.line)
            EXPECT_EQ(lines[0], c.line);
        else
            EXPECT_NE(lines[0].find("; see 'vyk-jtag pio write --help'"), std::string::npos)
                << r.err;
    }
}

// A channel command on a node of another kind is refused with one line, not
// served with the wrong channel's answers (a stream that swallows its input,
// ports that read 0). The demo board has one node of each kind.
TEST(ToolErrors, ChannelCommandsRefuseANodeOfAnotherKind) {
    // Each row uses --type to override the type that the command would search for, so the search
    // finds a node and the refusal comes from its kind. The line names the kind that was found and
    // the kind that was needed.
    const struct {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"terminal", "--type", "2"},
         "vyk-jtag: the node of type 2 is a bus-master node, not a byte-stream node (type 1)"},
        {{"terminal", "--type", "3"},
         "vyk-jtag: the node of type 3 is a parallel I/O node, not a byte-stream node (type 1)"},
        {{"pio", "read", "--type", "2"},
         "vyk-jtag: the node of type 2 is a bus-master node, not a parallel I/O node (type 3)"},
        {{"pio", "write", "1", "--type", "1"},
         "vyk-jtag: the node of type 1 is a byte-stream node, not a parallel I/O node (type 3)"},
        {{"mem", "read", "0", "4", "--type", "1"},
         "vyk-jtag: the node of type 1 is a byte-stream node, not a bus-master node (type 2)"},
        {{"mem", "fill", "0", "4", "--pattern", "00", "--type", "3"},
         "vyk-jtag: the node of type 3 is a parallel I/O node, not a bus-master node (type 2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The text is there for terminal to consume if it were wrongly served; the other commands
        // get it too, which keeps the loop uniform.
        const auto r = run_tool(c.args, "", "hello\n");
        // The arguments are well formed, so this is status 1 and not the 2 of an argument error.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.line) + "\n");
    }
    // Of its own kind, the same node is served.
    const auto r = run_tool({"pio", "read", "--type", "3"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
}

// --help and --version write to standard output like every command, and say
// so when it refuses them; so does the installed launcher, which answers
// them itself when the client library cannot be loaded.
TEST(ToolErrors, HelpAndVersionReportAFailedWrite) {
    const std::string launcher = std::string(VYK_BINARY_DIR) + "/tools/launcher/vyk-jtag";
    for (const std::string &program : {vyk_test::tool_path, launcher}) {
        // The first element spells out its type because the type of the list is deduced from it;
        // the braces after it are then converted to the same type.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--help"}, {"--version"}, {"mem", "load", "--help"}}) {
            SCOPED_TRACE(program + " " + testing::PrintToString(args));
            vyk_test::RunExtras full;
            // On Linux /dev/full opens normally and fails each write with ENOSPC. The error
            // therefore appears only when the text is written out, and a program that ignored the
            // result of its output would exit with 0.
            full.stdout_path = "/dev/full";
            const auto r = run_tool(args, "", "", std::chrono::seconds(60), full, program);
            EXPECT_EQ(r.status, 1);
            // The reason is taken from strerror, not written out, so it follows the wording of the
            // C library in use.
            EXPECT_EQ(r.err,
                      std::string("vyk-jtag: standard output: ") + std::strerror(ENOSPC) + "\n");
            // Where it can be written, it is.
            const auto ok = run_tool(args, "", "", std::chrono::seconds(60), {}, program);
            EXPECT_EQ(ok.status, 0) << ok.err;
            EXPECT_EQ(ok.err, "");
            EXPECT_FALSE(ok.out.empty());
        }
    }
}

TEST(ToolErrors, EverySubcommandHasHelp) {
    // The flag tells whether the command takes the node options. The bare program and the groups
    // mem and pio only lead to further commands, so their help must not offer --type.
    const struct {
        std::vector<std::string> command;
        bool selects_a_node;
    } cases[] = {
        {{}, false},
        {{"scan"}, true},
        {{"info"}, true},
        {{"terminal"}, true},
        {{"mem"}, false},
        {{"mem", "read"}, true},
        {{"mem", "write"}, true},
        {{"mem", "verify"}, true},
        {{"pio"}, false},
        {{"pio", "status"}, true},
        {{"pio", "read"}, true},
        {{"pio", "write"}, true},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.command;
        args.push_back("--help");
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run_tool(args, "");
        EXPECT_EQ(r.status, 0) << r.err;
        // Builds the start of the usage line from the words of the command, for example "Usage:
        // vyk-jtag mem read".
        std::string usage = "Usage: vyk-jtag";
        for (const auto &word : c.command) usage += " " + word;
        // Equal positions mean that the first usage line in the output is the one for this command
        // and not for its parent. The added space ends the last word, so a longer command name
        // cannot match.
        EXPECT_EQ(r.out.find(usage + " "), r.out.find("Usage: ")) << r.out;
        // Needed beside the comparison above: if neither text were present, both searches would
        // give npos and compare equal.
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
        // The newline and indentation match --type only where it opens a line as an option, not
        // where a description mentions it. Comparing with the flag checks both ways: present where
        // a node is selected, absent elsewhere.
        EXPECT_EQ(r.out.find("\n  --type ") != std::string::npos, c.selects_a_node) << r.out;
    }
}

} // namespace
