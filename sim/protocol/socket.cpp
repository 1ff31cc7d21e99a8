// SPDX-License-Identifier: Apache-2.0
// Buffered frame reads and whole-frame writes on a stream socket, plain or
// in sealed records.
#include "socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "protocol.hpp"

namespace vyk_sim::protocol {
namespace {

// A receive buffer grown beyond this size is given back when no frame of
// that size has come for keep_large_ms.
constexpr size_t large_frame = 1u << 20;
constexpr int64_t keep_large_ms = 1000;
// The first size of a receive buffer; it then doubles as bytes fill it.
constexpr size_t first_buffer = 64 * 1024;
// Sealed records received at once (between large frames).
constexpr size_t raw_buffer = 8 * record_max;
// A frame this large is sealed and opened by several threads, a batch of
// records at a time, while the batch before is sent (or the next received).
constexpr size_t parallel_frame = 1u << 20;
constexpr size_t batch_records = 32;
// The first batch of a large frame sent; batches then double up to the
// above.
constexpr size_t first_batch = 4;
constexpr size_t big_raw_buffer = batch_records * record_max;

// Runs work(i) for each i below n, on this thread and a few others.
template <class Work>
void in_parallel(size_t n, const Work &work) {
    static const size_t helpers =
        std::min<size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1);
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i; (i = next++) < n;) work(i);
    };
    std::vector<std::thread> pool;
    try {
        for (size_t t = 0; t < helpers && t + 1 < n; ++t) pool.emplace_back(run);
    } catch (const std::system_error &) {
        // No thread to be had: this one does the rest.
    }
    run();
    for (auto &t : pool) t.join();
}

// The threads that seal or open the records of one large frame, started
// once for the frame: start() hands them a batch, and this thread goes on
// (sending the batch before, or receiving the next) until wait(). With no
// thread to be had, start() does the work itself.
class Crew {
public:
    Crew() {
        static const size_t size =
            std::min<size_t>(4, std::max(2u, std::thread::hardware_concurrency()) - 1);
        try {
            for (size_t t = 0; t < size; ++t) threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error &) {
            // Fewer threads, or none: what there is does the work.
        }
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stop_ = true;
        }
        work_ready_.notify_all();
        for (auto &t : threads_) t.join();
    }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    // Begins work(i) for each i below n; the batch before is done (wait()).
    void start(size_t n, std::function<void(size_t)> work) {
        if (threads_.empty()) {
            for (size_t i = 0; i < n; ++i) work(i);
            return;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            work_ = std::move(work);
            n_ = n;
            next_ = done_ = 0;
        }
        work_ready_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(mutex_);
        all_done_.wait(g, [this] { return done_ == n_; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> g(mutex_);
        for (;;) {
            work_ready_.wait(g, [this] { return stop_ || next_ < n_; });
            if (stop_) return;
            const size_t i = next_++;
            g.unlock();
            work_(i);
            g.lock();
            if (++done_ == n_) all_done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_ready_, all_done_;
    std::function<void(size_t)> work_;
    size_t n_ = 0, next_ = 0, done_ = 0;
    bool stop_ = false;
};

// Waits for `events` on `fd` until `deadline_ms` (negative: no limit):
// 1 ready, 0 past the deadline, -1 an error (errno set).
int wait_for(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        int wait = -1;
        if (deadline_ms >= 0) {
            const int64_t left = deadline_ms - now_ms();
            if (left <= 0) return 0;
            wait = int(std::min<int64_t>(left, 1 << 30));
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
}

int64_t earlier(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

} // namespace

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool FrameMemory::take(size_t n, int64_t deadline_ms) {
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
        if (n <= limit_ && used_ <= limit_ - n) {
            used_ += n;
            return true;
        }
        const int64_t left = deadline_ms < 0 ? 0 : deadline_ms - now_ms();
        if (left <= 0) return false;
        freed_.wait_for(g, std::chrono::milliseconds(left));
    }
}

void FrameMemory::give(size_t n) {
    if (n == 0) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        used_ -= std::min(n, used_);
    }
    freed_.notify_all();
}

size_t FrameMemory::used() const {
    std::lock_guard<std::mutex> g(mutex_);
    return used_;
}

std::string FrameMemory::refusal() const {
    return "the frames of all connections are at the bound of " + std::to_string(limit_ >> 20) +
           " MiB of frame memory (--frame-memory)";
}

size_t max_socket_path() { return sizeof(sockaddr_un{}.sun_path) - 1; }

bool unix_address(const std::string &path, sockaddr_un &a) {
    if (path.size() > max_socket_path()) return false;
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool connect_within(int fd, const sockaddr *address, unsigned length, int timeout_ms) {
    // connect() waits at most the send time-out, on Unix and TCP sockets
    // alike (a Unix listener with a full backlog, a TCP peer that drops the
    // handshake); the time-out is cleared again afterwards.
    timeval tv{};
    if (timeout_ms >= 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
    }
    int r;
    do r = ::connect(fd, address, socklen_t(length));
    while (r != 0 && errno == EINTR && timeout_ms < 0);
    if (r != 0) {
        if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) errno = ETIMEDOUT;
        return false;
    }
    if (timeout_ms >= 0) {
        tv = timeval{};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return true;
}

int connect_unix(const std::string &path, int timeout_ms) {
    sockaddr_un a;
    if (!unix_address(path, a)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!connect_within(fd, reinterpret_cast<sockaddr *>(&a), sizeof a, timeout_ms)) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void tcp_options(int fd, int dead_ms) {
    dead_ms = std::max(dead_ms, 1000);
    // Probes from a third of the time without a byte, then every ninth; the
    // user time-out ends the connection once nothing was acknowledged for
    // the whole time (keep-alive probes and unacknowledged data alike).
    const int one = 1, idle = std::max(1, dead_ms / 3000), interval = std::max(1, dead_ms / 9000),
              count = 9;
    const unsigned user_timeout = unsigned(dead_ms);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

bool split_host_port(const std::string &address, std::string &host, std::string &port) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // At most five digits, so that the value below cannot overflow; then
    // the range of a port (0 asks the system for a free one when listening).
    return !host.empty() && !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
}

FrameSocket::~FrameSocket() { close(); }

void FrameSocket::release_buffer() {
    std::free(in_);
    in_ = nullptr;
    if (memory_) memory_->give(cap_);
    cap_ = begin_ = end_ = 0;
}

void FrameSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    release_buffer();
    tx_.reset();
    rx_.reset();
    std::vector<uint8_t>().swap(raw_);
    std::vector<uint8_t>().swap(raw_next_);
    for (auto &buf : sealed_) std::vector<uint8_t>().swap(buf);
    std::vector<uint8_t>().swap(out_);
    std::vector<uint8_t>().swap(gather_);
    raw_begin_ = raw_end_ = 0;
}

void FrameSocket::seal(Cipher cipher, const std::array<uint8_t, 32> &send_key,
                       const std::array<uint8_t, 32> &receive_key) {
    tx_ = std::make_unique<Sealer>(cipher, send_key);
    rx_ = std::make_unique<Sealer>(cipher, receive_key);
    raw_.resize(raw_buffer);
    out_.resize(record_max);
    gather_.resize(record_plain);
    // What came after the last plain frame is the start of the records.
    const size_t early = std::min(end_ - begin_, raw_.size());
    if (early) std::memcpy(raw_.data(), in_ + begin_, early);
    raw_begin_ = 0;
    raw_end_ = early;
    begin_ = end_ = 0;
}

// Makes room in the receive buffer for `bytes` more after its unread ones,
// and for `want` unread bytes in all if the buffer must grow anyway. It
// grows by doubling, so it is never much larger than what has come.
bool FrameSocket::room_for(size_t bytes, size_t want, int64_t deadline_ms, std::string &why) {
    if (cap_ - end_ >= bytes) return true;
    const size_t unread = end_ - begin_;
    if (begin_ > 0) { // move the unread bytes to the front
        if (unread) std::memmove(in_, in_ + begin_, unread);
        begin_ = 0;
        end_ = unread;
        if (cap_ - end_ >= bytes) return true;
    }
    const size_t least = unread + bytes;
    const size_t grown = std::max(
        least, std::min(std::max({want, least, first_buffer}), std::max(first_buffer, 2 * cap_)));
    if (memory_ && !memory_->take(grown - cap_, deadline_ms)) {
        why = memory_->refusal();
        return false;
    }
    auto *p = static_cast<uint8_t *>(std::realloc(in_, grown));
    if (p == nullptr) {
        if (memory_) memory_->give(grown - cap_);
        why = "out of memory for a frame of " + std::to_string(want) + " bytes";
        return false;
    }
    in_ = p;
    cap_ = grown;
    return true;
}

void FrameSocket::set_receive_wait(int ms) {
    const timeval t{ms / 1000, (ms % 1000) * 1000};
    receive_wait_ms_ =
        ms > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0 ? ms : 0;
}

// One receive of at most `room` bytes, waited for until the deadline. The
// frame's own time-out starts with its first byte.
// A frame's first bytes are seldom there yet when its read begins (a request
// after the last reply, a reply just after its request): the wait comes
// first then, and with no deadline a blocking receive is the wait, one call
// in place of three. Within a frame the rest is often there already: it is
// taken first, and waited for only when it is not.
bool FrameSocket::receive(uint8_t *to, size_t room, int64_t &deadline_ms, bool &begun, size_t &got,
                          std::string &why) {
    for (bool first = !begun;; first = false) {
        // Blocking: with no deadline, or for at most receive_wait_ms_ before it.
        bool block = first && (deadline_ms < 0 || (receive_wait_ms_ > 0 &&
                                                   deadline_ms - now_ms() >= receive_wait_ms_));
        if (first && !block) {
            const int w = wait_for(fd_, POLLIN, deadline_ms);
            if (w <= 0) {
                why = w == 0 ? "no answer in time" : std::strerror(errno);
                return false;
            }
        }
        const ssize_t n = ::recv(fd_, to, room, block ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const int w = wait_for(fd_, POLLIN, deadline_ms);
            if (w <= 0) {
                why = w == 0 ? "no answer in time" : std::strerror(errno);
                return false;
            }
            continue;
        }
        if (n <= 0) {
            why = n == 0 ? "closed" : std::strerror(errno);
            return false;
        }
        got = size_t(n);
        if (!begun) {
            begun = true;
            if (frame_timeout_ms_ >= 0)
                deadline_ms = earlier(deadline_ms, now_ms() + frame_timeout_ms_);
        }
        return true;
    }
}

// Opens the complete records received, while fewer than `need` plaintext
// bytes are unread; many at once on several threads.
bool FrameSocket::open_records(size_t need, int64_t deadline_ms, std::string &why) {
    size_t at = raw_begin_, plain = 0;
    records_.clear();
    while (end_ - begin_ + plain < need && raw_end_ - at >= record_head) {
        const uint32_t n = frame_length(raw_.data() + at);
        if (n <= record_tag || n > record_plain + record_tag) {
            why = "a sealed record of " + std::to_string(n) + " bytes";
            return false;
        }
        if (raw_end_ - at < record_head + n) break;
        records_.push_back({at + record_head, n, plain});
        plain += n - record_tag;
        at += record_head + n;
    }
    if (records_.empty()) return true;
    if (!room_for(plain, need, deadline_ms, why)) return false;
    std::atomic<bool> bad{false};
    auto open_one = [&](size_t i) {
        const Record &r = records_[i];
        if (!rx_->open_ahead(i, raw_.data() + r.at, r.size, in_ + end_ + r.plain)) bad = true;
    };
    if (records_.size() >= 8) {
        in_parallel(records_.size(), open_one);
    } else {
        for (size_t i = 0; i < records_.size() && !bad; ++i) open_one(i);
    }
    if (bad) {
        rx_->fail();
        why = "a sealed record that does not open (altered, replayed or out of order)";
        return false;
    }
    rx_->advance(records_.size());
    end_ += plain;
    raw_begin_ = at;
    if (raw_begin_ == raw_end_) raw_begin_ = raw_end_ = 0;
    return true;
}

// Reads until `need` unread bytes are buffered.
bool FrameSocket::fill(size_t need, int64_t &deadline_ms, bool &begun, std::string &why) {
    while (end_ - begin_ < need) {
        if (!tx_) {
            size_t got = 0;
            if (!room_for(1, need, deadline_ms, why)) return false;
            const size_t room = std::min(cap_ - end_, need - (end_ - begin_) + first_buffer);
            if (!receive(in_ + end_, room, deadline_ms, begun, got, why)) return false;
            end_ += got;
            continue;
        }
        if (need - (end_ - begin_) >= parallel_frame)
            return fill_sealed_large(need, deadline_ms, begun, why);
        if (!open_records(need, deadline_ms, why)) return false;
        if (end_ - begin_ >= need) break;
        raw_to_front();
        // Room for a batch of records while a large frame comes.
        if (need - (end_ - begin_) >= parallel_frame && raw_.size() < big_raw_buffer)
            raw_.resize(big_raw_buffer);
        if (!receive_raw(deadline_ms, begun, why)) return false;
    }
    return true;
}

// A partial record to the front of the sealed buffer.
void FrameSocket::raw_to_front() {
    if (raw_begin_ == 0) return;
    std::memmove(raw_.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
    raw_end_ -= raw_begin_;
    raw_begin_ = 0;
}

// Sealed bytes into the room after raw_end_: one receive, waited for, and
// then what else is there already, to open it together.
bool FrameSocket::receive_raw(int64_t &deadline_ms, bool &begun, std::string &why) {
    size_t got = 0;
    if (!receive(raw_.data() + raw_end_, raw_.size() - raw_end_, deadline_ms, begun, got, why))
        return false;
    raw_end_ += got;
    while (raw_end_ < raw_.size()) {
        const ssize_t more =
            ::recv(fd_, raw_.data() + raw_end_, raw_.size() - raw_end_, MSG_DONTWAIT);
        if (more <= 0) break; // the next receive says why, if it matters
        raw_end_ += size_t(more);
    }
    return true;
}

// The records of a large frame are opened a batch at a time on other
// threads while the next batch is received: the plaintext buffer is made
// room for the whole frame first (so it does not move under them), and the
// records come into two buffers in turn, one received into while the
// other's records are opened.
bool FrameSocket::fill_sealed_large(size_t need, int64_t &deadline_ms, bool &begun,
                                    std::string &why) {
    const size_t left = need - (end_ - begin_);
    // The last record may hold the start of the next frame too.
    if (!room_for(left + record_plain, need + record_plain, deadline_ms, why)) return false;
    if (raw_.size() < big_raw_buffer) raw_.resize(big_raw_buffer);
    if (raw_next_.size() < raw_.size()) raw_next_.resize(raw_.size());
    std::atomic<bool> bad{false};
    std::vector<Record> batch, opening;
    Crew crew;
    uint64_t ahead = 0; // records handed to the crew, ahead of rx_'s count
    size_t handed = 0;  // their plaintext bytes
    const size_t base = end_;
    auto finish = [&] {
        crew.wait();
        return !bad;
    };
    for (;;) {
        // The complete records of this buffer that the frame still needs.
        batch.clear();
        size_t at = raw_begin_, plain = 0;
        while (handed + plain < left && batch.size() < batch_records &&
               raw_end_ - at >= record_head) {
            const uint32_t n = frame_length(raw_.data() + at);
            if (n <= record_tag || n > record_plain + record_tag) {
                finish();
                why = "a sealed record of " + std::to_string(n) + " bytes";
                return false;
            }
            if (raw_end_ - at < record_head + n) break;
            batch.push_back({at + record_head, n, plain});
            plain += n - record_tag;
            at += record_head + n;
        }
        const bool last = handed + plain >= left;
        if (!batch.empty() && (last || batch.size() == batch_records)) {
            // The batch before it is opened by now: this one goes, and the
            // bytes after it start the other buffer.
            if (!finish()) break;
            opening.swap(batch);
            crew.start(opening.size(), [this, &bad, &opening, raw = raw_.data(), first = ahead,
                                        to = base + handed](size_t i) {
                const Record &r = opening[i];
                if (!bad && !rx_->open_ahead(first + i, raw + r.at, r.size, in_ + to + r.plain))
                    bad = true;
            });
            ahead += opening.size();
            handed += plain;
            const size_t rest = raw_end_ - at;
            if (rest) std::memcpy(raw_next_.data(), raw_.data() + at, rest);
            raw_.swap(raw_next_);
            raw_begin_ = 0;
            raw_end_ = rest;
            if (last) break;
            continue;
        }
        raw_to_front();
        if (!receive_raw(deadline_ms, begun, why)) {
            finish();
            return false;
        }
    }
    if (!finish()) {
        rx_->fail();
        why = "a sealed record that does not open (altered, replayed or out of order)";
        return false;
    }
    rx_->advance(ahead);
    end_ += handed;
    if (raw_begin_ == raw_end_) raw_begin_ = raw_end_ = 0;
    return true;
}

bool FrameSocket::idle_for(int ms) {
    if (begin_ != end_ || raw_begin_ != raw_end_) return false;
    return wait_for(fd_, POLLIN, now_ms() + ms) == 0;
}

bool FrameSocket::read(uint32_t limit, int timeout_ms, const uint8_t *&body, uint32_t &size,
                       std::string &why) {
    return read_until(limit, timeout_ms < 0 ? -1 : now_ms() + timeout_ms, body, size, why);
}

bool FrameSocket::read_until(uint32_t limit, int64_t deadline, const uint8_t *&body, uint32_t &size,
                             std::string &why) {
    if (fd_ < 0) {
        why = "not connected";
        return false;
    }
    const int64_t now = now_ms();
    // A buffer grown for a large frame is kept while large frames follow one
    // another (taking fresh pages for every block of a transfer costs more
    // than moving its bytes), and given back once none has come for a while.
    if (begin_ == end_ && raw_begin_ == raw_end_ && cap_ > large_frame) {
        const int64_t keep = last_large_ms_ + keep_large_ms;
        if (keep <= now || wait_for(fd_, POLLIN, earlier(keep, deadline)) == 0) {
            release_buffer();
            if (raw_.size() > raw_buffer) std::vector<uint8_t>(raw_buffer).swap(raw_);
            std::vector<uint8_t>().swap(raw_next_);
            for (auto &buf : sealed_) std::vector<uint8_t>().swap(buf);
        }
    }
    // A frame whose bytes are here already has begun.
    bool begun = begin_ != end_ || raw_begin_ != raw_end_;
    if (begun && frame_timeout_ms_ >= 0) deadline = earlier(deadline, now + frame_timeout_ms_);
    if (!fill(4, deadline, begun, why)) return false;
    size = frame_length(in_ + begin_);
    if (size == 0 || size > limit) {
        why = "a frame of " + std::to_string(size) + " bytes, over the limit of " +
              std::to_string(limit);
        if (size == 0) why = "an empty frame";
        return false;
    }
    if (!fill(4 + size_t(size), deadline, begun, why)) {
        if (why == "closed") why = "truncated frame";
        return false;
    }
    body = in_ + begin_ + 4;
    begin_ += 4 + size_t(size);
    if (4 + size_t(size) > large_frame) last_large_ms_ = now_ms();
    if (begin_ == end_) begin_ = end_ = 0;
    return true;
}

bool FrameSocket::send_bytes(const iovec *iov_in, int n, int64_t deadline_ms) {
    iovec iov[2];
    std::copy(iov_in, iov_in + n, iov);
    iovec *v = iov;
    while (n > 0 && v->iov_len == 0) {
        ++v;
        --n;
    }
    while (n > 0) {
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = size_t(n);
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            const int w = wait_for(fd_, POLLOUT, deadline_ms);
            if (w == 0) errno = ETIMEDOUT;
            if (w <= 0) return false;
            continue;
        }
        if (sent < 0) return false;
        size_t left = size_t(sent);
        while (n > 0 && left >= v->iov_len) {
            left -= v->iov_len;
            ++v;
            --n;
        }
        if (n > 0) {
            v->iov_base = static_cast<uint8_t *>(v->iov_base) + left;
            v->iov_len -= left;
        }
    }
    return true;
}

bool FrameSocket::send(const std::vector<uint8_t> &frame, const uint8_t *extra, size_t more) {
    return send_until(send_timeout_ms_ < 0 ? -1 : now_ms() + send_timeout_ms_, frame, extra, more);
}

bool FrameSocket::send_until(int64_t deadline_ms, const std::vector<uint8_t> &frame,
                             const uint8_t *extra, size_t more) {
    if (fd_ < 0) {
        errno = ENOTCONN;
        return false;
    }
    const iovec iov[2] = {{const_cast<uint8_t *>(frame.data()), frame.size()},
                          {const_cast<uint8_t *>(extra), more}};
    if (!tx_) return send_bytes(iov, 2, deadline_ms);
    // Sealed: records of the frame and its bits. Where a record would span
    // both, its bytes are gathered first.
    const size_t total = frame.size() + more;
    const size_t count = (total + record_plain - 1) / record_plain;
    auto plain_of = [&](size_t i, size_t &n) -> const uint8_t * {
        const size_t start = i * record_plain;
        n = std::min(record_plain, total - start);
        if (start + n <= frame.size()) return frame.data() + start;
        if (start >= frame.size()) return extra + (start - frame.size());
        const size_t head = frame.size() - start;
        std::memcpy(gather_.data(), frame.data() + start, head);
        std::memcpy(gather_.data() + head, extra, n - head);
        return gather_.data();
    };
    if (total < parallel_frame) { // a record at a time
        for (size_t i = 0; i < count; ++i) {
            size_t n;
            const uint8_t *plain = plain_of(i, n);
            const iovec out{out_.data(), tx_->seal_ahead(0, plain, n, out_.data())};
            tx_->advance(1);
            if (!send_bytes(&out, 1, deadline_ms)) return false;
        }
        return true;
    }
    // Large: batches sealed on several threads, the next while this one is
    // sent. Every record but the last is whole, so each has its place. The
    // first batches are small, so that the first bytes go (and the peer can
    // start opening them) soon; the batch buffers are kept for the next
    // large frame, and given back with the receive buffer.
    std::vector<size_t> starts;
    for (size_t at = 0, n = first_batch; at < count; at += n, n = std::min(2 * n, batch_records))
        starts.push_back(at);
    starts.push_back(count);
    const size_t batches = starts.size() - 1;
    for (auto &buf : sealed_)
        if (buf.size() < batch_records * record_max) buf.resize(batch_records * record_max);
    size_t sizes[2] = {0, 0};
    Crew crew;
    auto seal_batch = [&](size_t b) {
        std::vector<uint8_t> &buf = sealed_[b % 2];
        const size_t first = starts[b], n = starts[b + 1] - first;
        crew.start(n, [&, first, data = buf.data()](size_t j) {
            size_t len;
            const uint8_t *plain = plain_of(first + j, len);
            tx_->seal_ahead(first + j, plain, len, data + j * record_max);
        });
    };
    // Whole records take record_max bytes each: they follow one another.
    auto batch_size = [&](size_t b) {
        const size_t n = starts[b + 1] - starts[b];
        const uint8_t *last = sealed_[b % 2].data() + (n - 1) * record_max;
        return (n - 1) * record_max + record_head + frame_length(last);
    };
    seal_batch(0);
    crew.wait();
    sizes[0] = batch_size(0);
    bool ok = true;
    for (size_t b = 0; b < batches && ok; ++b) {
        if (b + 1 < batches) seal_batch(b + 1);
        const iovec out{sealed_[b % 2].data(), sizes[b % 2]};
        ok = send_bytes(&out, 1, deadline_ms);
        crew.wait();
        if (b + 1 < batches) sizes[(b + 1) % 2] = batch_size(b + 1);
    }
    tx_->advance(count);
    return ok;
}

std::string default_socket() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/')
        return std::string(runtime) + "/vyk-jtag/server.sock";
    return "/tmp/vyk-jtag-" + std::to_string(::getuid()) + "/server.sock";
}

} // namespace vyk_sim::protocol
