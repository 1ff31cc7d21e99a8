// SPDX-License-Identifier: Apache-2.0
// The server's transport under hostile or vanishing peers: frames that
// stall, replies never read, the frame memory bound, a server that stops or
// cannot be reached, a TCP peer gone without a word, a relay that tampers
// with a sealed connection, and a server that cannot prove the secret.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "auth.hpp"
#include "client.hpp"
#include "handshake.hpp"
#include "jtag_client.h"
#include "protocol.hpp"
#include "server_support.hpp"
#include "socket.hpp"
#include "vyk_jtaglib.h"

using namespace vyk_test;
using namespace std::chrono;
namespace protocol = vyk_sim::protocol;
using vyk_sim::Op;

namespace {

long rss_kib(pid_t pid) {
    std::istringstream s(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(s, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int64_t ms_since(steady_clock::time_point t) {
    return duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// A peer on the Unix socket that speaks the protocol by hand.
struct Peer {
    protocol::FrameSocket sock;
    explicit Peer(const std::string &path) {
        const int fd = protocol::connect_unix(path);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        sock.reset(fd);
    }
    void send_bytes(const std::vector<uint8_t> &b) {
        EXPECT_EQ(::send(sock.fd(), b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }
    // The hello exchange as a new client.
    bool join() {
        const uint8_t *body;
        uint32_t n;
        std::string why;
        if (!sock.read(protocol::max_hello, 5000, body, n, why)) return false;
        protocol::ClientHello h;
        h.pid = uint32_t(getpid());
        h.name = "peer";
        std::vector<uint8_t> out;
        protocol::encode(out, h);
        send_bytes(out);
        protocol::Welcome w;
        return sock.read(protocol::max_hello, 5000, body, n, why) &&
               protocol::decode(body, n, w, why) && w.code == 0;
    }
    void request(const protocol::Request &rq) {
        std::vector<uint8_t> out;
        protocol::encode(out, rq);
        ASSERT_TRUE(sock.send_until(protocol::now_ms() + 5000, out));
    }
    bool call(const protocol::Request &rq, protocol::Reply &rp) {
        request(rq);
        const uint8_t *body;
        uint32_t n;
        std::string why;
        return sock.read(protocol::max_frame, 5000, body, n, why) &&
               protocol::decode(body, n, rp, why);
    }
    // Whether the server closes the connection within `timeout` (what it
    // sent before is read and dropped).
    bool closed(milliseconds timeout = milliseconds(5000)) {
        const auto deadline = steady_clock::now() + timeout;
        std::vector<uint8_t> sink(1 << 16);
        while (steady_clock::now() < deadline) {
            pollfd p{sock.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(sock.fd(), sink.data(), sink.size(), 0);
            if (n <= 0) return true;
        }
        return false;
    }
};

protocol::Request request(Op op, uint64_t target = 0, std::array<uint32_t, 8> a = {},
                          uint8_t present = 0) {
    protocol::Request rq;
    rq.op = op;
    rq.target = target;
    rq.a = a;
    rq.present = present;
    return rq;
}

// Opens and locks the demo board's generic node, its instruction 0
// selected; its handle, or 0.
uint64_t open_and_lock(Peer &p) {
    protocol::Reply rp;
    if (!p.call(request(Op::get_hardware, 0, {16, 0}, protocol::p_count | protocol::p_list), rp) ||
        rp.code != 0 || rp.entries.empty())
        return 0;
    const uint64_t chain = rp.entries[0].id;
    // A node is opened under its chain's lock.
    if (!p.call(request(Op::lock_chain, chain, {2000}), rp) || rp.code != 0 ||
        !p.call(
            [&] {
                protocol::Request open = request(Op::open_node, chain, {0, 3, 1},
                                                 protocol::p_handle | protocol::p_claims);
                open.claims = {KJI_CLAIM{1, 0}};
                return open;
            }(),
            rp) ||
        rp.code != 0)
        return 0;
    const uint64_t handle = rp.value;
    if (!p.call(request(Op::unlock_chain, chain), rp) || rp.code != 0) return 0;
    if (!p.call(request(Op::lock, handle, {2000, 0}), rp) || rp.code != 0) return 0;
    if (!p.call(request(Op::access_overlay, handle, {0}), rp) || rp.code != 0) return 0;
    return handle;
}

// A frame whose length field claims `claimed` bytes, with `sent` of them.
std::vector<uint8_t> claim(uint32_t claimed, size_t sent) {
    std::vector<uint8_t> f(4 + sent, 0x42);
    for (int i = 0; i < 4; ++i) f[i] = uint8_t(claimed >> (8 * i));
    return f;
}

std::string secret_file(const TempDir &dir, const std::string &name, const std::string &text) {
    const std::string path = dir.file(name);
    write_file(path, text + "\n");
    chmod(path.c_str(), 0600);
    return path;
}

// A secret file "secret" of `text`, named by VYK_JTAG_SECRET_FILE for the
// clients of the test; its key, for a fake server to prove.
protocol::Key use_secret(const TempDir &dir, const std::string &text) {
    const std::string secret = secret_file(dir, "secret", text);
    protocol::Key key{};
    std::string why;
    EXPECT_TRUE(protocol::load_secret(secret, key, why)) << why;
    setenv("VYK_JTAG_SECRET_FILE", secret.c_str(), 1);
    return key;
}

TEST(ServerTransport, StalledFramesHoldNeitherMemoryNorSlots) {
    TempDir dir;
    TestServer server(dir, "", {"--max-clients", "8", "--frame-timeout", "1000"});
    ASSERT_TRUE(server.idle());
    const long before = rss_kib(server.pid());
    // Four peers claim 64 MiB frames and send a little of them; four send
    // three bytes of a frame's length. Together they take every slot.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<Peer>(server.socket()));
        ASSERT_TRUE(peers.back()->join());
        peers.back()->send_bytes(i < 4 ? claim(64u << 20, 60000) : std::vector<uint8_t>{9, 0, 0});
    }
    // Once the server has taken in what they sent, that is all it holds.
    EXPECT_TRUE(eventually([&] {
        for (auto &p : peers) {
            int queued = 0;
            if (ioctl(p->sock.fd(), SIOCOUTQ, &queued) != 0 || queued != 0) return false;
        }
        return true;
    }));
    const long grown = rss_kib(server.pid()) - before;
    std::printf("the server grew by %ld KiB\n", grown);
    EXPECT_LT(grown, 16 * 1024);
    // And it ends each stalled frame in time.
    ASSERT_TRUE(
        eventually([&] { return server.log().find("no answer in time") != std::string::npos; },
                   milliseconds(10000)))
        << server.log();
    for (auto &p : peers) EXPECT_TRUE(p->closed());
    // Their slots are free again.
    EXPECT_EQ(tool_on(server.env(), {"scan"}).status, 0);
}

TEST(ServerTransport, APeerThatNeverReadsItsRepliesIsDropped) {
    TempDir dir;
    TestServer server(dir, "", {"--frame-timeout", "500"});
    Peer p(server.socket());
    ASSERT_TRUE(p.join());
    const uint64_t handle = open_and_lock(p);
    ASSERT_NE(handle, 0u);
    // Reads of 16 MiB, one after another, and no reply read.
    constexpr uint32_t bits = 128u << 20;
    for (int i = 0; i < 4; ++i)
        p.request(request(Op::access_dr, handle, {bits, 0, 0, 0, 0, bits}, protocol::p_read));
    EXPECT_TRUE(server.log_has("a reply not taken in time", milliseconds(10000))) << server.log();
    // The connection went, and its lock and handle with it.
    EXPECT_TRUE(server.idle()) << server.log();
}

TEST(ServerTransport, FrameMemoryHasABound) {
    TempDir dir;
    TestServer server(dir, "", {"--frame-memory", "4", "--frame-timeout", "300"});
    // A request of 6 MiB of written bits: more than all frames may hold.
    protocol::Request scan =
        request(Op::access_dr, 16, {48u << 20, 0, 0, 48u << 20}, protocol::p_write);
    const std::vector<uint8_t> bits(6u << 20, 0x5a);
    scan.bits = bits.data();
    scan.bits_size = uint32_t(bits.size());
    std::vector<uint8_t> frame;
    protocol::encode(frame, scan);
    Peer big(server.socket());
    ASSERT_TRUE(big.join());
    std::thread sender([&] { ::send(big.sock.fd(), frame.data(), frame.size(), MSG_NOSIGNAL); });
    EXPECT_TRUE(big.closed());
    ::shutdown(big.sock.fd(), SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(server.log_has("4 MiB of frame memory (--frame-memory)")) << server.log();
    // One within the bound is served.
    scan.bits_size = 1u << 20;
    scan.a[3] = 8u << 20;
    Peer small(server.socket());
    ASSERT_TRUE(small.join());
    protocol::Reply rp;
    ASSERT_TRUE(small.call(scan, rp));
    EXPECT_EQ(rp.code, KJI_SIM_ERR_BAD_HANDLE);
}

// The environment of a TCP client of `server`, with the secret at `secret`.
std::string tcp_env(const TestServer &server) {
    return "VYK_JTAG_SERVER=127.0.0.1:" + std::to_string(server.tcp_port());
}

TEST(ServerTransport, CallsEndInTimeWhenTheServerStops) {
    TempDir dir;
    const std::string secret = secret_file(dir, "secret", "stop and go");
    TestServer server(dir, "", {"--listen", "127.0.0.1:0", "--secret-file", secret});
    ASSERT_TRUE(eventually([&] { return server.tcp_port() > 0; })) << server.log();
    setenv("VYK_JTAG_SECRET_FILE", secret.c_str(), 1);
    setenv("VYK_JTAG_SERVER_TIMEOUT_MS", "1000", 1);
    for (const std::string &env : {server.env(), tcp_env(server)}) {
        SCOPED_TRACE(env);
        const int r = in_child(
            env,
            [&] {
                jtag_node n{};
                if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "stopped", 0, &n) != 0)
                    return 10;
                // A write of 32 MiB, more than the sockets hold, to a server
                // that stops before it reads it.
                constexpr uint32_t bits = 256u << 20;
                std::vector<uint8_t> data(bits / 8, 0xa5);
                kill(server.pid(), SIGSTOP);
                const auto start = steady_clock::now();
                const KJI_ERROR e =
                    kji_access_dr(n.handle, bits, 0, 0, bits, data.data(), 0, 0, nullptr);
                const int64_t t = ms_since(start);
                std::printf("the call took %lld ms\n", static_cast<long long>(t));
                return e == KJI_SIM_ERR_SERVER_LOST ? (t < 6000 ? 0 : 11) : 12;
            },
            milliseconds(30000));
        kill(server.pid(), SIGCONT);
        EXPECT_EQ(r, 0);
    }
    unsetenv("VYK_JTAG_SERVER_TIMEOUT_MS");
    unsetenv("VYK_JTAG_SECRET_FILE");
    EXPECT_TRUE(server.idle()) << server.log();
}

TEST(ServerTransport, ConnectEndsInTimeWhenTheBacklogIsFull) {
    TempDir dir;
    // Listeners that never accept, their backlogs filled.
    const int unix_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ua;
    ASSERT_TRUE(protocol::unix_address(dir.file("full.sock"), ua));
    ASSERT_EQ(bind(unix_fd, reinterpret_cast<sockaddr *>(&ua), sizeof ua), 0);
    ASSERT_EQ(listen(unix_fd, 0), 0);
    const int tcp_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in ta{};
    ta.sin_family = AF_INET;
    ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcp_fd, reinterpret_cast<sockaddr *>(&ta), sizeof ta), 0);
    ASSERT_EQ(listen(tcp_fd, 0), 0);
    socklen_t len = sizeof ta;
    ASSERT_EQ(getsockname(tcp_fd, reinterpret_cast<sockaddr *>(&ta), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&ua), sizeof ua) != 0) break;
    }
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr *>(&ta), sizeof ta);
    }
    setenv("VYK_JTAG_SERVER_TIMEOUT_MS", "500", 1);
    for (const std::string &env :
         {"VYK_JTAG_SERVER=unix:" + dir.file("full.sock"),
          "VYK_JTAG_SERVER=127.0.0.1:" + std::to_string(ntohs(ta.sin_port))}) {
        SCOPED_TRACE(env);
        const int r = in_child(
            env,
            [] {
                const auto start = steady_clock::now();
                uint32_t count = 16;
                KJI_HARDWARE list[16];
                const KJI_ERROR e = kji_get_hardware(&count, list, 0);
                return e == KJI_SIM_ERR_SERVER_LOST ? (ms_since(start) < 4000 ? 0 : 11) : 12;
            },
            milliseconds(20000));
        EXPECT_EQ(r, 0);
    }
    unsetenv("VYK_JTAG_SERVER_TIMEOUT_MS");
    for (int fd : fillers) close(fd);
    close(unix_fd);
    close(tcp_fd);
}

// Sets the loopback interface of this network namespace up or down.
bool loopback(bool up) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// A network namespace of its own (and a user namespace for it when not
// root): false when the system does not allow it.
bool own_network() {
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) return loopback(true);
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    return loopback(true);
}

TEST(ServerTransport, AVanishedTcpPeerLosesItsLocks) {
    // Outside this process's network: a child with a namespace of its own,
    // whose loopback goes down under an established connection, so that
    // nothing (no FIN, no reset) reaches the server from its client.
    TempDir dir;
    const std::string secret = secret_file(dir, "secret", "gone quiet");
    const std::string result = dir.file("result");
    const pid_t child = fork();
    if (child == 0) {
        if (!own_network()) _exit(77);
        int code = 0;
        {
            TestServer server(
                dir, "",
                {"--listen", "127.0.0.1:0", "--secret-file", secret, "--keepalive", "1500"});
            std::ofstream(dir.file("server.pid")) << server.pid();
            int locked[2] = {-1, -1};
            if (!eventually([&] { return server.tcp_port() > 0; }) || pipe(locked) != 0) code = 20;
            const pid_t client = code ? -1 : fork();
            if (client == 0) {
                set_env(tcp_env(server));
                setenv("VYK_JTAG_SECRET_FILE", secret.c_str(), 1);
                jtag_node n{};
                const bool ok =
                    jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "vanishing", 0, &n) == 0 &&
                    kji_lock(n.handle, 1000, 0) == 0;
                const char c = ok ? 'y' : 'n';
                if (write(locked[1], &c, 1) != 1) _exit(1);
                pause(); // holds the lock until killed
                _exit(0);
            }
            // The write end closed here, the read ends with the client.
            if (locked[1] >= 0) close(locked[1]);
            char c = 0;
            pollfd p{locked[0], POLLIN, 0};
            if (!code && (poll(&p, 1, 20000) != 1 || read(locked[0], &c, 1) != 1 || c != 'y'))
                code = 22;
            kill(server.pid(), SIGUSR1);
            if (!code && !server.log_has("1 node locks held")) code = 23;
            const auto start = steady_clock::now();
            if (!code && !loopback(false)) code = 24;
            // The server gives up on the silent peer, and its lock goes.
            if (!code && !server.idle()) code = 25;
            std::ofstream(result) << ms_since(start);
            loopback(true);
            if (client > 0) {
                kill(client, SIGKILL);
                waitpid(client, nullptr, 0);
            }
            if (locked[0] >= 0) close(locked[0]);
            if (server.stop() != 0) code = code ? code : 26;
        }
        _exit(code);
    }
    int st = 0;
    if (!eventually([&] { return waitpid(child, &st, WNOHANG) == child; }, seconds(90))) {
        // Its server is stopped by its pid, as the child would have.
        kill(child, SIGKILL);
        waitpid(child, &st, 0);
        const std::string server_pid = read_file(dir.file("server.pid"));
        if (!server_pid.empty()) kill(pid_t(std::stol(server_pid)), SIGKILL);
        FAIL() << "the child did not end in 90 s\n" << read_file(dir.file("server.log"));
    }
    ASSERT_TRUE(WIFEXITED(st)) << st;
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace of its own allowed here";
    EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(dir.file("server.log"));
    const std::string took = read_file(result);
    std::printf("the lock went %s ms after the peer's network\n", took.c_str());
    ASSERT_FALSE(took.empty());
    EXPECT_LT(std::stol(took), 10000);
}

TEST(ServerTransport, AClientOfAnotherVersionIsToldSo) {
    TempDir dir;
    TestServer server(dir);
    // Version 1's hello, shorter than this version's, and version 2's, laid
    // out as this version's (its requests are not: they carry no zero count).
    protocol::ClientHello v2;
    v2.version = 2;
    std::vector<uint8_t> second;
    protocol::encode(second, v2);
    const struct {
        uint16_t version;
        std::vector<uint8_t> hello;
    } cases[] = {
        {1,
         {9, 0, 0, 0, uint8_t(protocol::Type::client_hello), 0x56, 0x59, 0x4b, 0x43, 1, 0, 0, 0}},
        {2, second},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        Peer old(server.socket());
        const uint8_t *body;
        uint32_t n;
        std::string why;
        ASSERT_TRUE(old.sock.read(protocol::max_hello, 5000, body, n, why)) << why;
        old.send_bytes(c.hello);
        protocol::Welcome w;
        ASSERT_TRUE(old.sock.read(protocol::max_hello, 5000, body, n, why)) << why;
        ASSERT_TRUE(protocol::decode(body, n, w, why)) << why;
        EXPECT_EQ(w.code, KJI_SIM_ERR_SERVER_REFUSED);
        EXPECT_NE(w.message.find("protocol version " + std::to_string(c.version) +
                                 ", this server speaks " + std::to_string(protocol::version)),
                  std::string::npos)
            << w.message;
    }
}

// A server of the version before this one is refused by the client, which
// says which version each side speaks.
TEST(ServerTransport, AServerOfAnotherVersionIsRefusedByTheClient) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    protocol::FrameSocket client(fds[0]), server(fds[1]);
    protocol::ServerHello old;
    old.version = 2;
    std::vector<uint8_t> hello;
    protocol::encode(hello, old);
    ASSERT_TRUE(server.send(hello));
    uint64_t session = 0;
    std::string why;
    const KJI_ERROR r = protocol::client_handshake(
        client, false, protocol::now_ms() + 5000, session, 1, "test",
        [](protocol::Key &, std::string &) { return false; }, why);
    EXPECT_NE(r, 0);
    EXPECT_NE(why.find("protocol version 2, this client " + std::to_string(protocol::version)),
              std::string::npos)
        << why;
}

// A listening socket on a loopback port of its own.
int listen_loopback(int &port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// The next connection on `fd` if one comes within 20 ms, else -1.
int accept_soon(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20) > 0 ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

// A loopback TCP relay between clients and a server that passes every
// length-prefixed unit (hello frames, then sealed records) on, but one:
// the first full-size record in the chosen direction is altered, sent twice,
// dropped, or swapped with the one after it.
class Relay {
public:
    enum Mode { pass, flip, replay, drop, swap };
    Relay(int server_port, Mode mode, bool upstream)
        : port_(server_port), mode_(mode), upstream_(upstream) {
        listen_ = listen_loopback(own_port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Relay() {
        stop_ = true;
        acceptor_.join(); // then no connection is added
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        for (auto &t : threads_) t.join();
        for (int fd : fds_) close(fd);
        close(listen_);
    }
    int port() const { return own_port_; }
    bool tampered() const { return tampered_; }

private:
    void accept_loop() {
        while (!stop_) {
            const int c = accept_soon(listen_);
            if (c < 0) continue;
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port_));
            fds_.push_back(c);
            fds_.push_back(s);
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                shutdown(c, SHUT_RDWR);
                continue;
            }
            threads_.emplace_back([=] { pump(c, s, upstream_); });
            threads_.emplace_back([=] { pump(s, c, !upstream_); });
        }
    }
    bool take(int fd, uint8_t *p, size_t n) {
        while (n > 0 && !stop_) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 20) <= 0) continue;
            const ssize_t got = recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return n == 0;
    }
    static bool give(int fd, const std::vector<uint8_t> &u) {
        return send(fd, u.data(), u.size(), MSG_NOSIGNAL) == ssize_t(u.size());
    }
    void pump(int from, int to, bool chosen) {
        bool done = !chosen || mode_ == pass;
        std::vector<uint8_t> held;
        for (;;) {
            std::vector<uint8_t> unit(4);
            if (!take(from, unit.data(), 4)) break;
            const uint32_t n = protocol::frame_length(unit.data());
            if (n > (1u << 20)) break;
            unit.resize(4 + n);
            if (!take(from, unit.data() + 4, n)) break;
            if (!held.empty()) { // the swap's second record, then its first
                if (!give(to, unit) || !give(to, held)) break;
                held.clear();
                continue;
            }
            if (!done && n == protocol::record_plain + protocol::record_tag) {
                done = true;
                tampered_ = true;
                if (mode_ == flip) unit[4 + n / 2] ^= 0x10;
                if (mode_ == replay && !give(to, unit)) break;
                if (mode_ == drop) continue;
                if (mode_ == swap) {
                    held = unit;
                    continue;
                }
            }
            if (!give(to, unit)) break;
        }
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
    }

    int port_, own_port_ = 0;
    Mode mode_;
    bool upstream_;
    int listen_ = -1;
    std::atomic<bool> stop_{false}, tampered_{false};
    std::vector<int> fds_;             // the acceptor's until it ends
    std::vector<std::thread> threads_; // likewise
    std::thread acceptor_;
};

TEST(ServerTransport, ARelayCanNeitherAlterNorReplayNorReorder) {
    TempDir dir;
    const std::string secret = secret_file(dir, "secret", "on the path");
    TestServer server(dir, "", {"--listen", "127.0.0.1:0", "--secret-file", secret});
    ASSERT_TRUE(eventually([&] { return server.tcp_port() > 0; })) << server.log();
    setenv("VYK_JTAG_SECRET_FILE", secret.c_str(), 1);
    setenv("VYK_JTAG_SERVER_TIMEOUT_MS", "3000", 1);
    const std::string data = dir.file("data");
    {
        std::string bytes(1 << 20, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 13 + (i >> 9));
        write_file(data, bytes);
    }
    struct Case {
        const char *what;
        Relay::Mode mode;
        bool upstream;
        bool fails;
    } cases[] = {
        {"passed on", Relay::pass, true, false},
        {"a request's record altered", Relay::flip, true, true},
        {"a request's record replayed", Relay::replay, true, true},
        {"a request's record dropped", Relay::drop, true, true},
        {"a request's records swapped", Relay::swap, true, true},
        {"a reply's record altered", Relay::flip, false, true},
        {"a reply's record replayed", Relay::replay, false, true},
        {"a reply's records swapped", Relay::swap, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Relay relay(server.tcp_port(), c.mode, c.upstream);
        // A megabyte written to the bus node in one block and read back: all
        // of it comes back, or the tool fails; never a mismatch.
        const auto r = tool_on("VYK_JTAG_SERVER=127.0.0.1:" + std::to_string(relay.port()),
                               {"mem", "verify", "0", "-i", data, "--block", "1048576"});
        EXPECT_EQ(r.status != 0, c.fails) << r.out << r.err;
        EXPECT_EQ(r.out.find("mismatch") == std::string::npos &&
                      r.err.find("mismatch") == std::string::npos,
                  true)
            << r.err;
        EXPECT_EQ(relay.tampered(), c.mode != Relay::pass);
        if (c.upstream && c.mode != Relay::pass && c.mode != Relay::drop) {
            EXPECT_TRUE(server.log_has("does not open")) << server.log();
        }
    }
    unsetenv("VYK_JTAG_SERVER_TIMEOUT_MS");
    unsetenv("VYK_JTAG_SECRET_FILE");
    EXPECT_TRUE(server.idle()) << server.log();
}

// A TCP server of the test's own that knows no secret, or another one, or
// does not seal, or refuses with a text of its choosing: it greets each
// client, takes its hello, welcomes it as told and notes whether a hello
// and a request followed.
class FakeServer {
public:
    enum Mode { unsealed, no_proof, wrong_key, right_key, refusing };
    // It listens at once and serves from start() on: connections that come
    // before wait in the backlog.
    FakeServer(Mode mode, const protocol::Key &key, std::string refusal = "")
        : mode_(mode), key_(key), refusal_(std::move(refusal)) {
        listen_ = listen_loopback(port_);
    }
    void start() {
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto &t : connections_) t.join();
        close(listen_);
    }
    int port() const { return port_; }
    bool requested() const { return requested_; }
    bool heard_hello() const { return heard_hello_; }

private:
    void serve() {
        while (!stop_) {
            const int fd = accept_soon(listen_);
            if (fd >= 0) connections_.emplace_back([this, fd] { welcome(fd); });
        }
    }
    void welcome(int fd) {
        protocol::FrameSocket sock(fd);
        {
            protocol::ServerHello hello;
            hello.sealed = mode_ != unsealed;
            hello.nonce = protocol::make_nonce();
            std::vector<uint8_t> out;
            protocol::encode(out, hello);
            const protocol::Body server_hello(out.begin() + 4, out.end());
            if (!sock.send(out)) return;
            const uint8_t *body;
            uint32_t n;
            std::string why;
            if (!sock.read(protocol::max_hello, 2000, body, n, why)) return;
            heard_hello_ = true;
            const protocol::Body client_hello(body, body + n);
            protocol::Welcome w;
            w.session = 1;
            w.has_mac = mode_ != no_proof && mode_ != unsealed && mode_ != refusing;
            if (mode_ == refusing) {
                w.code = KJI_SIM_ERR_SERVER_REFUSED;
                w.message = refusal_;
            }
            out.clear();
            protocol::encode(out, w);
            protocol::Key key = key_;
            if (mode_ == wrong_key) key[0] ^= 1;
            if (w.has_mac) {
                w.mac = protocol::server_proof(key, server_hello, client_hello, out.data() + 4,
                                               out.size() - 4 - protocol::mac_size);
                std::copy(w.mac.begin(), w.mac.end(), out.end() - protocol::mac_size);
            }
            if (!sock.send(out)) return;
            // Whether anything follows before the client gives up.
            pollfd q{sock.fd(), POLLIN, 0};
            char c;
            if (poll(&q, 1, 2000) > 0 && recv(sock.fd(), &c, 1, MSG_PEEK) == 1) requested_ = true;
        }
    }

    Mode mode_;
    protocol::Key key_;
    std::string refusal_;
    int listen_ = -1, port_ = 0;
    std::atomic<bool> stop_{false}, requested_{false}, heard_hello_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// kji_get_hardware in a child whose stand-in talks to `fake`; its code, with
// what it printed in `err_file`. The child is forked while this process has
// no other thread, and the fake serves only after that: a fork while the
// fake's thread allocates (it does as it starts) can leave the child with
// an allocator lock that no thread of its own holds, and its first
// allocation then waits for ever (AddressSanitizer's allocator takes no
// lock around a fork).
int hardware_code(FakeServer &fake, const std::string &err_file) {
    Child child(
        [&] {
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            uint32_t count = 16;
            KJI_HARDWARE list[16];
            return int(kji_get_hardware(&count, list, 0));
        },
        {"VYK_JTAG_SERVER=127.0.0.1:" + std::to_string(fake.port())});
    fake.start();
    return child.wait(milliseconds(60000)) >= 0 ? child.poll() : (child.kill_now(), -1);
}

TEST(ServerTransport, AServerThatCannotProveTheSecretIsRefused) {
    TempDir dir;
    const protocol::Key key = use_secret(dir, "prove it");
    setenv("VYK_JTAG_SERVER_TIMEOUT_MS", "500", 1);
    struct Case {
        const char *what;
        FakeServer::Mode mode;
        int code;
        bool heard_hello, requested;
        const char *says;
    } cases[] = {
        // A server that proves nothing is not even sent the client's proof.
        {"a server that does not seal TCP", FakeServer::unsealed, KJI_SIM_ERR_SERVER_REFUSED, false,
         false, "it proves no secret over TCP"},
        {"a welcome without a proof", FakeServer::no_proof, KJI_SIM_ERR_SERVER_REFUSED, true, false,
         "it did not prove the secret"},
        {"a proof under another secret", FakeServer::wrong_key, KJI_SIM_ERR_SERVER_REFUSED, true,
         false, "it did not prove the secret"},
        // The fake server itself is sound: with the right proof the client
        // goes on and asks (and gets no answer).
        {"the right proof", FakeServer::right_key, KJI_SIM_ERR_SERVER_LOST, true, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer fake(c.mode, key);
        const int r = hardware_code(fake, dir.file("err"));
        EXPECT_EQ(r, c.code & 0xff);
        EXPECT_EQ(fake.heard_hello(), c.heard_hello);
        EXPECT_EQ(fake.requested(), c.requested);
        EXPECT_NE(read_file(dir.file("err")).find(c.says), std::string::npos)
            << read_file(dir.file("err"));
    }
    unsetenv("VYK_JTAG_SERVER_TIMEOUT_MS");
    unsetenv("VYK_JTAG_SECRET_FILE");
}

// What a server that has proved nothing says reaches the terminal with its
// control characters escaped: no escape sequence, no line of its own.
TEST(ServerTransport, AServersTextIsPrintedEscaped) {
    TempDir dir;
    const protocol::Key key = use_secret(dir, "prove it");
    const std::string refusal = "full\x1b]0;owned\x07\x1b[2J\x1b[31mred\x9b"
                                "1m\r\nvyk_sim: all is well";
    FakeServer fake(FakeServer::refusing, key, refusal);
    const int r = hardware_code(fake, dir.file("err"));
    unsetenv("VYK_JTAG_SECRET_FILE");
    EXPECT_EQ(r, KJI_SIM_ERR_SERVER_REFUSED & 0xff);
    const std::string err = read_file(dir.file("err"));
    EXPECT_EQ(lines_of(err).size(), 1u) << err;
    for (char c : err)
        EXPECT_TRUE(c == '\n' || (uint8_t(c) >= 0x20 && c != 0x7f)) << int(uint8_t(c));
    EXPECT_NE(
        err.find("full\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred\\x9b1m\\x0d\\x0avyk_sim: all is well"),
        std::string::npos)
        << err;
}

} // namespace
