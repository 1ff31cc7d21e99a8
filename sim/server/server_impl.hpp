// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server's insides, shared by its parts:
//   start.cpp      options, listening, the accepting loop, signals, run()
//   admission.cpp  accepting a connection, its handshake, who is let in
//   sessions.cpp   sessions and the request loop of a connection
//   status.cpp     the status document
//
// One thread per connection: a call that waits for a lock blocks only its
// own connection. A session is the connections of one client process (the
// first makes it, later ones join it with its key); its handles live until
// its last connection closes. Every frame is checked before it is trusted:
// a bad one closes that connection with a log line, and no other.
#ifndef VYK_SIM_SERVER_IMPL_HPP
#define VYK_SIM_SERVER_IMPL_HPP

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "log.hpp"
#include "remote_bitbang.hpp"
#include "server.hpp"
#include "socket.hpp"

namespace vyk_sim::server {

using protocol::FrameSocket;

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
        log::line(log::Level::warning, "refused %s", text);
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
            log::line(log::Level::warning, "... and %zu more refused in the last %lld s", more_,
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

// The pipe through which the signal handler tells the accepting loop of a
// signal (start.cpp).
extern int signal_pipe[2];

struct Listener {
    int fd;
    bool tcp;
    std::string name; // unix:PATH or HOST:PORT
};

struct ClientSession {
    uint64_t id = 0, key = 0;
    uint32_t pid = 0;
    std::string program, application;
    std::atomic<uint64_t> calls{0}; // counted without the server's mutex

    int connections = 0;
};

class SharedServer {
public:
    SharedServer(std::shared_ptr<Board> board, const Options &o)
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
    ClientSession *welcome(FrameSocket &sock, bool tcp, const std::string &peer, uint64_t conn_id);
    void serve_requests(FrameSocket &sock, ClientSession &s, uint64_t conn_id);
    void leave(ClientSession *s, uint64_t conn_id);
    void report();
    // The status document (status.cpp), and its writing to --status-file.
    std::string status_json();
    void write_status();
    uint64_t status_writes_ = 0; // the accepting thread's
    int64_t started_ms_ = 0;

    std::shared_ptr<Board> board_;
    Options o_;
    bool have_secret_ = false;
    protocol::Key key_{};
    std::vector<Listener> listeners_;
    std::string socket_path_; // the Unix socket bound, removed at the end
    std::string made_folder_; // the socket folder, when this start made it
    std::string unix_path_;   // the Unix socket to bind (none: --socket none)
    int wake_[2] = {-1, -1};  // a handshake ended: the listeners may accept again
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
    std::unordered_map<uint64_t, ClientSession> sessions_; // by key
    struct Connection {
        int fd;
        bool tcp;
        bool admitted; // let in (counted in admitted_)
    };
    std::unordered_map<uint64_t, Connection> connections_; // by id, all of them
    size_t handshakes_[2] = {0, 0};                        // in their hello exchange, [tcp]
    size_t admitted_ = 0;                                  // let in: what --max-clients counts
    uint64_t next_id_ = 1;                                 // connections
    uint64_t next_session_ = 1;                            // clients
};

} // namespace vyk_sim::server

#endif
