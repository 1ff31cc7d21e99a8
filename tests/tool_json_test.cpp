// SPDX-License-Identifier: Apache-2.0
// vyk-jtag --json, --version and the man page, as a process: each document
// read back and held against the figures of the plain output.
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "tool_run.hpp"
#include "vyk_jtaglib.h"

using nlohmann::json;
using vyk_test::board_path;
using vyk_test::lines_of;
using vyk_test::read_file;
using vyk_test::run_tool;
using vyk_test::TempDir;
using vyk_test::write_file;

namespace {

// Passing false as the third argument makes json::parse return a discarded value instead of
// throwing on bad input, so broken output shows up as a failure that prints the text. The check
// does not stop the caller: a later at() on the discarded value throws, which gtest reports as
// well.
json parsed(const std::string &text) {
    json doc = json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
}

// The "name:   value" lines of plain output, by name.
std::map<std::string, std::string> fields_of(const std::string &text) {
    // A name that occurs on two lines keeps the value of the later one, because the map entry is
    // assigned again.
    std::map<std::string, std::string> fields;
    for (const auto &line : lines_of(text)) {
        // The split is at the first colon, so a value may hold colons of its own. Lines without a
        // colon are passed over.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Skips the blanks that pad the value. A line with a colon needs some text after it: with
        // none, find_first_not_of gives npos and substr throws.
        fields[line.substr(0, colon)] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return fields;
}

// The listing written again from the document, line by line as scan prints it.
TEST(ToolJson, ScanListsWhatThePlainListingShows) {
    TempDir dir;
    // Two cables with the awkward cases in them: a hardware name that contains " on ", a device
    // name with a comma, an entry without a server_name, and a device whose node list is empty.
    write_file(dir.file("two.json"), R"({ "hardware": [
      { "hardware_name": "Cable on A", "port_name": "sim-0", "server_name": "alpha",
        "devices": [ { "device_id": "0x10004ffd", "device_name": "DEV, A",
          "nodes": [ { "kind": "generic", "type": 9, "version": 1, "instance": 4 } ] } ] },
      { "hardware_name": "CableB", "port_name": "sim-1",
        "devices": [ { "device_id": "0x10005ffd", "device_name": "DEV-B1", "nodes": [] },
                     { "device_id": "0x10006ffd", "device_name": "DEV-B2",
          "nodes": [ { "kind": "generic", "type": 7, "version": 2, "instance": 1 } ] } ] } ] })");
    for (const std::string &board :
         {std::string(), board_path("stream_loopback.json"), dir.file("two.json")}) {
        SCOPED_TRACE(board);
        // The plain run is the reference. The same command with --json must leave standard error
        // as it was and change only what goes to standard output.
        const auto plain = run_tool({"scan"}, board);
        const auto r = run_tool({"scan", "--json"}, board);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, plain.err);
        const json doc = parsed(r.out);
        // The heading is written before the loop, so it is expected also when the document lists
        // no hardware.
        std::string again = "scanning jtag ...\n";
        for (const auto &hw : doc.at("hardware")) {
            again += "  " + hw.at("name").get<std::string>();
            // A null server leaves the " on NAME" part out: CableB is listed as "  CableB
            // [sim-1]", the other entry as "  Cable on A on alpha [sim-0]".
            if (!hw.at("server").is_null()) again += " on " + hw.at("server").get<std::string>();
            again += " [" + hw.at("port").get<std::string>() + "]\n";
            for (const auto &dev : hw.at("devices")) {
                // Eight hexadecimal digits and the terminating zero fit easily. The id is read as
                // a number here, so this also proves that "id" is not a string.
                char id[16];
                std::snprintf(id, sizeof id, "%08x", dev.at("id").get<unsigned>());
                again += "    " + dev.at("name").get<std::string>() + ", (" + id + ")\n";
                for (const auto &n : dev.at("nodes")) {
                    char node[16];
                    // The order is manufacturer, type, version, instance. A node of type 9,
                    // version 1 and instance 4 therefore ends in ":09:01:04". Four pairs of digits
                    // and three colons are 11 characters, which the 16 bytes hold with the
                    // terminating zero.
                    std::snprintf(node, sizeof node, "%02x:%02x:%02x:%02x",
                                  n.at("manufacturer").get<unsigned>(),
                                  n.at("type").get<unsigned>(), n.at("version").get<unsigned>(),
                                  n.at("instance").get<unsigned>());
                    again += std::string("      ") + node + "\n";
                }
            }
        }
        // Whole texts are compared, so an entry missing from the document, one too many, or a
        // different order of cables, devices or nodes makes the test fail.
        EXPECT_EQ(again, plain.out);
    }
    // Names with blanks, commas and " on " land in their fields.
    const json doc = parsed(run_tool({"scan", "--json"}, dir.file("two.json")).out);
    EXPECT_EQ(doc.at("hardware").size(), 2u);
    EXPECT_EQ(doc["hardware"][0]["name"], "Cable on A");
    EXPECT_EQ(doc["hardware"][0]["server"], "alpha");
    EXPECT_EQ(doc["hardware"][0]["port"], "sim-0");
    EXPECT_EQ(doc["hardware"][0]["devices"][0]["name"], "DEV, A");
    // The id is there twice, as a number for programs and as a string with 0x for people; both
    // must name the same device.
    EXPECT_EQ(doc["hardware"][0]["devices"][0]["id"], 0x10004ffd);
    EXPECT_EQ(doc["hardware"][0]["devices"][0]["id_hex"], "0x10004ffd");
    EXPECT_TRUE(doc["hardware"][1]["server"].is_null());
    // A device without nodes has an empty array, neither null nor a missing key, so a reader can
    // loop over it without a check.
    EXPECT_EQ(doc["hardware"][1]["devices"][0]["nodes"], json::array());
    // info agrees: null, not "", for the entry without a server.
    for (const auto &[hardware, server] :
         {std::pair<std::string, json>{"CableB", nullptr}, {"Cable on A", "alpha"}}) {
        const auto r = run_tool({"info", "--type", "-1", "--hardware", hardware, "--json"},
                                dir.file("two.json"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(parsed(r.out).at("server"), server) << hardware;
    }
}

// Each field of the document against its line in the plain output.
TEST(ToolJson, InfoHoldsTheFiguresOfThePlainOutput) {
    // Each setup pair joins a name from the plain output to its key in the document. An empty
    // setup list means that the document must have no "setup" key at all, as with --channel none.
    const struct {
        std::vector<std::string> args;
        std::string board, channel;
        std::vector<std::pair<const char *, const char *>> setup; // plain name, field
    } cases[] = {
        {{"--type", "1"},
         "",
         "stream",
         {{"offset", "offset"},
          {"slot width", "slot_width"},
          {"write depth", "write_depth"},
          {"read depth", "read_depth"}}},
        {{"--type", "2"},
         "",
         "bus",
         {{"address width", "address_width"},
          {"data width", "data_width"},
          {"mode width", "mode_width"},
          {"offset", "offset"}}},
        {{"--instance", "2"},
         board_path("bus_memory.json"),
         "bus",
         {{"address width", "address_width"},
          {"data width", "data_width"},
          {"mode width", "mode_width"},
          {"offset", "offset"}}},
        {{"--type", "3"},
         "",
         "pio",
         {{"outputs width", "outputs_width"},
          {"inputs width", "inputs_width"},
          {"scan length", "scan_length"}}},
        {{"--type", "3", "--channel", "none"}, "", "none", {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"info"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        // Both runs take the same arguments. --json is appended only after the plain run, so it is
        // the sole difference between them.
        const auto plain = run_tool(args, c.board);
        args.push_back("--json");
        const auto r = run_tool(args, c.board);
        ASSERT_EQ(r.status, 0) << r.err;
        const json doc = parsed(r.out);
        const auto f = fields_of(plain.out);
        // These lines hold a bare decimal number, so the whole value is compared, with no unit to
        // cut off.
        for (const char *name : {"manufacturer", "type", "version", "instance"})
            EXPECT_EQ(std::to_string(doc.at(name).get<int>()), f.at(name)) << name;
        // get<std::string>() throws on null, so the boards in this table need a server name. The
        // null server is covered by the scan test.
        for (const char *name : {"hardware", "server", "port", "device"})
            EXPECT_EQ(doc.at(name).get<std::string>(), f.at(name)) << name;
        EXPECT_EQ(doc.at("channel"), c.channel);
        EXPECT_EQ(doc.contains("setup"), !c.setup.empty());
        if (c.setup.empty()) continue;
        // Equal sizes together with the at() lookups below mean that the document has exactly the
        // fields of the table, so a new field has to be added here too.
        EXPECT_EQ(doc.at("setup").size(), c.setup.size()) << doc.dump();
        // For "10 bits" the blank is at position 2 and "10" is left. A value without a blank is
        // kept whole, since find then gives npos and substr takes the rest.
        for (const auto &[name, field] : c.setup) {
            // "10 bits", "64 characters (host to design)": the leading number.
            EXPECT_EQ(std::to_string(doc.at("setup").at(field).get<long long>()),
                      f.at(name).substr(0, f.at(name).find(' ')))
                << field;
        }
    }
}

TEST(ToolJson, PioStatusAndRead) {
    const auto plain = fields_of(run_tool({"pio", "status"}, "").out);
    auto r = run_tool({"pio", "status", "--json"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = parsed(r.out);
    // Exactly the three widths checked below, and nothing else.
    EXPECT_EQ(doc.size(), 3u);
    // The document gives the bare number while the plain line carries the unit, so " bits" is
    // added before the two are compared.
    EXPECT_EQ(std::to_string(doc.at("outputs_width").get<int>()) + " bits",
              plain.at("outputs width"));
    EXPECT_EQ(std::to_string(doc.at("inputs_width").get<int>()) + " bits",
              plain.at("inputs width"));
    EXPECT_EQ(std::to_string(doc.at("scan_length").get<int>()) + " bits", plain.at("scan length"));

    // Plain pio read prints the value and a line feed, nothing more. The "outputs" string must be
    // the same text, with the same prefix and number of digits.
    const std::string value = run_tool({"pio", "read"}, "").out;
    r = run_tool({"pio", "read", "--json"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    doc = parsed(r.out);
    EXPECT_EQ(doc.at("outputs").get<std::string>() + "\n", value);
    EXPECT_EQ(doc.at("outputs_width"), 16);
    // Ports of different widths: the outputs' own, not the scan length.
    r = run_tool({"pio", "read", "--json"}, board_path("pio_ports.json"));
    ASSERT_EQ(r.status, 0) << r.err;
    doc = parsed(r.out);
    EXPECT_EQ(doc.at("outputs"), "0x3c");
    EXPECT_EQ(doc.at("outputs_width"), 8);
}

// A good check, and a mismatch: the document with the first mismatch, and
// the failure as without --json.
// The figures of a transfer's document, which vary from run to run, checked
// for their kind and taken out.
json without_figures(json doc) {
    // contains() has to come first: operator[] on a missing key would insert a null. The document
    // is taken by value, so erasing leaves the caller's copy alone, and what remains can be
    // compared exactly.
    for (const char *f : {"seconds", "bytes_per_second"}) {
        EXPECT_TRUE(doc.contains(f) && doc[f].is_number() && doc[f].get<double>() >= 0)
            << f << ": " << doc.dump();
        doc.erase(f);
    }
    return doc;
}

TEST(ToolJson, MemVerifyResultAndFirstMismatch) {
    auto r = run_tool({"mem", "verify", "0x100", "--hex", "01 02 03", "--json"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    // 3 bytes each way; the demo node's 32-bit words make a block of each.
    EXPECT_EQ(without_figures(parsed(r.out)), json({{"address", 256},
                                                    {"address_hex", "0x00000100"},
                                                    {"bytes", 3},
                                                    {"transferred", 6},
                                                    {"blocks", 2},
                                                    {"written", true},
                                                    {"verified", true}}));
    EXPECT_EQ(run_tool({"mem", "verify", "0x100", "--hex", "01 02 03"}, "").out,
              "verified 3 bytes at 0x00000100\n");

    // The demo memory ends at 0x400000: writes past it are dropped.
    const std::vector<std::string> args{"mem", "verify", "0x3ffffe", "--hex", "01 02 03 04"};
    // The four bytes start at 0x3ffffe, so 01 and 02 land in the last two bytes of the memory. 03
    // is the first one dropped, at 0x400000, and reads back as 0.
    const auto plain = run_tool(args, "");
    std::vector<std::string> with_json = args;
    with_json.push_back("--json");
    r = run_tool(with_json, "");
    EXPECT_EQ(r.status, 1);
    // With --json the message on standard error is still written, and it is the same as without.
    EXPECT_EQ(r.err, plain.err);
    EXPECT_EQ(plain.err, "vyk-jtag: mem verify: mismatch at 0x00400000: wrote 0x03, read 0x00\n");
    // The result alone: no error document after it.
    EXPECT_EQ(
        parsed(r.out),
        json(
            {{"address", 0x3ffffe},
             {"address_hex", "0x003ffffe"},
             {"bytes", 4},
             {"written", true},
             {"verified", false},
             {"mismatch",
              {{"address", 0x400000}, {"address_hex", "0x00400000"}, {"wrote", 3}, {"read", 0}}}}));

    // --no-write: only read and compared; the byte that the memory should
    // hold is "expected". The demo memory is zeros where nothing was written.
    r = run_tool({"mem", "verify", "0x100", "--hex", "00 00 07", "--no-write", "--json"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vyk-jtag: mem verify: mismatch at 0x00000102: expected 0x07, read 0x00\n");
    EXPECT_EQ(
        parsed(r.out),
        json(
            {{"address", 0x100},
             {"address_hex", "0x00000100"},
             {"bytes", 3},
             {"written", false},
             {"verified", false},
             {"mismatch",
              {{"address", 0x102}, {"address_hex", "0x00000102"}, {"expected", 7}, {"read", 0}}}}));
    r = run_tool({"mem", "verify", "0x100", "--hex", "00 00 00", "--no-write", "--json"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    // Nothing is written here, so the bytes go one way only: 3 transferred in 1 block, against 6
    // in 2 blocks for the check that also writes.
    EXPECT_EQ(without_figures(parsed(r.out)), json({{"address", 256},
                                                    {"address_hex", "0x00000100"},
                                                    {"bytes", 3},
                                                    {"transferred", 3},
                                                    {"blocks", 1},
                                                    {"written", false},
                                                    {"verified", true}}));
}

// Every command that moves bytes gives a document of where, how much, and
// how it went; mem load also its runs, terminal what it sent and received.
TEST(ToolJson, TransfersGiveTheirFigures) {
    TempDir dir;
    write_file(dir.file("one.hex"), ":0401000001020304F1\n:00000001FF\n");
    // Two words of 32 bits make the 8 bytes.
    auto r = run_tool({"mem", "write", "0x200", "--width", "32", "10", "20", "--json"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_figures(parsed(r.out)), json({{"address", 0x200},
                                                    {"address_hex", "0x00000200"},
                                                    {"bytes", 8},
                                                    {"transferred", 8},
                                                    {"blocks", 1}}));
    // Ten bytes in blocks of 4 are cut into 4, 4 and 2, which gives the 3 blocks.
    r = run_tool({"mem", "fill", "0x200", "10", "--pattern", "ab", "--block", "4", "--json"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_figures(parsed(r.out)), json({{"address", 0x200},
                                                    {"address_hex", "0x00000200"},
                                                    {"bytes", 10},
                                                    {"transferred", 10},
                                                    {"blocks", 3},
                                                    {"pattern", "ab"}}));
    // No --format is given; the file named d.hex is reported as "ihex".
    r = run_tool({"mem", "dump", "0x100", "16", "-o", dir.file("d.hex"), "--json"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_figures(parsed(r.out)), json({{"address", 0x100},
                                                    {"address_hex", "0x00000100"},
                                                    {"bytes", 16},
                                                    {"transferred", 16},
                                                    {"blocks", 1},
                                                    {"file", dir.file("d.hex")},
                                                    {"format", "ihex"}}));
    // The file's 4 bytes are at 0x100, and the offset moves the run to 0x1100. "bytes" counts the
    // image once, while "transferred" counts the write and the read-back, 4 + 4.
    r = run_tool({"mem", "load", dir.file("one.hex"), "--offset", "0x1000", "--verify", "--json"},
                 "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_figures(parsed(r.out)),
              json({{"file", dir.file("one.hex")},
                    {"bytes", 4},
                    {"offset", 0x1000},
                    {"written", true},
                    {"verified", true},
                    {"transferred", 8},
                    {"blocks", 2},
                    {"runs",
                     json::array(
                         {{{"address", 0x1100}, {"address_hex", "0x00001100"}, {"bytes", 4}}})}}));
    // No offset and no write this time, so the file's first byte, 01, is compared with the
    // untouched zero at 0x100.
    r = run_tool({"mem", "load", dir.file("one.hex"), "--verify-only", "--json"}, "");
    EXPECT_EQ(r.status, 1);
    json doc = parsed(r.out);
    EXPECT_EQ(doc["written"], false);
    EXPECT_EQ(doc["verified"], false);
    EXPECT_EQ(
        doc["mismatch"],
        json({{"address", 0x100}, {"address_hex", "0x00000100"}, {"expected", 1}, {"read", 0}}));

    // A piped session: the node's bytes are in the document, not on their own.
    const std::string sent = "hi\x01\xff";
    r = run_tool({"terminal", "--json", "--idle", "100"}, "", sent);
    ASSERT_EQ(r.status, 0) << r.err;
    doc = parsed(r.out);
    // Only "seconds" varies in this document. without_figures() would not do, since it also
    // demands "bytes_per_second".
    EXPECT_TRUE(doc["seconds"].is_number()) << r.out;
    doc.erase("seconds");
    // The four bytes come back as they were sent. 0xff is not valid UTF-8, so "output" has the
    // replacement character U+FFFD (ef bf bd) in its place, and only "output_hex" keeps the exact
    // bytes.
    EXPECT_EQ(doc, json({{"hardware", "SimCable"},
                         {"port", "sim-0"},
                         {"device", "SIMDEV"},
                         {"instance", 0},
                         {"sent", 4},
                         {"received", 4},
                         {"output_hex", "686901ff"},
                         {"output", "hi\x01\xef\xbf\xbd"}}));
}

// Failures: the usual line and status, and on standard output a document
// with the line's text and the library's status (null where none).
TEST(ToolJson, FailuresWriteAnErrorDocument) {
    TempDir dir;
    write_file(dir.file("bad.json"), R"({ "hardware": [ { "hardware_name": "C", "port_name": "P",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "D", "nodes": [
        { "kind": "pio", "version": 1 } ] } ] } ],
      "faults": [ { "op": "kji_access_dr", "call": 2, "code": 99 } ] })");
    write_file(dir.file("nodes.json"), R"({ "hardware": [ { "hardware_name": "C", "port_name": "P",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "D", "nodes": [] } ] } ],
      "faults": [ { "op": "kji_get_nodes", "call": 1, "code": 211 } ] })");
    // The code is a json value so that a row can hold either a library status or null. The two
    // null rows fail in the tool itself: a missing input file ends with status 1, a bad argument
    // with 2.
    const struct {
        std::vector<std::string> args;
        std::string board;
        int status;
        json code;
    } cases[] = {
        {{"info", "--type", "9", "--json"}, dir.file("bad.json"), 1, JTAG_ERR_NODE},
        {{"pio", "status", "--json"}, dir.file("bad.json"), 1, JTAG_ERR_SCAN},
        {{"scan", "--json"}, dir.file("nodes.json"), 1, JTAG_ERR_NODE_LIST},
        {{"mem", "verify", "0", "--json", "-i", dir.file("missing")}, "", 1, nullptr},
        {{"mem", "read", "0", "4", "--json", "--block", "2"}, "", 2, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run_tool(c.args, c.board);
        EXPECT_EQ(r.status, c.status);
        const auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        // The message is taken from the last line, as other lines may come before it. The
        // program's name is cut from its front and the hint about --help from its end; without a
        // hint, find gives npos and the text stays whole.
        std::string message = lines.back().substr(std::string("vyk-jtag: ").size());
        message = message.substr(0, message.find("; see 'vyk-jtag "));
        EXPECT_EQ(parsed(r.out),
                  json({{"error", {{"message", message}, {"code", c.code}, {"cause", nullptr}}}}))
            << r.err;
    }
}

// The version of the package, as vyk_jtaglib.pc and the CMake package carry it.
std::string package_version() {
    // The file is read from the build directory, so the tests follow the configured version and
    // hold no number of their own. "Version: " is 9 characters long, hence substr(9).
    const auto pc = lines_of(read_file(std::string(VYK_BINARY_DIR) + "/vyk_jtaglib.pc"));
    for (const auto &line : pc)
        if (line.rfind("Version: ", 0) == 0) return line.substr(9);
    // ADD_FAILURE records the failure and goes on. An ASSERT macro returns without a value and
    // cannot be used in a function that returns a string.
    ADD_FAILURE() << "no Version in vyk_jtaglib.pc";
    return "";
}

TEST(ToolVersion, ThePackageVersion) {
    const std::string version = package_version();
    const std::string cmake =
        read_file(std::string(VYK_BINARY_DIR) + "/vyk_jtaglibConfigVersion.cmake");
    EXPECT_NE(cmake.find("set(PACKAGE_VERSION \"" + version + "\")"), std::string::npos);
    const auto r = run_tool({"--version"}, "");
    EXPECT_EQ(r.status, 0);
    // The tool and the library each report a version, and both must equal that of the package.
    EXPECT_EQ(r.out, "vyk-jtag " + version + "\nvyk_jtaglib " + version + "\n");
}

TEST(ToolManPage, NamesEverySubcommand) {
#ifndef VYK_MAN_PAGE
    // Without the page there is nothing to read; a skip keeps the test visible in the results
    // instead of dropping it from the build.
    GTEST_SKIP() << "built with VYK_BUILD_MAN=OFF";
#else
    const std::string page = read_file(VYK_MAN_PAGE);
    // The first .TH line has to be the one for VYK-JTAG in section 1: another title before it
    // would give the second search a smaller position.
    EXPECT_EQ(page.find(".TH VYK-JTAG \"1\""), page.find(".TH ")) << page.substr(0, 200);
    EXPECT_NE(page.find("\"vyk-jtag " + package_version() + "\""), std::string::npos);
    // Each subcommand's section holds its own options.
    const std::map<std::string, std::string> sections = {
        {"scan", "--json"},       {"info", "--channel"},    {"terminal", "--idle"},
        {"mem read", "--raw"},    {"mem write", "--input"}, {"mem verify", "--json"},
        {"pio status", "--json"}, {"pio read", "--json"},   {"pio write", "VALUE"},
    };
    for (const auto &[command, option] : sections) {
        SCOPED_TRACE(command);
        // The closing quote is part of the search, so the heading must match the whole command and
        // not just its beginning.
        const size_t at = page.find(".SS \"vyk-jtag " + command + "\"");
        ASSERT_NE(at, std::string::npos);
        // The section reaches to the next .SS. The search starts at at + 1, or it would find this
        // heading again. For the last section find gives npos, and substr stops at the end of the
        // page.
        const std::string section = page.substr(at, page.find(".SS", at + 1) - at);
        EXPECT_NE(section.find("Usage: vyk-jtag " + command + " "), std::string::npos) << section;
        EXPECT_NE(section.find(option), std::string::npos) << section;
    }
    // And the subcommands that the tool's help lists are all there.
    for (const auto &line : lines_of(run_tool({"--help"}, "").out)) {
        // In the help text, subcommands are indented by two blanks and options start with a dash
        // after them; other lines are ignored.
        if (line.rfind("  ", 0) != 0 || line[2] == '-') continue;
        const std::string name = line.substr(2, line.find(' ', 2) - 2);
        // No closing quote here, unlike above: the help may list a group such as "mem", which is
        // then met by the heading of "mem read".
        EXPECT_NE(page.find(".SS \"vyk-jtag " + name), std::string::npos) << name;
    }
#endif
}

} // namespace
