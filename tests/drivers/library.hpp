// SPDX-License-Identifier: Apache-2.0
// The driver of C library clients, and of TCP clients (the library over
// `--listen` with the server's secret).
//
// LibraryClient runs a body that calls the library's functions in a forked
// child (so that its stand-in picks its server afresh from the environment,
// and a client can be killed mid-call): start(env, body) starts it, done()
// tells whether it ended, finish(bound) waits and reports an Outcome (ok:
// the body answered 0; failed: `code` is the body's answer, by convention
// the number of the step that failed; timed_out: killed at the bound;
// crashed: a signal the driver did not send), stop() kills it by pid, and
// the destructor stops one not finished.
//
// library_ops: bodies for the common operations, each answering 0 or the
// step that failed, so that a caller can tell where. A bus transfer is two
// scans (the address, then the data) and the library takes no node lock
// file: two clients' transfers on one node can land at each other's
// addresses (docs/tool.md, "Sharing a node"). Run such clients of one node one at
// a time, or on nodes of their own.
//
// TcpClient: a LibraryClient whose environment names a server's TCP address
// and its secret file.
#ifndef VYK_TESTS_DRIVERS_LIBRARY_HPP
#define VYK_TESTS_DRIVERS_LIBRARY_HPP

#include <memory>

#include "outcome.hpp"
#include "process.hpp"
#include "vyk_jtaglib.h"

namespace vyk_test::drivers {

class LibraryClient {
public:
    // `env`: NAME=VALUE set in the child first (VYK_JTAG_SERVER=...).
    void start(const std::vector<std::string> &env, const std::function<int()> &body) {
        start_ = std::chrono::steady_clock::now();
        child_ = std::make_unique<Child>(body, env);
    }
    bool done() { return child_ && child_->poll() >= 0; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    Child &child() { return *child_; }
    Outcome finish(std::chrono::milliseconds bound = std::chrono::milliseconds(60000)) {
        if (!child_) return {};
        int st = child_->wait(bound);
        if (st < 0) child_->kill_now();
        return outcome_of_exit(st, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start_));
    }
    void stop() {
        if (child_) child_->kill_now();
    }

private:
    std::unique_ptr<Child> child_;
    std::chrono::steady_clock::time_point start_;
};

namespace library_ops {

// The node type ids of the example boards: byte-stream, bus-master, parallel I/O.
constexpr int32_t brennic_type = 1, tovera_type = 2, pio_type = 3;

// Opens a bus-master node (`instance`, -1: the first), writes `data` at
// `address`, reads it back and closes it: 0, or the step that failed: 1
// jtag_init, 2 jtag_tovera_init, 3 the write, 4 the read, 5 read bytes that
// differ, 6 jtag_close.
inline int tovera_round_trip(uint32_t address, const std::vector<uint8_t> &data, int instance = -1,
                             const char *name = "driver") {
    jtag_node node{};
    if (jtag_init(nullptr, nullptr, nullptr, nullptr, tovera_type, instance, name, 0, &node) != 0)
        return 1;
    int step = 0;
    std::vector<uint8_t> back(data.size());
    if (jtag_tovera_init(&node) != 0)
        step = 2;
    else if (!data.empty() &&
             jtag_tovera_write(&node, address, data.data(), int32_t(data.size())) != 0)
        step = 3;
    else if (!data.empty() &&
             jtag_tovera_read(&node, address, back.data(), int32_t(back.size())) != 0)
        step = 4;
    else if (back != data)
        step = 5;
    if (jtag_close(&node) != 0 && step == 0) step = 6;
    return step;
}

// Opens a node of `type` (`instance`, -1: the first) and closes it, `times`
// times: 0, or 1 jtag_init, 2 jtag_close.
inline int open_close(int32_t type, int instance = -1, int times = 1, const char *name = "driver") {
    for (int i = 0; i < times; ++i) {
        jtag_node node{};
        if (jtag_init(nullptr, nullptr, nullptr, nullptr, type, instance, name, 0, &node) != 0)
            return 1;
        if (jtag_close(&node) != 0) return 2;
    }
    return 0;
}

} // namespace library_ops

// A file holding a secret for --secret-file and VYK_JTAG_SECRET_FILE (mode
// 0600, as the server asks).
inline std::string secret_file(const TempDir &dir, const std::string &name,
                               const std::string &text) {
    const std::string path = dir.file(name);
    write_file(path, text + "\n");
    chmod(path.c_str(), 0600);
    return path;
}

// The environment of a TCP client: the server at 127.0.0.1:`port`, the
// secret in `secret_path`.
inline std::vector<std::string> tcp_environment(int port, const std::string &secret_path) {
    return {"VYK_JTAG_SERVER=127.0.0.1:" + std::to_string(port),
            "VYK_JTAG_SECRET_FILE=" + secret_path};
}

class TcpClient : public LibraryClient {
public:
    // Starts `body` as a client of the server listening on 127.0.0.1:`port`.
    void start(int port, const std::string &secret_path, const std::function<int()> &body) {
        LibraryClient::start(tcp_environment(port, secret_path), body);
    }
};

} // namespace vyk_test::drivers

#endif
