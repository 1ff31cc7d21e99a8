// SPDX-License-Identifier: Apache-2.0
// Peers: the design side of a node served by another program over a Unix
// stream socket, in the frames of sim/protocol/peer_codec.hpp.
//
// Each link is one connection, made on first use and again after a loss.
// Every call (connection and greeting included) must be answered within the
// link's time-out; a late, wrong or missing answer closes the connection,
// logs a line naming the peer and why, and throws DesignFailure.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "log.hpp"
#include "peer_codec.hpp"
#include "vyk_sim/peer.hpp"

namespace vyk_sim::peers {
namespace {

using Clock = std::chrono::steady_clock;
namespace codec = peer_codec;

// Each thread has its own sink, so a recording holds just the calls made on the thread that asked
// for it. Null means that nothing is recorded.
thread_local std::vector<Call> *call_sink = nullptr;

// A program's own receiver of the failing peers' lines (set_log), beside the
// stand-in's log.
std::mutex log_mutex;
// The receiver lives inside a function so that it is constructed on first use, whatever order
// static objects in other files are set up in. Hold log_mutex while touching it.
std::function<void(const std::string &)> &log_receiver() {
    static std::function<void(const std::string &)> receiver;
    return receiver;
}

// A failing peer's line: the server's account of its peers.
void report(const std::string &line) {
    log::text(log::Level::info, line);
    std::lock_guard<std::mutex> g(log_mutex);
    if (log_receiver()) log_receiver()(line);
}

// One connection and the lock that serialises its use. fd_ is either an open socket or -1, and -1
// is what makes the next call() connect and greet again.
class Link {
public:
    // path_ is declared before name_, so substr reads the address before it is moved from; keep
    // that order of the fields. The 5 characters cut off are "unix:", which the address must
    // already have.
    Link(std::string address, codec::Role role, uint32_t timeout_ms, std::string what)
        : path_(address.substr(5)), name_(std::move(address)), what_(std::move(what)), role_(role),
          timeout_ms_(timeout_ms) {}
    ~Link() { drop(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Sends `request` (of type `type`) and reads its answer of `least` to
    // `most` bytes into `answer`.
    void call(const std::vector<uint8_t> &request, uint8_t type, uint32_t least, uint32_t most,
              std::vector<uint8_t> &answer) {
        // Held for the whole request and answer, so that frames of two threads cannot mix on the
        // stream. The clock starts after the lock is taken, so time spent queueing behind another
        // call does not count against the time-out.
        std::lock_guard<std::mutex> g(mutex_);
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms_);
        // The recorded time covers connecting and greeting when this call had to do them, and
        // failed calls are recorded too, with ok false.
        auto note = [&](bool ok) {
            if (call_sink)
                call_sink->push_back({name_,
                                      uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   Clock::now() - start)
                                                   .count()),
                                      ok});
        };
        try {
            // The same deadline serves both steps: with a time-out of 1000 ms, a connection and
            // greeting that take 300 ms leave 700 ms for the request itself.
            if (fd_ < 0) connect(deadline);
            exchange(request, type, least, most, answer, deadline);
        } catch (const DesignFailure &) {
            note(false);
            throw;
        }
        note(true);
    }

private:
    // Callers build `why`, with any errno text, before this runs, so the close in drop() cannot
    // change the reason. Closing matters after a time-out: an answer arriving late on a kept
    // connection would be taken for the answer to the next request.
    [[noreturn]] void fail(const std::string &why) {
        drop();
        const std::string line = "peer " + name_ + " (" + what_ + "): " + why + "; the scan failed";
        report(line);
        throw DesignFailure(line);
    }

    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Returns 1 when poll reports anything on the socket, 0 once the deadline has passed and -1 if
    // poll itself fails. An error or hang-up also gives 1; the caller's next send or recv then
    // finds out what happened.
    int wait(short events, Clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) return 0;
            pollfd p{fd_, events, 0};
            // The cast to milliseconds rounds down, so one is added to avoid waking early and
            // spinning: with 2.7 ms left, `left` is 2 and poll waits 3.
            const int r = ::poll(&p, 1, int(left.count()) + 1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) {
                if (Clock::now() >= deadline) return 0;
                continue;
            }
            return 1;
        }
    }

    void send_all(const std::vector<uint8_t> &bytes, Clock::time_point deadline) {
        for (size_t at = 0; at < bytes.size();) {
            // The socket does not block, so send may take just part of the bytes; `at` keeps the
            // place. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the process.
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait(POLLOUT, deadline) <= 0) fail(late("to take the request"));
                continue;
            }
            fail(std::string("connection lost (") + std::strerror(errno) + ")");
        }
    }

    void receive(uint8_t *dst, size_t n, Clock::time_point deadline) {
        for (size_t at = 0; at < n;) {
            const ssize_t r = ::recv(fd_, dst + at, n - at, 0);
            if (r > 0) {
                at += size_t(r);
                continue;
            }
            // An orderly close is told apart from an error because recv sets no errno for it.
            if (r == 0) fail("the peer closed the connection");
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait(POLLIN, deadline) <= 0) fail(late("to answer"));
                continue;
            }
            fail(std::string("connection lost (") + std::strerror(errno) + ")");
        }
    }

    std::string late(const char *doing) const {
        return std::string("no answer within ") + std::to_string(timeout_ms_) + " ms (" + doing +
               ")";
    }

    // Used for the greeting as well as for ordinary requests. The header is checked before the
    // body is read, so `answer` is never sized from an unchecked length. An error frame's body is
    // read in full first, since it holds the text of the refusal.
    void exchange(const std::vector<uint8_t> &request, uint8_t type, uint32_t least, uint32_t most,
                  std::vector<uint8_t> &answer, Clock::time_point deadline) {
        send_all(request, deadline);
        uint8_t h[codec::header_bytes];
        receive(h, sizeof h, deadline);
        const codec::Header header = codec::decode_header(h);
        const std::string wrong = codec::check_answer(header, type, least, most);
        if (!wrong.empty()) fail("answered with " + wrong);
        // The length is within the limits just checked.
        answer.resize(header.body);
        if (header.body) receive(answer.data(), header.body, deadline);
        if (header.type == codec::error)
            fail("refused: " + codec::error_text(answer.data(), answer.size()));
    }

    void connect(Clock::time_point deadline) {
        // Zeroed, so the path copied in below ends with a NUL.
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path_.data(), path_.size()); // length checked at load
        // Non-blocking, so that a slow peer shows up as EAGAIN and the waiting is done in wait(),
        // where the deadline applies. SOCK_CLOEXEC keeps the socket out of programs this process
        // starts.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) fail(std::string("no socket (") + std::strerror(errno) + ")");
        if (::connect(fd_, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
            if (errno != EAGAIN && errno != EINPROGRESS)
                fail(std::string("cannot connect (") + std::strerror(errno) + ")");
            if (wait(POLLOUT, deadline) <= 0) fail(late("to take the connection"));
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) fail(std::string("cannot connect (") + std::strerror(err) + ")");
        }
        std::vector<uint8_t> body;
        // The greeting must be answered before any request goes out; its body may have up to 64
        // bytes. A failure here closes the socket, so a connection that was not greeted properly
        // is never used.
        exchange(codec::hello_request(role_), codec::hello, 0, 64, body, deadline);
        const std::string wrong = codec::check_hello(body.data(), body.size());
        if (!wrong.empty()) fail("greeted with " + wrong);
    }

    std::mutex mutex_;
    const std::string path_, name_, what_;
    const codec::Role role_;
    const uint32_t timeout_ms_;
    int fd_ = -1;
};

class BusPeer : public BusTarget {
public:
    BusPeer(const std::string &address, uint32_t timeout_ms, const std::string &what)
        : link_(address, codec::Role::bus, timeout_ms, what) {}
    void read(uint64_t address, uint8_t *dst, size_t n) override {
        // Splits the transfer into calls of at most max_data bytes, each with its own full
        // time-out. A read of max_data + 10 bytes makes two calls, the second for 10 bytes at
        // address + max_data; a read of 0 bytes makes none.
        for (size_t at = 0; at < n;) {
            const uint32_t k = uint32_t(std::min<size_t>(n - at, codec::max_data));
            // Passing k as both least and most makes any other answer length a failure, so the
            // copy below has exactly k bytes to take.
            link_.call(codec::read_request(address + at, k), codec::read, k, k, answer_);
            std::memcpy(dst + at, answer_.data(), k);
            at += k;
        }
    }
    void write(uint64_t address, const uint8_t *src, size_t n) override {
        // Split as in read(). If a later piece fails, the pieces before it have already been
        // acknowledged by the peer, so a write that throws may be partly done.
        for (size_t at = 0; at < n;) {
            const size_t k = std::min<size_t>(n - at, codec::max_data);
            link_.call(codec::write_request(address + at, src + at, k), codec::write, 0, 0,
                       answer_);
            at += k;
        }
    }

private:
    Link link_;
    std::vector<uint8_t> answer_;
};

class StreamPeer : public StreamTarget {
public:
    StreamPeer(const std::string &address, uint32_t timeout_ms, const std::string &what)
        : link_(address, codec::Role::stream, timeout_ms, what) {}
    void exchange(std::vector<uint8_t> &to_design, size_t most,
                  std::vector<uint8_t> &to_host) override {
        // One call moves at most max_data bytes each way; what is left in to_design waits for the
        // next exchange. With nothing to send, the peer is still asked as long as the host has
        // room for bytes.
        const size_t n = std::min<size_t>(to_design.size(), codec::max_data);
        const uint32_t want = uint32_t(std::min<size_t>(most, codec::max_data));
        if (n == 0 && want == 0) return;
        link_.call(codec::stream_request(want, to_design.data(), n), codec::stream, 0, want,
                   answer_);
        // Removed after the call has succeeded, so a failure that throws leaves to_design as it
        // was.
        to_design.erase(to_design.begin(), to_design.begin() + ptrdiff_t(n));
        to_host.insert(to_host.end(), answer_.begin(), answer_.end());
    }

private:
    Link link_;
    std::vector<uint8_t> answer_;
};

class PortPeer : public PortTarget {
public:
    PortPeer(const std::string &address, uint32_t timeout_ms, const std::string &what)
        : link_(address, codec::Role::ports, timeout_ms, what) {}
    void written(const std::vector<uint8_t> &bits, unsigned width) override {
        std::vector<uint8_t> padded(bits);
        // The request builder gets a bare pointer without a size, so the buffer is first made
        // exactly as long as the width needs: 12 bits take (12 + 7) / 8 = 2 bytes. Missing bytes
        // become zero and surplus ones are cut.
        padded.resize((size_t(width) + 7) / 8);
        link_.call(codec::port_write_request(width, padded.data()), codec::port_write, 0, 0,
                   answer_);
    }
    std::vector<uint8_t> read(unsigned width) override {
        const uint32_t n = (width + 7) / 8;
        link_.call(codec::port_read_request(width), codec::port_read, n, n, answer_);
        return answer_;
    }

private:
    Link link_;
    std::vector<uint8_t> answer_;
};

} // namespace

// Returns an empty string for a usable address, otherwise the reason, worded to follow the name of
// the setting or address at fault.
std::string check_address(const std::string &address) {
    if (address.compare(0, 5, "unix:") != 0) return "must be \"unix:PATH\"";
    const size_t n = address.size() - 5;
    if (n == 0) return "names no socket";
    // A path that fills sun_path completely is turned down as well, to keep room for the closing
    // NUL: with the 108 bytes Linux has, 107 is the longest.
    if (n >= sizeof(sockaddr_un{}.sun_path))
        return "names a socket path longer than " +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
    // The socket path ends at its first NUL, so one inside the address would name a different
    // socket from the one written.
    if (address.find('\0') != std::string::npos) return "holds a NUL byte";
    return "";
}

// The address must have passed check_address: Link cuts off the prefix and copies the path without
// checking again. Creating a peer opens no connection, so an absent server shows up at the first
// transfer.
std::shared_ptr<BusTarget> bus_peer(const std::string &address, uint32_t timeout_ms,
                                    const std::string &what) {
    return std::make_shared<BusPeer>(address, timeout_ms, what);
}

std::shared_ptr<StreamTarget> stream_peer(const std::string &address, uint32_t timeout_ms,
                                          const std::string &what) {
    return std::make_shared<StreamPeer>(address, timeout_ms, what);
}

std::shared_ptr<PortTarget> port_peer(const std::string &address, uint32_t timeout_ms,
                                      const std::string &what) {
    return std::make_shared<PortPeer>(address, timeout_ms, what);
}

// Affects the calling thread alone. The vector stays the caller's and must outlive the recording,
// which a null sink ends.
void record_calls(std::vector<Call> *sink) { call_sink = sink; }

// Replaces the earlier receiver; an empty function turns forwarding off. Because report() calls
// the receiver under the same lock, the old one is no longer running when this returns.
void set_log(std::function<void(const std::string &)> receiver) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_receiver() = std::move(receiver);
}

} // namespace vyk_sim::peers
