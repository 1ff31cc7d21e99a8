// SPDX-License-Identifier: Apache-2.0
// Connections to vyk-jtag-server: the choice of servers, one session per
// server and process, one connection per calling thread.
//
// Each thread that calls has a connection of its own, so that a thread
// waiting for a lock never holds up another thread's call: the first one
// makes the session (the handles the process opened), later ones join it.
// When a thread ends, its connection closes and the server releases the
// locks it took before the thread's end can be seen. A single-threaded
// program thus holds one connection. The session lives as long as one of
// its connections: when the last calling thread ends while the process goes
// on, an idle connection joins first and holds the session until a thread
// calls again.
//
// The list of servers and their sessions are never destroyed: a thread may
// still call while the process exits. A child after fork drops every
// connection it inherited without a word on them (they are its parent's),
// and makes a session of its own when it calls.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "auth.hpp"
#include "client.hpp"
#include "handshake.hpp"
#include "log.hpp"
#include "peer_user.hpp"
#include "socket.hpp"

namespace vyk_sim::client {
namespace {

using protocol::connect_unix;
using protocol::FrameSocket;

// The calling thread's connection to one server.
struct ThreadConnection {
    FrameSocket sock;
    pid_t pid = 0;
    uint64_t generation = 0;
    bool leaving = false; // its thread is ending
    std::vector<uint8_t> out;
};

struct ServerEntry {
    enum Kind { embedded, unix_socket, tcp } kind = embedded;
    std::string address; // as written in the list: unix:PATH or HOST:PORT
    std::string path, host, port;
    bool default_place = false; // the default socket, in a folder to check

    std::mutex mutex;                     // guards what follows
    std::set<ThreadConnection *> threads; // every thread's connection
    std::unique_ptr<FrameSocket> idle;    // holds the session while no thread does
    uint64_t session = 0;
    uint64_t generation = 0; // a new session makes older connections stale
    pid_t pid = 0;
    bool lost = false;
    bool told = false; // a failure to reach it was printed
};

struct ServerList {
    std::vector<std::unique_ptr<ServerEntry>> list;
};

std::unique_ptr<ServerEntry> make(ServerEntry::Kind kind, const std::string &address) {
    auto s = std::make_unique<ServerEntry>();
    s->kind = kind;
    s->address = address;
    return s;
}

// unix:PATH, HOST:PORT, [V6]:PORT or `embedded`; empty means "not valid".
std::unique_ptr<ServerEntry> parse_entry(const std::string &e) {
    if (e == "embedded") return make(ServerEntry::embedded, e);
    if (e.rfind("unix:", 0) == 0) {
        auto s = make(ServerEntry::unix_socket, e);
        s->path = e.substr(5);
        if (s->path.empty() || s->path.size() > protocol::max_socket_path()) return nullptr;
        return s;
    }
    auto s = make(ServerEntry::tcp, e);
    return protocol::split_host_port(e, s->host, s->port) ? std::move(s) : nullptr;
}

// A TCP connection to HOST:PORT made within `timeout_ms` (each address in
// turn, in the time left), with the options of every connection. A name that
// cannot be resolved is said so in `why`.
int connect_tcp(const std::string &host, const std::string &port, int timeout_ms,
                std::string &why) {
    const int64_t deadline = protocol::now_ms() + timeout_ms;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    if (const int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res)) {
        why = "cannot resolve '" + host + "': " + gai_strerror(e);
        return -1;
    }
    int fd = -1, err = ECONNREFUSED;
    for (addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        const int64_t left = std::max<int64_t>(deadline - protocol::now_ms(), 1);
        if (!protocol::connect_within(fd, ai->ai_addr, ai->ai_addrlen, int(left))) {
            err = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    // Each call is a small request waiting for its reply; a server that
    // vanished is noticed by keep-alive.
    protocol::tcp_options(fd, protocol::default_dead_peer_ms);
    return fd;
}

void lock_all();
void unlock_all();
void drop_all();

// This process's id, asked of the system once (getpid is a system call, and
// every call checks it) and again in a child after fork (drop_all).
std::atomic<pid_t> cached_pid{0};
pid_t process_id() {
    pid_t p = cached_pid.load(std::memory_order_relaxed);
    if (p == 0) cached_pid.store(p = ::getpid(), std::memory_order_relaxed);
    return p;
}

const ServerList &servers() {
    static const ServerList &all = *[] {
        auto *made = new ServerList;
        ServerList &s = *made;
        pthread_atfork(lock_all, unlock_all, drop_all);
        const char *env = std::getenv("VYK_JTAG_SERVER");
        if (env != nullptr && *env != '\0') {
            std::string list = env, entry;
            size_t start = 0;
            while (start <= list.size()) {
                const size_t comma = std::min(list.find(',', start), list.size());
                entry = list.substr(start, comma - start);
                start = comma + 1;
                auto server = parse_entry(entry);
                if (!server || s.list.size() >= max_servers) {
                    log::line(log::Level::error, "VYK_JTAG_SERVER: %s '%s'",
                              server ? "too many servers at" : "cannot read the entry",
                              entry.c_str());
                    s.list.clear();
                    return made;
                }
                s.list.push_back(std::move(server));
            }
            return made;
        }
        // The default socket when a server answers there; in process when
        // there is none. A server whose listen backlog is full is not waited
        // for past 5 s.
        const std::string path = protocol::default_socket();
        const int fd = connect_unix(path, 5000);
        if (fd >= 0) {
            ::close(fd);
            s.list.push_back(parse_entry("unix:" + path));
            if (s.list.back())
                s.list.back()->default_place = true;
            else
                s.list.back() = make(ServerEntry::embedded, "embedded");
            return made;
        }
        // A socket left behind (its server gone or hung) serves nothing:
        // the embedded board in its place would take writes that no one
        // sees. Said once; every hardware list is then refused.
        const int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            log::line(log::Level::warning,
                      "no server answers at %s (%s): start vyk-jtag-server, or set "
                      "VYK_JTAG_SERVER=embedded for the in-process board",
                      path.c_str(), std::strerror(err));
            return made;
        }
        s.list.push_back(make(ServerEntry::embedded, "embedded"));
        return made;
    }();
    return all;
}

// Around fork: no connection changes while the process is copied, and the
// child closes each one it inherited (closing sends nothing; a shutdown
// would end the parent's connection too). A child's first call sees its
// parent's session and starts its own (connection()).
void lock_all() {
    for (const auto &s : servers().list) s->mutex.lock();
}
void unlock_all() {
    for (auto it = servers().list.rbegin(); it != servers().list.rend(); ++it)
        (*it)->mutex.unlock();
}
void drop_all() {
    cached_pid.store(::getpid(), std::memory_order_relaxed);
    for (const auto &s : servers().list) {
        for (ThreadConnection *c : s->threads) c->sock.close();
        s->threads.clear();
        if (s->idle) s->idle->close();
    }
    unlock_all();
}

// Whether the server behind the Unix socket `fd` may have this process's
// calls: it runs as this user, and the default socket lies in a folder of
// this user's alone (another user could have made it first).
KJI_ERROR check_unix_server(const ServerEntry &s, int fd, std::string &why) {
    if (s.kind != ServerEntry::unix_socket) return 0;
    if (s.default_place) {
        const std::string dir = s.path.substr(0, s.path.rfind('/'));
        if (protocol::folder_state(dir) != protocol::Folder::own) {
            why = "the socket folder " + dir + " is not a folder of this user's alone (mode 0700)";
            return KJI_SIM_ERR_SERVER_REFUSED;
        }
    }
    const protocol::PeerUser peer = protocol::peer_user(fd);
    if (!peer.known) {
        why = std::string("cannot learn who runs it: ") + std::strerror(peer.error);
        return KJI_SIM_ERR_SERVER_REFUSED;
    }
    if (!peer.same()) {
        why = "it runs as user " + std::to_string(peer.uid) + ", this client as " +
              std::to_string(::geteuid());
        return KJI_SIM_ERR_SERVER_REFUSED;
    }
    return 0;
}

int reply_margin_ms() {
    static const int margin = [] {
        const char *env = std::getenv("VYK_JTAG_SERVER_TIMEOUT_MS");
        const long v = env ? std::strtol(env, nullptr, 10) : 0;
        return v > 0 && v < (1l << 30) ? int(v) : 60000;
    }();
    return margin;
}

constexpr int hello_timeout_ms = 5000;

// The bound of a connection's making: connect, greeting and welcome.
int handshake_ms() { return std::min(hello_timeout_ms, reply_margin_ms()); }

// The secret's key from VYK_JTAG_SECRET_FILE, or false with `why`.
bool secret_key(protocol::Key &key, std::string &why) {
    const char *file = std::getenv("VYK_JTAG_SECRET_FILE");
    if (file == nullptr || *file == '\0') {
        why = "the server asks for a secret: set VYK_JTAG_SECRET_FILE";
        return false;
    }
    return protocol::load_secret(file, key, why);
}

// Connects to `s` and makes the hello exchange, joining `session` (0: a new
// one). Answers 0 with `session` set, or a stand-in code with `why`. Over
// TCP both sides prove the secret, and the connection is sealed after it.
KJI_ERROR open_connection(ServerEntry &s, FrameSocket &sock, uint64_t &session, std::string &why) {
    const int64_t deadline = protocol::now_ms() + handshake_ms();
    const bool tcp = s.kind == ServerEntry::tcp;
    const int fd = tcp ? connect_tcp(s.host, s.port, handshake_ms(), why)
                       : connect_unix(s.path, handshake_ms());
    if (fd < 0) {
        if (why.empty()) why = std::string("cannot connect: ") + std::strerror(errno);
        return KJI_SIM_ERR_SERVER_LOST;
    }
    sock.reset(fd);
    if (KJI_ERROR r = check_unix_server(s, fd, why)) return r;
    if (KJI_ERROR r = protocol::client_handshake(sock, tcp, deadline, session, uint32_t(::getpid()),
                                                 program_invocation_short_name, secret_key, why))
        return r;
    // A reply's deadline is at least the margin away: its receive blocks
    // (bounded) without a poll first.
    sock.set_receive_wait(reply_margin_ms() / 2);
    return 0;
}

// How long a thread's end waits for the server to let go of its connection.
constexpr int release_wait_ms = 1000;

// Waits until the peer of `fd` closes (or `deadline_ms` passes), dropping
// whatever comes before.
void wait_closed(int fd, int64_t deadline_ms) {
    char buf[256];
    for (;;) {
        const int64_t left = deadline_ms - protocol::now_ms();
        pollfd p{fd, POLLIN, 0};
        const int r = left > 0 ? ::poll(&p, 1, int(left)) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
    }
}

void tell(ServerEntry &s, const std::string &why) {
    if (s.told) return;
    s.told = true;
    log::line(log::Level::warning, "the JTAG server at %s: %s", s.address.c_str(), why.c_str());
}

// Whether a thread's connection other than `but` holds the session, under
// the server's mutex.
bool held_elsewhere(const ServerEntry &s, const ThreadConnection *but) {
    const pid_t pid = process_id();
    for (const ThreadConnection *c : s.threads)
        if (c != but && c->pid == pid && c->generation == s.generation && c->sock.open() &&
            !c->leaving)
            return true;
    return false;
}

// At a thread's end, under the server's mutex: when its connection is the
// last of the process's session and the process goes on, an idle connection
// joins the session first, so that the handles outlive the thread. The main
// thread ends with the process: nothing is kept for it.
void keep_session(ServerEntry &s, ThreadConnection &ending) {
    if (ending.generation != s.generation || s.lost || s.idle || held_elsewhere(s, &ending)) return;
    if (::gettid() == ending.pid) {
        s.lost = true;
        return;
    }
    auto idle = std::make_unique<FrameSocket>();
    uint64_t session = s.session;
    std::string why;
    if (open_connection(s, *idle, session, why) != 0) {
        s.lost = true; // the session ends with this thread's connection
        tell(s, why);
        return;
    }
    s.idle = std::move(idle);
}

// The calling thread's connections. At the thread's end each one is
// half-closed, and the thread waits (bounded) until the server closes it,
// which the server does once it has released that connection's locks.
struct ThreadConnections {
    std::unique_ptr<ThreadConnection> conn[max_servers];
    ~ThreadConnections() {
        const pid_t pid = process_id();
        const int64_t deadline = protocol::now_ms() + release_wait_ms;
        for (size_t i = 0; i < max_servers; ++i) {
            if (!conn[i] || conn[i]->pid != pid || !conn[i]->sock.open()) continue;
            ServerEntry &s = *servers().list[i];
            std::lock_guard<std::mutex> g(s.mutex);
            conn[i]->leaving = true;
            keep_session(s, *conn[i]);
            ::shutdown(conn[i]->sock.fd(), SHUT_WR);
        }
        for (size_t i = 0; i < max_servers; ++i) {
            if (!conn[i]) continue;
            if (conn[i]->pid == pid && conn[i]->sock.open())
                wait_closed(conn[i]->sock.fd(), deadline);
            ServerEntry &s = *servers().list[i];
            std::lock_guard<std::mutex> g(s.mutex);
            s.threads.erase(conn[i].get());
            conn[i].reset();
        }
    }
};

thread_local ThreadConnections connections;

// The calling thread's connection to `s`, made when it has none: the first
// makes the process's session, later ones join it. `fresh` starts a new
// session if the old one was lost.
KJI_ERROR connection(size_t i, ServerEntry &s, ThreadConnection *&conn, bool fresh) {
    auto &mine = connections.conn[i];
    const pid_t pid = process_id();
    // Sockets open and close under the mutex, so that a fork (which holds
    // every server's mutex) sees each one either registered or closed.
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.pid != pid) { // first use, or a child after fork: a session of its own
        s.idle.reset();
        s.session = 0;
        s.lost = false;
        s.pid = pid;
    }
    if (s.lost && !fresh) return KJI_SIM_ERR_SERVER_LOST;
    if (mine && mine->pid == pid && mine->generation == s.generation && mine->sock.open() &&
        !s.lost) {
        conn = mine.get();
        return 0;
    }
    if (mine) {
        s.threads.erase(mine.get());
        mine.reset();
    }
    const bool new_session = s.session == 0 || s.lost;
    auto made = std::make_unique<ThreadConnection>();
    uint64_t session = new_session ? 0 : s.session;
    std::string why;
    if (KJI_ERROR r = open_connection(s, made->sock, session, why)) {
        // A thread refused a connection of its own (the server is full)
        // leaves the session to the threads that have one.
        if (new_session || r != KJI_SIM_ERR_SERVER_REFUSED || !held_elsewhere(s, nullptr))
            s.lost = true;
        tell(s, why);
        return r;
    }
    if (new_session) {
        s.session = session;
        s.lost = false;
        s.told = false;
        ++s.generation;
    }
    // A thread's connection holds the session now: an idle one goes.
    s.idle.reset();
    made->pid = pid;
    made->generation = s.generation;
    s.threads.insert(made.get());
    mine = std::move(made);
    conn = mine.get();
    return 0;
}

void lose(ServerEntry &s, ThreadConnection &conn) {
    std::lock_guard<std::mutex> g(s.mutex);
    conn.sock.close();
    s.lost = true;
}

} // namespace

size_t count() { return servers().list.size(); }

bool is_embedded(size_t i) { return servers().list[i]->kind == ServerEntry::embedded; }

const std::string *entry_server_name(size_t i) {
    const ServerEntry &s = *servers().list[i];
    return s.kind == ServerEntry::embedded ? nullptr : &s.address;
}

KJI_ERROR call(size_t i, const protocol::Request &request, protocol::Reply &reply,
               uint32_t wait_ms) {
    ServerEntry &s = *servers().list[i];
    ThreadConnection *conn = nullptr;
    // A hardware list may reach a server that came back after it was lost.
    if (KJI_ERROR r = connection(i, s, conn, request.op == Op::get_hardware)) return r;
    // The request's sending and its reply share one deadline: the call's own
    // time-out plus the margin.
    const int64_t deadline = protocol::now_ms() + int64_t(wait_ms) + reply_margin_ms();
    // The frame's head, then the scan's bits straight from the caller's
    // buffer (their trailing zero bytes go as a count).
    conn->out.clear();
    const protocol::Carried bits = protocol::encode_head(conn->out, request);
    if (!conn->sock.send_until(deadline, conn->out, bits.bits, bits.size)) {
        lose(s, *conn);
        return KJI_SIM_ERR_SERVER_LOST;
    }
    const uint8_t *body = nullptr;
    uint32_t size = 0;
    std::string why;
    if (!conn->sock.read_until(protocol::max_frame, deadline, body, size, why)) {
        lose(s, *conn);
        return KJI_SIM_ERR_SERVER_LOST;
    }
    if (!protocol::decode(body, size, reply, why)) {
        lose(s, *conn);
        return KJI_SIM_ERR_PROTOCOL;
    }
    return 0;
}

} // namespace vyk_sim::client
