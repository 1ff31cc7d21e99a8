// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server's start: options checked before anything is bound, the
// sockets and endpoints, the accepting loop with its signals, and the stop.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listen.hpp"
#include "peer_user.hpp"
#include "server_impl.hpp"
#include "vyk_sim/peer.hpp"

namespace vyk_sim::server {

int signal_pipe[2] = {-1, -1};

namespace {

extern "C" void on_signal(int sig) {
    const int saved = errno;
    const char c = char(sig);
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &c, 1);
    errno = saved;
}

// The socket's folder: an existing one must be the user's and closed to
// others; a missing one is made (for the user alone) when the sockets are.
bool check_folder(const std::string &dir, std::string &why) {
    if (protocol::folder_state(dir) != protocol::Folder::not_own) return true;
    why = "the socket folder " + dir + " must be a folder of this user's alone (mode 0700)";
    return false;
}

// Whether the Unix socket may be made at `path`: a free place, or the
// socket of a server that is gone (replaced when the sockets are made).
bool check_unix(const std::string &path, std::string &why) {
    switch (unix_place(path, 5000)) {
    case UnixPlace::too_long:
        why = "the socket path " + path + " is too long";
        return false;
    case UnixPlace::not_socket:
        why = path + " exists and is not a socket";
        return false;
    case UnixPlace::live:
        why = "another server is already serving on " + path;
        return false;
    default:
        return true;
    }
}

// The addresses of a --listen value, or nullptr with why.
addrinfo *resolve_listen(const std::string &address, std::string &why) {
    std::string host, port;
    if (!protocol::split_host_port(address, host, port)) {
        why = "--listen " + address + ": give HOST:PORT";
        return nullptr;
    }
    addrinfo *res = resolve_tcp(host, port, true, why);
    if (res == nullptr) why = "--listen " + address + ": " + why;
    return res;
}

} // namespace

bool SharedServer::open_unix(const std::string &path, std::string &why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
        log::line(log::Level::info, "replaced the stale socket %s", path.c_str());
    }
    const int fd = listen_unix(path, 64, why);
    if (fd < 0) return false;
    socket_path_ = path; // removed again if the start fails
    listeners_.push_back({fd, false, "unix:" + path});
    return true;
}

bool SharedServer::open_tcp(const std::string &address, std::string &why) {
    addrinfo *res = resolve_listen(address, why);
    if (res == nullptr) return false;
    bool ok = true;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        const int fd = listen_tcp(ai, 64);
        if (fd < 0) {
            why = "cannot listen on " + address + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        listeners_.push_back({fd, true, bound_name(fd)});
    }
    ::freeaddrinfo(res);
    return ok;
}

// What can be known without binding anything.
bool SharedServer::check_options(std::string &why) {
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
bool SharedServer::open_all(std::string &why) {
    // remote_bitbang clients are counted apart from the sessions' ids.
    for (const auto &arg : o_.remote_bitbang) {
        auto e = RemoteBitbang::open(arg, board_, (uint64_t(1) << 32) + bitbang_.size(), why);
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

void SharedServer::undo_start() {
    bitbang_.clear(); // each closes its endpoint and removes its socket
    for (const auto &l : listeners_) ::close(l.fd);
    listeners_.clear();
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    socket_path_.clear();
    if (!made_folder_.empty()) ::rmdir(made_folder_.c_str());
    made_folder_.clear();
}

bool SharedServer::start(std::string &why) {
    if (!check_options(why)) return false;
    if (open_all(why)) return true;
    undo_start();
    return false;
}

void SharedServer::report() {
    std::lock_guard<std::mutex> g(mutex_);
    log::line(
        log::Level::info, "%zu clients, %zu connections, %zu handles open, %zu node locks held",
        sessions_.size(), connections_.size(), board_->open_handles(), board_->node_locks_held());
    for (const auto &[key, s] : sessions_)
        log::line(log::Level::info, "client %llu: pid %u (%s), %llu calls",
                  static_cast<unsigned long long>(s.id), s.pid, s.program.c_str(),
                  static_cast<unsigned long long>(s.calls));
    for (const auto &line : board_->cable_report()) log::line(log::Level::info, "%s", line.c_str());
}

int SharedServer::serve() {
    started_ms_ = protocol::now_ms();
    for (const auto &l : listeners_) log::line(log::Level::info, "listening on %s", l.name.c_str());
    for (const auto &e : bitbang_) {
        log::line(log::Level::info, "remote_bitbang on %s for hardware entry %zu",
                  e->name().c_str(), e->entry());
        e->start();
    }
    try {
        write_status();
    } catch (const std::exception &e) {
        log::line(log::Level::error, "cannot report: %s", e.what());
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
            log::line(log::Level::error, "poll: %s", std::strerror(errno));
            break;
        }
        linger_events(fds, first_lingering);
        if (fds[1].revents & POLLIN) {
            char drop[64];
            while (::read(wake_[0], drop, sizeof drop) > 0) {}
        }
        if (fds[0].revents & POLLIN) {
            char sig = 0;
            if (::read(signal_pipe[0], &sig, 1) == 1) {
                if (sig == SIGUSR1) {
                    try {
                        report();
                        write_status();
                    } catch (const std::exception &e) {
                        log::line(log::Level::error, "cannot report: %s", e.what());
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
    log::line(log::Level::info, "stopping");
    for (const auto &e : bitbang_) e->stop();
    for (const auto &l : listeners_) ::close(l.fd);
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    // Close every client's connection; each thread then cleans up after it.
    std::unique_lock<std::mutex> g(mutex_);
    for (const auto &[id, c] : connections_) ::shutdown(c.fd, SHUT_RDWR);
    const bool all_ended =
        ended_.wait_for(g, std::chrono::seconds(3), [&] { return connections_.empty(); });
    g.unlock();
    board_->stop_trace();
    if (!o_.status_file.empty()) ::unlink(o_.status_file.c_str());
    log::line(log::Level::info, "%s", all_ended ? "stopped" : "stopped, with a call still waiting");
    return 0;
}

int run(const Options &o) {
    log::set_name("vyk-jtag-server");
    log::set_level(o.log_level);
    std::shared_ptr<Board> board;
    try {
        board = o.board_file.empty() ? demo_board() : load_board_file(o.board_file);
    } catch (const std::exception &e) {
        log::line(log::Level::error, "%s", e.what());
        return 1;
    }
    // External chains are attached now: a target that cannot be reached, or
    // whose chain differs from the board file, refuses the start.
    if (const std::string why = board->attach_external_chains(); !why.empty()) {
        log::line(log::Level::error, "board file %s: %s", o.board_file.c_str(), why.c_str());
        return 1;
    }
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
        log::line(log::Level::error, "%s", std::strerror(errno));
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
    auto *server = new SharedServer(board, o);
    std::string why;
    if (!server->start(why)) {
        log::line(log::Level::error, "%s", why.c_str());
        delete server; // no thread has started
        return 1;
    }
    log::line(log::Level::info, "serving %s",
              o.board_file.empty() ? "the built-in demo board" : o.board_file.c_str());
    const int status = server->serve();
    peers::remove_pty_links(); // no board's destructor runs after _exit
    std::fflush(nullptr);
    _exit(status);
}

} // namespace vyk_sim::server
