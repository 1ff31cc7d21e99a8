// SPDX-License-Identifier: Apache-2.0
// The embedded board's trace (VYK_JTAG_SIM_TRACE) of a vyk-jtag run: how its
// file is made, how it ends when a signal stops the run, and a failed write.
#include <regex>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "server_support.hpp"

using namespace vyk_test;

namespace {

// Runs vyk-jtag with `args` on the demo board, tracing to `trace`; standard
// error in `err`.
Process traced(const std::string &trace, const std::vector<std::string> &args, const TempDir &dir) {
    std::vector<std::string> argv{tool_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(
        argv, {"VYK_JTAG_SERVER=embedded", "VYK_JTAG_SIM_TRACE=" + trace, "VYK_JTAG_SIM_STATS=1"},
        dir.file("out"), dir.file("err"));
}

uint64_t round_trips_in(const nlohmann::json &doc) {
    uint64_t n = 0;
    for (const auto &e : doc.at("traceEvents")) n += e.at("ph") == "X";
    return n;
}

// The count in the figures that the board prints at exit.
uint64_t round_trips_at_exit(const std::string &err) {
    std::smatch m;
    static const std::regex re("vyk_sim: cable 0, [^\\n]*: ([0-9]+) round trips");
    EXPECT_TRUE(std::regex_search(err, m, re)) << err;
    return m.empty() ? 0 : std::stoull(m[1]);
}

TEST(ToolTrace, ANewFileOfModeSixHundredInPlaceOfLinksAndFiles) {
    TempDir dir;
    write_file(dir.file("kept"), "old contents");
    ASSERT_EQ(link(dir.file("kept").c_str(), dir.file("file").c_str()), 0);
    ASSERT_EQ(symlink("kept", dir.file("link").c_str()), 0);
    const mode_t mask = umask(022);
    for (const char *name : {"file", "link", "new"}) {
        SCOPED_TRACE(name);
        Process p = traced(dir.file(name), {"mem", "read", "0", "16"}, dir);
        ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << read_file(dir.file("err"));
        struct stat st {};
        ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const auto doc = nlohmann::json::parse(read_file(dir.file(name)));
        EXPECT_EQ(round_trips_in(doc), round_trips_at_exit(read_file(dir.file("err"))));
    }
    umask(mask);
    // Neither the link's target nor the other name of the file was touched.
    EXPECT_EQ(read_file(dir.file("kept")), "old contents");
}

// A signal stops the run between two blocks: the trace is still closed, a
// whole document with every round trip that the board counted.
TEST(ToolTrace, ARunEndedBySignalLeavesAWholeDocument) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        const std::string trace = dir.file("t.json");
        Process p =
            traced(trace, {"mem", "read", "0", "4M", "--block", "4", "-o", dir.file("r.bin")}, dir);
        // Well into the transfer: past the first pieces of the trace.
        ASSERT_TRUE(eventually(
            [&] {
                struct stat st {};
                return p.wait(std::chrono::milliseconds(0)) >= 0 ||
                       (stat(trace.c_str(), &st) == 0 && st.st_size > 256 * 1024);
            },
            std::chrono::seconds(30)));
        // A process already waited for is not signalled: its id may be another's.
        ASSERT_FALSE(p.ended()) << read_file(dir.file("err"));
        kill(p.pid(), sig);
        ASSERT_EQ(p.wait(std::chrono::seconds(30)), 128 + sig) << read_file(dir.file("err"));
        nlohmann::json doc;
        ASSERT_NO_THROW(doc = nlohmann::json::parse(read_file(trace)));
        const uint64_t n = round_trips_in(doc);
        EXPECT_GT(n, 1000u);
        EXPECT_EQ(n, round_trips_at_exit(read_file(dir.file("err"))));
    }
}

// A trace that cannot be written (here the file size limit) says so once
// and leaves the run alone.
TEST(ToolTrace, AFailedWriteIsReportedOnce) {
    TempDir dir;
    const std::string trace = dir.file("t.json"), err = dir.file("err");
    const int status = in_child("VYK_JTAG_SERVER=embedded", [&] {
        setenv("VYK_JTAG_SIM_TRACE", trace.c_str(), 1);
        const rlimit limit{100 * 1024, 100 * 1024};
        signal(SIGXFSZ, SIG_IGN);
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0 || dup2(fd, 2) < 0 || dup2(null, 1) < 0 ||
            setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 126;
        execl(tool_path.c_str(), tool_path.c_str(), "mem", "read", "0", "64K", "--block", "4",
              "--raw", static_cast<char *>(nullptr));
        return 127;
    });
    EXPECT_EQ(status, 0) << read_file(err);
    EXPECT_EQ(read_file(err), "vyk_sim: trace " + trace + ": " + std::strerror(EFBIG) + "\n");
}

} // namespace
