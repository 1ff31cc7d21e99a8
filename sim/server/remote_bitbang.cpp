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
#include <set>
#include <vector>

#include "port.hpp"
#include "service.hpp"
#include "socket.hpp"

namespace vyk_sim::server {
namespace {

// The chains that have a remote_bitbang client now, over every endpoint.
std::mutex busy_mutex;
std::set<std::pair<const Board *, size_t>> busy_chains;

constexpr int wait_for_bits_ms = 2000;     // a client waiting for held TDO bits
constexpr int wait_for_taking_ms = 2000;   // a client that takes none of its answers
constexpr uint32_t chain_lock_ms = 10000;  // for the chain on arrival
// What a client may make the server keep: the bits of one node scan, and
// TDO answers that wait for it.
constexpr uint64_t max_held_bits = uint64_t(1) << 24;
constexpr size_t max_waiting = size_t(1) << 20;

std::string bound_name(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    char host[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        const auto *a4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
    }
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6->sin6_port));
}

bool loopback(const sockaddr *a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
    return a->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr);
}

int listen_unix(const std::string &path, std::string &why) {
    sockaddr_un a;
    if (!protocol::unix_address(path, a)) {
        why = "the socket path " + path + " is too long";
        return -1;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        const int probe = S_ISSOCK(st.st_mode) ? protocol::connect_unix(path) : -1;
        if (!S_ISSOCK(st.st_mode) || probe >= 0) {
            if (probe >= 0) ::close(probe);
            why = path + " is in use";
            return -1;
        }
        ::unlink(path.c_str()); // a dead server's socket
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t old = ::umask(0177);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::umask(old);
    if (!bound || ::listen(fd, 4) != 0) {
        why = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::chmod(path.c_str(), 0600);
    return fd;
}

int listen_tcp(const std::string &address, std::string &why) {
    std::string host, port;
    if (!protocol::split_host_port(address, host, port)) {
        why = "give unix:PATH or HOST:PORT";
        return -1;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    if (const int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res)) {
        why = gai_strerror(e);
        return -1;
    }
    int fd = -1;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        if (!loopback(ai->ai_addr)) {
            why = "not a loopback address: remote_bitbang has no authentication";
            ::freeaddrinfo(res);
            return -1;
        }
    fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    const int one = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
        why = std::string("cannot listen: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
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
    void add(const TapPort &c) {
        const int v = c.tdo();
        if (v < 0) queue_.push_back({false, false, c.held_position(), c.held_scans()});
        else queue_.push_back({true, v == 1, 0, 0});
    }
    // After a clock: the bits of a held scan that has just ended.
    void resolve(const TapPort &c) {
        for (auto &s : queue_)
            if (!s.known && c.held_scans() > s.scans) {
                s.known = true;
                s.bit = c.held_tdo(s.position);
            }
    }
    // TRST dropped the held scan: its bits read 1, as an undriven TDO.
    void settle() {
        for (auto &s : queue_)
            if (!s.known) s = {true, true, 0, 0};
    }
    void take(std::string &out) {
        while (!queue_.empty() && queue_.front().known) {
            out.push_back(queue_.front().bit ? '1' : '0');
            queue_.pop_front();
        }
    }
    bool waiting() const { return !queue_.empty(); }
    size_t size() const { return queue_.size(); }

private:
    struct Sample {
        bool known, bit;
        uint64_t position, scans;
    };
    std::deque<Sample> queue_;
};

} // namespace

std::unique_ptr<RemoteBitbang> RemoteBitbang::open(const std::string &arg, std::shared_ptr<Board> board,
                                                   uint64_t client, Log log, std::string &why) {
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
        e->listen_fd_ = e->path_.empty() ? -1 : listen_unix(e->path_, problem);
        if (e->path_.empty()) problem = "give unix:PATH or HOST:PORT";
        e->name_ = address;
    } else {
        e->listen_fd_ = listen_tcp(address, problem);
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
    e->log_ = std::move(log);
    return e;
}

RemoteBitbang::~RemoteBitbang() {
    stop();
    for (int fd : stop_pipe_)
        if (fd >= 0) ::close(fd);
}

void RemoteBitbang::start() { thread_ = std::thread(&RemoteBitbang::run, this); }

void RemoteBitbang::stop() {
    if (thread_.joinable()) {
        const char c = 'q';
        [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &c, 1);
        thread_.join();
    }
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
    log_("remote_bitbang on " + name_ + ": refused a client: " + why);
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
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string who = name_;
        if (path_.empty()) {
            who = bound_name(fd); // our end; the peer's port tells more
            char host[INET6_ADDRSTRLEN] = "?";
            if (peer.ss_family == AF_INET) {
                const auto *a4 = reinterpret_cast<const sockaddr_in *>(&peer);
                inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
                who = std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        } else {
            ucred cred{};
            socklen_t clen = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != ::geteuid()) {
                log_("remote_bitbang on " + name_ + ": refused pid " + std::to_string(cred.pid) +
                     ", which runs as user " + std::to_string(cred.uid));
                ::close(fd);
                continue;
            }
            who = "pid " + std::to_string(cred.pid);
        }
        bool taken;
        {
            std::lock_guard<std::mutex> g(busy_mutex);
            taken = !busy_chains.insert({board_.get(), entry_}).second;
        }
        if (taken) {
            log_("remote_bitbang on " + name_ + ": refused " + who + ": hardware entry " +
                 std::to_string(entry_) + " already has a remote_bitbang client");
            ::close(fd);
            continue;
        }
        serve(fd, who);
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
        log_(label + " waits for the chain of hardware entry " + std::to_string(entry_) + ": " + reason);
    };
    if (KJI_ERROR r = service::attach_tap(*board_, who, entry_, chain_lock_ms, stopping, waiting, link, why)) {
        log_(label + ": refused: the chain of hardware entry " + std::to_string(entry_) +
             " was not free: " + why + " (code " + std::to_string(r) + "); connection closed");
        return;
    }
    // Neither a read nor a send may block the endpoint outside its polls.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    log_(label + " arrived: it holds the chain of hardware entry " + std::to_string(entry_));
    uint64_t failed_before;
    {
        std::lock_guard<std::mutex> g(*link.mutex);
        failed_before = link.chain->failed_scans();
    }
    Samples samples;
    bool tck = false;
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
            const uint64_t before = chain.tck();
            for (ssize_t i = 0; i < got && going; ++i) {
                const char c = in[size_t(i)];
                if (c >= '0' && c <= '7') {
                    const int v = c - '0';
                    const bool rising = !tck && (v & 4);
                    tck = v & 4;
                    if (rising) {
                        const uint64_t scans = chain.held_scans();
                        chain.clock(v & 2, v & 1);
                        if (chain.held_scans() != scans) samples.resolve(chain);
                        if (chain.held_position() > max_held_bits) {
                            end = "made a node scan longer than " + std::to_string(max_held_bits) +
                                  " bits; connection closed";
                            going = false;
                        }
                    }
                } else if (c == 'R') {
                    samples.add(chain);
                    if (samples.size() > max_waiting) {
                        end = "asked for more than " + std::to_string(max_waiting) +
                              " TDO bits of a node scan before ending it; connection closed";
                        going = false;
                    }
                } else if (c >= 'r' && c <= 'u') {
                    // 'r' + (TRST << 1 | SRST): TRST is a level; SRST
                    // resets no TAP.
                    const bool trst = (c - 'r') & 2;
                    chain.trst(trst);
                    if (trst) samples.settle();
                } else if (c == 'Q') {
                    going = false;
                } else if (c != 'B' && c != 'b' && c != 'Z' && c != 'z') {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02x", unsigned(uint8_t(c)));
                    end = std::string("sent the unknown command byte ") + hex + "; connection closed";
                    going = false;
                }
            }
            clocked = chain.tck() - before;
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
    // Its own figures first: the server's reset at leaving is not its doing.
    const WireFigures own = board_->client_figures(client_);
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
    log_(label + " " + end + "; chain reset by the server (" + std::to_string(reset_tck) +
         " TCK bits, not the client's)" + failures + "; the client's figures: " + figures_text(own));
    board_->forget_client_figures(client_);
}

} // namespace vyk_sim::server
