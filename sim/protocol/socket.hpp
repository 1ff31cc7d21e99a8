// Frames over a connected stream socket, for both sides of the protocol.
#ifndef VYK_SIM_PROTOCOL_SOCKET_HPP
#define VYK_SIM_PROTOCOL_SOCKET_HPP

#include <cstdint>
#include <string>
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

} // namespace vyk_sim::protocol

#endif
