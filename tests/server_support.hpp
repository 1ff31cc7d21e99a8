// SPDX-License-Identifier: Apache-2.0
// A vyk-jtag-server of a test's own: started on a socket in a temporary
// folder, waited for until it answers, and stopped by its process id on
// every path. Clients in the test process run in forked children, so that
// each picks its server afresh.
#ifndef VYK_TESTS_SERVER_SUPPORT_HPP
#define VYK_TESTS_SERVER_SUPPORT_HPP

#include <sys/socket.h>

#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "protocol.hpp"
#include "socket.hpp"
#include "tool_run.hpp"
#include "drivers/process.hpp"

// Defined in a build under AddressSanitizer or ThreadSanitizer (GCC or clang).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VYK_UNDER_SANITIZER 1
#endif
#endif

namespace vyk_test {

inline const std::string server_path = std::string(VYK_BINARY_DIR) + "/sim/server/vyk-jtag-server";

inline bool socket_answers(const std::string &path) {
    const int fd = vyk_sim::protocol::connect_unix(path);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// A server on dir/server.sock serving `board` ("" for the demo board), with
// `extra` options; its log goes to dir/server.log.
class TestServer {
public:
    explicit TestServer(const TempDir &dir, const std::string &board = "",
                        std::vector<std::string> extra = {}, bool wait_socket = true)
        : socket_(dir.file("server.sock")), log_(dir.file("server.log")),
          status_(dir.file("status.json")) {
        std::vector<std::string> argv{server_path, "--socket", socket_, "--status-file", status_};
        if (!board.empty()) argv.insert(argv.end(), {"--board", board});
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir.file("server.out"),
                                          log_);
        if (wait_socket) {
            started_ = eventually([&] { return socket_answers(socket_); });
            EXPECT_TRUE(started_) << log();
        }
    }
    // A server that the test did not kill must stop cleanly: a sanitizer's
    // report in it makes its exit status non-zero.
    ~TestServer() {
        const int st = stop();
        if (!killed_ && started_) {
            EXPECT_EQ(st, 0) << log();
        }
        EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
    }
    // SIGTERM, then SIGKILL if it does not end; the exit status.
    int stop() {
        if (!proc_) return -1;
        if (proc_->ended()) return proc_->wait(std::chrono::milliseconds(0));
        kill(proc_->pid(), SIGTERM);
        int st = proc_->wait(std::chrono::milliseconds(5000));
        if (st < 0) {
            kill(proc_->pid(), SIGKILL);
            st = proc_->wait(std::chrono::milliseconds(5000));
        }
        return st;
    }
    void kill_now() {
        killed_ = true;
        if (proc_->ended()) return;
        kill(proc_->pid(), SIGKILL);
        proc_->wait(std::chrono::milliseconds(5000));
    }
    Process &process() { return *proc_; }
    pid_t pid() const { return proc_->pid(); }
    const std::string &socket() const { return socket_; }
    std::string env() const { return "VYK_JTAG_SERVER=unix:" + socket_; }
    std::string log() const { return read_file(log_); }
    bool log_has(const std::string &s,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
        return eventually([&] { return log().find(s) != std::string::npos; }, timeout);
    }
    // The server's status document now: SIGUSR1, then the --status-file
    // once a newer one than before is in place (null when none comes).
    nlohmann::json status() const {
        auto read = [&] {
            const nlohmann::json j = nlohmann::json::parse(read_file(status_), nullptr, false);
            return j.is_object() ? j : nlohmann::json();
        };
        const nlohmann::json before = read();
        const uint64_t seen = before.is_null() ? 0 : before.value("sequence", uint64_t(0));
        kill(proc_->pid(), SIGUSR1);
        nlohmann::json now;
        eventually([&] {
            now = read();
            return !now.is_null() && now.value("sequence", uint64_t(0)) > seen;
        });
        return now.is_null() || now.value("sequence", uint64_t(0)) <= seen ? nlohmann::json() : now;
    }
    // Whether the status comes to satisfy `pred` within the time. One
    // status() alone may take seconds on a loaded machine under a sanitizer
    // (seen: 5 s for one document under ThreadSanitizer on 2 busy cores), so
    // the bound is wide: it ends only a test that fails.
    bool comes_to(const std::function<bool(const nlohmann::json &)> &pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const {
        return eventually(
            [&] {
                const nlohmann::json j = status();
                return !j.is_null() && pred(j);
            },
            timeout);
    }
    // Whether the server comes to hold no client, connection, handle or node
    // lock.
    bool idle() const {
        return comes_to([](const nlohmann::json &j) {
            return j["clients"].empty() && j["connections"]["unix"]["open"] == 0 &&
                   j["connections"]["tcp"]["open"] == 0 && j["handles"] == 0 &&
                   j["node_locks"] == 0;
        });
    }
    // Whether remote_bitbang endpoint `i` comes to have a client that holds
    // its chain.
    bool bitbang_holds(size_t i = 0) const {
        return comes_to([i](const nlohmann::json &j) {
            return j["remote_bitbang"].size() > i && j["remote_bitbang"][i]["holding"] == true;
        });
    }
    // Whether remote_bitbang endpoint `i` comes to have served `n` sessions
    // (each counted once its client held the chain), however short.
    bool bitbang_sessions(uint64_t n, size_t i = 0) const {
        return comes_to([n, i](const nlohmann::json &j) {
            return j["remote_bitbang"].size() > i && j["remote_bitbang"][i]["sessions"] >= n;
        });
    }
    // Whether remote_bitbang endpoint `i` comes to have no client.
    bool bitbang_free(size_t i = 0) const {
        return comes_to([i](const nlohmann::json &j) {
            return j["remote_bitbang"].size() > i && j["remote_bitbang"][i]["client"].is_null();
        });
    }
    // Whether the server comes to have no library client left (and so no
    // handle or node lock of one).
    bool no_clients() const {
        return comes_to([](const nlohmann::json &j) {
            return j["clients"].empty() && j["handles"] == 0 && j["node_locks"] == 0;
        });
    }
    const std::string &status_file() const { return status_; }
    // The TCP port that the log says it listens on, for --listen HOST:0.
    int tcp_port() const {
        std::smatch m;
        const std::string text = log();
        static const std::regex re("listening on [0-9.]+:([0-9]+)");
        return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
    }

private:
    std::string socket_, log_, status_;
    std::unique_ptr<Process> proc_;
    bool started_ = false, killed_ = false;
};

// A raw connection that speaks the protocol by hand, to be the peers that the
// client library never is: another process's session key, odd names,
// hostile frames. Messages are made with the protocol's own encoder.
struct RawPeer {
    vyk_sim::protocol::FrameSocket sock;
    explicit RawPeer(const std::string &path) {
        const int fd = vyk_sim::protocol::connect_unix(path);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        sock.reset(fd);
    }
    // The hello of a new client of this process, named "raw".
    static vyk_sim::protocol::ClientHello new_client() {
        vyk_sim::protocol::ClientHello h;
        h.pid = uint32_t(getpid());
        h.name = "raw";
        return h;
    }
    void send_bytes(const std::vector<uint8_t> &b) {
        EXPECT_EQ(::send(sock.fd(), b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }
    template <class Message>
    void send(const Message &m) {
        std::vector<uint8_t> out;
        vyk_sim::protocol::encode(out, m);
        send_bytes(out);
    }
    // Whether the server's greeting came.
    bool greeted(std::string *why_not = nullptr) {
        const uint8_t *body;
        uint32_t n;
        std::string why;
        const bool ok = sock.read(vyk_sim::protocol::max_hello, 2000, body, n, why);
        if (why_not) *why_not = why;
        return ok;
    }
    // Reads the server's greeting and introduces itself with `h`.
    void hello(const vyk_sim::protocol::ClientHello &h = new_client()) {
        std::string why;
        ASSERT_TRUE(greeted(&why)) << why;
        send(h);
    }
    // The server's welcome, or false when the connection closed.
    bool welcome(vyk_sim::protocol::Welcome &w) {
        const uint8_t *body;
        uint32_t n;
        std::string why;
        return sock.read(vyk_sim::protocol::max_hello, 2000, body, n, why) &&
               vyk_sim::protocol::decode(body, n, w, why);
    }
    // hello() and welcome(): the welcome's code, or -1 when none came.
    int join(const vyk_sim::protocol::ClientHello &h = new_client()) {
        hello(h);
        vyk_sim::protocol::Welcome w;
        if (!welcome(w)) return -1;
        session = w.session;
        return w.code;
    }
    // Sends a request and reads its reply; false (with a failure) when none
    // came or it did not decode.
    bool call(const vyk_sim::protocol::Request &rq, vyk_sim::protocol::Reply &rp) {
        send(rq);
        const uint8_t *body;
        uint32_t n;
        std::string why;
        const bool ok = sock.read(vyk_sim::protocol::max_frame, 2000, body, n, why) &&
                        vyk_sim::protocol::decode(body, n, rp, why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // Whether the server closed the connection within `ms` of silence
    // (two seconds unless said).
    bool closed(int ms = 2000) {
        const uint8_t *body;
        uint32_t n;
        std::string why;
        while (sock.read(vyk_sim::protocol::max_frame, ms, body, n, why)) {}
        return why == "closed" || why.find("reset") != std::string::npos;
    }
    uint64_t session = 0; // the key of the last welcome
};

// A field of /proc/PID/status in KiB (VmRSS, VmHWM, VmSize), or -1.
inline long proc_status_kib(pid_t pid, const std::string &field) {
    std::istringstream s(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(s, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// vyk-jtag with `args` on the server named by `env` (VYK_JTAG_SERVER=...).
inline ToolResult tool_on(const std::string &env, const std::vector<std::string> &args,
                          const std::string &input = "") {
    const char *old = std::getenv("VYK_JTAG_SERVER");
    const std::string saved = old ? old : "";
    set_env(env);
    ToolResult r = run_tool(args, "", input);
    if (old)
        setenv("VYK_JTAG_SERVER", saved.c_str(), 1);
    else
        unsetenv("VYK_JTAG_SERVER");
    return r;
}

// Runs `body` in a forked child whose stand-in talks to the server named by
// `env`; answers the child's exit status (body's result), or -1 past the
// time-out.
inline int in_child(const std::string &env, const std::function<int()> &body,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
    Child child(body, {env});
    return child.wait(timeout) >= 0 ? child.poll() : (child.kill_now(), -1);
}

} // namespace vyk_test

#endif
