// Runs of vyk-jtag that share one node through one vyk-jtag-server.
#include <random>

#include "server_support.hpp"

using namespace vyk_test;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(gen());
    return s;
}

// A bus transfer is an address scan and then a data scan; without the node
// lock the other run's blocks move the address register between the two.
TEST(ToolSharing, ConcurrentWritesOnOneNodeStayInTheirRanges) {
    TempDir dir;
    TestServer server(dir);
    const size_t size = 512 << 10;
    const std::string a = random_bytes(size, 1), b = random_bytes(size, 2);
    write_file(dir.file("a"), a);
    write_file(dir.file("b"), b);
    const std::vector<std::string> env{server.env()};
    Process first({tool_path, "mem", "write", "0", "-i", dir.file("a"), "--block", "4K"}, env,
                  dir.file("first.out"), dir.file("first.err"));
    Process second({tool_path, "mem", "write", "0x200000", "-i", dir.file("b"), "--block", "4K"}, env,
                   dir.file("second.out"), dir.file("second.err"));
    ASSERT_EQ(first.wait(std::chrono::seconds(60)), 0) << read_file(dir.file("first.err"));
    ASSERT_EQ(second.wait(std::chrono::seconds(60)), 0) << read_file(dir.file("second.err"));

    const ToolResult ra = tool_on(server.env(), {"mem", "read", "0", std::to_string(size), "--raw"});
    const ToolResult rb = tool_on(server.env(), {"mem", "read", "0x200000", std::to_string(size), "--raw"});
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_TRUE(ra.out == a) << "the first range differs";
    EXPECT_TRUE(rb.out == b) << "the second range differs";
}

} // namespace
