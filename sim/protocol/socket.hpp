// Frames over a connected stream socket, for both sides of the protocol.
#ifndef VYK_SIM_PROTOCOL_SOCKET_HPP
#define VYK_SIM_PROTOCOL_SOCKET_HPP

#include <cstdint>
#include <string>

struct sockaddr_un;
#include <vector>

namespace vyk_sim::protocol {

class FrameSocket {
public:
    FrameSocket() = default;
    explicit FrameSocket(int fd) : fd_(fd) {}
    ~FrameSocket();
    FrameSocket(const FrameSocket &) = delete;
    FrameSocket &operator=(const FrameSocket &) = delete;

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void close();
    // Closes the socket it had, if any, and takes `fd`.
    void reset(int fd) {
        close();
        fd_ = fd;
    }

    // Waits for the next frame, at most `timeout_ms` (negative: no limit). A
    // frame longer than `limit` is refused before any memory is taken for it.
    // On success `body` views the frame's body until the next call. On
    // failure `why` says what happened ("closed" when the peer closed).
    bool read(uint32_t limit, int timeout_ms, const uint8_t *&body, uint32_t &size,
              std::string &why);
    // Sends `frame`, then `more` bytes of `extra` (the bits of a reply).
    bool send(const std::vector<uint8_t> &frame, const uint8_t *extra = nullptr,
              size_t more = 0);

private:
    bool fill(size_t need, int64_t deadline_ms, std::string &why);
    int fd_ = -1;
    std::vector<uint8_t> in_;
    size_t begin_ = 0, end_ = 0; // unread bytes of in_
    int64_t last_large_ms_ = 0;  // when the last large frame was read
};

// Milliseconds of a monotonic clock.
int64_t now_ms();

// The longest Unix socket path that an address holds.
size_t max_socket_path();
// Fills `a` with the Unix socket address of `path`; false when too long.
bool unix_address(const std::string &path, struct sockaddr_un &a);
// A stream socket connected to the Unix socket `path`, or -1 with errno set.
int connect_unix(const std::string &path);
// Splits HOST:PORT ([V6]:PORT too) into a host and a port of 1 to 5
// digits, 0 to 65535; false when it is not of that form.
bool split_host_port(const std::string &address, std::string &host, std::string &port);

// The default socket, which both sides use when none is named:
// $XDG_RUNTIME_DIR/vyk-jtag/server.sock, or /tmp/vyk-jtag-$UID/server.sock.
std::string default_socket();

} // namespace vyk_sim::protocol

#endif
