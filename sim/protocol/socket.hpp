// SPDX-License-Identifier: Apache-2.0
// Frames over a connected stream socket, for both sides of the protocol.
#ifndef VYK_SIM_PROTOCOL_SOCKET_HPP
#define VYK_SIM_PROTOCOL_SOCKET_HPP

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "seal.hpp"

struct sockaddr;
struct sockaddr_un;
struct iovec;

namespace vyk_sim::protocol {

// The bytes that the frame buffers of all of a server's connections may take
// together. A buffer grows only as bytes arrive, and each growth is taken
// from here first.
class FrameMemory {
public:
    explicit FrameMemory(size_t limit) : limit_(limit) {}
    // Takes `n` bytes, waiting until `deadline_ms` (negative: not at all) for
    // other connections to give theirs back; false when they do not.
    bool take(size_t n, int64_t deadline_ms);
    void give(size_t n);
    size_t limit() const { return limit_; }
    size_t used() const;
    // Why a frame could not be taken in: names the bound.
    std::string refusal() const;

private:
    const size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    size_t used_ = 0;
};

class Sealer;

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

    // Where its receive buffer's bytes are counted (none: not bounded).
    void set_memory(FrameMemory *memory) { memory_ = memory; }
    // Once a frame's first byte has come, the rest must come within `ms`
    // (negative: no limit), whatever read's own time-out.
    void set_frame_timeout(int ms) { frame_timeout_ms_ = ms; }
    // Every send must be done within `ms` (negative: no limit).
    void set_send_timeout(int ms) { send_timeout_ms_ = ms; }
    // A receive may block for up to `ms` (SO_RCVTIMEO) without a wait
    // before it, while its deadline is at least that far: one system call
    // per small reply in place of two. 0: always wait first.
    void set_receive_wait(int ms);

    // From now on, frames travel in sealed records (seal.hpp) in both
    // directions. Bytes already received are taken as records.
    void seal(Cipher cipher, const std::array<uint8_t, 32> &send_key,
              const std::array<uint8_t, 32> &receive_key);
    bool sealed() const { return tx_ != nullptr; }

    // Waits for the next frame, at most `timeout_ms` (negative: no limit). A
    // frame longer than `limit` is refused before any memory is taken for it.
    // On success `body` views the frame's body until the next call. On
    // failure `why` says what happened ("closed" when the peer closed).
    bool read(uint32_t limit, int timeout_ms, const uint8_t *&body, uint32_t &size,
              std::string &why);
    // Whether nothing is buffered and nothing comes within `ms`.
    bool idle_for(int ms);
    // The same, by a deadline of now_ms() (negative: none).
    bool read_until(uint32_t limit, int64_t deadline_ms, const uint8_t *&body, uint32_t &size,
                    std::string &why);
    // Sends `frame`, then `more` bytes of `extra` (the bits of a reply),
    // within the send time-out; false with errno set (ETIMEDOUT past it).
    bool send(const std::vector<uint8_t> &frame, const uint8_t *extra = nullptr, size_t more = 0);
    // The same, by a deadline of now_ms() (negative: none).
    bool send_until(int64_t deadline_ms, const std::vector<uint8_t> &frame,
                    const uint8_t *extra = nullptr, size_t more = 0);

private:
    bool fill(size_t need, int64_t &deadline_ms, bool &begun, std::string &why);
    bool receive(uint8_t *to, size_t room, int64_t &deadline_ms, bool &begun, size_t &got,
                 std::string &why);
    bool room_for(size_t bytes, size_t want, int64_t deadline_ms, std::string &why);
    bool open_records(size_t need, int64_t deadline_ms, std::string &why);
    bool fill_sealed_large(size_t need, int64_t &deadline_ms, bool &begun, std::string &why);
    void raw_to_front();
    bool receive_raw(int64_t &deadline_ms, bool &begun, std::string &why);
    bool send_bytes(const iovec *iov, int n, int64_t deadline_ms);
    void release_buffer();

    int fd_ = -1;
    FrameMemory *memory_ = nullptr;
    int frame_timeout_ms_ = -1, send_timeout_ms_ = -1, receive_wait_ms_ = 0;
    uint8_t *in_ = nullptr;      // plaintext frames received, malloc'ed
    size_t cap_ = 0;             // its size
    size_t begin_ = 0, end_ = 0; // unread bytes of in_
    int64_t last_large_ms_ = 0;  // when the last large frame was read
    // Sealed: the records received and not yet opened, and what sends use.
    std::unique_ptr<Sealer> tx_, rx_;
    std::vector<uint8_t> raw_, raw_next_, out_, gather_;
    std::vector<uint8_t> sealed_[2]; // batches of a large frame being sent
    size_t raw_begin_ = 0, raw_end_ = 0;
    struct Record {
        size_t at, size, plain; // in raw_, its sealed size, where its plaintext goes
    };
    std::vector<Record> records_;
};

// TCP_NODELAY, and keep-alive with TCP_USER_TIMEOUT such that a peer that
// acknowledges nothing for about `dead_ms` (at least 1 s) is given up.
void tcp_options(int fd, int dead_ms);
constexpr int default_dead_peer_ms = 45000;

// Connects `fd` to `address` within `timeout_ms` (negative: the system's own
// wait); false with errno set (ETIMEDOUT when the time ran out).
bool connect_within(int fd, const struct sockaddr *address, unsigned length, int timeout_ms);

// Milliseconds of a monotonic clock.
int64_t now_ms();

// The longest Unix socket path that an address holds.
size_t max_socket_path();
// Fills `a` with the Unix socket address of `path`; false when too long.
bool unix_address(const std::string &path, struct sockaddr_un &a);
// A stream socket connected to the Unix socket `path` within `timeout_ms`
// (negative: the system's own wait), or -1 with errno set.
int connect_unix(const std::string &path, int timeout_ms = -1);
// Splits HOST:PORT ([V6]:PORT too) into a host and a port of 1 to 5
// digits, 0 to 65535; false when it is not of that form.
bool split_host_port(const std::string &address, std::string &host, std::string &port);

// The default socket, which both sides use when none is named:
// $XDG_RUNTIME_DIR/vyk-jtag/server.sock, or /tmp/vyk-jtag-$UID/server.sock.
std::string default_socket();

} // namespace vyk_sim::protocol

#endif
