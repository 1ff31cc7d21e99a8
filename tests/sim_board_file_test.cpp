// SPDX-License-Identifier: Apache-2.0
// Board files: the example boards, the demo board, and clear messages for
// malformed files.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "support.hpp"

using vyk_sim::BoardError;
using vyk_test::Stdout;

// This program counts the bytes it holds from operator new, so that a test
// can bound what a parse costs: past the cap, an allocation fails.
namespace heap {
// Sum of the sizes callers asked for in blocks not yet freed. The 16 header bytes per block are
// left out, so a cap set from this figure is about payload alone.
std::atomic<size_t> live{0};
// SIZE_MAX stands for no limit. HeapCap lowers it for a while.
std::atomic<size_t> cap{SIZE_MAX};
// The block's size is stored at the start of these bytes, where operator delete finds it again.
constexpr size_t header = 16; // keeps the block aligned as malloc's
} // namespace heap

// The other forms of new end here and the other forms of delete end in the plain one, so a block
// always carries the header that delete steps back over. A form that skipped this pair would make
// delete read a size that was never written.
void *operator new(size_t n) {
    // Comparing n with the room left, rather than live + n with the cap, keeps a huge n from
    // wrapping round to a small sum. With a cap of 1000 and 900 bytes live, 100 more pass and 101
    // throw.
    if (n > heap::cap.load() - heap::live.load()) throw std::bad_alloc();
    // The memory comes from malloc because a new expression here would call this same function
    // again.
    void *p = std::malloc(n + heap::header);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<size_t *>(p) = n;
    heap::live += n;
    return static_cast<char *>(p) + heap::header;
}
// The size comes from the header, which is why the sized overloads below can ignore the size they
// are given.
void operator delete(void *p) noexcept {
    // Deleting null is legal and must do nothing; stepping back 16 bytes from it would give a bad
    // address.
    if (p == nullptr) return;
    char *block = static_cast<char *>(p) - heap::header;
    // The size has to be read before free, as the header goes with the block.
    heap::live -= *reinterpret_cast<size_t *>(block);
    std::free(block);
}
void *operator new[](size_t n) { return operator new(n); }
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, size_t) noexcept { operator delete(p); }
void operator delete[](void *p, size_t) noexcept { operator delete(p); }
// The exception has to be caught here: leaving a noexcept function with it would end the program
// instead of giving the caller null.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p, const std::nothrow_t &) noexcept { operator delete(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { operator delete(p); }

namespace {

// For its life, the program may hold no more than `bytes` beyond what it holds now.
struct HeapCap {
    // The cap is absolute: with 5 MB live and 1 MB asked for, it is 6 MB. Memory freed during the
    // object's life makes room for new blocks, so the bound is on what is held at once, not on the
    // total allocated.
    explicit HeapCap(size_t bytes) { heap::cap = heap::live + bytes; }
    // The cap is lifted altogether, not put back to an earlier value, so two HeapCaps must not
    // overlap: the end of the inner one would free the outer one's scope of its limit.
    ~HeapCap() { heap::cap = SIZE_MAX; }
};

// Turns the outcome of a parse into text to compare. Only BoardError is caught, so a
// std::bad_alloc that leaves the parser under a HeapCap gets through and fails the test rather
// than passing for a refusal.
std::string parse_error(const std::string &text) {
    try {
        // The second argument is just the name that messages quote; the board text is the first.
        vyk_sim::parse_board(text, "b.json");
    } catch (const BoardError &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(BoardFile, ExampleBoardsLoad) {
    size_t seen = 0;
    for (const auto &f :
         std::filesystem::directory_iterator(std::string(VYK_SOURCE_DIR) + "/sim/boards")) {
        if (f.path().extension() != ".json") continue;
        SCOPED_TRACE(f.path().string());
        EXPECT_NO_THROW({
            auto board = vyk_sim::load_board_file(f.path().string());
            EXPECT_GE(board->hardware_count(), 1u);
        });
        ++seen;
    }
    // Without this, a directory with no .json file would pass having loaded nothing.
    EXPECT_GE(seen, 1u);
}

TEST(BoardFile, DemoBoardServesByDefault) {
    // A variable inherited from the shell would name another board in place of the default one.
    unsetenv("VYK_JTAG_SIM_BOARD");
    // Drops whatever board is installed, so that jtag_init has to find one for itself.
    vyk_sim::install(nullptr);
    jtag_node node{};
    Stdout cap;
    ASSERT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "t", 1, &node), 0);
    const std::string listing = cap.take();
    EXPECT_NE(listing.find("\n  SimCable on localhost [sim-0]"), std::string::npos);
    EXPECT_EQ(node.manufacturer_id, JTAG_MANUFACTURER_ID);
    jtag_close(&node);
    // It also has a node of another maker, which is listed but never kept.
    Stdout cap2;
    // The call with -1 above succeeded on the same board. With 256 no node is kept, yet the
    // listing has been printed by then, which the next check relies on.
    EXPECT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, 256, -1, "t", 1, &node), JTAG_ERR_NODE);
    EXPECT_NE(cap2.take().find("\n      2a:"), std::string::npos);
}

TEST(BoardFile, FieldsBuildTheTopology) {
    auto board = vyk_sim::parse_board(R"({"hardware": [
        {"hardware_name": "H", "port_name": null,
         "devices": [{"device_id": "0x10010ffd", "nodes": [
            {"kind": "generic", "node_id": 6, "type": 9, "version": 2, "instance": 4},
            {"kind": "generic", "node_info": "0xffffffff"}]}]}]})",
                                      "b.json");
    vyk_sim::install(board);
    jtag_node node{};
    Stdout cap;
    ASSERT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "t", 1, &node), 0);
    // Names that are null or left out print as (null). The first node's type 9, version 2 and
    // instance 4 appear as 09:02:04. As the whole output is compared, this also shows that the
    // node with info 0xffffffff gets no line.
    EXPECT_EQ(cap.take(), "\nscanning jtag ...\n  H [(null)]\n    (null), (10010ffd)"
                          "\n      6e:09:02:04");
    EXPECT_NE(board->model(0, 6), nullptr);
    EXPECT_NE(board->model(0, 1), nullptr); // the second node's id is its position
    jtag_close(&node);
    vyk_sim::install(nullptr);
}

TEST(BoardFile, MalformedFilesNameLineAndField) {
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"{\n  \"hardware\": [\n    {\"devices\": 3}\n  ]\n}",
         "board file b.json, line 3, field hardware[0].devices: must be a list"},
        {"{\"hardware\": [{\"devices\": [{\n\"nodes\": [{\"kind\": \"nosuch\"}]}]}]}",
         "board file b.json, line 2, field hardware[0].devices[0].nodes[0].kind: must be one of: "},
        {"{\"hardware\": [{\"devices\": [{\"nodes\": [\n{\"kind\": \"generic\",\n\"width\": "
         "65}]}]}]}",
         "board file b.json, line 3, field hardware[0].devices[0].nodes[0].width: must be from 0 "
         "to 64"},
        {"{\"hardware\": [{\"devices\": [{\"nodes\": [\n{\"kind\": \"generic\",\n\"widht\": "
         "6}]}]}]}",
         "board file b.json, line 3, field hardware[0].devices[0].nodes[0].widht: unknown field"},
        {"{\"hardware\": [{\"devices\": [{\"device_id\": -1}]}]}",
         "board file b.json, line 1, field hardware[0].devices[0].device_id: must be a number of 0 "
         "or more"},
        {"{\"hardware\": [{\"devices\": [{\"device_id\": \"0xzz\"}]}]}",
         "board file b.json, line 1, field hardware[0].devices[0].device_id: must be a number"},
        {"{\"hardware\": [{\"devices\": [{\"ir_length\": 1}]}]}",
         "board file b.json, line 1, field hardware[0].devices[0].ir_length: must be from 2 to 32"},
        {"{\"hardware\": [{\"devices\": [{\"ir_length\": 33}]}]}",
         "board file b.json, line 1, field hardware[0].devices[0].ir_length: must be from 2 to 32"},
        {"{\"hardware\": [{\"hardware_name\": 5}]}",
         "board file b.json, line 1, field hardware[0].hardware_name: must be text"},
        {"[]", "board file b.json, line 1, field (top): the board must be a JSON object"},
        {"{\"hardware\": [{\"chain\": \"unix:/x\"}]}",
         "board file b.json, line 1, field hardware[0].chain: must be an object with "
         "remote_bitbang"},
        {"{\"hardware\": [{\"chain\": {}}]}",
         "board file b.json, line 1, field hardware[0].chain.remote_bitbang: is missing"},
        {"{\"hardware\": [{\"chain\": {\"remote_bitbang\": \"127.0.0.1:5555\"}}]}",
         "board file b.json, line 1, field hardware[0].chain.remote_bitbang: must be unix:PATH"},
        {"{\"hardware\": [{\"chain\": {\"remote_bitbang\": \"unix:\"}}]}",
         "board file b.json, line 1, field hardware[0].chain.remote_bitbang: must be unix:PATH"},
        {"{\"hardware\": [{\"chain\": {\"remote_bitbang\": \"unix:/x\", \"timeout_ms\": 0}}]}",
         "board file b.json, line 1, field hardware[0].chain.timeout_ms: must be from 1 to 600000"},
        {"{\"hardware\": [{\"chain\": {\"remote_bitbang\": \"unix:/x\", \"tck\": 1}}]}",
         "board file b.json, line 1, field hardware[0].chain.tck: unknown field"},
        {"{\"hardware\": [{\"devices\": [{\"nodes\": [{\"kind\": \"generic\", \"node_id\": 1},"
         "\n{\"kind\": \"generic\", \"node_id\": 1}]}]}]}",
         "board file b.json, line 2, field hardware[0].devices[0].nodes[1].node_id: node id used "
         "twice on one device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string got = parse_error(c.text);
        // Only the start is compared, so a message may go on, as the one that lists the known
        // kinds does. If the message is shorter than expected, substr returns all of it and the
        // comparison fails.
        EXPECT_EQ(got.substr(0, std::strlen(c.message)), c.message);
    }
    // Syntax errors come with the parser's line and column.
    EXPECT_NE(parse_error("{\n\"hardware\": [\n}").find("board file b.json: parse error at line 3"),
              std::string::npos);
    EXPECT_NE(parse_error("{\"hardware\": [").find("parse error"), std::string::npos);
}

// Nesting, long lists and size are refused as the text is read, in memory
// that does not grow with the file.
TEST(BoardFile, DeepWideOrLargeFilesAreRefusedInBoundedMemory) {
    // Inside the top object and "hardware"'s list: 2 + n levels.
    auto nested = [](size_t n) {
        // One more bracket closes than n opens, since the last one ends the list of "hardware".
        // nested(62) is 64 levels deep, just allowed, and fails merely because its entry is not an
        // object; nested(63) is 65 and fails on depth.
        return "{\"hardware\": [" + std::string(n, '[') + std::string(n + 1, ']') + "}";
    };
    auto listed = [](size_t n, const std::string &entry) {
        std::string text = "{\"hardware\": [";
        // A comma goes before each entry but the first: three entries of {} give [{},{},{}].
        for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + entry;
        return text + "]}";
    };
    // Just the start of the path, which goes on with an index per level. The reason at its end is
    // looked for separately in the loop.
    const std::string deep = "field hardware[0][0][0]";
    const std::string more = "field hardware: holds more than 16 entries";
    const struct {
        std::string text;
        int line;            // where the error is reported
        std::string message; // the message after "board file b.json, line N, "
    } cases[] = {
        {nested(62), 1, "field hardware[0]: must be an object"},
        {nested(63), 1, deep},
        {nested(20000), 1, deep},
        {nested(200000), 1, deep},
        {listed(16, "[]"), 1, "field hardware[0]: must be an object"},
        {listed(17, "{}"), 1, more},
        // One entry a line: the 17th is refused on its own line.
        {listed(17, "\n{}"), 18, more},
        {listed(200000, "[]"), 1, more},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string got;
        {
            // The input texts are already counted as live, so the 1 MiB is for the parse alone,
            // error message included. The inner scope lifts the cap before the checks below build
            // their own strings.
            HeapCap cap(1 << 20);
            got = parse_error(c.text);
        }
        const std::string at = "board file b.json, line " + std::to_string(c.line) + ", ";
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(got.rfind(at + c.message, 0), 0u) << got;
        if (c.message == deep) {
            EXPECT_NE(got.find(": nests deeper than 64 levels"), std::string::npos) << got;
        }
    }

    constexpr size_t limit = size_t(4) << 20;
    // Two braces and limit - 2 spaces make exactly 4 MiB, the largest size accepted.
    const std::string fits = "{" + std::string(limit - 2, ' ') + "}";
    const std::string large = "{\n\n" + std::string(limit, ' ') + "}";
    EXPECT_EQ(vyk_sim::parse_board(fits, "b.json")->hardware_count(), 0u);
    EXPECT_EQ(parse_error(large),
              "board file b.json, line 3, field (top): the file is larger than 4 MiB");
    // A file without end is read no further than the limit.
    std::string endless;
    {
        // Twice the limit leaves room for a buffer to grow, while reading on without end would
        // soon run into the cap.
        HeapCap cap(2 * limit);
        try {
            vyk_sim::load_board_file("/dev/zero");
        } catch (const BoardError &e) {
            endless = e.what();
        }
    }
    EXPECT_EQ(endless, "board file /dev/zero, line 1, field (top): the file is larger than 4 MiB");
}

// A chain named external is one: its devices and nodes listed as for any,
// its target reached when the chain is first used. Embedded, a target that
// cannot be reached fails the chain's scans, with one line.
TEST(BoardFile, AnExternalChainIsListedAndReachedOnFirstUse) {
    // The process id keeps the path apart from that of another run; nothing is created there.
    const std::string missing = "/nonexistent/vyk-rbb-" + std::to_string(getpid());
    auto board = vyk_sim::parse_board(R"({"hardware": [
        {"hardware_name": "H", "chain": {"remote_bitbang": "unix:)" +
                                          missing + R"(", "timeout_ms": 200},
         "devices": [{"device_id": "0x10010ffd", "nodes": [
            {"kind": "generic", "node_id": 6, "type": 9}]}]},
        {"hardware_name": "M", "devices": [{"device_id": "0x10020ffd"}]}]})",
                                      "b.json");
    // The path is kept without its "unix:" prefix.
    EXPECT_EQ(board->external_chain(0), missing);
    EXPECT_EQ(board->external_chain(1), std::nullopt);
    vyk_sim::install(board);
    jtag_node node{};
    Stdout cap;
    testing::internal::CaptureStderr();
    ASSERT_EQ(jtag_init("H", nullptr, nullptr, nullptr, 9, -1, "t", 0, &node), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // listing scans nothing
    testing::internal::CaptureStderr();
    uint8_t bits[4] = {};
    // Each of the three scans must fail by itself, while the count of line breaks below allows one
    // report for all of them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(jtag_command(&node, 0, 8, bits, bits), JTAG_ERR_SCAN);
    const std::string err = testing::internal::GetCapturedStderr();
    cap.take();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("vyk_sim: hardware entry 0: the remote_bitbang target at unix:" + missing +
                       " cannot be reached"),
              std::string::npos)
        << err;
    jtag_close(&node);
    vyk_sim::install(nullptr);
}

TEST(BoardFile, MalformedFileNamedByTheEnvironmentOffersNoHardware) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vyk_bad_board_" + std::to_string(getpid())))
            .string();
    {
        // The inner scope closes the stream, so the text is on disk before jtag_init reads the
        // file.
        std::ofstream f(path);
        f << "{\"hardware\": [{\"devices\": [";
    }
    setenv("VYK_JTAG_SIM_BOARD", path.c_str(), 1);
    vyk_sim::install(nullptr);
    jtag_node node{};
    testing::internal::CaptureStderr();
    Stdout cap;
    EXPECT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "t", 1, &node),
              JTAG_ERR_HARDWARE);
    // The caller's output shows just the error code; the reason goes to stderr, checked next.
    EXPECT_EQ(cap.take(), "\nkji_get_hardware(), err=212 ");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vyk_sim: board file " + path + ": parse error at line 1"),
              std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    // A missing file is as clear.
    setenv("VYK_JTAG_SIM_BOARD", (path + ".missing").c_str(), 1);
    // Installing null again makes the next jtag_init look at the changed variable.
    vyk_sim::install(nullptr);
    testing::internal::CaptureStderr();
    Stdout cap2;
    EXPECT_EQ(jtag_init(nullptr, nullptr, nullptr, nullptr, -1, -1, "t", 0, &node),
              JTAG_ERR_HARDWARE);
    cap2.take();
    // Compared whole: a file that cannot be read has no line or field to name.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vyk_sim: board file " + path + ".missing: cannot be read\n");
    // The environment belongs to the whole process, so a variable left set would send later tests
    // to a missing file.
    unsetenv("VYK_JTAG_SIM_BOARD");
    vyk_sim::install(nullptr);
    std::filesystem::remove(path);
}

} // namespace
