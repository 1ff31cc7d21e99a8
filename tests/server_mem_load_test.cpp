// SPDX-License-Identifier: Apache-2.0
// vyk-jtag mem load, dump, fill and word writes on a shared server, whose
// memory outlives each run of the tool: what one run writes, the next reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "image_fixture.hpp"
#include "server_support.hpp"

using vyk_test::ImageFixture;
using vyk_test::read_file;
using vyk_test::TempDir;
using vyk_test::TestServer;
using vyk_test::tool_on;
using vyk_test::write_file;
using namespace std::string_literals;

namespace {

// One bus-master node with 256 KiB of memory (the fixtures' addresses are
// below 0x21000) and 32-bit bus words.
const char *board = R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
  "devices": [ { "device_id": "0x10001ffd", "device_name": "SIMDEV", "nodes": [
    { "kind": "tovera", "version": 1, "latency": 2, "memory_size": 262144 } ] } ] } ] })";

struct ServerFixture {
    TempDir dir;
    std::string board_file = dir.file("board.json");
    std::unique_ptr<TestServer> server;
    explicit ServerFixture(const std::string &board_text = board) {
        write_file(board_file, board_text);
        server = std::make_unique<TestServer>(dir, board_file);
    }
    vyk_test::ToolResult run(const std::vector<std::string> &args) const {
        return tool_on(server->env(), args);
    }
    // The bytes at [address, address + size), read with mem read -o.
    std::string memory(uint64_t address, size_t size) const {
        const std::string out = dir.file("memory.bin");
        const auto r =
            run({"mem", "read", std::to_string(address), std::to_string(size), "-o", out});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(out);
    }
};

TEST(ServerMemLoad, EveryFormatLoadsTheBytesOfObjcopyAndDumpsReadBack) {
    ImageFixture f;
    REQUIRE_BINUTILS(f);
    ServerFixture s;
    const std::string expected = f.binary();
    const std::string low = std::to_string(ImageFixture::low),
                      size = std::to_string(expected.size());
    ASSERT_GT(expected.size(), 0x10000u); // the two sections lie 64 KiB apart

    std::vector<std::vector<std::string>> loads = {
        {f.file("prog64.elf")},
        {f.file("prog.hex")},
        {f.file("prog.srec"), "--verify"},
        {f.file("prog.bin"), "--address", low},
    };
    if (f.elf32) loads.push_back({f.file("prog32.elf")});
    if (f.big_endian) loads.push_back({f.file("progbe.elf")});
    for (const auto &args : loads) {
        SCOPED_TRACE(testing::PrintToString(args));
        // Zeros first: the gap between the sections is zeros in objcopy's
        // binary, and a load writes only the sections.
        auto r = s.run({"mem", "fill", low, size, "--pattern", "00"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> cmd{"mem", "load"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        r = s.run(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (args.size() > 1 && args[1] == "--verify")
            EXPECT_EQ(r.out, "verified 47 bytes in 2 runs from " + args[0] + "\n");
        else
            EXPECT_EQ(r.out, "");
        EXPECT_EQ(s.memory(ImageFixture::low, expected.size()), expected);
    }
    if (!f.elf32) std::cout << "[ SKIPPED  ] ELF32: the host's binutils cannot link it\n";
    if (!f.big_endian)
        std::cout << "[ SKIPPED  ] big-endian ELF: objcopy cannot convert the fixture\n";

    // Dumps of the loaded range, with the format from the name or from
    // --format, read back by objcopy. The range crosses a 64 KiB boundary
    // (an extended linear address record) and needs 24-bit S-records.
    const struct {
        const char *name, *format, *input, *first_data;
    } dumps[] = {
        {"d.hex", nullptr, "ihex", ":10000000"},  {"d.ihex", nullptr, "ihex", ":10000000"},
        {"d.s28", nullptr, "srec", "S224010000"}, {"d.txt", "srec", "srec", "S224010000"},
        {"d.bin", nullptr, "binary", nullptr},    {"d.hex.out", "ihex", "ihex", ":10000000"},
    };
    for (const auto &d : dumps) {
        SCOPED_TRACE(d.name);
        std::vector<std::string> cmd{"mem", "dump", low, size, "-o", f.file(d.name)};
        if (d.format) cmd.insert(cmd.end(), {"--format", d.format});
        const auto r = s.run(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string text = read_file(f.file(d.name));
        if (d.first_data) {
            EXPECT_NE(text.find(std::string("\n") + d.first_data), std::string::npos)
                << text.substr(0, 80);
        }
        const std::string back = f.file(std::string(d.name) + ".back");
        ASSERT_TRUE(vyk_test::shell(std::string("objcopy -I ") + d.input + " -O binary '" +
                                        f.file(d.name) + "' '" + back + "'",
                                    f.log))
            << read_file(f.log);
        EXPECT_EQ(read_file(back), expected);
    }
}

// --offset moves every format's bytes by the same amount, up or down, as
// objcopy --change-addresses does; --verify-only compares without writing:
// the loaded copy passes, the file's own addresses (left as zeros) do not,
// and they stay zeros.
TEST(ServerMemLoad, OffsetMovesTheImageAndVerifyOnlyWritesNothing) {
    ImageFixture f;
    REQUIRE_BINUTILS(f);
    ServerFixture s;
    const std::string expected = f.binary();
    const uint64_t span = 0x30000;
    const std::vector<std::string> files = {f.file("prog64.elf"), f.file("prog.hex"),
                                            f.file("prog.srec")};
    for (const std::string &file : files) {
        for (const int64_t offset : {int64_t(0x8000), int64_t(-0x8000)}) {
            const std::string text = offset < 0 ? "-0x8000" : "0x8000";
            SCOPED_TRACE(file + " --offset " + text);
            auto r = s.run({"mem", "fill", "0", std::to_string(span), "--pattern", "00"});
            ASSERT_EQ(r.status, 0) << r.err;
            r = s.run({"mem", "load", file, "--offset", text});
            ASSERT_EQ(r.status, 0) << r.err;
            const uint64_t at = uint64_t(int64_t(ImageFixture::low) + offset);
            EXPECT_EQ(s.memory(at, expected.size()), expected);
            r = s.run({"mem", "load", file, "--offset", text, "--verify-only", "--stats"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "verified 47 bytes in 2 runs from " + file + "\n");
            EXPECT_EQ(r.err.rfind("vyk-jtag: mem load: 47 bytes (read and compared) in ", 0), 0u)
                << r.err;
        }
        // At the file's own addresses the memory holds zeros: the first byte
        // differs, and nothing is written.
        const std::string before = s.memory(0, span);
        const auto r = s.run({"mem", "load", file, "--verify-only"});
        EXPECT_EQ(r.status, 1);
        char line[120];
        std::snprintf(line, sizeof line,
                      "vyk-jtag: mem load: mismatch at 0x%08x: expected 0x%02x, read 0x00\n",
                      unsigned(ImageFixture::low), unsigned(uint8_t(expected[0])));
        EXPECT_EQ(r.err, line);
        EXPECT_TRUE(s.memory(0, span) == before) << "--verify-only wrote";
    }
}

// The sections that objdump -h marks LOAD (allocated, with contents):
// what objcopy -O binary lays out, at their load addresses.
struct Section {
    uint64_t address, size;
};
std::vector<Section> loaded_sections(const std::string &elf) {
    std::vector<Section> sections;
    FILE *p = popen(("objdump -h '" + elf + "' 2>/dev/null").c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return sections;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << text;
    const auto lines = vyk_test::lines_of(text);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::istringstream l(lines[i]);
        unsigned index = 0;
        std::string name;
        uint64_t size = 0, vma = 0, lma = 0;
        if (!(l >> index >> name >> std::hex >> size >> vma >> lma)) continue;
        if (lines[i + 1].find("LOAD") != std::string::npos) sections.push_back({lma, size});
    }
    return sections;
}

// Program files load the bytes of objcopy's binary and nothing else: not
// the ELF headers that the first segment of a default link holds, nor the
// .bss, nor the gaps. The whole span around is read back, filled with 0x5a
// before: every byte outside the sections keeps it.
TEST(ServerMemLoad, ElfFilesLoadExactlyWhatObjcopyLaysOut) {
    ImageFixture f;
    REQUIRE_BINUTILS(f);
    ServerFixture s;
    const uint64_t span_at = 0x8000, span = 0x20000;
    std::vector<std::string> files = {"prog64.elf", "prog-default64.elf", "prog-at.elf"};
    if (f.elf32) files.insert(files.end(), {"prog32.elf", "prog-default32.elf"});
    if (f.big_endian) files.push_back("progbe.elf");
    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        const std::string elf = f.file(name), bin = f.file(name + ".bin");
        const std::vector<Section> sections = loaded_sections(elf);
        ASSERT_GE(sections.size(), 2u);
        uint64_t low = sections[0].address, bytes = 0;
        for (const Section &sec : sections) {
            low = std::min(low, sec.address);
            bytes += sec.size;
        }
        ASSERT_TRUE(
            vyk_test::shell("objcopy -O binary --gap-fill 0x5a '" + elf + "' '" + bin + "'", f.log))
            << read_file(f.log);
        std::string expected(span, '\x5a');
        const std::string laid_out = read_file(bin);
        ASSERT_GE(low, span_at);
        ASSERT_LE(low - span_at + laid_out.size(), span);
        expected.replace(size_t(low - span_at), laid_out.size(), laid_out);

        auto r = s.run(
            {"mem", "fill", std::to_string(span_at), std::to_string(span), "--pattern", "5a"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = s.run({"mem", "load", elf, "--verify"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("verified " + std::to_string(bytes) + " bytes in 2 runs from ", 0),
                  0u)
            << r.out;
        const std::string memory = s.memory(span_at, span);
        ASSERT_EQ(memory.size(), expected.size());
        for (size_t i = 0; i < memory.size(); ++i)
            if (memory[i] != expected[i]) {
                ADD_FAILURE() << "first difference at 0x" << std::hex << span_at + i << ": 0x"
                              << unsigned(uint8_t(memory[i])) << ", expected 0x"
                              << unsigned(uint8_t(expected[i]));
                break;
            }
    }
}

// Several MiB of random bytes, in every format, in blocks far smaller than
// the file and from an address that is no multiple of the bus word: every
// byte lands where the file puts it, and the bytes around keep theirs.
TEST(ServerMemLoad, LargeFilesLandWhole) {
    ImageFixture f;
    REQUIRE_BINUTILS(f);
    std::string big = board;
    big.replace(big.find("262144"), 6, "8388608");
    ServerFixture s(big);
    const std::string data = vyk_test::random_bytes((3u << 20) + 5, 30);
    const uint64_t at = 0x1003;
    write_file(f.file("rand.bin"), data);
    const std::string d = "'" + f.dir.path() + "'/";
    ASSERT_TRUE(vyk_test::shell("objcopy -I binary -O ihex --change-addresses 0x1003 " + d +
                                    "rand.bin " + d + "rand.hex",
                                f.log))
        << read_file(f.log);
    write_file(f.file("rand.ld"), "SECTIONS { . = 0x1003; .data : { *(.data) } }\n");
    const bool elf =
        vyk_test::shell("cd " + d +
                            " && ld -T rand.ld -m elf_x86_64 --oformat elf64-x86-64 -b binary "
                            "rand.bin -o rand.elf",
                        f.log);
    std::vector<std::vector<std::string>> loads = {
        {f.file("rand.bin"), "--address", std::to_string(at)},
        {f.file("rand.hex")},
    };
    if (elf)
        loads.push_back({f.file("rand.elf")});
    else
        std::cout << "[ SKIPPED  ] ELF: ld cannot link a binary file into an x86-64 ELF file\n";
    const std::string around = "\x5a\x5a\x5a";
    for (const auto &args : loads) {
        SCOPED_TRACE(args[0]);
        auto r =
            s.run({"mem", "fill", "0", std::to_string(at + data.size() + 16), "--pattern", "5a"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> cmd{"mem", "load"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        cmd.insert(cmd.end(), {"--block", "64K", "--verify"});
        r = s.run(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "verified " + std::to_string(data.size()) + " bytes in 1 run from " +
                             args[0] + "\n");
        const std::string memory = s.memory(at - 3, data.size() + 6);
        EXPECT_TRUE(memory == around + data + around) << "the loaded bytes differ from the file's";
    }
}

// A file with a run that the node cannot take is refused before anything
// is written, though its first run could be: here a byte at 0xffffffff,
// which the address register cannot be loaded with.
TEST(ServerMemLoad, NothingIsWrittenUnlessEveryRunCanBe) {
    ServerFixture s;
    TempDir dir;
    auto r = s.run({"mem", "fill", "0x100", "16", "--pattern", "11"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(dir.file("half.hex"),
               ":0401000001020304F1\n:02000004FFFFFC\n:01FFFF00AA57\n:00000001FF\n");
    r = s.run({"mem", "load", dir.file("half.hex")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vyk-jtag: address 0xffffffff cannot be loaded into the address register\n");
    EXPECT_EQ(s.memory(0x100, 16), std::string(16, '\x11'));
}

// The top of the address space: 32-bit S-records and an extended linear
// address of 0xffff, read back by objcopy. Reads outside the node's memory
// give zeros.
TEST(ServerMemLoad, DumpsAtTheTopOfTheAddressSpace) {
    ServerFixture s;
    TempDir dir;
    for (const char *name : {"top.srec", "top.hex"}) {
        SCOPED_TRACE(name);
        const auto r = s.run({"mem", "dump", "0xffffff00", "0xff", "-o", dir.file(name)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = read_file(dir.file(name));
        const bool srec = std::string(name).find(".srec") != std::string::npos;
        EXPECT_NE(text.find(srec ? "\nS325FFFFFF00" : ":02000004FFFFFC\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(srec ? "\nS705000000" : ":00000001FF"), std::string::npos) << text;
        ASSERT_TRUE(vyk_test::shell(std::string("objcopy -I ") + (srec ? "srec" : "ihex") +
                                        " -O binary '" + dir.file(name) + "' '" + dir.file("back") +
                                        "'",
                                    dir.file("log")))
            << read_file(dir.file("log"));
        EXPECT_EQ(read_file(dir.file("back")), std::string(0xff, '\0'));
    }
}

// Words land in memory in the byte order asked for; a fill pattern that does
// not divide the length, in blocks that it does not divide either, goes on
// across every block and ends cut short.
TEST(ServerMemLoad, WordWritesAndFills) {
    ServerFixture s;
    const struct {
        std::vector<std::string> args;
        std::string bytes;
    } writes[] = {
        {{"--width", "32", "0x04030201", "0x08070605"}, "\x01\x02\x03\x04\x05\x06\x07\x08"s},
        {{"--width", "32", "--big-endian", "0x01020304", "0X5060708"},
         "\x01\x02\x03\x04\x05\x06\x07\x08"s},
        // Decimal unless 0x, as addresses are.
        {{"--width", "32", "10", "4294967295"}, "\x0a\x00\x00\x00\xff\xff\xff\xff"s},
        {{"--width", "16", "--big-endian", "258"}, "\x01\x02"s},
        {{"--width", "64", "18446744073709551615"}, "\xff\xff\xff\xff\xff\xff\xff\xff"s},
        {{"--width", "16", "0xbeef", "0x1"}, "\xef\xbe\x01\x00"s},
        {{"--width", "16", "--big-endian", "0xbeef"}, "\xbe\xef"s},
        {{"--width", "64", "0x0807060504030201"}, "\x01\x02\x03\x04\x05\x06\x07\x08"s},
        {{"--width", "8", "0xaa", "0xbb", "0xcc"}, "\xaa\xbb\xcc"s},
    };
    for (const auto &w : writes) {
        SCOPED_TRACE(testing::PrintToString(w.args));
        std::vector<std::string> cmd{"mem", "write", "0x200"};
        cmd.insert(cmd.end(), w.args.begin(), w.args.end());
        auto r = s.run({"mem", "fill", "0x200", "16", "--pattern", "ff"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = s.run(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(s.memory(0x200, 16), w.bytes + std::string(16 - w.bytes.size(), '\xff'));
    }

    // 1003 bytes of a 3-byte pattern in blocks of 16, from an address that is
    // no multiple of the bus word: the bytes around keep their values.
    auto r = s.run({"mem", "fill", "0x1000", "1040", "--pattern", "ee"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = s.run(
        {"mem", "fill", "0x1001", "1003", "--pattern", "01 02 03", "--block", "16", "--stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("vyk-jtag: mem fill: 1003 bytes in "), std::string::npos) << r.err;
    std::string expected = "\xee";
    for (size_t i = 0; i < 1003; ++i) expected += char(1 + i % 3);
    expected += std::string(1040 - expected.size(), '\xee');
    EXPECT_EQ(s.memory(0x1000, 1040), expected);
}

} // namespace
