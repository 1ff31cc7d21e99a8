// SPDX-License-Identifier: Apache-2.0
// The harness's socket loop: one client at a time, its bytes read in big
// chunks and answered in big writes (a pipelined client sends a whole scan
// before it reads a bit), the design evaluated only where TCK or TRST
// changes.
#include "vyk_rtl_harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace vyk_rtl {

namespace {

// Nonzero once SIGINT or SIGTERM has arrived. The handler does nothing but store the number, as
// little else is legal in a signal handler; wait_for turns the value into an orderly exit from the
// loops.
volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

bool parse_u32(const std::string &s, uint32_t &v) {
    // Nine digits at most keeps the value to 999999999, which fits 32 bits, so stoul cannot throw
    // or the cast truncate. Signs and spaces are refused here too, and zero by the return below.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    v = uint32_t(std::stoul(s));
    return v > 0;
}

// A listening Unix socket of mode 0600; a dead harness's socket is replaced,
// a live one is not.
int listen_on(const std::string &path, std::string &why) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size must stay below that of sun_path because the copy below includes the terminating
    // NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        why = "the socket path " + path + " is empty or too long";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path counts as no socket and is
    // refused rather than removed.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            why = path + " exists and is no socket";
            return -1;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Only a listener accepts a connection, so success means another process is serving here.
        // A socket file left by a dead process refuses it and is unlinked, since bind would fail
        // on an existing name.
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            why = path + " is in use";
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // The mask applies while bind creates the file: 0777 without 0177 leaves 0600. Setting the
    // mode afterwards would leave a moment with wider access.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 4) != 0) {
        // The message is built before close, which could overwrite errno.
        why = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for `fd` to be ready for `events`, or a stop signal (false).
bool wait_for(int fd, short events, short &revents, const sigset_t &open_mask) {
    for (;;) {
        if (stop_signal) return false;
        pollfd p{fd, events, 0};
        // The two signals are blocked outside this call, and ppoll swaps in open_mask atomically.
        // One that arrives after the check above stays pending and interrupts the wait with EINTR,
        // and the next turn then sees stop_signal.
        const int rc = ::ppoll(&p, 1, nullptr, &open_mask);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        revents = p.revents;
        return true;
    }
}

// Turns the bytes of a client into pin changes, design clock cycles and answers. One object serves
// all clients in turn, so tck_ and acc_ carry over and keep matching the pins as the previous
// client left them. The referenced pins, options and figures must outlive it.
class Session {
public:
    Session(Pins &pins, const Options &opt, Figures &fig)
        : pins_(pins), opt_(opt), fig_(fig), clocked_(pins.has_design_clock()) {}

    // Serves one client to its end. False when a stop signal came.
    bool run(int fd, const sigset_t &open_mask) {
        std::vector<uint8_t> in(1 << 16);
        std::string out;
        size_t out_pos = 0;
        bool open = true;
        // After end of input or 'Q' the loop goes on only to send the answers still queued.
        while (open || out_pos < out.size()) {
            const bool want_out = out_pos < out.size();
            short ev = 0;
            // Reading pauses while 1 MiB of answers is unsent, so a client that sends without
            // reading cannot grow the backlog without end. One chunk adds at most 65536 answers,
            // one per byte.
            if (open && out.size() - out_pos < (1u << 20)) ev |= POLLIN;
            if (want_out) ev |= POLLOUT;
            short rev = 0;
            if (!wait_for(fd, ev, rev, open_mask)) return false;
            if (rev & (POLLERR | POLLNVAL)) return true;
            if (want_out && (rev & (POLLOUT | POLLHUP))) {
                // MSG_NOSIGNAL makes a vanished client an EPIPE error, which ends just this
                // session, instead of a SIGPIPE that would kill the process.
                const ssize_t n = ::send(fd, out.data() + out_pos, out.size() - out_pos,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
                if (n > 0) out_pos += size_t(n);
                if (out_pos == out.size()) {
                    out.clear();
                    out_pos = 0;
                }
            }
            // POLLHUP is reported even when not asked for, so ev is tested as well to keep the
            // backlog limit. After a hangup, recv still yields the bytes left and then 0.
            if (open && (rev & (POLLIN | POLLHUP)) && (ev & POLLIN)) {
                const ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
                if (n == 0) {
                    open = false;
                } else if (n < 0) {
                    if (errno != EAGAIN && errno != EINTR) return true;
                } else {
                    open = feed(in.data(), size_t(n), out);
                }
            }
        }
        return true;
    }

private:
    // The commands of one chunk; false at 'Q' or an unknown byte.
    bool feed(const uint8_t *p, size_t n, std::string &out) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = p[i];
            // The low three bits of the digit are the pin levels: '5' is 0x35, so TCK is 1, the
            // second argument 0 and the third 1.
            if (c >= '0' && c <= '7') {
                const bool tck = c & 4;
                pins_.set_jtag(tck, c & 2, c & 1);
                // Without a TCK change the new levels are only set on the pins; they take effect
                // at the next eval. The design clock advances after the edge has been evaluated.
                if (tck != tck_) {
                    tck_ = tck;
                    pins_.eval();
                    if (tck) rising();
                }
            } else if (c == 'R') {
                // Reads the output as the last evaluation left it, one answer byte per 'R' and in
                // the order asked.
                out.push_back(pins_.tdo() ? '1' : '0');
                ++fig_.samples;
            } else if (c >= 'r' && c <= 'u') {
                // Bit 1 of the offset from 'r' is the TRST argument: 0 for 'r' and 's', 1 for 't'
                // and 'u'. Bit 0 is ignored.
                pins_.set_trst((c - 'r') & 2);
                pins_.eval();
            } else if (c == 'B' || c == 'b' || c == 'Z' || c == 'z') {
                // no effect on the chain
            } else if (c == 'Q') {
                return false;
            } else {
                std::fprintf(
                    stderr,
                    "vyk-rtl: the client sent the unknown byte 0x%02x; ending its session\n", c);
                return false;
            }
        }
        return true;
    }

    // Spreads design cycles over TCK rises without drift by carrying the remainder in acc_. At 5:2
    // the first rise gives 2 cycles and leaves 1, the second makes 6 and gives 3. At 1:3 every
    // third rise gives one. clock_tck must not be zero, or the loop would never end.
    void rising() {
        ++fig_.tck;
        if (!clocked_) return;
        acc_ += opt_.clock_design;
        while (acc_ >= opt_.clock_tck) {
            acc_ -= opt_.clock_tck;
            pins_.design_cycle();
            ++fig_.design_cycles;
        }
    }

    Pins &pins_;
    const Options &opt_;
    Figures &fig_;
    bool clocked_;
    bool tck_ = false;
    uint64_t acc_ = 0;
};

} // namespace

bool parse_options(int argc, char **argv, Options &opt, std::string &why) {
    const std::string usage = std::string("usage: ") + (argc > 0 ? argv[0] : "harness") +
                              " [--socket] unix:PATH [--clock-ratio CLK[:TCK]] [--quiet]";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quiet") {
            opt.quiet = true;
        } else if ((a == "--socket" || a == "--clock-ratio") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--socket") {
                opt.socket = v;
            } else {
                const size_t colon = v.find(':');
                const std::string clk = v.substr(0, colon);
                // A ratio without a colon is per single TCK: "5" means 5:1, while "5:" leaves an
                // empty second part and is refused.
                const std::string tck = colon == std::string::npos ? "1" : v.substr(colon + 1);
                if (!parse_u32(clk, opt.clock_design) || !parse_u32(tck, opt.clock_tck)) {
                    why = "--clock-ratio takes CLK or CLK:TCK, whole numbers from 1: " + v;
                    return false;
                }
            }
        } else if (a.rfind("--", 0) != 0 && opt.socket.empty()) {
            opt.socket = a;
        } else {
            why = usage;
            return false;
        }
    }
    // The prefix is optional, and "unix:" alone leaves an empty path, which the next check
    // refuses.
    if (opt.socket.rfind("unix:", 0) == 0) opt.socket = opt.socket.substr(5);
    if (opt.socket.empty()) {
        why = usage;
        return false;
    }
    return true;
}

int serve(Pins &pins, const Options &opt, Figures *figures, uint64_t stop_after_clients) {
    Figures local;
    Figures &fig = figures != nullptr ? *figures : local;
    // SIGINT and SIGTERM are taken only while waiting (ppoll), so that the
    // loop sees them between chunks and never inside an evaluation.
    sigset_t block, open_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    // open_mask receives the caller's mask, and the two signals are then removed from it so that
    // they can be delivered during ppoll.
    sigprocmask(SIG_BLOCK, &block, &open_mask);
    sigdelset(&open_mask, SIGINT);
    sigdelset(&open_mask, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Clears what an earlier serve call may have left. A signal sent since the block is still
    // pending, so this does not lose it.
    stop_signal = 0;

    std::string why;
    const int lfd = listen_on(opt.socket, why);
    if (lfd < 0) {
        std::fprintf(stderr, "vyk-rtl: %s\n", why.c_str());
        return 1;
    }
    if (!opt.quiet) {
        std::printf("vyk-rtl: remote_bitbang on unix:%s (clock ratio %u:%u)\n", opt.socket.c_str(),
                    opt.clock_design, opt.clock_tck);
        std::fflush(stdout);
    }
    Session session(pins, opt, fig);
    bool going = true;
    while (going) {
        short rev = 0;
        if (!wait_for(lfd, POLLIN, rev, open_mask)) break;
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++fig.clients;
        going = session.run(fd, open_mask);
        ::close(fd);
        // Zero means no limit. The count is the one in fig, so clients already counted in the
        // caller's figures are included.
        if (stop_after_clients != 0 && fig.clients >= stop_after_clients) break;
    }
    ::close(lfd);
    ::unlink(opt.socket.c_str());
    if (!opt.quiet) {
        std::printf("vyk-rtl: stopped%s: %llu TCK cycles, %llu design cycles, %llu TDO samples, "
                    "%llu clients\n",
                    stop_signal ? " by a signal" : "", (unsigned long long)fig.tck,
                    (unsigned long long)fig.design_cycles, (unsigned long long)fig.samples,
                    (unsigned long long)fig.clients);
        std::fflush(stdout);
    }
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    return 0;
}

} // namespace vyk_rtl
