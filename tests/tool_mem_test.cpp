// SPDX-License-Identifier: Apache-2.0
// vyk-jtag mem as a process, on board files with a memory node.
#include <algorithm>
#include <random>

#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <iostream>

#include "tool_run.hpp"

using vyk_test::address_sanitizer;
using vyk_test::lines_of;
using vyk_test::read_file;
using vyk_test::run_tool;
using vyk_test::RunExtras;
using vyk_test::TempDir;
using vyk_test::write_file;

namespace {

// A memory node of 64 KiB holding "Hello, bus memory!" at 0x100; `extra`
// is spliced into the board's top level (faults).
std::string memory_board(const std::string &extra = "", const char *node_fields = "") {
    return std::string(R"({ "hardware": [ { "hardware_name": "SimCable", "port_name": "sim-0",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "DEV", "nodes": [
        { "kind": "tovera", "version": 1, "latency": 2, "memory_size": 65536,
          "preload_address": "0x100", "preload": "Hello, bus memory!")") +
           node_fields + " } ] } ] } ]" + extra + " }";
}

struct MemBoard {
    TempDir dir;
    std::string path = dir.file("board.json");
    explicit MemBoard(const std::string &text = memory_board()) { write_file(path, text); }
};

TEST(ToolMem, ReadShowsAHexDump) {
    MemBoard b;
    const auto r = run_tool({"mem", "read", "0x100", "20"}, b.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "00000100  48 65 6c 6c 6f 2c 20 62  75 73 20 6d 65 6d 6f 72  |Hello, bus memor|\n"
              "00000110  79 21 00 00                                       |y!..|\n");
    EXPECT_EQ(r.err, "");
}

TEST(ToolMem, AddressAndLengthForms) {
    MemBoard b;
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"256", "18"}, {"0x100", "0x12"}, {"0X100", "18"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto r = run_tool({"mem", "read", "--raw", args[0], args[1]}, b.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Hello, bus memory!");
    }
    const auto r = run_tool({"mem", "read", "--raw", "0", "1K"}, b.path);
    EXPECT_EQ(r.out.size(), 1024u);
    EXPECT_EQ(r.out.substr(0x100, 18), "Hello, bus memory!");
    // Bad numbers are argument errors.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-1", "4"}, {"0x", "4"}, {"1", "4G"}, {"4294967296", "1"}, {"1", "1.5"}, {"0"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> cmd{"mem", "read"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        const auto bad = run_tool(cmd, b.path);
        EXPECT_EQ(bad.status, 2);
        EXPECT_NE(bad.err.find("; see 'vyk-jtag mem read --help'\n"), std::string::npos) << bad.err;
    }
}

TEST(ToolMem, RangesOutsideTheAddressSpaceAreRefused) {
    MemBoard b(memory_board("", R"(, "address_width": 16)"));
    auto r = run_tool({"mem", "read", "0xfff0", "0x11"}, b.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vyk-jtag: the range 0x0000fff0 + 17 bytes passes the end of the node's "
                     "16-bit address space\n");
    r = run_tool({"mem", "read", "0xfff0", "0x10"}, b.path);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ToolMem, VerifyMovesAMebibyteExactly) {
    TempDir dir;
    write_file(dir.file("board.json"), memory_board("", R"(, "memory_size": "0x200000")"));
    std::mt19937 rng(7);
    std::string data(1 << 20, '\0');
    for (char &c : data) c = char(rng());
    write_file(dir.file("data.bin"), data);
    const auto r = run_tool(
        {"mem", "verify", "0x1001", "-i", dir.file("data.bin"), "--stats", "--block", "64K"},
        dir.file("board.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verified 1048576 bytes at 0x00001001\n");
    // One summary line: bytes, blocks, time, rate.
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind(
                  "vyk-jtag: mem verify: 2097152 bytes (written and read back) in 32 blocks, ", 0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find(" s, "), std::string::npos);
    EXPECT_NE(lines[0].find("/s"), std::string::npos);
}

TEST(ToolMem, StatsCountOneBlockAsOne) {
    MemBoard b;
    const auto r = run_tool({"mem", "read", "0x100", "4", "--raw", "--stats"}, b.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("vyk-jtag: mem read: 4 bytes in 1 block, ", 0), 0u) << r.err;
}

// Ctrl-C in the middle of a transfer: the tool ends by the signal and says
// how far it came. The signal goes once the board's trace (written as the
// scans happen) shows the transfer under way.
TEST(ToolMem, InterruptedTransfersSayHowFarTheyCame) {
    TempDir dir;
    write_file(dir.file("board.json"), memory_board("", R"(, "memory_size": "0x1000000")"));
    const uint64_t size = 16u << 20;
    write_file(dir.file("data.bin"), std::string(size, '\x5a'));
    const std::string trace = dir.file("trace.json");
    vyk_test::Env tracing("VYK_JTAG_SIM_TRACE", trace);
    const struct {
        std::vector<std::string> args;
        const char *what;
        uint64_t total;
    } cases[] = {
        {{"mem", "write", "0", "-i", dir.file("data.bin")}, "mem write", size},
        {{"mem", "verify", "0", "-i", dir.file("data.bin")}, "mem verify", 2 * size},
        {{"mem", "load", dir.file("data.bin"), "--format", "bin", "--address", "0"},
         "mem load",
         size},
        {{"mem", "fill", "0", "16M", "--pattern", "5a"}, "mem fill", size},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(trace.c_str());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--block", "256"});
        RunExtras extras;
        extras.signal = SIGINT;
        extras.signal_when = [&trace] {
            struct stat st {};
            return stat(trace.c_str(), &st) == 0 && st.st_size > (1 << 20);
        };
        const auto r =
            run_tool(args, dir.file("board.json"), "", std::chrono::seconds(120), extras);
        ASSERT_EQ(r.status, 128 + SIGINT) << r.err;
        const std::string head = std::string("vyk-jtag: ") + c.what + ": interrupted after ";
        ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        const uint64_t done = std::stoull(r.err.substr(head.size()));
        EXPECT_GT(done, 0u);
        EXPECT_LT(done, c.total);
        EXPECT_EQ(r.err.substr(r.err.find(" of ")), " of " + std::to_string(c.total) + " bytes\n");
    }
}

TEST(ToolMem, VerifyReportsTheFirstMismatch) {
    // Writes past the end of a 0x120-byte memory are dropped; reads give 0.
    MemBoard b(memory_board("", R"(, "memory_size": "0x120")"));
    const auto r =
        run_tool({"mem", "verify", "0x118", "--hex", "01 02 03 04 05 06 07 08 09 0a 0b"}, b.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vyk-jtag: mem verify: mismatch at 0x00000120: wrote 0x09, read 0x00\n");
}

TEST(ToolMem, WriteTakesHexAFileOrStandardInput) {
    MemBoard b;
    TempDir dir;
    write_file(dir.file("in.bin"), "abc");
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
    } cases[] = {
        {{"--hex", "de ad be ef"}, "", 0},
        {{"-i", dir.file("in.bin")}, "", 0},
        {{}, "from standard input", 0},
        {{}, "", 1}, // nothing to write
        {{"-i", dir.file("missing.bin")}, "", 1},
        {{"--hex", "xyz"}, "", 2},
        {{"--hex", "00", "-i", dir.file("in.bin")}, "", 2}, // one source only
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"mem", "write", "0x200"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run_tool(args, b.path, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.status == 1) {
            EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("vyk-jtag: ", 0), 0u) << r.err;
        }
    }
}

TEST(ToolMem, OutputFileOnlyAfterAGoodRead) {
    TempDir dir;
    const std::string out = dir.file("out.bin");
    // The fourth block of the read fails: kji_access_dr calls 1 to 3 are the
    // set-up, then each block makes an address phase and a data scan.
    write_file(
        dir.file("fail.json"),
        memory_board(R"(, "faults": [ { "op": "kji_access_dr", "call": 10, "code": 99 } ])"));
    write_file(out, "old contents");
    auto r =
        run_tool({"mem", "read", "0x100", "64", "--block", "8", "-o", out}, dir.file("fail.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("kji_access_dr(), err=99"), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).back(), "vyk-jtag: jtag_tovera_read: JTAG_ERR_SCAN (-90)");
    EXPECT_EQ(read_file(out), "old contents");
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 2").c_str()), 0)
        << "a temporary file was left behind";
    // No node: no file either.
    r = run_tool({"mem", "read", "0", "4", "--type", "9", "-o", dir.file("new.bin")},
                 dir.file("fail.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vyk-jtag: jtag_init: JTAG_ERR_NODE (-96): no node matches --type 9\n");
    EXPECT_NE(access(dir.file("new.bin").c_str(), F_OK), 0);

    // A good read replaces the file.
    MemBoard good;
    r = run_tool({"mem", "read", "0x100", "18", "-o", out}, good.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(out), "Hello, bus memory!");
}

// The names in a directory, without "." and "..".
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A run killed while it wrote -o leaves its temporary file; the next run of
// the same output removes those of its pattern whose writer is gone, and
// nothing else.
TEST(ToolMem, StaleTemporaryFilesOfTheOutputAreRemoved) {
    TempDir dir;
    MemBoard b;
    const std::string out = dir.file("out.bin");
    const std::vector<std::string> stale{".out.bin.ab12CD", ".out.bin.zzzzzz"};
    const std::vector<std::string> kept{
        ".out.bin.abcde",    // not six letters
        ".out.bin.ab12C-",   // not mkstemp's letters
        ".other.bin.ab12CD", // another output's
        "out.bin.ab12CD",    // not hidden
        ".out.bin.held00",   // its writer still holds it
        ".out.bin.link00",   // a link
        ".out.bin.dir000",   // a folder
    };
    for (const auto &n : stale) write_file(dir.file(n), "left over");
    for (const auto &n : kept)
        if (n != ".out.bin.link00" && n != ".out.bin.dir000") write_file(dir.file(n), "keep");
    ASSERT_EQ(symlink(dir.file(".out.bin.ab12CD").c_str(), dir.file(".out.bin.link00").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file(".out.bin.dir000").c_str(), 0700), 0);
    const int held = open(dir.file(".out.bin.held00").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::vector<std::string> expected = kept;
    if (geteuid() == 0) {
        // Another user's is left alone.
        write_file(dir.file(".out.bin.other0"), "theirs");
        ASSERT_EQ(chown(dir.file(".out.bin.other0").c_str(), 65534, 65534), 0);
        expected.push_back(".out.bin.other0");
    }
    const auto r = run_tool({"mem", "read", "0x100", "18", "-o", out}, b.path);
    close(held);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), "Hello, bus memory!");
    expected.push_back("out.bin");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);

    // A run killed for real (its lock goes with it) while it writes.
    TempDir killed;
    const std::string big = killed.file("big.bin");
    RunExtras extras;
    extras.signal = SIGKILL;
    extras.signal_when = [&killed] {
        for (const auto &n : names_in(killed.path())) {
            struct stat st {};
            if (n.rfind(".big.bin.", 0) == 0 && stat(killed.file(n).c_str(), &st) == 0 &&
                st.st_size > 0)
                return true;
        }
        return false;
    };
    const auto k = run_tool({"mem", "read", "0", "4M", "-o", big, "--block", "256"}, "", "",
                            std::chrono::seconds(60), extras);
    ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
    ASSERT_EQ(names_in(killed.path()).size(), 1u);
    EXPECT_EQ(names_in(killed.path())[0].rfind(".big.bin.", 0), 0u);
    const auto again = run_tool({"mem", "read", "0", "16", "-o", big}, "");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(names_in(killed.path()), std::vector<std::string>{"big.bin"});
}

// -o onto what is not a regular file: a link is followed to its target,
// which is replaced and keeps its mode; a FIFO or a device is written in
// place and stays what it is.
TEST(ToolMem, OutputOntoLinksFifosAndDevices) {
    MemBoard b;
    TempDir dir;
    const std::vector<std::string> read{"mem", "read", "0x100", "18", "-o"};
    const std::string data = "Hello, bus memory!";
    struct stat st {};

    write_file(dir.file("target.bin"), "old contents");
    ASSERT_EQ(chmod(dir.file("target.bin").c_str(), 0640), 0);
    ASSERT_EQ(symlink("target.bin", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("missing.bin", dir.file("dangling").c_str()), 0);
    for (const char *link : {"link", "dangling"}) {
        SCOPED_TRACE(link);
        std::vector<std::string> args = read;
        args.push_back(dir.file(link));
        const auto r = run_tool(args, b.path);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(lstat(dir.file(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        EXPECT_EQ(read_file(dir.file(link)), data);
    }
    ASSERT_EQ(stat(dir.file("target.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A FIFO with a reader: the bytes come through it.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto r = run_tool({"mem", "read", "0x100", "18", "-o", dir.file("fifo")}, b.path);
    EXPECT_EQ(r.status, 0) << r.err;
    char got[64] = {};
    const ssize_t n = ::read(reader, got, sizeof got);
    close(reader);
    EXPECT_EQ(std::string(got, size_t(std::max<ssize_t>(n, 0))), data);
    ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";

    // A device node of its own (the numbers of the null device), made only
    // where mknod is allowed.
    if (mknod(dir.file("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        std::cout << "no device row: mknod: " << std::strerror(errno) << "\n";
        return;
    }
    r = run_tool({"mem", "read", "0x100", "18", "-o", dir.file("null")}, b.path);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lstat(dir.file("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "fifo", "link",
                                                              "missing.bin", "null", "target.bin"}))
        << "a temporary file was left behind";
}

constexpr uint64_t mib = uint64_t(1) << 20;

// Reads of untouched memory give 0, so a range much larger than the node's
// memory costs the simulated board nothing: what the tool holds shows alone.
TEST(ToolMem, ReadsStreamInBoundedMemory) {
    if (address_sanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
    MemBoard b;
    TempDir dir;
    const std::string length = "96M";
    const struct {
        std::vector<std::string> args;
        const char *stdout_path;
    } cases[] = {
        {{"-o", dir.file("out.bin")}, ""},
        {{"--raw"}, ""},
        {{}, "/dev/null"}, // the hex dump: 5 times the bytes
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"mem", "read", "0", length};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        RunExtras limit;
        limit.address_space = 64 * mib;
        limit.stdout_path = c.stdout_path;
        const auto r = run_tool(args, b.path, "", std::chrono::seconds(60), limit);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.args.empty()) continue; // the dump went to /dev/null
        const std::string data = c.args[0] == "-o" ? read_file(dir.file("out.bin")) : r.out;
        EXPECT_EQ(data.size(), 96 * mib);
        EXPECT_EQ(data.substr(0x100, 18), "Hello, bus memory!");
    }
}

// Runs `command` with /bin/sh in a child of its own on the board `board`;
// the exit status and the largest peak resident size (KiB) among the
// processes it ran.
std::pair<int, long> peak_rss_of(const std::string &command, const std::string &board) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("VYK_JTAG_SERVER", "embedded", 1);
        setenv("VYK_JTAG_SIM_BOARD", board.c_str(), 1);
        const int st = std::system(command.c_str());
        rusage ru{};
        getrusage(RUSAGE_CHILDREN, &ru);
        const long out[2] = {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ru.ru_maxrss};
        _exit(::write(fds[1], out, sizeof out) == ssize_t(sizeof out) ? 0 : 1);
    }
    close(fds[1]);
    long got[2] = {-1, 0};
    const ssize_t n = ::read(fds[0], got, sizeof got);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(n, ssize_t(sizeof got));
    return {int(got[0]), got[1]};
}

// A stream (here a pipe) is spooled to a temporary file, not held: the
// tool's memory stays that of a block whatever the input's length (measured
// as the growth from 4 MiB to 36 MiB of input, so that a sanitizer's own
// share drops out). Writes past the node's memory cost the simulated board
// nothing.
TEST(ToolMem, PipedWriteInBoundedMemory) {
    MemBoard b;
    TempDir dir;
    // AddressSanitizer's quarantine of freed blocks (256 MiB) is not the tool's.
    const std::string quarantine =
        address_sanitizer ? "ASAN_OPTIONS=\"$ASAN_OPTIONS:quarantine_size_mb=4\" " : "";
    long peak[2] = {0, 0};
    const char *sizes[2] = {"4M", "36M"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sizes[i]);
        const auto [status, kib] =
            peak_rss_of(std::string("head -c ") + sizes[i] + " /dev/zero | TMPDIR='" + dir.path() +
                            "' " + quarantine + "timeout 60 '" + vyk_test::tool_path +
                            "' mem write 0 --block 1M 2>'" + dir.file("err") + "'",
                        b.path);
        EXPECT_EQ(status, 0) << read_file(dir.file("err"));
        peak[i] = kib;
        // The spool in TMPDIR had no name.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"err"});
    }
    std::cout << "peak resident sizes: " << peak[0] / 1024 << " MiB, " << peak[1] / 1024
              << " MiB\n";
    EXPECT_LT(peak[1] - peak[0], long(12 * 1024)) << "KiB more at the peak for 32 MiB more input";
}

TEST(ToolMem, AllocationFailuresSayWhatWasBeingDone) {
    if (address_sanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
    MemBoard b;
    const struct {
        std::vector<std::string> args;
        uint64_t limit;
        const char *err;
    } cases[] = {
        {{"read", "0", "64M", "--block", "16M", "--raw"},
         16 * mib,
         "vyk-jtag: out of memory while reading the memory in blocks of 16777216 bytes\n"},
        // The block in which the input is read does not fit.
        {{"write", "0", "--block", "16M"},
         16 * mib,
         "vyk-jtag: out of memory while reading the bytes to write from standard input\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"mem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        RunExtras extras;
        extras.address_space = c.limit;
        extras.stdin_path = "/dev/zero";
        const auto r = run_tool(args, b.path, "", std::chrono::seconds(60), extras);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Endless input for a 64 KiB address space: refused after its first block,
// in little memory and time. A regular file that is too long: at once, by
// its size.
TEST(ToolMem, WriteInputIsRefusedOnceItPassesTheRange) {
    MemBoard b(memory_board("", R"(, "address_width": 16)"));
    TempDir dir;
    const std::string big = dir.file("big.bin"), long_file = dir.file("long.bin");
    write_file(big, "");
    ASSERT_EQ(truncate(big.c_str(), off_t(3) << 30), 0);
    write_file(long_file, std::string(100000, 'x'));
    const std::string range = "vyk-jtag: the range 0x0000ff00 + ";
    const std::string space = " bytes passes the end of the node's 16-bit address space\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"mem", "write", "0xff00", "--block", "16K"}, range + "16384" + space},
        {{"mem", "verify", "0xff00", "-i", "/dev/zero", "--block", "16K"}, range + "16384" + space},
        {{"mem", "write", "0xff00", "-i", big}, "vyk-jtag: more than 2 GiB to write\n"},
        {{"mem", "write", "0xff00", "-i", long_file}, range + "100000" + space},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunExtras extras;
        if (!address_sanitizer) extras.address_space = 64 * mib;
        extras.stdin_path = "/dev/zero";
        const auto r = run_tool(c.args, b.path, "", std::chrono::seconds(20), extras);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// 5 bytes at 0xfffffffb end in a word at 0xffffffff, which cannot be read
// back to be completed. The first scan after the set-up fails on this board,
// so any write before the refusal shows.
TEST(ToolMem, WritesThatCannotEndWholeAreRefusedBeforeAnyScan) {
    MemBoard b(memory_board(R"(, "faults": [ { "op": "kji_access_dr", "call": 4, "code": 99 } ])"));
    for (const char *command : {"write", "verify"}) {
        for (bool from_stdin : {false, true}) {
            std::vector<std::string> args{"mem", command, "0xfffffffb"};
            if (!from_stdin) args.insert(args.end(), {"--hex", "01 02 03 04 05"});
            SCOPED_TRACE(testing::PrintToString(args));
            const auto r = run_tool(args, b.path, from_stdin ? "\x01\x02\x03\x04\x05" : "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "vyk-jtag: the bus word at 0xffffffff cannot be completed\n");
        }
    }
    // Whole words up to the end of the address space go through: the
    // fault is the first write's address phase.
    const auto r = run_tool({"mem", "write", "0xfffffffc", "--hex", "01 02 03 04"}, b.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err).back(), "vyk-jtag: jtag_tovera_write: JTAG_ERR_SCAN (-90)");
}

// SIGINT at points spread over a run, from start-up to the end: each run
// that ends by the signal leaves the file as it was, each run that ends well
// has replaced it, and none leaves a temporary file.
TEST(ToolMem, InterruptedOutputLeavesTheFileAsItWas) {
    MemBoard b;
    TempDir dir;
    const std::string keep = dir.file("keep.bin");
    const std::vector<std::string> args{"mem", "read", "0", "128M", "-o", keep};
    // The bytes written so far to the tool's new file beside keep.bin, or -1
    // while there is none (not made yet, or already renamed into place).
    auto written = [&]() -> off_t {
        for (const std::string &name : names_in(dir.path())) {
            struct stat st {};
            if (name.rfind(".keep.bin", 0) == 0 && stat(dir.file(name).c_str(), &st) == 0)
                return st.st_size;
        }
        return -1;
    };
    // SIGINT before the tool has begun, while its new file holds 0, 32, 64
    // and 96 MiB (the tool is stopped on seeing that, so the signal finds it
    // there), and a run left alone.
    const off_t never = -2;
    int interrupted = 0;
    for (const off_t at :
         {off_t(-1), off_t(0), off_t(32 * mib), off_t(64 * mib), off_t(96 * mib), never}) {
        SCOPED_TRACE(testing::Message() << "SIGINT at " << at);
        write_file(keep, "old\n");
        RunExtras extras;
        if (at != never) extras.signal = SIGINT;
        if (at >= 0) extras.signal_when = [&] { return written() >= at; };
        const auto r = run_tool(args, b.path, "", std::chrono::seconds(60), extras);
        // Sizes, not contents: a failure would print 128 MiB.
        const size_t kept = read_file(keep).size();
        if (r.status == 130) {
            ++interrupted;
            EXPECT_EQ(kept, 4u) << "the file was replaced";
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(kept, 128 * mib);
            EXPECT_TRUE(at == never || at == 96 * off_t(mib)) << "the signal did not end the run";
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.bin"});
    }
    EXPECT_GE(interrupted, 4);
}

} // namespace

namespace {

// "-" is standard input for -i and standard output for -o; the data reach
// the real standard output, never standard error.
TEST(ToolMem, DashMeansTheStandardStreams) {
    MemBoard b;
    auto r = run_tool({"mem", "read", "0x100", "18", "-o", "-"}, b.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello, bus memory!");
    EXPECT_EQ(r.err, "");

    r = run_tool({"mem", "dump", "0x100", "4", "-o", "-", "--format", "ihex"}, b.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ":020000040000FA\n:0401000048656C6C76\n:00000001FF\n");
    EXPECT_EQ(r.err, "");
    r = run_tool({"mem", "dump", "0x100", "5", "-o", "-"}, b.path);
    EXPECT_EQ(r.out, "Hello");

    r = run_tool({"mem", "verify", "0x200", "-i", "-"}, b.path, "piped in");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verified 8 bytes at 0x00000200\n");
    // Nothing in a file named "-" was looked for or made.
    EXPECT_NE(access("-", F_OK), 0);
}

} // namespace

namespace {

// Runs vyk-jtag with standard error on a pseudo-terminal (where a progress
// line may show) and standard output on a pipe. Answers everything that the
// terminal showed; `status` gets the exit status.
//
// The progress line shows once a block ends more than 100 ms after the
// transfer began, and a read of 4 MiB from unwritten memory takes far less:
// the pipe is left unread from the transfer's first bytes until 150 ms
// after them (the transfer began before them), which holds the tool there
// however fast or slow it started. The end is the tool's exit, not the
// terminal's hang-up: this side keeps the terminal open, so nothing the tool
// wrote is lost with it, and a marker written after the exit comes out of
// the terminal after all of the tool's text.
std::string stderr_on_a_terminal(const std::vector<std::string> &args, int &status) {
    status = -1;
    int master = -1, slave = -1, out[2];
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Raw: the terminal hands on the bytes as written.
    termios raw{};
    EXPECT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    EXPECT_EQ(pipe(out), 0);
    std::vector<std::string> argv_s{vyk_test::tool_path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(slave, 2);
        close(master);
        close(out[0]);
        unsetenv("VYK_JTAG_SIM_BOARD");
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string shown;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto drain_terminal = [&] {
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return;
            shown.append(buf, size_t(n));
        }
    };
    // The first bytes of the transfer, then the hold.
    bool out_open = true;
    for (;;) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (poll(p, 2, 50) < 0 || std::chrono::steady_clock::now() > deadline) break;
        drain_terminal();
        if (p[0].revents & (POLLIN | POLLHUP)) break;
    }
    const auto hold_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < hold_until) {
        pollfd p{master, POLLIN, 0};
        poll(&p, 1, 10);
        drain_terminal();
    }
    // Everything else, to the end of standard output.
    while (out_open && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (poll(p, 2, 50) < 0) break;
        if (p[0].revents & (POLLIN | POLLHUP)) out_open = read(out[0], buf, sizeof buf) > 0;
        drain_terminal();
    }
    close(out[0]);
    int w = 0;
    pid_t got = 0;
    while ((got = waitpid(pid, &w, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        poll(&p, 1, 5);
        drain_terminal();
    }
    if (got != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &w, 0);
        ADD_FAILURE() << "vyk-jtag did not end";
    }
    status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    // The marker, after the tool's last byte.
    const std::string marker = "\x01end of the run\x01";
    EXPECT_EQ(write(slave, marker.data(), marker.size()), ssize_t(marker.size()));
    while (shown.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        poll(&p, 1, 50);
        drain_terminal();
    }
    const size_t at = shown.find(marker);
    EXPECT_NE(at, std::string::npos) << "the terminal's text did not come to its end";
    if (at != std::string::npos) shown.erase(at);
    close(slave);
    close(master);
    return shown;
}

TEST(ToolMem, QuietLeavesOutTheProgressLine) {
    const std::vector<std::string> read{"mem", "read", "0", "4M", "--raw", "--block", "4K"};
    int status = -1;
    const std::string shown = stderr_on_a_terminal(read, status);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_NE(shown.find("\rmem read: "), std::string::npos) << shown;
    // Bytes so far, the share, the rate and the time left at that rate:
    // "\rmem read: N of 4194304 bytes (P%), R UNIT/s, M:SS left\033[K".
    const size_t at = shown.find("\rmem read: ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = shown.substr(at + 1, shown.find("\033[K", at) - at - 1);
    unsigned long long done = 0;
    unsigned percent = 0, minutes = 0, seconds = 0;
    double rate = 0;
    char unit[8] = {};
    int end = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "mem read: %llu of 4194304 bytes (%u%%), %lf %7[KMiB]/s, %u:%u left%n",
                          &done, &percent, &rate, unit, &minutes, &seconds, &end),
              6)
        << line;
    EXPECT_EQ(size_t(end), line.size()) << line;
    EXPECT_LT(done, 4194304u);
    EXPECT_GT(rate, 0);
    EXPECT_TRUE(std::string(unit) == "B" || std::string(unit) == "KiB" ||
                std::string(unit) == "MiB")
        << line;
    EXPECT_LT(seconds, 60u);
    EXPECT_NE(
        line.find(":" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds) + " left"),
        std::string::npos)
        << line;

    for (const char *quiet : {"--quiet", "-q"}) {
        std::vector<std::string> args = read;
        args.push_back(quiet);
        EXPECT_EQ(stderr_on_a_terminal(args, status), "");
        EXPECT_EQ(status, 0);
    }
    // --stats is asked for: still said.
    std::vector<std::string> args = read;
    args.insert(args.end(), {"--quiet", "--stats"});
    const std::string stats = stderr_on_a_terminal(args, status);
    EXPECT_EQ(stats.rfind("vyk-jtag: mem read: 4194304 bytes in 1024 blocks, ", 0), 0u) << stats;
    EXPECT_EQ(stats.find("\rmem read: "), std::string::npos) << stats;
}

} // namespace
