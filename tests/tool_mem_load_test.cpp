// SPDX-License-Identifier: Apache-2.0
// vyk-jtag mem load, dump and fill, and words in mem read, each run on a
// simulated board of its own.
#include <cstdio>
#include <random>

#include "image_fixture.hpp"

using vyk_test::Env;
using vyk_test::ImageFixture;
using vyk_test::lines_of;
using vyk_test::read_file;
using vyk_test::run_tool;
using vyk_test::TempDir;
using vyk_test::write_file;

namespace {

// A memory node of 64 KiB holding the bytes 01 02 ... 10 at 0x100.
const char *word_board = R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
  "devices": [ { "device_id": "0x10001ffd", "device_name": "SIMDEV", "nodes": [
    { "kind": "tovera", "version": 1, "latency": 2, "memory_size": 65536, "preload_address": "0x100",
      "preload": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16] } ] } ] } ] })";

// The round trips of the cable line that VYK_JTAG_SIM_STATS=1 prints at
// exit, or -1 without one.
long round_trips(const std::string &err) {
    // Only the line of cable 0 counts, and its text up to "): " is skipped. sscanf returns the
    // number of converted values, so what follows the number does not affect the result, and both
    // "round trip" and "round trips" are accepted.
    for (const auto &line : lines_of(err)) {
        unsigned long n = 0;
        if (line.rfind("vyk_sim: cable 0", 0) == 0 &&
            std::sscanf(line.substr(line.find("): ") + 3).c_str(), "%lu round trip", &n) == 1)
            return long(n);
    }
    // A caller must tell this value from a real count, because two runs without figures would
    // otherwise compare as equal.
    return -1;
}

// Every corrupt or out-of-range file is refused with one line naming the
// file, the line or segment, and the fault, before the tool asks the server
// for anything: no scan, and no cable figures at exit.
TEST(ToolMemLoad, CorruptFilesAreRefusedWithoutAScan) {
    // With the variable set for the whole test, a run that reached the cable would print its
    // figures on standard error and break the exact comparisons below.
    ImageFixture f;
    TempDir dir;
    Env stats("VYK_JTAG_SIM_STATS", "1");
    // The last field is the text after the file's name. An Intel HEX checksum makes the sum of the
    // bytes zero: 04+01+02+03+04 is 0x0e, so 0xf2. An S-record's is the complement of the sum:
    // 07+01+02+03+04 is 0x11, so 0xee. A HEX record of 16 data bytes needs 21 bytes, the other 5
    // being count, address, type and checksum. Columns count from 1 with the colon included, which
    // puts the 'G' in column 13.
    const struct {
        const char *name, *content, *err;
    } cases[] = {
        {"sum.hex", ":0400000001020304F1\n:00000001FF\n", "line 1: checksum 0xf1 should be 0xf2"},
        {"short.hex", ":10000000010203\n:00000001FF\n",
         "line 1: a record of 7 bytes for 16 data bytes (should be 21)"},
        {"tiny.hex", ":000000\n", "line 1: a record of 3 bytes is too short"},
        {"digit.hex", ":04000000010G0304F2\n:00000001FF\n",
         "line 1: 'G' in column 13 is no hexadecimal digit"},
        {"odd.hex", ":0400000001020304F\n:00000001FF\n",
         "line 1: an odd number of hexadecimal digits"},
        {"type.hex", ":00000006FA\n:00000001FF\n", "line 1: unknown record type 0x06"},
        {"ela.hex", ":0400000401020304EE\n:00000001FF\n",
         "line 1: an extended linear address record of 4 data bytes (should be 2)"},
        {"overlap.hex", ":0400000001020304F2\n:02001000AAAA9A\n:0400020005060708E0\n:00000001FF\n",
         "line 3: bytes at 0x00000002 overlap those of line 1"},
        // The overlapped run is not the one that reaches furthest so far
        // (line 2 ends past line 1's end, and line 3 begins inside line 2).
        {"overlap-later.hex",
         ":0400000001020304F2\n:10001000AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA40\n:04001800BBBBBBBBF8\n:"
         "00000001FF\n",
         "line 3: bytes at 0x00000018 overlap those of line 2"},
        {"past4g.hex",
         ":02000004FFFFFC\n:10FFF800000102030405060708090A0B0C0D0E0F81\n:00000001FF\n",
         "line 2: bytes at 0xfffffff8 pass the end of the 32-bit address space"},
        {"noend.hex", ":0400000001020304F2\n",
         "line 1: the file ends without an end-of-file record"},
        {"after.hex", ":00000001FF\n:0400000001020304F2\n",
         "line 2: a record after the end-of-file record"},
        {"empty.hex", ":00000001FF\n", "no bytes to load"},
        {"sum.srec", "S00600004844521B\nS107000001020304F0\nS9030000FC\n",
         "line 2: checksum 0xf0 should be 0xee"},
        {"short.srec", "S107000001020304\nS9030000FC\n",
         "line 1: a record of 6 bytes after a count of 7"},
        {"type.srec", "S4030000FC\nS9030000FC\n", "line 1: unknown record type 'S4'"},
        {"digit.srec", "S1070000010203x4EE\nS9030000FC\n",
         "line 1: 'x' in column 15 is no hexadecimal digit"},
        {"count.srec", "S107000001020304EE\nS5030002FA\nS9030000FC\n",
         "line 2: a count of 2 records after 1 data records"},
        {"overlap.srec", "S107000001020304EE\nS1050003AAAAA3\nS9030000FC\n",
         "line 2: bytes at 0x00000003 overlap those of line 1"},
        {"past4g.srec", "S309FFFFFFFE01020304F1\nS70500000000FA\n",
         "line 1: bytes at 0xfffffffe pass the end of the 32-bit address space"},
        {"noend.srec", "S107000001020304EE\n", "line 1: the file ends without an end record"},
        {"mixed.srec", "S107000001020304EE\n:00000001FF\n", "line 2: does not begin with 'S'"},
        {"unknown.dat", "no format here", "unknown format: give --format"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file(c.name), c.content);
        // No --format is given, so the tool has to settle the format itself; for unknown.dat it
        // cannot, and says so.
        const auto r = run_tool({"mem", "load", dir.file(c.name)}, "");
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so a second line of any kind is a failure,
        // cable figures included.
        EXPECT_EQ(r.err, "vyk-jtag: " + dir.file(c.name) + ": " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }

    // The text cases above come first because they need only the files written here; the ones
    // below need ld and the programs the fixture builds.
    REQUIRE_BINUTILS(f);
    // ELF files: cut short, without loadable segments (an object file), and
    // linked above 4 GiB; a binary file that passes the end of the address
    // space, or has no address.
    const std::string d = "'" + f.dir.path() + "'/";
    // 100 bytes keep the ELF header, which is 64 bytes long in a 64-bit file, but cut into the
    // program headers after it: one entry alone takes 56 bytes and would end at 120.
    write_file(f.file("cut.elf"), read_file(f.file("prog64.elf")).substr(0, 100));
    // This start address leaves 16 bytes below 4 GiB, so a longer .text section passes the end.
    write_file(f.file("high.ld"), "SECTIONS { . = 0xfffffff0; .text : { *(.text) } }\n");
    ASSERT_TRUE(
        vyk_test::shell("ld -T " + d + "high.ld -o " + d + "high.elf " + d + "prog64.o", f.log))
        << read_file(f.log);
    // The data's load address inside the text's: ld lays that out only when
    // told not to check.
    write_file(f.file("overlap.ld"), "SECTIONS { .text 0x10000 : AT(0x10000) { *(.text) }\n"
                                     "           .data 0x20000 : AT(0x10010) { *(.data) } }\n");
    // The run addresses 0x10000 and 0x20000 are far apart; only the load addresses set with AT()
    // collide, the data's being 16 bytes into the text. The case therefore fails unless the tool
    // places sections by load address.
    ASSERT_TRUE(vyk_test::shell("ld --no-check-sections -T " + d + "overlap.ld -o " + d +
                                    "overlap.elf " + d + "prog64.o",
                                f.log))
        << read_file(f.log);
    // The expected text is the beginning of the message. Where it ends in a line feed, nothing may
    // follow it on that line. For prog.bin, 0xffff0000 leaves 65536 bytes, and the file has 1042
    // more than that.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } elf_cases[] = {
        {{f.file("cut.elf")},
         f.file("cut.elf") + ": cut short: its program header table ends past its 100 bytes"},
        {{f.file("prog64.o")}, f.file("prog64.o") + ": no loadable segment with file bytes"},
        {{f.file("high.elf")},
         f.file("high.elf") +
             ": section .text: bytes at 0xfffffff0 pass the end of the 32-bit address space\n"},
        {{f.file("overlap.elf")},
         f.file("overlap.elf") +
             ": section .data: bytes at 0x00010010 overlap those of section .text\n"},
        {{f.file("prog.bin"), "--address", "0xffff0000"},
         f.file("prog.bin") +
             ": its 66578 bytes at 0xffff0000 pass the end of the 32-bit address space"},
        {{f.file("prog.bin")}, f.file("prog.bin") + ": a bin file needs --address"},
        {{f.file("prog.hex"), "--address", "0"},
         f.file("prog.hex") + ": --address is for bin files only"},
        {{f.file("prog.hex"), "--format", "srec"},
         f.file("prog.hex") + ": line 1: does not begin with 'S'"},
    };
    for (const auto &c : elf_cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"mem", "load"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tool(args, "");
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 tests for a prefix. The line count after it makes sure that the
        // refusal is still a single line.
        EXPECT_EQ(r.err.rfind("vyk-jtag: " + c.err, 0), 0u) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

// A file is loaded in the blocks that mem write would make of the same
// bytes, not record by record: the same round trips on the cable.
TEST(ToolMemLoad, AsFewRoundTripsAsMemWriteOfTheSameRuns) {
    ImageFixture f;
    REQUIRE_BINUTILS(f);
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::string data(100000, '\0');
    for (char &c : data) c = char(rng());
    write_file(f.file("data.bin"), data);
    // Only the directory is in quotes. The slash comes after the closing quote, so a file name can
    // be appended directly and the shell joins the two into one word.
    const std::string d = "'" + f.dir.path() + "'/";
    for (const char *format : {"ihex", "srec"}) {
        // objcopy gives a binary input the address 0, and --change-addresses moves it to 0x1003,
        // the address that mem write gets below. Both commands must start at the same place, or
        // their blocks would differ and the counts could not be compared.
        ASSERT_TRUE(vyk_test::shell(std::string("objcopy -I binary -O ") + format +
                                        " --change-addresses 0x1003 " + d + "data.bin " + d +
                                        "data." + format,
                                    f.log))
            << read_file(f.log);
    }
    Env stats("VYK_JTAG_SIM_STATS", "1");
    const std::string board = vyk_test::board_path("demo.json");
    // The reference run. Cut from the first address, 100000 bytes in blocks of 16384 are six full
    // blocks and one of 1696. Sending each record by itself would take far more, as a record holds
    // at most 255 bytes.
    auto w =
        run_tool({"mem", "write", "0x1003", "-i", f.file("data.bin"), "--block", "16K"}, board);
    ASSERT_EQ(w.status, 0) << w.err;
    const long write_trips = round_trips(w.err);
    // Needed before the comparison: if the figures were missing, round_trips() would give -1 for
    // both commands and the test would pass without having measured anything.
    ASSERT_GT(write_trips, 0) << w.err;
    for (const char *format : {"ihex", "srec"}) {
        SCOPED_TRACE(format);
        const auto r = run_tool(
            {"mem", "load", f.file(std::string("data.") + format), "--block", "16K"}, board);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(round_trips(r.err), write_trips) << r.err;
    }
}

// 96 MiB of ELF segment or binary file, loaded under a 64 MiB limit of the
// address space: the bytes go to the bus a block at a time.
TEST(ToolMemLoad, LargeFilesLoadInBoundedMemory) {
    // AddressSanitizer reserves a huge range of addresses for its shadow memory, so a process
    // built with it could not start under the limit.
    if (vyk_test::address_sanitizer)
        GTEST_SKIP() << "no address-space limit under AddressSanitizer";
    ImageFixture f;
    REQUIRE_BINUTILS(f);
    const std::string d = "'" + f.dir.path() + "'/";
    // truncate extends the file without writing data, so on most file systems the 96 MiB of zeros
    // take hardly any disk space.
    ASSERT_TRUE(vyk_test::shell("truncate -s 96M " + d + "big.bin", f.log));
    write_file(f.file("big.ld"), "SECTIONS { . = 0; .data : { *(.data) } }\n");
    // ld must support x86-64 output here, which depends on the machine; this is a reason to skip,
    // not a failure of the tool.
    if (!vyk_test::shell("cd " + d +
                             " && ld -T big.ld -m elf_x86_64 --oformat elf64-x86-64 -b binary "
                             "big.bin -o big.elf",
                         f.log))
        GTEST_SKIP() << "ld cannot link a binary file into an x86-64 ELF file: "
                     << read_file(f.log);
    // The same bytes by two ways of reading: as a segment of an ELF file and as a plain binary
    // file, which needs --address.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"mem", "load", f.file("big.elf"), "--stats"},
          std::vector<std::string>{"mem", "load", f.file("big.bin"), "--address", "0",
                                   "--stats"}}) {
        SCOPED_TRACE(args[2]);
        vyk_test::RunExtras limit;
        // 64 << 20 is 67108864 bytes, less than the file's 100663296. Reading or mapping the whole
        // file at once cannot succeed under it.
        limit.address_space = uint64_t(64) << 20;
        const auto r = run_tool(args, "", "", std::chrono::seconds(60), limit);
        EXPECT_EQ(r.status, 0) << r.err;
        // 100663296 / 96 is 1048576, so the blocks are 1 MiB when --block is not given. Only the
        // beginning is compared, since the figures after it depend on the speed of the run.
        EXPECT_EQ(r.err.rfind("vyk-jtag: mem load: 100663296 bytes in 96 blocks, ", 0), 0u)
            << r.err;
    }
}

// Writes past the end of a 0x120-byte memory are dropped, and reads there
// give 0: the read-back stops at the first byte that differs.
TEST(ToolMemLoad, VerifyReportsTheFirstMismatch) {
    TempDir dir;
    std::string board = word_board;
    // 288 is 0x120. The size is replaced as text in a copy of the board, so the number 65536 must
    // not occur in word_board before memory_size.
    board.replace(board.find("65536"), 5, "288");
    write_file(dir.file("board.json"), board);
    // Eleven bytes from 0x118: the first eight fill the memory up to 0x11f, and the ninth falls on
    // 0x120. The data skips 09, so that ninth byte is 0a, the value named in the message.
    write_file(dir.file("end.hex"), ":0B01180001020304050607080A0B0C97\n:00000001FF\n");
    const auto r =
        run_tool({"mem", "load", dir.file("end.hex"), "--verify"}, dir.file("board.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vyk-jtag: mem load: mismatch at 0x00000120: wrote 0x0a, read 0x00\n");
}

TEST(ToolMemLoad, ReadShowsWordsOfEachWidthAndByteOrder) {
    TempDir dir;
    write_file(dir.file("board.json"), word_board);
    // Each row shows the preloaded bytes 01 to 10 (hexadecimal). Little-endian is the default: 01
    // 02 03 04 reads as 04030201 at width 32, and as 01020304 with --big-endian. Addresses stay
    // those of the first byte on the line in either order.
    const struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"--width", "8"}, "00000100  01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10\n"},
        {{"--width", "16"}, "00000100  0201 0403 0605 0807 0a09 0c0b 0e0d 100f\n"},
        {{"--width", "32"}, "00000100  04030201 08070605 0c0b0a09 100f0e0d\n"},
        {{"--width", "64"}, "00000100  0807060504030201 100f0e0d0c0b0a09\n"},
        {{"--width", "16", "--big-endian"}, "00000100  0102 0304 0506 0708 090a 0b0c 0d0e 0f10\n"},
        {{"--width", "32", "--big-endian"}, "00000100  01020304 05060708 090a0b0c 0d0e0f10\n"},
        {{"--width", "64", "--big-endian"}, "00000100  0102030405060708 090a0b0c0d0e0f10\n"},
        // Two lines, the second short; blocks of one bus word each.
        {{"--width", "32", "--block", "4"}, nullptr},
        {{"--width", "32", "--json"},
         "{\n  \"address\": 256,\n  \"address_hex\": \"0x00000100\",\n  \"width\": 32,\n  "
         "\"words\": [\n    \"0x04030201\",\n"
         "    \"0x08070605\",\n    \"0x0c0b0a09\",\n    \"0x100f0e0d\"\n  ]\n}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"mem", "read", "0x100", "16"};
        // A null output selects another range: 28 bytes from 0xf8 are 7 words, four on the first
        // line and three on the second. It begins 8 bytes before the preloaded data and ends 4
        // bytes after it, so zeros are expected on both sides.
        if (!c.out) args = {"mem", "read", "0xf8", "28"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tool(args, dir.file("board.json"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out ? c.out
                               : "000000f8  00000000 00000000 04030201 08070605\n"
                                 "00000108  0c0b0a09 100f0e0d 00000000\n");
    }
}

// A bin file may end at the last byte of the 32-bit address space, and not
// one byte later; a memory of 4 GiB holds it (and reads it back).
TEST(ToolMemLoad, BinFilesReachTheEndOfTheAddressSpace) {
    TempDir dir;
    std::string board = word_board;
    // 4294967296 is 2 to the power of 32, one more than the highest address, so the memory covers
    // the whole address space.
    board.replace(board.find("65536"), 5, "4294967296");
    write_file(dir.file("board.json"), board);
    write_file(dir.file("top.bin"), vyk_test::random_bytes(16, 7));
    write_file(dir.file("over.bin"), vyk_test::random_bytes(17, 7));
    // 0xfffffff0 + 16 is exactly 2 to the power of 32: the last byte is at 0xffffffff, but the end
    // itself no longer fits in 32 bits. --verify shows that the bytes really arrived there.
    auto r = run_tool({"mem", "load", dir.file("top.bin"), "--address", "0xfffffff0", "--verify"},
                      dir.file("board.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verified 16 bytes in 1 run from " + dir.file("top.bin") + "\n");
    EXPECT_EQ(r.err, "");
    // One byte more at the same address. The refusal names the file's size and address, and it
    // comes without --verify, so it does not depend on a read-back.
    r = run_tool({"mem", "load", dir.file("over.bin"), "--address", "0xfffffff0"},
                 dir.file("board.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vyk-jtag: " + dir.file("over.bin") +
                         ": its 17 bytes at 0xfffffff0 pass the end of the 32-bit address space\n");
}

// Bad arguments: exit status 2 and one line; refusals before or at the
// node: status 1 and one line. Either way nothing on standard output.
TEST(ToolMemLoad, BadArgumentsAreRefused) {
    TempDir dir;
    write_file(dir.file("board.json"), word_board);
    // The dump cases below name this file as their output. Its content is compared after the loop,
    // so a dump that opens or empties the file before it has found the node is noticed.
    write_file(dir.file("keep.hex"), "old");
    write_file(dir.file("one.hex"), ":0401000001020304F1\n:00000001FF\n"); // 4 bytes at 0x100
    const std::string one = dir.file("one.hex");
    // The arguments leave out "mem", which the loop adds. Where err is null, just the status and
    // the single line are checked. For the offsets: 0x100 + 0xfffffefd is 0xfffffffd, so four
    // bytes end one past the address space; 0x100 - 257 is -1, one below it.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *err; // the first line of standard error, where it matters
    } cases[] = {
        {{"read", "0x102", "8", "--width", "32"},
         2,
         "vyk-jtag: ADDR and LENGTH must be multiples of the word size (4 bytes); see 'vyk-jtag "
         "mem read --help'"},
        {{"read", "0x100", "6", "--width", "64"},
         2,
         "vyk-jtag: ADDR and LENGTH must be multiples of the word size (8 bytes); see 'vyk-jtag "
         "mem read --help'"},
        {{"read", "0x100", "8", "--width", "24"}, 2, nullptr},
        {{"read", "0x100", "8", "--big-endian"}, 2, nullptr},
        {{"write", "0x100", "--width", "16", "0x12345"}, 2, nullptr},
        {{"write", "0x100", "0x12"}, 2, nullptr},
        {{"write", "0x100", "--width", "16", "--hex", "00", "0x12"}, 2, nullptr},
        {{"fill", "0x100", "16", "--pattern", ""}, 2, nullptr},
        {{"fill", "0x100", "16", "--pattern", "abc"}, 2, nullptr},
        {{"fill", "0x100", "0", "--pattern", "00"}, 1, "vyk-jtag: no bytes to fill"},
        {{"fill", "0x100", "16"}, 2, nullptr},
        {{"read", "0x100", "8", "--block", "3"},
         2,
         "vyk-jtag: --block 3 is less than the node's bus word of 4 bytes; see 'vyk-jtag mem read "
         "--help'"},
        {{"fill", "0x100", "8", "--pattern", "00", "--block", "0"},
         2,
         "vyk-jtag: --block 0 is less than the node's bus word of 4 bytes; see 'vyk-jtag mem fill "
         "--help'"},
        {{"fill", "0xfffffffb", "5", "--pattern", "00"},
         1,
         "vyk-jtag: the bus word at 0xffffffff cannot be completed"},
        {{"load", one, "--offset", "0xfffffefd"},
         1,
         "vyk-jtag: --offset 0xfffffefd: the 4 bytes at 0x00000100 would pass the end of the "
         "32-bit address space"},
        {{"load", one, "--offset", "-257"},
         1,
         "vyk-jtag: --offset -257: the 4 bytes at 0x00000100 would begin below address 0"},
        {{"load", one, "--offset", "0x1g"}, 2, nullptr},
        {{"load", one, "--offset", "--5"}, 2, nullptr},
        {{"load", one, "--verify", "--verify-only"}, 2, nullptr},
        {{"write", "0x100", "--hex", "00", "--no-write"}, 2, nullptr},
        {{"dump", "0x100", "16", "-o", "-", "--json"},
         2,
         "vyk-jtag: --json needs -o FILE: with -o - the image goes to standard output; see "
         "'vyk-jtag mem dump --help'"},
        {{"dump", "0x100", "16"}, 2, nullptr},
        {{"dump", "0x100", "16", "-o", dir.file("keep.hex"), "--format", "elf"}, 2, nullptr},
        {{"dump", "0xfff0", "0x20", "-o", dir.file("keep.hex"), "--instance", "5"},
         1,
         "vyk-jtag: jtag_init: JTAG_ERR_NODE (-96): no node matches --type 2 --instance 5"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"mem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run_tool(args, dir.file("board.json"));
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto lines = lines_of(r.err);
        // Stops this test before lines[0] is read, which must not happen on an empty list.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.size(), 1u) << r.err;
        if (c.err) {
            EXPECT_EQ(lines[0], c.err);
        }
        // Holds for the rows with --json too: the refused dump to standard output prints no error
        // document, as that stream was meant for the image.
        EXPECT_EQ(r.out, "");
    }
    // A dump that failed left the file as it was.
    EXPECT_EQ(read_file(dir.file("keep.hex")), "old");
}

} // namespace
