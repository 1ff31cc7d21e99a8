// SPDX-License-Identifier: Apache-2.0
// What vyk-jtag-server lets in: frames it cannot trust, peers it must not
// serve, secrets, and the ways it refuses to start.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "auth.hpp"
#include "protocol.hpp"
#include "server_support.hpp"
#include "socket.hpp"
#include "vyk_jtaglib.h"

using namespace vyk_test;
using namespace std::chrono;
namespace protocol = vyk_sim::protocol;

namespace {

// Starts real server processes and checks what they turn away: broken frames, peers over the limit
// or of another user, wrong secrets, foreign session keys and handles, and bad command lines. Raw
// peers speak the protocol by hand, so a test can send what it likes, but each must send its hello
// and read its welcome before a request is served. The command line tool is run beside them to
// show that ordinary clients still get through, or are told the reason. Tests share no server:
// each makes its own folder and servers, and judges them by replies, exit status and log.
std::vector<uint8_t> frame(const std::vector<uint8_t> &body, uint32_t claimed) {
    std::vector<uint8_t> f(4 + body.size());
    // The claimed length goes in front, lowest byte first, and is not tied to the body's size:
    // 0xfffffff0 is sent as f0 ff ff ff before a body of one byte.
    for (int i = 0; i < 4; ++i) f[size_t(i)] = uint8_t(claimed >> (8 * i));
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

TEST(ServerGuard, BadFramesCloseOnlyTheirConnection) {
    TempDir dir;
    TestServer server(dir);
    RawPeer good(server.socket()); // a client that waits through it all
    good.hello();
    protocol::Welcome w;
    ASSERT_TRUE(good.welcome(w));
    ASSERT_EQ(w.code, 0);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *logged;
    };
    std::vector<uint8_t> request;
    protocol::Request rq;
    rq.op = vyk_sim::Op::access_dr;
    rq.a = {8, 15, 0, 8, 0, 8};
    rq.present = protocol::p_write;
    const uint8_t bits[4] = {};
    rq.bits = bits;
    rq.bits_size = 4; // three bytes more than its 8-bit window
    // This case does not go through frame(): the encoder's output is sent as it stands, so the
    // request is well formed and fails only on its contents. That is why its log text differs from
    // "malformed request".
    protocol::encode(request, rq);
    const std::vector<Case> cases = {
        {"oversized", frame({5}, 0xfffffff0u), "over the limit"},
        {"empty", frame({}, 0), "an empty frame"},
        {"truncated", frame({5, 1, 2}, 100), "truncated frame"},
        {"unknown type", frame({9, 0, 0}, 3), "malformed request"},
        {"unknown operation", frame({4, 200}, 2), "malformed request"},
        {"window mismatch", request, "write bits do not match"},
    };
    // Measured after the first client has joined and before any bad frame, so that the difference
    // taken below covers only the bad frames and the tool runs between them.
    const long before = proc_status_kib(server.pid(), "VmRSS");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer bad(server.socket());
        bad.hello();
        ASSERT_TRUE(bad.welcome(w));
        bad.send_bytes(c.bytes);
        // Only 3 of the 100 claimed bytes are sent, so the server must see the end of the stream
        // to know that the rest will not come. Closing just the sending side leaves this peer able
        // to see the server close the connection.
        if (std::string(c.what) == "truncated") shutdown(bad.sock.fd(), SHUT_WR);
        EXPECT_TRUE(bad.closed());
        EXPECT_TRUE(server.log_has(c.logged)) << server.log();
        // Another client is served as before.
        const auto r = tool_on(server.env(), {"scan"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Nothing was taken for the frame that claimed 4 GiB.
    EXPECT_LT(proc_status_kib(server.pid(), "VmRSS") - before, 64 * 1024);

    // A client of another protocol version, older or newer, is told so.
    for (const int delta : {-1, +1}) {
        SCOPED_TRACE(delta);
        RawPeer other(server.socket());
        auto h = RawPeer::new_client();
        h.version = uint16_t(protocol::version + delta);
        other.hello(h);
        // A refusal arrives as an ordinary welcome with a nonzero code, so welcome() succeeds here
        // and the reason can be read from the message, which must name the version this client
        // sent.
        ASSERT_TRUE(other.welcome(w));
        EXPECT_EQ(w.code, KJI_SIM_ERR_SERVER_REFUSED);
        EXPECT_NE(w.message.find("protocol version " + std::to_string(h.version)),
                  std::string::npos)
            << w.message;
    }
    EXPECT_TRUE(server.log_has("refused"));

    // The first client's connection is still open and served.
    protocol::Request list;
    list.a = {16, 0};
    list.present = protocol::p_count | protocol::p_list;
    protocol::Reply rp;
    // This connection has been idle since its welcome, while the bad peers came and went. The
    // operation is left at its default, which lists the hardware.
    ASSERT_TRUE(good.call(list, rp));
    EXPECT_EQ(rp.code, 0);
    EXPECT_EQ(rp.count, 1u);
}

TEST(ServerGuard, TcpAlwaysNeedsASecret) {
    // Loopback too: every local user reaches it.
    for (const char *address : {"127.0.0.1:0", "0.0.0.0:0"}) {
        TempDir dir;
        // Without the Unix socket, TCP is the only way in, so the missing secret must stop the
        // whole start. Port 0 lets the system pick a free port, which keeps a port already in use
        // from being the cause of the failure.
        TestServer refused(dir, "", {"--socket", "none", "--listen", address}, false);
        EXPECT_EQ(refused.process().wait(milliseconds(5000)), 1) << address;
        const auto lines = lines_of(refused.log());
        // Must be an ASSERT, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << refused.log();
        EXPECT_NE(lines[0].find("TCP needs --secret-file"), std::string::npos) << lines[0];
    }
}

TEST(ServerGuard, TcpSecretIsProvenAndNeverShown) {
    TempDir dir;
    const std::string secret = "correct horse battery staple";
    write_file(dir.file("secret"), secret + "\n");
    write_file(dir.file("wrong"), "not the secret\n");
    chmod(dir.file("secret").c_str(), 0600);
    chmod(dir.file("wrong").c_str(), 0600);
    TestServer server(dir, "", {"--listen", "127.0.0.1:0", "--secret-file", dir.file("secret")});
    ASSERT_TRUE(eventually([&] { return server.tcp_port() > 0; })) << server.log();
    const std::string tcp = "VYK_JTAG_SERVER=127.0.0.1:" + std::to_string(server.tcp_port());

    setenv("VYK_JTAG_SECRET_FILE", dir.file("secret").c_str(), 1);
    const auto ok = tool_on(tcp, {"scan"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    // Entries of a TCP server name it as their server.
    EXPECT_NE(ok.out.find("SimCable on localhost"), std::string::npos) << ok.out;

    setenv("VYK_JTAG_SECRET_FILE", dir.file("wrong").c_str(), 1);
    const auto bad = tool_on(tcp, {"scan"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("wrong secret"), std::string::npos) << bad.err;
    unsetenv("VYK_JTAG_SECRET_FILE");
    const auto none = tool_on(tcp, {"scan"});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("VYK_JTAG_SECRET_FILE"), std::string::npos) << none.err;

    EXPECT_TRUE(server.log_has("wrong secret"));
    EXPECT_EQ(server.log().find("horse"), std::string::npos);
    // The Unix socket needs no secret: its peers are checked by user id.
    EXPECT_EQ(tool_on(server.env(), {"scan"}).status, 0);

    // A secret file that others may read is refused.
    chmod(dir.file("secret").c_str(), 0644);
    TempDir other;
    TestServer loose(
        other, "",
        {"--socket", "none", "--listen", "127.0.0.1:0", "--secret-file", dir.file("secret")},
        false);
    EXPECT_EQ(loose.process().wait(milliseconds(5000)), 1);
    EXPECT_NE(loose.log().find("open to other users"), std::string::npos) << loose.log();
}

TEST(ServerGuard, AnotherUsersClientIsRefusedOnTheSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    TempDir dir;
    TestServer server(dir);
    // Let the other user reach the socket at all; the server must still refuse it.
    chmod(dir.path().c_str(), 0755);
    chmod(server.socket().c_str(), 0666);
    // Runs in a child because giving up root cannot be undone, and the rest of the test still
    // needs it. The result tells the failed step: 10 for the change of user, 1 for the greeting, 2
    // for the welcome, 3 for its contents.
    const int r = in_child(server.env(), [&] {
        // The group must change first: once the user id is no longer root, the process may not
        // change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        RawPeer raw(server.socket());
        // The greeting, then a welcome that refuses and says why; no session.
        if (!raw.greeted()) return 1;
        raw.send(RawPeer::new_client());
        protocol::Welcome w;
        if (!raw.welcome(w)) return 2;
        return w.code == KJI_SIM_ERR_SERVER_REFUSED && w.session == 0 &&
                       w.message == "refused: peer uid 65534 is not the server's" && raw.closed()
                   ? 0
                   : 3;
    });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(server.log_has("runs as user 65534")) << server.log();
}

TEST(ServerGuard, ALiveSocketIsKeptAndAStaleOneReplaced) {
    TempDir dir;
    auto first = std::make_unique<TestServer>(dir);
    {
        TempDir logs;
        Process second({server_path, "--socket", first->socket()}, {}, logs.file("out"),
                       logs.file("err"));
        EXPECT_EQ(second.wait(milliseconds(5000)), 1);
        EXPECT_NE(read_file(logs.file("err")).find("already serving"), std::string::npos);
        EXPECT_EQ(lines_of(read_file(logs.file("err"))).size(), 1u);
    }
    EXPECT_EQ(tool_on(first->env(), {"scan"}).status, 0); // still the first's
    first->kill_now();                                    // leaves its socket behind
    struct stat st {};
    ASSERT_EQ(lstat(first->socket().c_str(), &st), 0);
    first.reset();
    TestServer third(dir);
    EXPECT_TRUE(third.log_has("replaced the stale socket"));
    EXPECT_EQ(tool_on(third.env(), {"scan"}).status, 0);
    // A clean stop removes the socket.
    EXPECT_EQ(third.stop(), 0);
    EXPECT_NE(lstat(third.socket().c_str(), &st), 0);
}

TEST(ServerGuard, BadStartsGiveOneLine) {
    TempDir dir;
    write_file(dir.file("broken.json"), "{\"hardware\": [");
    write_file(dir.file("plain"), "not a socket");
    struct Case {
        std::vector<std::string> args;
        // In the table, 2 goes with an unknown option, a missing value or a number that is not
        // accepted, and 1 with a file, socket or address that the server cannot use.
        int status;
        const char *says;
    } cases[] = {
        {{"--bogus"}, 2, "unknown argument"},
        {{"--board"}, 2, "needs a value"},
        {{"--max-clients", "0"}, 2, "--max-clients"},
        {{"--frame-memory", "0"}, 2, "--frame-memory"},
        {{"--frame-timeout", "-5"}, 2, "--frame-timeout"},
        {{"--keepalive", "999"}, 2, "--keepalive"},
        {{"--board", dir.file("missing.json")}, 1, "missing.json"},
        {{"--board", dir.file("broken.json")}, 1, "broken.json"},
        {{"--socket", dir.file("plain")}, 1, "is not a socket"},
        {{"--listen", "127.0.0.1"}, 1, "HOST:PORT"},
        {{"--socket", "none"}, 1, "nothing to listen on"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{server_path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv, {}, dir.file("out"), dir.file("err"));
        // Waiting for the exit first means that the error file is complete when it is read.
        EXPECT_EQ(p.wait(milliseconds(5000)), c.status) << c.args[0];
        const auto err = lines_of(read_file(dir.file("err")));
        ASSERT_EQ(err.size(), 1u) << read_file(dir.file("err"));
        EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
    }
}

// The names in a folder, sorted ("" when it holds none).
std::string names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto &n : names) all += n + " ";
    return all;
}

// A start that fails removes every socket and folder it made, whichever
// option fails and however far the start had come; then a tool finds no
// socket left behind that would stand for a server.
TEST(ServerGuard, AFailedStartLeavesNothingBehind) {
    TempDir dir;
    const std::string run = dir.file("run"), other = dir.file("other");
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    write_file(dir.file("secret"), "a secret\n");
    chmod(dir.file("secret").c_str(), 0600);
    const std::string bb = "unix:" + other + "/bb.sock";
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        // Options found wrong before anything is bound.
        {{"--listen", "127.0.0.1:0"}, "needs --secret-file"},
        {{"--listen", "127.0.0.1:0", "--secret-file", dir.file("secret"), "--listen", "nowhere"},
         "HOST:PORT"},
        {{"--remote-bitbang", "7=" + bb}, "ENTRY"},
        // Ones found when the sockets are made, or after them.
        {{"--remote-bitbang", bb, "--remote-bitbang", "10.1.2.3:0"}, "loopback"},
        {{"--remote-bitbang", bb, "--listen", "127.0.0.1:0", "--secret-file", dir.file("secret"),
          "--trace", dir.file("no/such/folder/trace.json")},
         "trace.json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv{server_path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv, {"XDG_RUNTIME_DIR=" + run}, dir.file("out"), dir.file("err"));
        EXPECT_EQ(p.wait(milliseconds(10000)), 1);
        const auto err = lines_of(read_file(dir.file("err")));
        ASSERT_EQ(err.size(), 1u) << read_file(dir.file("err"));
        EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
        EXPECT_EQ(names_in(run), "");
        EXPECT_EQ(names_in(other), "");
    }
    // With the socket named, and its folder there already.
    Process p({server_path, "--socket", other + "/s.sock", "--trace", dir.file("no/trace.json")},
              {}, dir.file("out"), dir.file("err"));
    EXPECT_EQ(p.wait(milliseconds(10000)), 1) << read_file(dir.file("err"));
    EXPECT_EQ(names_in(other), "");
}

TEST(ServerGuard, ConnectionsBeyondTheLimitAreRefusedWithTheReason) {
    TempDir dir;
    TestServer server(dir, "", {"--max-clients", "2"});
    // The connection that saw the server answer has gone.
    ASSERT_TRUE(server.idle());
    RawPeer a(server.socket()), b(server.socket());
    // With the limit at 2, these two joins take both slots, and they stay taken until the sockets
    // are closed below.
    EXPECT_EQ(a.join(), 0);
    EXPECT_EQ(b.join(), 0);
    // The one past the limit is told why, in its welcome.
    RawPeer c(server.socket());
    c.hello();
    protocol::Welcome w;
    ASSERT_TRUE(c.welcome(w));
    EXPECT_EQ(w.code, KJI_SIM_ERR_SERVER_REFUSED);
    EXPECT_NE(w.message.find("--max-clients 2"), std::string::npos) << w.message;
    EXPECT_TRUE(c.closed());
    // So is a tool: the client library hands the reason on.
    const auto r = tool_on(server.env(), {"scan"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("--max-clients 2"), std::string::npos) << r.err;
    EXPECT_TRUE(server.log_has("--max-clients"));
    // Freed slots are served again (a single-threaded tool takes one).
    a.sock.close();
    b.sock.close();
    // Declared outside the lambda so that the last attempt's error can be printed. Retrying is
    // needed because the server may notice the closed connections a little later than the tool
    // starts.
    ToolResult again;
    EXPECT_TRUE(eventually([&] { return (again = tool_on(server.env(), {"scan"})).status == 0; }))
        << again.err << server.log();
}

// Connections to 127.0.0.1:`port` that never say a word: each one the
// server drops is opened again at once, until the flood ends.
class SilentFlood {
public:
    SilentFlood(int port, size_t count) : port_(port), fds_(count, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~SilentFlood() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // How many connections were opened in all.
    size_t opened() const { return opened_; }

private:
    int open_one() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 &&
            protocol::connect_within(fd, reinterpret_cast<sockaddr *>(&a), sizeof a, 1000)) {
            ++opened_;
            return fd;
        }
        if (fd >= 0) close(fd);
        return -1;
    }
    void run() {
        std::vector<pollfd> p(fds_.size());
        char sink[512];
        while (!stop_) {
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) fds_[i] = open_one();
                p[i] = {fds_[i], POLLIN, 0};
            }
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0 || p[i].revents == 0) continue;
                // The greeting is read and left unanswered; an end reopens.
                const ssize_t n = recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    close(fds_[i]);
                    fds_[i] = -1;
                }
            }
        }
    }

    const int port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> opened_{0};
    std::thread thread_;
};

// TCP peers that never send a hello take neither the slots of the Unix
// socket's clients nor those of proven ones: each transport's handshakes
// have a small bound of their own and a short deadline.
TEST(ServerGuard, SilentTcpPeersLockOutNoUnixClient) {
    TempDir dir;
    write_file(dir.file("secret"), "a secret\n");
    chmod(dir.file("secret").c_str(), 0600);
    TestServer server(
        dir, "",
        {"--max-clients", "64", "--listen", "127.0.0.1:0", "--secret-file", dir.file("secret")});
    ASSERT_TRUE(eventually([&] { return server.tcp_port() > 0; })) << server.log();
    SilentFlood flood(server.tcp_port(), 80);
    ASSERT_TRUE(eventually([&] { return flood.opened() >= 80; })) << server.log();
    // At least ten runs, and on until silent peers were dropped at their
    // deadline and came back.
    int runs = 0, served = 0;
    std::string failed;
    const auto end = steady_clock::now() + seconds(30);
    while ((runs < 10 || flood.opened() < 80 + 16) && steady_clock::now() < end) {
        const auto r = tool_on(server.env(), {"mem", "read", "0x40", "4"});
        ++runs;
        if (r.status == 0)
            ++served;
        else
            failed = r.err;
    }
    std::printf("Unix-socket clients served under a flood of 80 silent TCP peers: %d of %d "
                "(%zu TCP connections opened)\n",
                served, runs, flood.opened());
    EXPECT_GE(flood.opened(), 80u + 16u) << server.log();
    EXPECT_EQ(served, runs) << failed;
}

TEST(ServerGuard, ASessionKeyServesOnlyItsOwnProcess) {
    TempDir dir;
    TestServer server(dir);
    RawPeer first(server.socket());
    ASSERT_EQ(first.join(), 0);
    ASSERT_NE(first.session, 0u);
    struct Case {
        const char *what;
        uint32_t pid_delta;
        int code;
    } cases[] = {
        {"the same process joins", 0, 0},
        {"another process names the key", 1, KJI_SIM_ERR_SERVER_REFUSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer again(server.socket());
        auto h = RawPeer::new_client();
        // Naming an existing key asks to join that session instead of getting a new one.
        h.session = first.session;
        // Both cases are sent from this same process; only the pid stated in the hello differs, by
        // 0 or 1.
        h.pid += c.pid_delta;
        EXPECT_EQ(again.join(h), c.code);
        if (c.code == 0) {
            EXPECT_EQ(again.session, first.session);
        }
    }
    EXPECT_TRUE(server.log_has("unknown session")) << server.log();
}

TEST(ServerGuard, AKilledClientsChainLockGoesAtOnce) {
    TempDir dir;
    TestServer server(dir);
    ChildPipe ready;
    vyk_test::Child holder([&] {
        ready.close_read();
        RawPeer raw(server.socket());
        if (raw.join() != 0) return 1;
        protocol::Request rq; // the hardware list, for the chain
        rq.a = {protocol::max_list, 0};
        rq.present = protocol::p_count | protocol::p_list;
        protocol::Reply rp;
        if (!raw.call(rq, rp) || rp.code != 0 || rp.entries.empty()) return 2;
        rq = protocol::Request{};
        rq.op = vyk_sim::Op::lock_chain;
        rq.target = rp.entries[0].id;
        rq.a = {1000};
        if (!raw.call(rq, rp) || rp.code != 0) return 3;
        const char c = 1;
        if (!ready.write(&c, 1)) return 4;
        pause();
        return 0;
    });
    ready.close_write();
    char c = 0;
    std::string why;
    const bool locked = ready.read_byte(c, seconds(20), &why);
    const int status = holder.kill_now();
    ASSERT_TRUE(locked) << "the holder took no chain lock: " << why << "; its exit status "
                        << status << "\n"
                        << server.log();
    // The tool waits up to 10 s for a chain lock: a lock left behind shows.
    const auto start = steady_clock::now();
    const auto r = tool_on(server.env(), {"scan"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("6e:02:01:00"), std::string::npos) << r.out; // its nodes
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(ServerGuard, TheDefaultSocketFolderMustBeTheUsersAlone) {
    struct Case {
        mode_t mode;
        int status; // -1: it serves
    } cases[] = {{0700, -1}, {0750, 1}, {0705, 1}, {0770, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const std::string folder = dir.file("vyk-jtag");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // The mode given to mkdir is cut by the umask; chmod sets exactly the bits of the case.
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        // No --socket is given, so the server takes its default path under XDG_RUNTIME_DIR.
        Process p({server_path}, {"XDG_RUNTIME_DIR=" + dir.path()}, dir.file("out"),
                  dir.file("err"));
        if (c.status < 0) {
            EXPECT_TRUE(eventually([&] { return socket_answers(folder + "/server.sock"); }))
                << read_file(dir.file("err"));
            kill(p.pid(), SIGTERM);
            EXPECT_EQ(p.wait(milliseconds(5000)), 0);
        } else {
            EXPECT_EQ(p.wait(milliseconds(5000)), c.status);
            EXPECT_NE(read_file(dir.file("err")).find("mode 0700"), std::string::npos)
                << read_file(dir.file("err"));
        }
    }
}

TEST(ServerGuard, AnotherClientsHandleIsUnknownToIt) {
    TempDir dir;
    TestServer server(dir);
    ChildPipe handle_pipe, done;
    // A client opens the bus node and hands its handle's value over.
    vyk_test::Child owner(
        [&] {
            handle_pipe.close_read();
            done.close_write();
            jtag_node n{};
            if (jtag_init(nullptr, nullptr, nullptr, nullptr, 2, -1, "owner", 0, &n) != 0) return 1;
            const uint64_t h = reinterpret_cast<uintptr_t>(n.handle);
            if (!handle_pipe.write(&h, sizeof h)) return 2;
            char c;
            if (!done.read_byte(c, seconds(30))) return 3;
            // Its handle still works after the other client's tries.
            uint32_t word = 0;
            return jtag_command(&n, 0, 20, nullptr, &word) == 0 && jtag_close(&n) == 0 ? 0 : 4;
        },
        {server.env()});
    handle_pipe.close_write();
    done.close_read();
    uint64_t h = 0;
    std::string why;
    if (!handle_pipe.read(&h, sizeof h, seconds(20), &why)) {
        const int status = owner.kill_now();
        FAIL() << "the owner handed no handle over: " << why << "; its exit status " << status
               << "\n"
               << server.log();
    }
    // Another client names it in a lock and a close: both unknown to it.
    RawPeer other(server.socket());
    other.hello();
    protocol::Welcome w;
    ASSERT_TRUE(other.welcome(w));
    for (auto op : {vyk_sim::Op::lock, vyk_sim::Op::close_device}) {
        protocol::Request rq;
        rq.op = op;
        rq.target = h & ~uint64_t(0xf);
        protocol::Reply rp;
        ASSERT_TRUE(other.call(rq, rp));
        EXPECT_EQ(rp.code, KJI_SIM_ERR_BAD_HANDLE);
    }
    const char c = 1;
    EXPECT_TRUE(done.write(&c, 1));
    EXPECT_EQ(owner.wait(std::chrono::milliseconds(20000)), 0);
}

} // namespace
