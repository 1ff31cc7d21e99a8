// SPDX-License-Identifier: Apache-2.0
// vyk-jtag's number parsing, hex values, hex dump, status names and
// output files.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "hexdump.hpp"
#include "numbers.hpp"
#include "output_file.hpp"
#include "status.hpp"
#include "tool_run.hpp"
#include "vyk_jtaglib.h"
#include "vyk_jtaglib.hpp"

using namespace vyk_tool;

namespace {

TEST(ParseSize, AcceptsDecimalHexAndSuffixes) {
    const struct {
        const char *text;
        uint64_t value;
    } cases[] = {
        {"0", 0},
        {"4096", 4096},
        {"0x1000", 0x1000},
        {"0X1f", 0x1f},
        {"0xABCDEF", 0xabcdef},
        {"4K", 4096},
        {"4k", 4096},
        {"1M", 1 << 20},
        {"0x10K", 0x4000},
        {"007", 7},
        {"4294967295", 0xffffffffu},
        {"0xffffffff", 0xffffffffu},
        {"4095M", 4095ull << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_size(c.text, 0xffffffffu), c.value);
    }
}

TEST(ParseSize, RefusesMalformedAndTooLarge) {
    for (const char *text : {"", "-1", "+1", "0x", "K", "12a", "0xg", "1KK", "1 K", " 1", "1.5",
                             "4096M", "4294967296", "0x100000000", "99999999999999999999999",
                             "0xffffffffffffffffff", "18446744073709551615K"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_size(text, 0xffffffffu), std::invalid_argument);
    }
    EXPECT_EQ(parse_size("16", 16), 16u);
    EXPECT_THROW(parse_size("17", 16), std::invalid_argument);
}

// Unlike parse_hex_value, which stores a number from its lowest byte up, this makes the first pair
// of digits the first byte. A 0x may open each group, however many bytes follow.
TEST(ParseHexBytes, KeepsTheOrderWritten) {
    const std::vector<uint8_t> deadbeef{0xde, 0xad, 0xbe, 0xef};
    for (const char *text : {"deadbeef", "de ad be ef", "DE:AD:BE:EF", "0xde,0xad,0xbe,0xef",
                             "0xdead beef", " de\tad\nbeef\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_hex_bytes(text), deadbeef);
    }
    EXPECT_EQ(parse_hex_bytes("00"), std::vector<uint8_t>{0});
    // Digits must come in pairs, and text without a single byte is refused instead of giving an
    // empty vector.
    for (const char *text : {"", "  ", "abc", "de ad b", "0x", "zz", "de-ad", "0x0x12"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_hex_bytes(text), std::invalid_argument);
    }
}

// The result has as many bytes as the width needs, the lowest first: 12 bits take two, so "abc"
// gives 0xbc, 0x0a.
TEST(HexValue, ParsesLittleEndianWithinItsWidth) {
    EXPECT_EQ(parse_hex_value("0x1234", 16), (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(parse_hex_value("abc", 12), (std::vector<uint8_t>{0xbc, 0x0a}));
    EXPECT_EQ(parse_hex_value("dead_beef", 32), (std::vector<uint8_t>{0xef, 0xbe, 0xad, 0xde}));
    // Leading zeros do not count against the width; significant bits do.
    EXPECT_EQ(parse_hex_value("0x0001", 1), std::vector<uint8_t>{1});
    EXPECT_THROW(parse_hex_value("0x2", 1), std::invalid_argument);
    EXPECT_THROW(parse_hex_value("0x1000", 12), std::invalid_argument);
    EXPECT_NO_THROW(parse_hex_value("0xfff", 12));
    for (const char *text : {"", "0x", "_", "12g", "-1", "0x 1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_hex_value(text, 32), std::invalid_argument);
    }
    // The widest port: 2047 bits, the top bit set.
    const std::string widest = "4" + std::string(511, '0');
    const auto v = parse_hex_value(widest, 2047);
    // 512 digits make 2048 bits, but the leading 4 is binary 0100, so 2047 bits count. The size is
    // asserted first because v[255] must exist.
    ASSERT_EQ(v.size(), 256u);
    EXPECT_EQ(v[255], 0x40);
    EXPECT_EQ(significant_bits(v), 2047u);
    EXPECT_THROW(parse_hex_value("8" + std::string(511, '0'), 2047), std::invalid_argument);
}

// The digit count is the width divided by four, rounded up, and bits above the width are masked
// off. At 9 bits 0x1234 leaves 0x034; at 17 bits the lowest bit of 0xff adds the leading 1.
TEST(HexValue, FormatsAsManyDigitsAsTheWidthNeeds) {
    const uint8_t bits[] = {0x34, 0x12, 0xff};
    EXPECT_EQ(format_hex_value(bits, 16), "0x1234");
    EXPECT_EQ(format_hex_value(bits, 12), "0x234");
    EXPECT_EQ(format_hex_value(bits, 13), "0x1234");
    EXPECT_EQ(format_hex_value(bits, 11), "0x234");
    EXPECT_EQ(format_hex_value(bits, 9), "0x034");
    EXPECT_EQ(format_hex_value(bits, 17), "0x11234");
    EXPECT_EQ(format_hex_value(bits, 0), "0x0");
    // Round trip.
    const auto v = parse_hex_value("0x5a5a5a5a5a5a5a5a5a5", 80);
    EXPECT_EQ(format_hex_value(v.data(), 80), "0x05a5a5a5a5a5a5a5a5a5");
    EXPECT_EQ(significant_bits({0, 0}), 0u);
    EXPECT_EQ(significant_bits({0x01, 0x80}), 16u);
}

// The 19 bytes make a line of 16 and a rest of 3, padded so that the text column stays in place.
// Bytes outside printable ASCII show as a dot.
TEST(HexDump, ShowsAddressBytesAndText) {
    std::vector<uint8_t> data;
    for (const char c : std::string("Hello, world!\n")) data.push_back(uint8_t(c));
    data.insert(data.end(), {0x00, 0x7f, 0x80, 0xff, 0x20});
    EXPECT_EQ(hex_dump(data.data(), data.size(), 0x1000),
              "00001000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0a 00 7f  |Hello, world!...|\n"
              "00001010  80 ff 20                                          |.. |\n");
    EXPECT_EQ(hex_dump(data.data(), 0, 0), "");
    // Exactly eight bytes: the gap after the eighth byte is kept.
    EXPECT_EQ(hex_dump(data.data(), 8, 0),
              "00000000  48 65 6c 6c 6f 2c 20 77                           |Hello, w|\n");
    // Addresses past 32 bits get more digits.
    EXPECT_EQ(hex_dump(data.data(), 1, 0x123456789ull).substr(0, 11), "123456789  ");
}

// Pieces that end inside a line, on a line's end, and span many lines (more
// than one 64 KiB batch of a sink call): the lines are those of one dump.
TEST(HexDump, PiecesGiveTheDumpOfTheWhole) {
    std::vector<uint8_t> data(200000);
    // The shift makes neighbouring 256-byte blocks differ: byte 0 is 0 and byte 256 is 1, where i
    // * 37 alone would give 0 again.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + (i >> 8));
    const std::vector<std::vector<size_t>> splits = {
        {}, {1}, {5, 11, 16, 1, 15, 32}, {100000, 3, 17, 66000}, {7, 150000}};
    for (const auto &split : splits) {
        SCOPED_TRACE(testing::PrintToString(split));
        std::string out;
        size_t calls = 0;
        HexDumpStream dump(0xff8, [&](const std::string &lines) {
            out += lines;
            ++calls;
        });
        size_t at = 0;
        for (size_t n : split) {
            dump.add(data.data() + at, n);
            at += n;
        }
        dump.add(data.data() + at, data.size() - at);
        dump.finish();
        // Compared as a bool, so that a failure does not print two texts of nearly a megabyte.
        EXPECT_TRUE(out == hex_dump(data.data(), data.size(), 0xff8)) << "the dumps differ";
        EXPECT_GE(calls, 4u); // no single text of the whole dump
    }
}

TEST(StatusText, NamesTheLibraryCodes) {
    EXPECT_EQ(status_text(JTAG_ERR_NODE), "JTAG_ERR_NODE (-96)");
    EXPECT_EQ(status_text(JTAG_ERR_HARDWARE), "JTAG_ERR_HARDWARE (-99)");
    EXPECT_EQ(status_text(JTAG_ERR_READ_BUFFER), "JTAG_ERR_READ_BUFFER (-2)");
    EXPECT_EQ(status_text(203), "code 203");
}

// The codes that a header defines with a name starting `prefix`: its
// "#define NAME (value)" lines.
std::vector<std::pair<std::string, int>> header_codes(const std::string &header,
                                                      const std::string &prefix) {
    std::istringstream in(vyk_test::read_file(std::string(VYK_SOURCE_DIR) + "/" + header));
    const std::regex define("#define\\s+(" + prefix + "\\w+)\\s+\\(?(-?[0-9]+)\\)?.*");
    std::vector<std::pair<std::string, int>> codes;
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, define)) codes.emplace_back(m[1], std::stoi(m[2]));
    return codes;
}

// The tool's names are the C++ header's error category: both checked against
// the macros of the C header.
TEST(StatusText, NamesEveryCodeOfTheHeaderAndNoServerCode) {
    const auto library = header_codes("include/vyk_jtaglib.h", "JTAG_ERR_");
    ASSERT_GE(library.size(), 9u);
    for (const auto &[name, code] : library) {
        EXPECT_EQ(vyk::jtag::category().message(code), name + " (" + std::to_string(code) + ")");
        EXPECT_EQ(status_text(code), name + " (" + std::to_string(code) + ")");
    }
    // jtag_close hands on the server's codes: none may read as a library code.
    const auto server = header_codes("sim/include/vyk_sim/codes.h", "KJI_SIM_ERR_");
    ASSERT_GE(server.size(), 20u);
    for (const auto &[name, code] : server) {
        EXPECT_EQ(vyk::jtag::category().message(code), "code " + std::to_string(code)) << name;
        EXPECT_EQ(status_text(code), "code " + std::to_string(code)) << name;
    }
}

TEST(OutputFile, AppearsOnlyOnCommit) {
    vyk_test::TempDir dir;
    const std::string path = dir.file("out.bin");
    vyk_test::write_file(path, "old");
    {
        OutputFile f(path);
        f.write("new data", 8);
        // Not committed: the old file stays as it was.
    }
    EXPECT_EQ(vyk_test::read_file(path), "old");
    {
        OutputFile f(path);
        f.write("new data", 8);
        f.commit();
    }
    EXPECT_EQ(vyk_test::read_file(path), "new data");
    // No temporary file is left behind either way.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1").c_str()), 0);
    // A new file gets the usual mode, not the temporary file's 0600.
    const mode_t mask = umask(022);
    {
        // Nothing is written before this commit, so an empty file must still appear. With the mask
        // 022, mode 0666 becomes 0644.
        OutputFile f(dir.file("fresh"));
        f.commit();
    }
    // The mask belongs to the whole process, so it is put back before the assertion below, which
    // can leave the test early.
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(dir.file("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_THROW(OutputFile(dir.file("no/such/dir/file")), std::runtime_error);
}

} // namespace
