// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server: listening, connections, sessions and the log.
//
// One thread per connection: a call that waits for a lock blocks only its
// own connection. A session is the connections of one client process (the
// first makes it, later ones join it with its key); its handles live until
// its last connection closes. Every frame is checked before it is trusted:
// a bad one closes that connection with a log line, and no other.
#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "dispatch.hpp"
#include "log_text.hpp"
#include "remote_bitbang.hpp"
#include "service.hpp"
#include "socket.hpp"
#include "vyk_sim/peer.hpp"

namespace vyk_sim::server {
namespace {

using protocol::FrameSocket;

std::mutex log_mutex;

// One line on standard error. Whatever it holds (a peer's names, the reason
// of a refusal) is escaped, so that no text forges a line or reaches the
// terminal as a control sequence. Takes no heap memory: it is what a
// connection that ran out of memory says last.
void log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log(const char *format, ...) {
    static const char prefix[] = "vyk-jtag-server: ", cut[] = " [...]";
    char text[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const size_t size = n < 0 ? 0 : std::min(size_t(n), sizeof text - 1);
    char line[sizeof prefix + 4 * sizeof text + sizeof cut];
    size_t at = 0;
    for (const char *c = prefix; *c; ++c) line[at++] = *c;
    escape_log_text(text, size, [&](char c) { line[at++] = c; });
    if (n > 0 && size_t(n) >= sizeof text)
        for (const char *c = cut; *c; ++c) line[at++] = *c;
    line[at++] = '\n';
    std::lock_guard<std::mutex> g(log_mutex);
    std::fwrite(line, 1, at, stderr);
    std::fflush(stderr);
}

// Refusals at most one line per window: the first of a window is logged
// whole, the others only counted, and their count is logged when the window
// ends, so that a flood of connections cannot flood the log.
class RefusalLog {
public:
    static constexpr int64_t window_ms = 10000;

    void refused(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        const int64_t now = protocol::now_ms();
        std::lock_guard<std::mutex> g(mutex_);
        if (open_ && now - start_ < window_ms) {
            ++more_;
            return;
        }
        close_window(now);
        open_ = true;
        start_ = now;
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        log("refused %s", text);
    }
    // Logs the count of a window that has ended (of the open one too, when
    // `all`); answers the milliseconds until the open window ends, or -1.
    int flush(bool all) {
        const int64_t now = protocol::now_ms();
        std::lock_guard<std::mutex> g(mutex_);
        if (!open_) return -1;
        if (!all && now - start_ < window_ms) return int(window_ms - (now - start_));
        close_window(now);
        return -1;
    }

private:
    void close_window(int64_t now) {
        if (open_ && more_ > 0) {
            const int64_t span = std::min(now - start_, window_ms);
            log("... and %zu more refused in the last %lld s", more_,
                static_cast<long long>(std::max<int64_t>(1, (span + 999) / 1000)));
        }
        open_ = false;
        more_ = 0;
    }

    std::mutex mutex_; // guards what follows
    bool open_ = false;
    int64_t start_ = 0;
    size_t more_ = 0;
};

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int sig) {
    const int saved = errno;
    const char c = char(sig);
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &c, 1);
    errno = saved;
}

struct Listener {
    int fd;
    bool tcp;
    std::string name; // unix:PATH or HOST:PORT
};

struct Session {
    uint64_t id = 0, key = 0;
    uint32_t pid = 0;
    std::string program, application;
    uint64_t calls = 0;
    int connections = 0;
};

class Server {
public:
    Server(std::shared_ptr<Board> board, const Options &o)
        : board_(std::move(board)), o_(o), frame_memory_(o.frame_memory) {}

    // Every option is checked before anything is bound; a start that fails
    // removes what it made (sockets, their folder, endpoints).
    bool start(std::string &why);
    int serve();

    // Connections in their hello exchange, per transport: at most this many
    // at once (the listener waits in the meantime), each with this long for
    // the whole exchange. They never take a --max-clients slot, which is
    // taken only by a connection the server has let in.
    static constexpr size_t max_handshakes = 16;
    static constexpr int handshake_ms = 2000;

private:
    bool check_options(std::string &why);
    bool open_all(std::string &why);
    void undo_start();
    bool open_unix(const std::string &path, std::string &why);
    bool open_tcp(const std::string &address, std::string &why);
    void accept_from(const Listener &l);
    void end_handshake(bool tcp);
    void refuse(int fd, bool tcp, const std::string &why);
    void linger_events(const std::vector<pollfd> &fds, size_t first);
    void connection(uint64_t conn_id, int fd, bool tcp, std::string peer);
    Session *welcome(FrameSocket &sock, bool tcp, const std::string &peer, uint64_t conn_id);
    void serve_requests(FrameSocket &sock, Session &s, uint64_t conn_id);
    void leave(Session *s, uint64_t conn_id);
    void report();

    std::shared_ptr<Board> board_;
    Options o_;
    bool have_secret_ = false;
    protocol::Key key_{};
    std::vector<Listener> listeners_;
    std::string socket_path_;  // the Unix socket bound, removed at the end
    std::string made_folder_;  // the socket folder, when this start made it
    std::string unix_path_;    // the Unix socket to bind (none: --socket none)
    int wake_[2] = {-1, -1};   // a handshake ended: the listeners may accept again
    RefusalLog refusals_;

    // Connections refused as they were accepted (a peer of another user),
    // kept open for a moment after the refusal was sent, so that the
    // client's hello does not meet a closed socket before it reads why. The
    // accepting thread's alone.
    struct Lingering {
        int fd;
        int64_t until_ms;
    };
    static constexpr size_t max_lingering = 64;
    static constexpr int64_t linger_ms = 2000;
    std::vector<Lingering> lingering_;
    protocol::FrameMemory frame_memory_;
    std::vector<std::unique_ptr<RemoteBitbang>> bitbang_;

    std::mutex mutex_; // guards what follows
    std::condition_variable ended_;
    std::unordered_map<uint64_t, Session> sessions_; // by key
    std::unordered_map<uint64_t, int> connections_;  // connection id -> fd, all of them
    size_t handshakes_[2] = {0, 0}; // in their hello exchange, [tcp]
    size_t admitted_ = 0;           // let in: what --max-clients counts
    uint64_t next_id_ = 1;      // connections
    uint64_t next_session_ = 1; // clients
};

std::string address_text(const sockaddr *a) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a->sa_family == AF_INET) {
        const auto *a4 = reinterpret_cast<const sockaddr_in *>(a);
        inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
        port = ntohs(a4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(a);
    inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    port = ntohs(a6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// The socket's folder: an existing one must be the user's and closed to
// others; a missing one is made (for the user alone) when the sockets are.
bool check_folder(const std::string &dir, std::string &why) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return true;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        why = "the socket folder " + dir + " must be a folder of this user's alone (mode 0700)";
        return false;
    }
    return true;
}

// Whether the Unix socket may be made at `path`: a free place, or the
// socket of a server that is gone (replaced when the sockets are made).
bool check_unix(const std::string &path, std::string &why) {
    sockaddr_un a;
    if (!protocol::unix_address(path, a)) {
        why = "the socket path " + path + " is too long";
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;
    if (!S_ISSOCK(st.st_mode)) {
        why = path + " exists and is not a socket";
        return false;
    }
    // A live server keeps its socket.
    const int probe = protocol::connect_unix(path, 5000);
    if (probe >= 0) {
        ::close(probe);
        why = "another server is already serving on " + path;
        return false;
    }
    return true;
}

bool Server::open_unix(const std::string &path, std::string &why) {
    sockaddr_un a;
    protocol::unix_address(path, a); // its length was checked
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
        log("replaced the stale socket %s", path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t old = ::umask(0177);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::umask(old);
    if (bound) socket_path_ = path; // removed again if the start fails
    if (!bound || ::listen(fd, 64) != 0) {
        why = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0600);
    listeners_.push_back({fd, false, "unix:" + path});
    return true;
}

// The addresses of a --listen value, or nullptr with why.
addrinfo *resolve_listen(const std::string &address, std::string &why) {
    std::string host, port;
    if (!protocol::split_host_port(address, host, port)) {
        why = "--listen " + address + ": give HOST:PORT";
        return nullptr;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (const int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res)) {
        why = "--listen " + address + ": " + gai_strerror(e);
        return nullptr;
    }
    return res;
}

bool Server::open_tcp(const std::string &address, std::string &why) {
    addrinfo *res = resolve_listen(address, why);
    if (res == nullptr) return false;
    bool ok = true;
    for (addrinfo *ai = res; ai != nullptr && ok; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (fd < 0 || ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            why = "cannot listen on " + address + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            ok = false;
            break;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
        listeners_.push_back({fd, true, address_text(reinterpret_cast<sockaddr *>(&bound))});
    }
    ::freeaddrinfo(res);
    return ok;
}

// What can be known without binding anything.
bool Server::check_options(std::string &why) {
    if (!o_.secret_file.empty()) {
        if (!protocol::load_secret(o_.secret_file, key_, why)) return false;
        have_secret_ = true;
    }
    for (const auto &l : o_.listen) {
        addrinfo *res = resolve_listen(l, why);
        if (res == nullptr) return false;
        ::freeaddrinfo(res);
        // Loopback too: every local user reaches it (the Unix socket is the
        // way for one machine's own user).
        if (!have_secret_) {
            why = "--listen " + l +
                  ": TCP needs --secret-file (every local user reaches even a loopback address; "
                  "use the Unix socket on one machine)";
            return false;
        }
    }
    if (o_.no_socket) {
        if (o_.listen.empty()) {
            why = "nothing to listen on: give --listen with --socket none";
            return false;
        }
        return true;
    }
    unix_path_ = o_.socket.empty() ? protocol::default_socket() : o_.socket;
    if (o_.socket.empty() && !check_folder(unix_path_.substr(0, unix_path_.rfind('/')), why))
        return false;
    return check_unix(unix_path_, why);
}

// The endpoints, sockets and trace, in that order; false at the first that
// cannot be made.
bool Server::open_all(std::string &why) {
    // remote_bitbang clients are counted apart from the sessions' ids.
    for (const auto &arg : o_.remote_bitbang) {
        auto e = RemoteBitbang::open(arg, board_, (uint64_t(1) << 32) + bitbang_.size(),
                                     [](const std::string &line) { log("%s", line.c_str()); }, why);
        if (!e) return false;
        bitbang_.push_back(std::move(e));
    }
    for (const auto &l : o_.listen)
        if (!open_tcp(l, why)) return false;
    if (!unix_path_.empty()) {
        if (o_.socket.empty()) {
            const std::string dir = unix_path_.substr(0, unix_path_.rfind('/'));
            if (::mkdir(dir.c_str(), 0700) == 0) {
                made_folder_ = dir;
            } else if (errno != EEXIST || !check_folder(dir, why)) {
                if (why.empty())
                    why = "cannot make the socket folder " + dir + ": " + std::strerror(errno);
                return false;
            }
        }
        if (!open_unix(unix_path_, why)) return false;
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (!o_.trace_file.empty()) {
        try {
            board_->start_trace(o_.trace_file);
        } catch (const std::exception &e) {
            why = e.what();
            return false;
        }
    }
    return true;
}

void Server::undo_start() {
    bitbang_.clear(); // each closes its endpoint and removes its socket
    for (const auto &l : listeners_) ::close(l.fd);
    listeners_.clear();
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    socket_path_.clear();
    if (!made_folder_.empty()) ::rmdir(made_folder_.c_str());
    made_folder_.clear();
}

bool Server::start(std::string &why) {
    if (!check_options(why)) return false;
    if (open_all(why)) return true;
    undo_start();
    return false;
}

void Server::report() {
    std::lock_guard<std::mutex> g(mutex_);
    log("%zu clients, %zu connections, %zu handles open, %zu node locks held", sessions_.size(),
        connections_.size(), board_->open_handles(), board_->node_locks_held());
    for (const auto &[key, s] : sessions_)
        log("client %llu: pid %u (%s), %llu calls", static_cast<unsigned long long>(s.id), s.pid,
            s.program.c_str(), static_cast<unsigned long long>(s.calls));
    for (const auto &line : board_->cable_report()) log("%s", line.c_str());
}

int Server::serve() {
    for (const auto &l : listeners_) log("listening on %s", l.name.c_str());
    for (const auto &e : bitbang_) {
        log("remote_bitbang on %s for hardware entry %zu", e->name().c_str(), e->entry());
        e->start();
    }
    std::vector<pollfd> fds;
    bool running = true;
    while (running) {
        fds.clear();
        fds.push_back({signal_pipe[0], POLLIN, 0});
        fds.push_back({wake_[0], POLLIN, 0});
        {
            // A transport whose handshakes are at their bound accepts no
            // more until one ends: the others wait in its backlog.
            std::lock_guard<std::mutex> g(mutex_);
            for (const auto &l : listeners_)
                fds.push_back({handshakes_[l.tcp] < max_handshakes ? l.fd : -1, POLLIN, 0});
        }
        const size_t first_lingering = fds.size();
        for (const auto &l : lingering_) fds.push_back({l.fd, POLLIN, 0});
        // Wakes for the end of the refusal log's window and of each linger.
        int timeout = refusals_.flush(false);
        const int64_t now = protocol::now_ms();
        for (const auto &l : lingering_) {
            const int left = int(std::max<int64_t>(0, l.until_ms - now));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            log("poll: %s", std::strerror(errno));
            break;
        }
        linger_events(fds, first_lingering);
        if (fds[1].revents & POLLIN) {
            char drop[64];
            while (::read(wake_[0], drop, sizeof drop) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            char sig = 0;
            if (::read(signal_pipe[0], &sig, 1) == 1) {
                if (sig == SIGUSR1) {
                    try {
                        report();
                    } catch (const std::exception &e) {
                        log("cannot report: %s", e.what());
                    }
                } else {
                    running = false;
                }
            }
        }
        for (size_t i = 2; i < first_lingering && running; ++i)
            if (fds[i].revents & POLLIN) accept_from(listeners_[i - 2]);
    }
    refusals_.flush(true);
    for (const auto &l : lingering_) ::close(l.fd);
    lingering_.clear();
    log("stopping");
    for (const auto &e : bitbang_) e->stop();
    for (const auto &l : listeners_) ::close(l.fd);
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    // Close every client's connection; each thread then cleans up after it.
    std::unique_lock<std::mutex> g(mutex_);
    for (const auto &[id, fd] : connections_) ::shutdown(fd, SHUT_RDWR);
    const bool all_ended = ended_.wait_for(g, std::chrono::seconds(3),
                                           [&] { return connections_.empty(); });
    g.unlock();
    board_->stop_trace();
    log(all_ended ? "stopped" : "stopped, with a call still waiting");
    return 0;
}

void Server::accept_from(const Listener &l) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(l.fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string name = l.tcp ? address_text(reinterpret_cast<sockaddr *>(&peer)) : l.name;
    if (l.tcp) {
        protocol::tcp_options(fd, o_.dead_peer_ms);
    } else {
        ucred cred{};
        socklen_t clen = sizeof cred;
        const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0;
        if (!known || cred.uid != ::geteuid()) {
            refusals_.refused("a client on %s: pid %d runs as user %u, this server as %u",
                              l.name.c_str(), int(cred.pid), unsigned(cred.uid),
                              unsigned(::geteuid()));
            // The client learns why, as one beyond --max-clients does.
            refuse(fd, false,
                   known ? "refused: peer uid " + std::to_string(cred.uid) + " is not the server's"
                         : "refused: the peer's user cannot be learned");
            return;
        }
    }
    uint64_t conn_id = 0;
    try {
        {
            // Counted here, before the next accept, so that the bound holds.
            std::lock_guard<std::mutex> g(mutex_);
            conn_id = next_id_++;
            connections_[conn_id] = fd;
            ++handshakes_[l.tcp];
        }
        std::thread(&Server::connection, this, conn_id, fd, l.tcp, name).detach();
    } catch (const std::exception &e) {
        // No memory or no thread for it: this connection alone is refused.
        refusals_.refused("%s: no thread for it (%s)", name.c_str(),
                          dynamic_cast<const std::bad_alloc *>(&e) ? "out of memory" : e.what());
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (conn_id != 0) connections_.erase(conn_id);
        }
        if (conn_id != 0) end_handshake(l.tcp);
        ::close(fd);
    }
}

void Server::end_handshake(bool tcp) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        --handshakes_[tcp];
    }
    const char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

// The greeting and a welcome that refuses with `why`, sent at once (they fit
// an empty socket buffer); then the connection lingers until the client has
// read them and closed. For peers refused before their handshake.
void Server::refuse(int fd, bool tcp, const std::string &why) {
    std::vector<uint8_t> out;
    // A TCP client takes only a greeting that asks for its proof; it reads
    // the refusal before it would check the server's.
    protocol::ServerHello hello;
    hello.sealed = tcp;
    if (tcp) hello.nonce = protocol::make_nonce();
    protocol::encode(out, hello);
    protocol::Welcome w;
    w.code = KJI_SIM_ERR_SERVER_REFUSED;
    w.message = why;
    protocol::encode(out, w);
    if (::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(out.size()) ||
        ::shutdown(fd, SHUT_WR) != 0) {
        ::close(fd);
        return;
    }
    if (lingering_.size() >= max_lingering) { // the oldest makes room
        ::close(lingering_.front().fd);
        lingering_.erase(lingering_.begin());
    }
    lingering_.push_back({fd, protocol::now_ms() + linger_ms});
}

// Reads and drops what refused clients still send; closes each when it has
// closed, or when its time is up.
void Server::linger_events(const std::vector<pollfd> &fds, size_t first) {
    const int64_t now = protocol::now_ms();
    std::vector<Lingering> kept;
    for (size_t i = 0; i < lingering_.size(); ++i) {
        const Lingering &l = lingering_[i];
        bool done = now >= l.until_ms;
        if (!done && fds[first + i].revents != 0) {
            char drop[512];
            const ssize_t n = ::recv(l.fd, drop, sizeof drop, MSG_DONTWAIT);
            done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done)
            ::close(l.fd);
        else
            kept.push_back(l);
    }
    lingering_.swap(kept);
}

// The hello exchange: answers the session the connection belongs to, or
// nullptr when it was refused (the client is told why, and the log says so).
Session *Server::welcome(FrameSocket &sock, bool tcp, const std::string &peer, uint64_t conn_id) {
    // The whole exchange has one short deadline.
    const int64_t deadline = protocol::now_ms() + handshake_ms;
    protocol::ServerHello hello;
    hello.sealed = tcp;
    hello.aes = protocol::aes_available();
    hello.nonce = protocol::make_nonce();
    std::vector<uint8_t> out;
    protocol::encode(out, hello);
    const protocol::Body server_hello(out.begin() + 4, out.end());
    if (!sock.send_until(deadline, out)) return nullptr;
    const uint8_t *body = nullptr;
    uint32_t size = 0;
    std::string why;
    protocol::ClientHello ch;
    if (!sock.read_until(protocol::max_hello, deadline, body, size, why) ||
        !protocol::decode(body, size, ch, why)) {
        // A peer that closes before it says anything only looked whether a
        // server answers here (as every client does at the default socket).
        if (why != "closed") refusals_.refused("%s: %s", peer.c_str(), why.c_str());
        return nullptr;
    }
    const protocol::Body client_hello(body, body + size);
    protocol::Welcome w;
    auto refuse = [&](const std::string &message) -> Session * {
        refusals_.refused("%s: %s", peer.c_str(), message.c_str());
        w.code = KJI_SIM_ERR_SERVER_REFUSED;
        w.message = message;
        out.clear();
        protocol::encode(out, w);
        sock.send_until(deadline, out);
        return nullptr;
    };
    if (ch.version != protocol::version)
        return refuse("protocol version " + std::to_string(ch.version) + ", this server speaks " +
                      std::to_string(protocol::version));
    if (tcp) {
        // A sealed hello ends with its proof (the decoder saw to that).
        if (!ch.sealed ||
            !protocol::same_proof(ch.mac, protocol::client_proof(key_, server_hello, body,
                                                                 size - protocol::mac_size)))
            return refuse("wrong secret");
        if (ch.cipher == uint8_t(protocol::Cipher::aes256gcm) && !hello.aes)
            return refuse("AES-256-GCM asked for, which this server's machine does not have");
    } else if (ch.sealed) {
        return refuse("a secret on a Unix socket");
    }
    Session *s = nullptr;
    size_t full = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (admitted_ >= o_.max_clients) {
            full = admitted_;
        } else if (ch.session == 0) {
            uint64_t key = 0;
            do {
                const auto n = protocol::make_nonce();
                std::memcpy(&key, n.data(), sizeof key);
            } while (key == 0 || sessions_.count(key));
            s = &sessions_[key];
            s->id = next_session_++;
            s->key = key;
            s->pid = ch.pid;
            s->program = ch.name;
            log("client %llu arrived: pid %u (%s) %s %s", static_cast<unsigned long long>(s->id),
                ch.pid, ch.name.c_str(), tcp ? "from" : "on", peer.c_str());
        } else {
            auto it = sessions_.find(ch.session);
            if (it != sessions_.end() && it->second.pid == ch.pid) s = &it->second;
        }
        if (s != nullptr) {
            ++s->connections;
            ++admitted_;
        }
    }
    if (full != 0)
        return refuse("the server already serves " + std::to_string(full) +
                      " connections (--max-clients " + std::to_string(o_.max_clients) + ")");
    if (s == nullptr) return refuse("unknown session");
    w.session = s->key;
    w.has_mac = tcp;
    out.clear();
    protocol::encode(out, w);
    if (tcp) {
        w.mac = protocol::server_proof(key_, server_hello, client_hello, out.data() + 4,
                                       out.size() - 4 - protocol::mac_size);
        std::copy(w.mac.begin(), w.mac.end(), out.end() - protocol::mac_size);
    }
    if (!sock.send_until(deadline, out)) {
        leave(s, conn_id);
        return nullptr;
    }
    if (tcp) {
        const protocol::SessionKeys keys = protocol::session_keys(key_, server_hello, client_hello);
        sock.seal(protocol::Cipher(ch.cipher), keys.server_to_client, keys.client_to_server);
    }
    return s;
}

void Server::leave(Session *s, uint64_t conn_id) {
    service::drop_thread(*board_, conn_id);
    std::lock_guard<std::mutex> g(mutex_);
    --admitted_;
    if (--s->connections > 0) return;
    service::drop_client(*board_, s->id);
    log("client %llu left: pid %u (%s), application \"%s\", %llu calls",
        static_cast<unsigned long long>(s->id), s->pid, s->program.c_str(),
        s->application.c_str(), static_cast<unsigned long long>(s->calls));
    try {
        for (const auto &line : board_->client_report(s->id)) log("%s", line.c_str());
    } catch (const std::bad_alloc &) {
        log("client %llu: no memory for its figures", static_cast<unsigned long long>(s->id));
    }
    board_->forget_client_figures(s->id);
    sessions_.erase(s->key);
}

// The bytes of a reply's bits, taken from the frame memory for as long as
// the reply is being made and sent.
class ReplyMemory {
public:
    explicit ReplyMemory(protocol::FrameMemory &m) : m_(m) {}
    ~ReplyMemory() { m_.give(n_); }
    bool take(size_t n, int64_t deadline_ms) {
        if (!m_.take(n, deadline_ms)) return false;
        n_ += n;
        return true;
    }
    void give_back() {
        m_.give(n_);
        n_ = 0;
    }

private:
    protocol::FrameMemory &m_;
    size_t n_ = 0;
};

void Server::serve_requests(FrameSocket &sock, Session &s, uint64_t conn_id) {
    const Caller who{s.id, conn_id};
    const auto id = static_cast<unsigned long long>(s.id);
    protocol::Request rq;
    protocol::Reply rp;
    std::vector<uint8_t> out, bits;
    std::string why;
    for (;;) {
        const uint8_t *body = nullptr;
        uint32_t size = 0;
        if (!sock.read(protocol::max_frame, -1, body, size, why)) {
            if (why != "closed") log("client %llu: %s; connection closed", id, why.c_str());
            return;
        }
        if (!protocol::decode(body, size, rq, why)) {
            log("client %llu: malformed request (%s); connection closed", id, why.c_str());
            return;
        }
        // The bits that the reply will carry count as frame memory.
        ReplyMemory reply_memory(frame_memory_);
        if (rq.op == Op::access_dr && (rq.present & protocol::p_read) &&
            !reply_memory.take(size_t(protocol::bytes_of(rq.a[5])),
                               protocol::now_ms() + o_.frame_timeout_ms)) {
            log("client %llu: %s; connection closed", id, frame_memory_.refusal().c_str());
            return;
        }
        if (!dispatch(*board_, who, rq, rp, bits, why)) {
            log("client %llu: malformed request (%s); connection closed", id, why.c_str());
            return;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            ++s.calls;
            if (rq.op == Op::open_node && rq.text) s.application = *rq.text;
        }
        out.clear();
        protocol::encode_reply(out, rp, uint32_t(bits.size()));
        if (!sock.send(out, bits.data(), bits.size())) {
            if (errno == ETIMEDOUT)
                log("client %llu: a reply not taken in time (--frame-timeout); connection closed",
                    id);
            return;
        }
        if (bits.capacity() > (1u << 20)) std::vector<uint8_t>().swap(bits);
        reply_memory.give_back();
    }
}

void Server::connection(uint64_t conn_id, int fd, bool tcp, std::string peer) {
    FrameSocket sock(fd);
    // Requests bounded in memory and time once begun, replies in time: a
    // peer that stalls a frame or never reads its replies is closed.
    sock.set_memory(&frame_memory_);
    sock.set_frame_timeout(o_.frame_timeout_ms);
    sock.set_send_timeout(o_.frame_timeout_ms);
    Session *s = nullptr;
    bool in_handshake = true;
    auto handshake_over = [&] {
        if (in_handshake) end_handshake(tcp);
        in_handshake = false;
    };
    // Memory that a frame, its request or its reply cannot have ends this
    // connection alone; its buffers are given back as the stack unwinds.
    try {
        s = welcome(sock, tcp, peer, conn_id);
        handshake_over();
        if (s != nullptr) serve_requests(sock, *s, conn_id);
    } catch (const std::exception &e) {
        const char *what = dynamic_cast<const std::bad_alloc *>(&e) ? "out of memory" : e.what();
        if (s != nullptr)
            log("client %llu: %s; connection closed", static_cast<unsigned long long>(s->id), what);
        else
            refusals_.refused("%s: %s", peer.c_str(), what);
    }
    handshake_over();
    // The locks go before the socket closes: a client that waits for the
    // close at a thread's end then knows that its locks are free.
    if (s != nullptr) leave(s, conn_id);
    sock.close();
    std::lock_guard<std::mutex> g(mutex_);
    connections_.erase(conn_id);
    ended_.notify_all();
}

} // namespace

int run(const Options &o) {
    peers::set_log([](const std::string &line) { log("%s", line.c_str()); });
    std::shared_ptr<Board> board;
    try {
        board = o.board_file.empty() ? demo_board() : load_board_file(o.board_file);
    } catch (const std::exception &e) {
        log("%s", e.what());
        return 1;
    }
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "vyk-jtag-server: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The server outlives every connection thread: the process ends with
    // _exit, so that no thread still finishing its connection meets an object
    // already destroyed.
    auto *server = new Server(board, o);
    std::string why;
    if (!server->start(why)) {
        log("%s", why.c_str());
        delete server; // no thread has started
        return 1;
    }
    log("serving %s", o.board_file.empty() ? "the built-in demo board" : o.board_file.c_str());
    const int status = server->serve();
    peers::remove_pty_links(); // no board's destructor runs after _exit
    std::fflush(nullptr);
    _exit(status);
}

} // namespace vyk_sim::server
