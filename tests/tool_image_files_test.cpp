// SPDX-License-Identifier: Apache-2.0
// The Intel HEX and S-record readers and writers of vyk-jtag, in process:
// the records and forms that objcopy's output does not show.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "image_files.hpp"
#include "image_pieces.hpp"

using namespace vyk_tool;

namespace {

struct Got {
    uint64_t line, address;
    std::string bytes;
    bool operator==(const Got &o) const {
        return line == o.line && address == o.address && bytes == o.bytes;
    }
};
void PrintTo(const Got &g, std::ostream *os) {
    *os << "{line " << g.line << ", 0x" << std::hex << g.address << ", "
        << testing::PrintToString(g.bytes) << "}";
}

std::vector<Got> records(void (*reader)(std::istream &, const RecordSink &),
                         const std::string &text) {
    std::istringstream in(text);
    std::vector<Got> got;
    reader(in, [&](const Record &r) {
        got.push_back(
            {r.line, r.address, std::string(reinterpret_cast<const char *>(r.data), r.size)});
    });
    return got;
}

TEST(ImageFiles, IntelHexRecordsOfEveryType) {
    // Segment and linear bases, start records (ignored), an empty data
    // record, lower case, CR LF, blank lines and trailing blanks.
    const std::string text = ":020000021000EC\r\n"
                             ":0400000001020304f2\r\n"
                             "\n"
                             ":0400000300001000E9  \n"
                             ":0400000500010000F6\n"
                             ":020000040001F9\n"
                             ":03FFFE00AABBCCCF\n"
                             ":0000000000\n"
                             ":00000001FF"; // no line feed at the end
    const std::vector<Got> expected = {{2, 0x10000, "\x01\x02\x03\x04"},
                                       {7, 0x1fffe, "\xaa\xbb\xcc"}};
    EXPECT_EQ(records(read_ihex, text), expected);
}

TEST(ImageFiles, SRecordsOfEveryType) {
    const std::string text = "S0060000686472BB\n"
                             "S10512340102B1\n"
                             "S205123456035B\n"
                             "S307123456780405DB\n"
                             "S5030003F9\n"
                             "S70500000000FA\n";
    const std::vector<Got> expected = {
        {2, 0x1234, "\x01\x02"}, {3, 0x123456, "\x03"}, {4, 0x12345678, "\x04\x05"}};
    EXPECT_EQ(records(read_srec, text), expected);
    // S6 counts, S8 ends; a count may come after any data record.
    const std::vector<Got> without_header = {
        {1, 0x1234, "\x01\x02"}, {2, 0x123456, "\x03"}, {3, 0x12345678, "\x04\x05"}};
    EXPECT_EQ(
        records(read_srec,
                "S10512340102B1\nS205123456035B\nS307123456780405DB\nS604000003F8\nS804000000FB\n"),
        without_header);
}

TEST(ImageFiles, LongLinesAndTooLongOnesAreFaults) {
    std::string longest = ":FF000000" + std::string(2 * 255, '0');
    longest += "01"; // 0xff + sum 0 -> checksum 0x01
    EXPECT_EQ(records(read_ihex, longest + "\n:00000001FF\n").size(), 1u);
    try {
        records(read_ihex, std::string(5000, '0') + "\n");
        ADD_FAILURE() << "a line of 5000 digits was read";
    } catch (const ImageError &e) {
        EXPECT_STREQ(e.what(), "line 1: longer than any record");
    }
}

// A file without an end record names the line where it ends; an empty
// file has no such line.
TEST(ImageFiles, MissingEndRecordsNameWhereTheFileEnds) {
    const struct {
        void (*read)(std::istream &, const RecordSink &);
        const char *text, *fault;
    } cases[] = {
        {read_ihex, "", "the file is empty: no end-of-file record"},
        {read_ihex, "\n\n", "line 2: the file ends without an end-of-file record"},
        {read_ihex, ":0100000041BE\n", "line 1: the file ends without an end-of-file record"},
        {read_srec, "", "the file is empty: no end record"},
        {read_srec, "S10512340102B1\n", "line 1: the file ends without an end record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            records(c.read, c.text);
            ADD_FAILURE() << "no fault";
        } catch (const ImageError &e) {
            EXPECT_STREQ(e.what(), c.fault);
        }
    }
}

// Record boundaries of the writers: Intel HEX breaks at 16 bytes and at
// every 64 KiB boundary, with a new extended linear address there; the
// S-record type is the smallest that holds the range's last address.
TEST(ImageFiles, WritersSplitRecordsAndPickTheirType) {
    std::string text;
    auto ihex = ihex_writer(0xfff8, [&](const std::string &t) { text += t; });
    const std::string bytes = "0123456789abcdefghij";
    ihex->add(reinterpret_cast<const uint8_t *>(bytes.data()), 3);
    ihex->add(reinterpret_cast<const uint8_t *>(bytes.data()) + 3, bytes.size() - 3);
    ihex->finish();
    EXPECT_EQ(text, ":020000040000FA\n"
                    ":08FFF800303132333435363765\n"
                    ":020000040001F9\n"
                    ":0C00000038396162636465666768696A8C\n"
                    ":00000001FF\n");
    EXPECT_EQ(records(read_ihex, text).size(), 2u);

    const struct {
        uint64_t address, size;
        const char *data, *count, *end;
    } cases[] = {
        {0xfff0, 0x10, "S113FFF0", "S5030001FB", "S9030000FC"},
        {0xfff0, 0x11, "S21500FFF0", "S5030001FB", "S804000000FB"},
        {0xffffe0, 0x20, "S224FFFFE0", "S5030001FB", "S804000000FB"},
        {0xffffe0, 0x21, "S32500FFFFE0", "S5030002FA", "S70500000000FA"},
        {0xffffffe0, 0x20, "S325FFFFFFE0", "S5030001FB", "S70500000000FA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.size);
        std::string out;
        auto srec = srec_writer(c.address, c.size, [&](const std::string &t) { out += t; });
        const std::string zeros(c.size, '\0');
        srec->add(reinterpret_cast<const uint8_t *>(zeros.data()), zeros.size());
        srec->finish();
        EXPECT_EQ(out.rfind("S0030000FC\n", 0), 0u) << out;
        EXPECT_NE(out.find(std::string("\n") + c.data), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("\n") + c.count + "\n" + c.end + "\n"), std::string::npos)
            << out;
        uint64_t total = 0;
        for (const Got &g : records(read_srec, out)) total += g.bytes.size();
        EXPECT_EQ(total, c.size);
    }
}

// Parts of every size, shorter and longer than a block, continuing each
// other or not: each run goes on in pieces of exactly one block from its
// first address, the last one shorter (or whole), never longer, and the
// pieces hold the parts' bytes in order.
TEST(ImageFiles, PiecesAreBlocksFromTheStartOfEachRun) {
    struct Part {
        uint64_t address;
        size_t size;
    };
    const struct {
        uint64_t block;
        std::vector<Part> parts;
    } cases[] = {
        {16, {{0x100, 255}, {0x1ff, 255}, {0x2fe, 3}}},             // parts far longer than a block
        {16, {{0x100, 1}, {0x101, 15}, {0x110, 16}, {0x120, 17}}},  // ending on a block, and not
        {64, {{0x10, 40}, {0x38, 40}, {0x1000, 200}, {0x10c8, 1}}}, // a second run
        {4, {{0, 255}, {0x200, 255}}},
        {1 << 20, {{0x1003, 100000}, {0x1003 + 100000, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        std::string sent, got;
        // The runs that the parts make: their first addresses and sizes.
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        uint8_t value = 0;
        struct Piece {
            uint64_t address;
            size_t size;
            bool run_end;
        };
        std::vector<Piece> pieces;
        PieceCutter cut(c.block,
                        [&](uint64_t address, const uint8_t *data, size_t n, bool run_end) {
                            pieces.push_back({address, n, run_end});
                            got.append(reinterpret_cast<const char *>(data), n);
                        });
        for (const Part &p : c.parts) {
            if (!runs.empty() && runs.back().first + runs.back().second == p.address)
                runs.back().second += p.size;
            else
                runs.push_back({p.address, p.size});
            std::string bytes(p.size, '\0');
            for (char &b : bytes) b = char(value++);
            sent += bytes;
            cut.add(p.address, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        }
        cut.end_run();
        EXPECT_EQ(got, sent);
        size_t k = 0;
        for (const auto &run : runs) {
            for (uint64_t done = 0; done < run.second; ++k) {
                ASSERT_LT(k, pieces.size());
                const uint64_t want = std::min<uint64_t>(c.block, run.second - done);
                EXPECT_EQ(pieces[k].address, run.first + done) << "piece " << k;
                EXPECT_EQ(pieces[k].size, want) << "piece " << k;
                EXPECT_EQ(pieces[k].run_end, done + want == run.second) << "piece " << k;
                done += std::max<uint64_t>(pieces[k].size, 1);
            }
        }
        EXPECT_EQ(k, pieces.size());
    }
}

} // namespace
