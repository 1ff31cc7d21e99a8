// SPDX-License-Identifier: Apache-2.0
// A server that lies: a process between the stand-in and a real
// vyk-jtag-server that passes every frame on and lets a test rewrite the
// server's replies, so that the client meets answers no honest server gives.
#ifndef VYK_TESTS_CLIENT_SUPPORT_HPP
#define VYK_TESTS_CLIENT_SUPPORT_HPP

#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "protocol.hpp"
#include "server_support.hpp"

namespace vyk_test {

namespace protocol = vyk_sim::protocol;

using Rewrite = std::function<void(const protocol::Request &, protocol::Reply &)>;

class LyingServer {
public:
    // Listens on dir/lying.sock and relays to the server on `server_socket`.
    LyingServer(const TempDir &dir, const std::string &server_socket, Rewrite rewrite)
        : rewrite_(std::move(rewrite)) {
        const std::string path = dir.file("lying.sock");
        sockaddr_un a;
        EXPECT_TRUE(protocol::unix_address(path, a));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        address_ = "unix:" + path;
        EXPECT_EQ(::listen(fd_, 16), 0);
        pid_ = fork();
        if (pid_ == 0) serve(server_socket); // never returns
        ::close(fd_);
    }
    ~LyingServer() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // As the client names it (unix:PATH).
    const std::string &address() const { return address_; }
    std::string env() const { return "VYK_JTAG_SERVER=" + address_; }

private:
    [[noreturn]] void serve(const std::string &server_socket) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGCHLD, SIG_IGN); // relays are reaped by themselves
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (fork() == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close(fd_);
                relay(c, server_socket);
                _exit(0);
            }
            ::close(c);
        }
        _exit(0);
    }
    static bool pass(protocol::FrameSocket &from, protocol::FrameSocket &to, const uint8_t *&body,
                     uint32_t &size) {
        std::string why;
        if (!from.read(protocol::max_frame, 10000, body, size, why)) return false;
        std::vector<uint8_t> f(4);
        for (int i = 0; i < 4; ++i) f[size_t(i)] = uint8_t(size >> (8 * i));
        return to.send(f, body, size);
    }
    // One client connection: the hello exchange as it is, then each
    // request as it is and each reply rewritten.
    void relay(int fd, const std::string &server_socket) {
        protocol::FrameSocket client(fd), server(protocol::connect_unix(server_socket));
        const uint8_t *body;
        uint32_t size;
        if (!pass(server, client, body, size) || !pass(client, server, body, size) ||
            !pass(server, client, body, size))
            return;
        std::string why;
        for (;;) {
            protocol::Request rq;
            if (!pass(client, server, body, size) || !protocol::decode(body, size, rq, why)) return;
            protocol::Reply rp;
            if (!server.read(protocol::max_frame, 10000, body, size, why) ||
                !protocol::decode(body, size, rp, why))
                return;
            rewrite_(rq, rp);
            std::vector<uint8_t> out;
            protocol::encode_reply(out, rp, rp.bits_size);
            if (!client.send(out, rp.bits, rp.bits_size)) return;
        }
    }

    Rewrite rewrite_;
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace vyk_test

#endif
