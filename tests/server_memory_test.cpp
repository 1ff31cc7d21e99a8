// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server when memory runs out: a connection whose frame, request or
// reply cannot be had is closed alone, and the server serves on.
#include <sys/resource.h>

#include <thread>

#include "server_support.hpp"

using namespace vyk_test;
using namespace std::chrono;
namespace protocol = vyk_sim::protocol;

// Sanitizers reserve terabytes of address space for their shadow memory and
// report (or abort on) a failed mapping themselves, so an address-space limit
// says nothing of the server's own handling there. (VYK_UNDER_SANITIZER:
// server_support.hpp)

namespace {

// A scan that writes 60 MiB and reads 64 MiB back, on a handle the peer
// never opened: a small frame (the zeros travel as a count), a write window
// of 60 MiB that the server builds from it, and 64 MiB more for the reply.
std::vector<uint8_t> large_scan_request() {
    const std::vector<uint8_t> zeros(60u << 20);
    protocol::Request rq;
    rq.op = vyk_sim::Op::access_dr;
    const uint32_t read_bits = 64u << 23, write_bits = uint32_t(zeros.size() * 8);
    rq.a = {read_bits, 0, 0, write_bits, 0, read_bits};
    rq.present = protocol::p_write | protocol::p_read;
    rq.bits = zeros.data();
    rq.bits_size = uint32_t(zeros.size());
    std::vector<uint8_t> out;
    protocol::encode(out, rq);
    return out;
}

TEST(ServerMemory, AnAllocationFailureClosesOnlyItsConnection) {
#ifdef VYK_UNDER_SANITIZER
    GTEST_SKIP() << "an address-space limit does not work under a sanitizer";
#endif
    TempDir dir;
    TestServer server(dir);
    RawPeer good(server.socket()); // a client whose session must live on
    ASSERT_EQ(good.join(), 0);
    protocol::Request list;
    list.a = {protocol::max_list, 0};
    list.present = protocol::p_count | protocol::p_list;
    protocol::Reply rp;
    ASSERT_TRUE(good.call(list, rp));

    // Room for a few connection threads and one large frame, not for its
    // reply as well.
    const long size_kib = proc_status_kib(server.pid(), "VmSize");
    ASSERT_GT(size_kib, 0);
    const rlim_t limit = rlim_t(size_kib) * 1024 + (96u << 20);
    const rlimit as{limit, limit};
    if (prlimit(server.pid(), RLIMIT_AS, &as, nullptr) != 0)
        GTEST_SKIP() << "cannot limit the server's address space: " << std::strerror(errno);

    const std::vector<uint8_t> request = large_scan_request();
    constexpr int peers = 8;
    std::vector<std::thread> threads;
    std::atomic<int> closed{0}, answered{0};
    for (int i = 0; i < peers; ++i)
        threads.emplace_back([&] {
            RawPeer hostile(server.socket());
            // Refused (no thread for it) or welcomed: either way it sends.
            protocol::Welcome w;
            if (hostile.greeted()) {
                hostile.send(RawPeer::new_client());
                hostile.welcome(w);
            }
            // The server may close while the frame is on its way.
            const uint8_t *p = request.data();
            size_t left = request.size();
            while (left > 0) {
                const ssize_t n = ::send(hostile.sock.fd(), p, left, MSG_NOSIGNAL);
                if (n <= 0) break;
                p += n;
                left -= size_t(n);
            }
            // Closed, or answered where the memory that the connections
            // that failed gave back was enough for it (seen on a loaded
            // machine); the bound only ends a run where neither happens.
            const uint8_t *body;
            uint32_t n;
            std::string why;
            if (hostile.sock.read(protocol::max_frame, 20000, body, n, why))
                ++answered;
            else if (why == "closed" || why.find("reset") != std::string::npos)
                ++closed;
            else
                ADD_FAILURE() << "neither closed nor answered: " << why;
        });
    for (auto &t : threads) t.join();
    const long hwm = proc_status_kib(server.pid(), "VmHWM");
    EXPECT_EQ(closed + answered, peers);
    EXPECT_LT(server.process().wait(milliseconds(0)), 0); // still running
    // Wherever the memory ran out (the frame, the request or its reply),
    // the log says so and that connection alone closed.
    EXPECT_TRUE(eventually([&] {
        static const std::regex re("client [0-9]+: out of memory[^\n]*; connection closed");
        return std::regex_search(server.log(), re);
    })) << server.log();
    // The first client's session is served as before, and new clients too.
    ASSERT_TRUE(good.call(list, rp));
    EXPECT_EQ(rp.code, 0);
    EXPECT_EQ(rp.count, 1u);
    EXPECT_TRUE(eventually([&] { return tool_on(server.env(), {"scan"}).status == 0; }))
        << server.log();
    good.sock.close();
    EXPECT_TRUE(server.idle()) << server.log();
    const long rss = proc_status_kib(server.pid(), "VmRSS");
    std::printf("server under %d peers of 124 MiB each (%d answered), limit VmSize+96 MiB: "
                "VmHWM %ld KiB, VmRSS when idle %ld KiB\n",
                peers, answered.load(), hwm, rss);
}

} // namespace
