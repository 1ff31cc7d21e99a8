// SPDX-License-Identifier: Apache-2.0
// A peer of the tests' own: the design side of a node behind a Unix socket,
// written here from the frame layout (not with the board's codec), so that
// a fault of the codec shows. It serves one connection at a time and can
// misbehave on purpose.
#ifndef VYK_TESTS_PEER_SUPPORT_HPP
#define VYK_TESTS_PEER_SUPPORT_HPP

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/process.hpp"

namespace vyk_test {

// Waits until `pred` holds, at most `timeout`: the one wait helper.
inline bool holds_within(const std::function<bool()> &pred,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return eventually(pred, timeout);
}

// Up to `n` bytes read from `fd` (waiting at most 5 s for them).
inline std::string read_fd(int fd, size_t n) {
    std::string got;
    // The predicate does the reading as well as the test. Poll with a zero timeout keeps read()
    // from blocking, so the deadline stays in force; on a timeout the caller gets the shorter
    // string.
    holds_within([&] {
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        if (::poll(&p, 1, 0) == 1) {
            // The limit leaves bytes beyond `n` in the descriptor for a later call: for n = 100
            // the passes take at most 64 and then 36.
            const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
            if (k > 0) got.append(buf, size_t(k));
        }
        return got.size() >= n;
    });
    return got;
}

class TestPeer {
public:
    enum class Mode {
        good,
        wrong_type,   // answers a data request with the wrong type
        wrong_length, // answers a read with one byte too many
        short_length, // answers a read with one byte too few
        long_error,   // refuses with a text of 2000 bytes
        bad_greeting, // greets with a magic that is not the protocol's
        old_version,  // greets with protocol version 0
        new_version,  // greets with protocol version 2
        huge_length,  // announces a body of 4 GiB - 1
        late,         // answers after late_ms
        hang_up,      // closes the connection at a request
        refuse,       // answers an error
    };

    TestPeer(const std::string &path, Mode m = Mode::good) : mode(m), path_(path) {
        ::unlink(path.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The structure was zeroed and the copy stops one byte short of the array, so the path
        // stays NUL-terminated whatever its length.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(listen_, 4) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
        // The thread starts only after the bind and listen calls, so a client may connect as soon
        // as the constructor returns without a failure.
        thread_ = std::thread([this] { run(); });
    }
    ~TestPeer() { stop(); }

    // Stops listening and ends the connection: the peer is gone.
    void stop() {
        {
            // The flag is set under the mutex that the late wait uses, so the wake-up cannot slip
            // in between that wait's test and its sleep. The early return lets the destructor
            // follow an explicit stop().
            std::lock_guard<std::mutex> g(m_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        ::shutdown(listen_, SHUT_RDWR);
        // Joining comes before the close, since the thread still polls listen_ and the number
        // could otherwise be reused under it.
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
        ::unlink(path_.c_str());
    }

    // Atomic so that a test can change the behaviour between requests while the thread runs.
    std::atomic<Mode> mode;
    std::atomic<int> late_ms{2000};
    std::atomic<int> arrived{0}; // requests seen, counted before any lateness

    // ---- the design: a byte memory, a stream and a port ----
    struct Request {
        uint8_t type;
        uint64_t address; // or the stream's "most", or the port's width
        std::vector<uint8_t> data;
    };
    // Returns a copy made under the lock, which stays valid while the thread goes on. Requests met
    // with refuse, hang_up or huge_length are missing here though `arrived` counts them; those
    // given a wrong type or length are present.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    void set(uint64_t address, const std::vector<uint8_t> &bytes) {
        std::lock_guard<std::mutex> g(m_);
        for (size_t i = 0; i < bytes.size(); ++i) mem_[address + i] = bytes[i];
    }
    std::vector<uint8_t> get(uint64_t address, size_t n) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<uint8_t> out(n);
        // The count() test keeps a lookup from inserting an entry; an address never written reads
        // as 0.
        for (size_t i = 0; i < n; ++i) out[i] = mem_.count(address + i) ? mem_[address + i] : 0;
        return out;
    }
    void send(const std::string &s) {
        std::lock_guard<std::mutex> g(m_);
        // The text waits in the queue until type 4 requests fetch it, in as many pieces as their
        // limits dictate.
        out_.insert(out_.end(), s.begin(), s.end());
    }
    std::string received() {
        std::lock_guard<std::mutex> g(m_);
        return in_;
    }
    std::atomic<uint64_t> outputs{0};    // the last value the host wrote to the port
    std::atomic<uint64_t> port_value{0}; // what the host reads from the port
    int connections() {
        std::lock_guard<std::mutex> g(m_);
        return connections_;
    }

private:
    // Least significant byte first, whatever the host's order: 0x0102 becomes 02 01 00 00.
    static void put32(std::vector<uint8_t> &v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    }
    static uint64_t get_le(const uint8_t *p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
        return v;
    }
    // Collects short reads until `n` bytes are there. False means an error or that the other side
    // closed first, and the bytes already stored are then incomplete.
    static bool read_all(int fd, uint8_t *p, size_t n) {
        while (n) {
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    // Builds the whole frame and hands it over in one send; type 0x83 with no body gives 00 00 00
    // 00 83. MSG_NOSIGNAL matters because a client that has hung up would otherwise raise SIGPIPE
    // and end the test program.
    static void answer(int fd, uint8_t type, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> f;
        put32(f, uint32_t(body.size()));
        f.push_back(type);
        f.insert(f.end(), body.begin(), body.end());
        (void)!::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    }

    void run() {
        for (;;) {
            pollfd p{listen_, POLLIN, 0};
            // The 20 ms limit makes the loop come round to look at stopping_ even when no client
            // connects.
            if (::poll(&p, 1, 20) < 0) return;
            {
                std::lock_guard<std::mutex> g(m_);
                if (stopping_) return;
            }
            if (!(p.revents & POLLIN)) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> g(m_);
                // Counted on acceptance, so a connection whose greeting is then rejected counts
                // too.
                ++connections_;
                conn_ = fd;
            }
            serve(fd);
            {
                std::lock_guard<std::mutex> g(m_);
                conn_ = -1;
            }
            ::close(fd);
        }
    }

    // Waits for a request frame, or for the stop.
    bool next(int fd, uint8_t &type, std::vector<uint8_t> &body) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) < 0) return false;
            {
                std::lock_guard<std::mutex> g(m_);
                if (stopping_) return false;
            }
            // Any event ends the wait, a hang-up included; read_all() then finds the end of the
            // stream and the connection is given up.
            if (p.revents) break;
        }
        uint8_t h[5];
        if (!read_all(fd, h, 5)) return false;
        const uint32_t n = uint32_t(get_le(h, 4));
        // Bodies above 2 MiB are turned down before resize(), so a corrupt length cannot cause a
        // huge allocation.
        if (n > (1u << 21)) return false;
        type = h[4];
        body.resize(n);
        return n == 0 || read_all(fd, body.data(), n);
    }

    void serve(int fd) {
        uint8_t type;
        std::vector<uint8_t> body;
        if (!next(fd, type, body) || type != 1 || body.size() != 8) return;
        const Mode greeting = mode.load();
        answer(fd, 0x81,
               {'V', 'Y', 'K', greeting == Mode::bad_greeting ? uint8_t('Q') : uint8_t('P'),
                uint8_t(greeting == Mode::old_version   ? 0
                        : greeting == Mode::new_version ? 2
                                                        : 1),
                0, 0, 0});
        while (next(fd, type, body)) {
            ++arrived;
            const Mode md = mode.load();
            if (md == Mode::hang_up) return;
            if (md == Mode::late) {
                std::unique_lock<std::mutex> g(m_);
                // Lateness is the point here; the stop ends it early.
                cv_.wait_for(g, std::chrono::milliseconds(late_ms.load()),
                             [&] { return stopping_; });
                if (stopping_) return;
            }
            if (md == Mode::refuse) {
                const std::string t = "no such register";
                answer(fd, 0x7f, std::vector<uint8_t>(t.begin(), t.end()));
                continue;
            }
            if (md == Mode::long_error) {
                answer(fd, 0x7f, std::vector<uint8_t>(2000, 'e'));
                continue;
            }
            if (md == Mode::huge_length) {
                const uint8_t h[5] = {0xff, 0xff, 0xff, 0xff, uint8_t(type | 0x80)};
                (void)!::send(fd, h, 5, MSG_NOSIGNAL);
                continue;
            }
            std::vector<uint8_t> reply;
            {
                std::lock_guard<std::mutex> g(m_);
                Request r{type,
                          body.size() >= 8 ? get_le(body.data(), type == 2 || type == 3 ? 8 : 4)
                                           : 0,
                          {}};
                if (type == 2 && body.size() == 12) {
                    const uint32_t size = uint32_t(get_le(body.data() + 8, 4));
                    for (uint32_t i = 0; i < size; ++i)
                        reply.push_back(mem_.count(r.address + i) ? mem_[r.address + i] : 0);
                } else if (type == 3 && body.size() >= 8) {
                    r.data.assign(body.begin() + 8, body.end());
                    for (size_t i = 0; i < r.data.size(); ++i) mem_[r.address + i] = r.data[i];
                } else if (type == 4 && body.size() >= 4) {
                    r.address = get_le(body.data(), 4);
                    r.data.assign(body.begin() + 4, body.end());
                    in_.append(r.data.begin(), r.data.end());
                    while (reply.size() < r.address && !out_.empty()) {
                        reply.push_back(uint8_t(out_.front()));
                        out_.pop_front();
                    }
                } else if (type == 5 && body.size() >= 4) {
                    r.address = get_le(body.data(), 4);
                    r.data.assign(body.begin() + 4, body.end());
                    uint64_t v = 0;
                    for (size_t i = 0; i < r.data.size() && i < 8; ++i)
                        v |= uint64_t(r.data[i]) << (8 * i);
                    outputs = v;
                } else if (type == 6 && body.size() == 4) {
                    r.address = get_le(body.data(), 4);
                    const uint64_t v = port_value.load();
                    reply.assign((r.address + 7) / 8, 0);
                    for (size_t i = 0; i < reply.size() && i < 8; ++i)
                        reply[i] = uint8_t(v >> (8 * i));
                }
                requests_.push_back(std::move(r));
            }
            if (md == Mode::wrong_type) {
                answer(fd, type == 3 ? 0x82 : 0x83, reply);
                continue;
            }
            if (md == Mode::wrong_length) reply.push_back(0);
            if (md == Mode::short_length && !reply.empty()) reply.pop_back();
            answer(fd, uint8_t(type | 0x80), reply);
        }
    }

    const std::string path_;
    int listen_ = -1, conn_ = -1;
    std::thread thread_;
    // Guards stopping_, conn_, mem_, requests_, in_, out_ and connections_.
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    // Sparse, so addresses far apart cost only the bytes actually written.
    std::map<uint64_t, uint8_t> mem_;
    std::vector<Request> requests_;
    std::string in_;
    std::deque<char> out_;
    int connections_ = 0;
};

} // namespace vyk_test

#endif
