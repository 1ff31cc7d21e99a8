// Buffered frame reads and whole-frame writes on a stream socket.
#include "socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/uio.h>
#include <unistd.h>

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

} // namespace

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

size_t max_socket_path() { return sizeof(sockaddr_un{}.sun_path) - 1; }

bool unix_address(const std::string &path, sockaddr_un &a) {
    if (path.size() > max_socket_path()) return false;
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connect_unix(const std::string &path) {
    sockaddr_un a;
    if (!unix_address(path, a)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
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

void FrameSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    begin_ = end_ = 0;
}

// Reads until `need` unread bytes are buffered, taking what the socket has.
bool FrameSocket::fill(size_t need, int64_t deadline_ms, std::string &why) {
    if (end_ - begin_ >= need) return true;
    if (begin_ + need > in_.size()) { // move the unread bytes to the front
        if (end_ > begin_) std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (need > in_.size()) in_.resize(std::max<size_t>(need, 64 * 1024));
    }
    while (end_ - begin_ < need) {
        if (deadline_ms >= 0) {
            const int64_t left = deadline_ms - now_ms();
            pollfd p{fd_, POLLIN, 0};
            const int r = left > 0 ? ::poll(&p, 1, int(std::min<int64_t>(left, 1 << 30))) : 0;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                why = r == 0 ? "no answer in time" : std::strerror(errno);
                return false;
            }
        }
        const ssize_t got = ::recv(fd_, in_.data() + end_, in_.size() - end_, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            why = got == 0 ? "closed" : std::strerror(errno);
            return false;
        }
        end_ += size_t(got);
    }
    return true;
}

bool FrameSocket::read(uint32_t limit, int timeout_ms, const uint8_t *&body, uint32_t &size,
                       std::string &why) {
    if (fd_ < 0) {
        why = "not connected";
        return false;
    }
    const int64_t now = now_ms(), deadline = timeout_ms < 0 ? -1 : now + timeout_ms;
    // A buffer grown for a large frame is kept while large frames follow one
    // another (taking fresh pages for every block of a transfer costs more
    // than moving its bytes), and given back once none has come for a while.
    if (begin_ == end_ && in_.size() > large_frame) {
        const int64_t left = last_large_ms_ + keep_large_ms - now;
        int r = 0;
        if (left > 0) {
            pollfd p{fd_, POLLIN, 0};
            do
                r = ::poll(&p, 1, int(timeout_ms < 0 ? left : std::min<int64_t>(left, timeout_ms)));
            while (r < 0 && errno == EINTR);
        }
        if (r == 0) {
            std::vector<uint8_t>().swap(in_);
            begin_ = end_ = 0;
        }
    }
    if (!fill(4, deadline, why)) return false;
    size = frame_length(in_.data() + begin_);
    if (size == 0 || size > limit) {
        why = "a frame of " + std::to_string(size) + " bytes, over the limit of " +
              std::to_string(limit);
        if (size == 0) why = "an empty frame";
        return false;
    }
    if (!fill(4 + size_t(size), deadline, why)) {
        if (why == "closed") why = "truncated frame";
        return false;
    }
    body = in_.data() + begin_ + 4;
    begin_ += 4 + size_t(size);
    if (4 + size_t(size) > large_frame) last_large_ms_ = now_ms();
    if (begin_ == end_) begin_ = end_ = 0;
    return true;
}

bool FrameSocket::send(const std::vector<uint8_t> &frame, const uint8_t *extra, size_t more) {
    iovec iov[2] = {{const_cast<uint8_t *>(frame.data()), frame.size()},
                    {const_cast<uint8_t *>(extra), more}};
    int n = more ? 2 : 1;
    iovec *v = iov;
    while (n > 0) {
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = size_t(n);
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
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

std::string default_socket() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return std::string(runtime) + "/vyk-jtag/server.sock";
    return "/tmp/vyk-jtag-" + std::to_string(::getuid()) + "/server.sock";
}

} // namespace vyk_sim::protocol
