// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server's log: what peers send is escaped, and a flood of
// refused connections gives a count, not a line each.
#include "log_text.hpp"
#include "server_support.hpp"
#include "vyk_sim/codes.h"

using namespace vyk_test;
using namespace std::chrono;
namespace protocol = vyk_sim::protocol;

namespace {

// Passing data and size, not a C string, lets text with a NUL byte inside go through whole. The
// escaper hands its output to the callback one character at a time, and the lambda gathers it.
std::string escaped(const std::string &s) {
    std::string out;
    vyk_sim::log::escape_log_text(s.data(), s.size(), [&](char c) { out += c; });
    return out;
}

// Well-formed UTF-8 passes unchanged, while a byte that belongs to no valid sequence is escaped on
// its own and reading resumes after it: e2 82 c3 a9 gives two escapes and then the intact c3 a9. A
// backslash is doubled, so a peer that sends the four characters \x0a cannot be mistaken for an
// escaped line feed.
TEST(ServerLog, TextIsEscapedUnlessPrintableUtf8) {
    const struct {
        const char *what;
        // Both are std::string so that an input can hold a NUL; that case gives its length, 5,
        // explicitly.
        std::string in, out;
    } cases[] = {
        {"plain", "vyk-jtag 1.0", "vyk-jtag 1.0"},
        {"line feed and return", "a\nb\rc", "a\\x0ab\\x0dc"},
        {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
        {"nul, tab and delete", std::string("a\0b\t\x7f", 5), "a\\x00b\\x09\\x7f"},
        {"backslash", "a\\x0a", "a\\\\x0a"},
        {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c"},
        {"C1 control (CSI)",
         "\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},
        {"stray bytes", "\xff\x80x", "\\xff\\x80x"},
        {"cut at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"cut by a new start", "\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto &c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.what;
}

TEST(ServerLog, NamesFromPeersCannotForgeLinesOrReachTheTerminal) {
    TempDir dir;
    TestServer server(dir);
    // The leading line feed matters: written raw, it would end the server's own line and start one
    // that looks genuine. Only one client joins here, so no real line can name client 99.
    const std::string forged = "\nvyk-jtag-server: client 99 left";
    {
        RawPeer peer(server.socket());
        auto h = RawPeer::new_client();
        h.name = "evil" + forged + "\x1b]0;title\x07\xff";
        ASSERT_EQ(peer.join(h), 0);
        protocol::Request rq; // the application's name comes with an open
        rq.op = vyk_sim::Op::open_node;
        // The trailing c3 a9 is valid UTF-8 and has to reach the log unescaped, next to sequences
        // that must not.
        rq.text = "app\x1b[2J" + forged + "\xc3\xa9";
        protocol::Reply rp;
        ASSERT_TRUE(peer.call(rq, rp));
    }
    // The peer is destroyed at the end of the block above, which is what makes the server log this
    // line; both names were sent before it.
    ASSERT_TRUE(server.log_has("client 1 left")) << server.log();
    const std::string log = server.log();
    for (const auto &line : lines_of(log)) {
        // rfind with position 0 is a prefix test. A forged line would pass this one, since it
        // copies the server's prefix, so the next check looks for client 99 itself.
        EXPECT_EQ(line.rfind("vyk-jtag-server: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("vyk-jtag-server: client 99", 0), 0u) << line;
    }
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x07'), std::string::npos);
    EXPECT_EQ(log.find('\xff'), std::string::npos);
    EXPECT_NE(log.find("(evil\\x0avyk-jtag-server: client 99 left\\x1b]0;title\\x07\\xff)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("application \"app\\x1b[2J\\x0avyk-jtag-server: client 99 left\xc3\xa9\""),
              std::string::npos)
        << log;
}

TEST(ServerLog, AFloodOfRefusedConnectionsIsCountedNotListed) {
    TempDir dir;
    TestServer server(dir, "", {"--max-clients", "2"});
    ASSERT_TRUE(server.idle());
    // These two hold both places for the whole loop, so each later join is refused.
    RawPeer a(server.socket()), b(server.socket());
    ASSERT_EQ(a.join(), 0);
    ASSERT_EQ(b.join(), 0);
    constexpr int flood = 300;
    // Each says hello and is refused at --max-clients.
    for (int i = 0; i < flood; ++i) {
        RawPeer p(server.socket());
        ASSERT_EQ(p.join(), KJI_SIM_ERR_SERVER_REFUSED) << i;
    }
    // The open window's count is logged when the server stops.
    EXPECT_EQ(server.stop(), 0);
    const auto lines = lines_of(server.log());
    int refused = 0;
    size_t others = 0; // beside the status lines, whose number follows the machine's load
    std::string summary;
    for (const auto &line : lines) {
        // The comparison adds 0 or 1. The first refusal gets its own line and the summary covers
        // the other 299, so the two together account for all 300.
        refused += line.find("refused unix:") != std::string::npos;
        if (line.find("more refused in the last") != std::string::npos) summary = line;
        others += line.find(" node locks held") == std::string::npos;
    }
    EXPECT_EQ(refused, 1) << server.log();
    EXPECT_NE(summary.find("... and " + std::to_string(flood - 1) + " more refused in the last "),
              std::string::npos)
        << server.log();
    // A line for each connection would give at least 300 here.
    EXPECT_LT(others, 20u) << server.log();
}

// --log-level warning keeps the refusals and leaves out the account of
// clients that came and went; the default keeps both.
TEST(ServerLog, ALevelLeavesOutWhatIsBelowIt) {
    for (const bool quiet : {false, true}) {
        TempDir dir;
        std::vector<std::string> args{"--max-clients", "1"};
        if (quiet) args.insert(args.end(), {"--log-level", "warning"});
        TestServer server(dir, "", args);
        {
            // The first peer keeps the only place until the block ends, so the second is refused.
            RawPeer a(server.socket());
            ASSERT_EQ(a.join(), 0);
            RawPeer b(server.socket());
            ASSERT_EQ(b.join(), KJI_SIM_ERR_SERVER_REFUSED);
        }
        ASSERT_TRUE(server.no_clients()) << server.status();
        EXPECT_EQ(server.stop(), 0);
        const std::string log = server.log();
        EXPECT_NE(log.find("(--max-clients 1)"), std::string::npos) << log;
        // Comparing "not found" with quiet checks both runs at once: each text must be absent at
        // level warning and present by default.
        for (const char *info :
             {"serving the built-in demo board", "client 1 arrived", "client 1 left", "stopped"})
            EXPECT_EQ(log.find(info) == std::string::npos, quiet) << info << "\n" << log;
    }
}

} // namespace
