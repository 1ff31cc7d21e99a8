// SPDX-License-Identifier: Apache-2.0
// The remote_bitbang endpoint: listening, the one client of a chain, and the
// byte commands on the chain.
#include "remote_bitbang.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "listen.hpp"
#include "log.hpp"
#include "peer_user.hpp"
#include "port.hpp"
#include "remote_bitbang_codec.hpp"
#include "service.hpp"
#include "socket.hpp"

namespace vyk_sim::server {
namespace {

void say(const std::string &line) { log::text(log::Level::info, line); }
void warn(const std::string &line) { log::text(log::Level::warning, line); }

// The chains that have a remote_bitbang client now, over every endpoint.
std::mutex busy_mutex;
// Two endpoints may name the same hardware entry. run inserts the pair before it serves and erases
// it afterwards, so the second endpoint's client is refused at once instead of going on to ask for
// the chain lock.
std::set<std::pair<const Board *, size_t>> busy_chains;

constexpr int wait_for_bits_ms = 2000;    // a client waiting for held TDO bits
constexpr int wait_for_taking_ms = 2000;  // a client that takes none of its answers
constexpr uint32_t chain_lock_ms = 10000; // for the chain on arrival
// What a client may make the server keep: the bits of one node scan, and
// TDO answers that wait for it.
constexpr uint64_t max_held_bits = uint64_t(1) << 24;
constexpr size_t max_waiting = size_t(1) << 20;

int open_unix(const std::string &path, std::string &why) {
    switch (unix_place(path, 5000)) {
    case UnixPlace::too_long:
        why = "the socket path " + path + " is too long";
        return -1;
    case UnixPlace::not_socket:
    case UnixPlace::live:
        why = path + " is in use";
        return -1;
    default: // free, or a dead server's socket
        return listen_unix(path, 4, why);
    }
}

int open_tcp(const std::string &address, std::string &why) {
    std::string host, port;
    if (!protocol::split_host_port(address, host, port)) {
        why = "give unix:PATH or HOST:PORT";
        return -1;
    }
    addrinfo *res = resolve_tcp(host, port, false, why);
    if (res == nullptr) return -1;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        if (!is_loopback(ai->ai_addr)) {
            why = "not a loopback address: remote_bitbang has no authentication";
            ::freeaddrinfo(res);
            return -1;
        }
    const int fd = listen_tcp(res, 4);
    if (fd < 0) why = std::string("cannot listen: ") + std::strerror(errno);
    ::freeaddrinfo(res);
    return fd;
}

// Sends `n` bytes to a client whose socket does not block, as reads are
// bounded: a client that takes nothing for `stall_ms` is given up, and a stop
// of the server ends the wait at once.
enum class Sent { all, stalled, stopping, broken };
Sent send_bounded(int fd, int stop_fd, const char *p, size_t n, int stall_ms) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            p += k;
            n -= size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Sent::broken;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        const int r = ::poll(fds, 2, stall_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Sent::broken;
        if (r == 0) return Sent::stalled;
        if (fds[1].revents) return Sent::stopping;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Sent::broken;
    }
    return Sent::all;
}

// The answers to 'R', in order: known bits, and bits of a held scan that are
// told once it ends.
class Samples {
public:
    struct Sample {
        bool known = true, bit = true;
        uint64_t position = 0, scans = 0;
    };
    // TDO as the port tells it now: a bit, or a place in the held scan.
    static Sample of(const TapPort &c) {
        const int v = c.tdo();
        if (v < 0) return {false, false, c.held_position(), c.held_scans()};
        return {true, v == 1, 0, 0};
    }
    // An answer; one of a held scan that has ended already is told at once.
    void add(Sample s, const TapPort &c) {
        if (!s.known && c.held_scans() > s.scans) s = {true, c.held_tdo(s.position), 0, 0};
        if (!s.known) ++unknown_;
        queue_.push_back(s);
    }
    // After a clock: the bits of a held scan that has just ended.
    void resolve(const TapPort &c) {
        for (auto &s : queue_)
            if (!s.known && c.held_scans() > s.scans) {
                s.known = true;
                s.bit = c.held_tdo(s.position);
                --unknown_;
            }
    }
    // What no held scan will tell any more reads 1, as an undriven TDO.
    void settle() {
        for (auto &s : queue_)
            if (!s.known) s = {true, true, 0, 0};
        unknown_ = 0;
    }
    void take(std::string &out) {
        while (!queue_.empty() && queue_.front().known) {
            out.push_back(queue_.front().bit ? '1' : '0');
            queue_.pop_front();
        }
    }
    bool waiting() const { return !queue_.empty(); }
    // Answers that wait for the end of a held scan.
    bool unknown() const { return unknown_ > 0; }
    size_t size() const { return queue_.size(); }

private:
    std::deque<Sample> queue_;
    size_t unknown_ = 0;
};

} // namespace

std::unique_ptr<RemoteBitbang> RemoteBitbang::open(const std::string &arg,
                                                   std::shared_ptr<Board> board, uint64_t client,
                                                   std::string &why) {
    std::unique_ptr<RemoteBitbang> e(new RemoteBitbang);
    std::string address = arg;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
        const std::string n = arg.substr(0, eq);
        char *end = nullptr;
        const unsigned long v = std::strtoul(n.c_str(), &end, 10);
        if (n.empty() || *end != '\0' || n[0] == '-' || v >= board->hardware_count()) {
            why = "--remote-bitbang " + arg + ": ENTRY must be a hardware entry's index, 0 to " +
                  std::to_string(board->hardware_count() - 1);
            return nullptr;
        }
        e->entry_ = v;
        address = arg.substr(eq + 1);
    } else if (board->hardware_count() == 0) {
        why = "--remote-bitbang " + arg + ": the board has no hardware entry";
        return nullptr;
    }
    std::string problem;
    if (address.rfind("unix:", 0) == 0) {
        e->path_ = address.substr(5);
        e->listen_fd_ = e->path_.empty() ? -1 : open_unix(e->path_, problem);
        if (e->path_.empty()) problem = "give unix:PATH or HOST:PORT";
        e->name_ = address;
    } else {
        e->listen_fd_ = open_tcp(address, problem);
        if (e->listen_fd_ >= 0) e->name_ = bound_name(e->listen_fd_);
    }
    if (e->listen_fd_ < 0) {
        why = "--remote-bitbang " + arg + ": " + problem;
        return nullptr;
    }
    if (::pipe2(e->stop_pipe_, O_CLOEXEC) != 0) {
        why = std::string("--remote-bitbang: ") + std::strerror(errno);
        return nullptr;
    }
    e->board_ = std::move(board);
    e->client_ = client;
    return e;
}

// The thread polls the pipe, so stop must join it before the pipe is closed.
RemoteBitbang::~RemoteBitbang() {
    stop();
    for (int fd : stop_pipe_)
        if (fd >= 0) ::close(fd);
}

RemoteBitbang::State RemoteBitbang::state() const {
    std::lock_guard<std::mutex> g(state_mutex_);
    return state_;
}

void RemoteBitbang::set_state(const std::function<void(State &)> &change) {
    std::lock_guard<std::mutex> g(state_mutex_);
    change(state_);
}

// Good for one run: stop closes the listening socket and leaves its byte in the pipe, so an
// endpoint cannot be started again.
void RemoteBitbang::start() { thread_ = std::thread(&RemoteBitbang::run, this); }

void RemoteBitbang::stop() {
    if (thread_.joinable()) {
        const char c = 'q';
        // Nobody reads this byte. It keeps the pipe readable, so that serve's poll ends the
        // session and run's next poll then ends the thread.
        [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &c, 1);
        thread_.join();
    }
    // listen_fd_ is set only when this endpoint bound the address itself. A failed open therefore
    // leaves another server's socket file alone, and a second stop does nothing.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
        listen_fd_ = -1;
    }
}

// A second client while one is connected: accepted and closed at once.
void RemoteBitbang::refuse(const std::string &why) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    set_state([](State &s) { ++s.refused; });
    warn("remote_bitbang on " + name_ + ": refused a client: " + why);
    ::close(fd);
}

void RemoteBitbang::run() {
    for (;;) {
        pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd =
            ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string who = name_;
        if (path_.empty()) {
            who = bound_name(fd); // our end; the peer's port tells more
            if (peer.ss_family == AF_INET) who = address_text(reinterpret_cast<sockaddr *>(&peer));
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        } else {
            const protocol::PeerUser user = protocol::peer_user(fd);
            if (!user.same()) {
                warn("remote_bitbang on " + name_ + ": refused pid " + std::to_string(user.pid) +
                     ", which runs as user " + std::to_string(user.uid));
                set_state([](State &s) { ++s.refused; });
                ::close(fd);
                continue;
            }
            who = "pid " + std::to_string(user.pid);
        }
        bool taken;
        {
            std::lock_guard<std::mutex> g(busy_mutex);
            taken = !busy_chains.insert({board_.get(), entry_}).second;
        }
        if (taken) {
            warn("remote_bitbang on " + name_ + ": refused " + who + ": hardware entry " +
                 std::to_string(entry_) + " already has a remote_bitbang client");
            set_state([](State &s) { ++s.refused; });
            ::close(fd);
            continue;
        }
        set_state([&](State &s) { s.peer = who; });
        serve(fd, who);
        set_state([](State &s) {
            s.peer.clear();
            s.holding = false;
        });
        ::close(fd);
        std::lock_guard<std::mutex> g(busy_mutex);
        busy_chains.erase({board_.get(), entry_});
    }
}

void RemoteBitbang::serve(int fd, const std::string &peer) {
    const Caller who{client_, client_};
    const std::string label = "remote_bitbang client " + peer + " on " + name_;
    const int stop_fd = stop_pipe_[0];
    auto stopping = [stop_fd] {
        pollfd p{stop_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    service::TapLink link;
    std::string why;
    auto waiting = [&](const std::string &reason) {
        say(label + " waits for the chain of hardware entry " + std::to_string(entry_) + ": " +
            reason);
    };
    if (KJI_ERROR r = service::attach_tap(*board_, who, entry_, chain_lock_ms, stopping, waiting,
                                          link, why)) {
        warn(label + ": refused: the chain of hardware entry " + std::to_string(entry_) +
             " was not free: " + why + " (code " + std::to_string(r) + "); connection closed");
        return;
    }
    set_state([](State &s) {
        s.holding = true;
        ++s.sessions;
    });
    // Neither a read nor a send may block the endpoint outside its polls.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    say(label + " arrived: it holds the chain of hardware entry " + std::to_string(entry_));
    uint64_t failed_before;
    {
        std::lock_guard<std::mutex> g(*link.mutex);
        failed_before = link.chain->failed_scans();
    }
    Samples samples;
    protocol::rbb::Decoder decoder;
    // TDO changes at the falling edge of TCK, as a TAP drives it: a rising
    // edge is clocked into the chain when TCK falls again (or a TRST, a 'Q'
    // or the end of the session comes first), so an 'R' while TCK is high
    // answers the TDO from before that edge, and one after the fall the new
    // one. `edge` is a rising edge not clocked yet. Where a held node scan
    // needs it (answers wait for the scan's end, or its bits are being
    // counted), the edge is clocked at the end of what the client sent, and
    // `before` keeps the TDO from before it for an 'R' while TCK stays high
    // (`kept`).
    struct Edge {
        bool tms, tdi;
    };
    std::optional<Edge> edge;
    Samples::Sample before;
    bool kept = false;
    auto clock_edge = [&](TapPort &chain) {
        if (!edge) return true;
        const uint64_t scans = chain.held_scans();
        chain.clock(edge->tms, edge->tdi);
        edge.reset();
        if (chain.held_scans() != scans) samples.resolve(chain);
        return chain.held_position() <= max_held_bits;
    };
    const std::string too_long = "made a node scan longer than " + std::to_string(max_held_bits) +
                                 " bits; connection closed";
    std::vector<char> in(65536);
    std::string out, end = "left";
    for (bool going = true; going;) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 3, samples.waiting() ? wait_for_bits_ms : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            end = "left (poll failed)";
            break;
        }
        if (n == 0) {
            end = "waited for " + std::to_string(samples.size()) +
                  " TDO bits of a node scan before ending the scan; connection closed";
            break;
        }
        if (fds[1].revents) {
            end = "cut off: the server stops";
            break;
        }
        if (fds[2].revents & POLLIN) refuse("the chain has a remote_bitbang client");
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::recv(fd, in.data(), in.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) {
            end = got == 0 ? "left" : std::string("left: ") + std::strerror(errno);
            break;
        }
        uint64_t clocked = 0;
        {
            std::lock_guard<std::mutex> g(*link.mutex);
            TapPort &chain = *link.chain;
            const uint64_t before_tck = chain.tck();
            for (ssize_t i = 0; i < got && going; ++i) {
                const protocol::rbb::Command c = decoder.next(uint8_t(in[size_t(i)]));
                switch (c.kind) {
                case protocol::rbb::Kind::write:
                    if (c.rising) {
                        edge = Edge{c.tms, c.tdi};
                    } else if (!c.tck) {
                        kept = false;
                        if (!clock_edge(chain)) {
                            end = too_long;
                            going = false;
                        }
                    }
                    break;
                case protocol::rbb::Kind::sample:
                    samples.add(kept ? before : Samples::of(chain), chain);
                    if (samples.size() > max_waiting) {
                        end = "asked for more than " + std::to_string(max_waiting) +
                              " TDO bits of a node scan before ending it; connection closed";
                        going = false;
                    }
                    break;
                case protocol::rbb::Kind::reset:
                    // TRST is a level; SRST resets no TAP. An edge before it
                    // is clocked first; TRST asserted ends a node scan (its
                    // bits are told) and leaves TDO undriven.
                    clock_edge(chain);
                    {
                        const uint64_t scans = chain.held_scans();
                        chain.trst(c.trst);
                        if (chain.held_scans() != scans) samples.resolve(chain);
                    }
                    if (c.trst) {
                        samples.settle();
                        kept = false;
                    }
                    break;
                case protocol::rbb::Kind::quit:
                    clock_edge(chain);
                    going = false;
                    break;
                case protocol::rbb::Kind::blink:
                case protocol::rbb::Kind::sleep:
                    break;
                case protocol::rbb::Kind::unknown: {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02x", unsigned(c.byte));
                    end =
                        std::string("sent the unknown command byte ") + hex + "; connection closed";
                    going = false;
                    break;
                }
                }
            }
            if (going && edge && (samples.unknown() || chain.held_position() > 0)) {
                before = Samples::of(chain);
                kept = true;
                if (!clock_edge(chain)) {
                    end = too_long;
                    going = false;
                }
            }
            clocked = chain.tck() - before_tck;
        }
        out.clear();
        samples.take(out);
        // A reply is a round trip: the client waits for it.
        service::charge_tap(*board_, who, link, out.empty() ? 0 : 1, clocked);
        if (out.empty()) continue;
        const Sent sent = send_bounded(fd, stop_fd, out.data(), out.size(), wait_for_taking_ms);
        if (sent == Sent::stalled) {
            end = "took none of its TDO answers for " + std::to_string(wait_for_taking_ms) +
                  " ms; connection closed";
            break;
        }
        if (sent == Sent::stopping) {
            end = "cut off: the server stops";
            break;
        }
        if (sent == Sent::broken) {
            end = "left: its connection broke";
            break;
        }
    }
    // The client's last rising edge, if TCK never fell after it, is its own
    // cycle.
    if (edge) {
        uint64_t clocked;
        {
            std::lock_guard<std::mutex> g(*link.mutex);
            const uint64_t before_tck = link.chain->tck();
            clock_edge(*link.chain);
            clocked = link.chain->tck() - before_tck;
        }
        service::charge_tap(*board_, who, link, 0, clocked);
    }
    // Its own figures first: the server's reset at leaving is not its doing.
    const CableFigures own = board_->client_figures(client_);
    const uint64_t reset_tck = service::detach_tap(*board_, who, link);
    uint64_t failed;
    {
        std::lock_guard<std::mutex> g(*link.mutex);
        failed = link.chain->failed_scans() - failed_before;
    }
    std::string failures;
    if (failed > 0)
        failures = "; " + std::to_string(failed) + " node scan" + (failed == 1 ? "" : "s") +
                   " failed at the design side (their node bits read 0)";
    say(label + " " + end + "; chain reset by the server (" + std::to_string(reset_tck) +
        " TCK bits, not the client's)" + failures + "; the client's figures: " + figures_text(own));
    board_->forget_client_figures(client_);
}

} // namespace vyk_sim::server
