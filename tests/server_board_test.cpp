// SPDX-License-Identifier: Apache-2.0
// The board's contract as vyk-jtag-server serves it to client processes:
// scan windows it refuses, and locks freed for a waiting client when their
// holder goes.
#include <poll.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "jtag_client.h"
#include "server_support.hpp"
#include "vyk_jtaglib.h"
#include "vyk_sim/codes.h"

using namespace vyk_test;
using namespace std::chrono;

namespace {

// The PIO node of the demo board, opened by the library; 0 on success.
int open_pio(jtag_node &n) {
    return jtag_init(nullptr, nullptr, nullptr, nullptr, 3, -1, "test", 0, &n);
}

TEST(ServerBoard, ScanWindowsOutsideTheScanAreRefused) {
    TempDir dir;
    TestServer server(dir);
    // Answers 0, or 10 + the index of the first window that was not refused.
    const int r = in_child(server.env(), [] {
        jtag_node n{};
        if (open_pio(n) != 0 || kji_lock(n.handle, 1000, 1) != 0 ||
            kji_access_overlay(n.handle, 0, nullptr) != 0)
            return 1;
        const struct {
            uint32_t write_offset, write_length, read_offset, read_length;
        } windows[] = {
            {0, 0, 0xffffffffu, 2},   // the read window's end wraps to bit 1
            {0, 0, 0xffffff00u, 256}, // ... to bit 0, a window of 32 bytes
            {0xffffffffu, 2, 0, 0},   // the write window's end wraps
            {0, 0, 4, 5},             // one bit past the scan's end
        };
        uint8_t bits[64] = {};
        int first_bad = 0;
        for (size_t i = 0; i < std::size(windows); ++i) {
            const auto &w = windows[i];
            if (kji_access_dr(n.handle, 8, 0, w.write_offset, w.write_length, bits, w.read_offset,
                              w.read_length, bits) != KJI_SIM_ERR_BAD_SCAN &&
                first_bad == 0)
                first_bad = 10 + int(i);
        }
        if (first_bad) return first_bad;
        // The connection still serves, and so does the node.
        if (kji_access_dr(n.handle, 8, 0, 0, 8, bits, 0, 8, bits) != 0) return 2;
        return kji_unlock(n.handle) == 0 && jtag_close(&n) == 0 ? 0 : 3;
    });
    EXPECT_EQ(r, 0) << server.log();
}

// One byte through a pipe, from one process to another.
class Signal {
public:
    Signal() { EXPECT_EQ(pipe(fd_), 0); }
    ~Signal() {
        close(fd_[0]);
        close(fd_[1]);
    }
    void send() { EXPECT_EQ(write(fd_[1], "x", 1), 1); }
    // Whether the byte came within `timeout`.
    bool wait(milliseconds timeout = milliseconds(10000)) {
        pollfd p{fd_[0], POLLIN, 0};
        char c;
        return poll(&p, 1, int(timeout.count())) == 1 && read(fd_[0], &c, 1) == 1;
    }

private:
    int fd_[2] = {-1, -1};
};

// Whether thread `tid` of this process sleeps (in a call to the kernel).
bool sleeping(pid_t tid) {
    const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')'); // the state follows the parenthesised name
    return end != std::string::npos && stat.compare(end, 3, ") S") == 0;
}

enum class Lock { chain, node };
enum class Leave { killed, thread_ends, closes_handle };

// What a client locks: the demo board's chain, or its PIO node opened by the
// library.
struct Target {
    Lock lock;
    KJI_CHAIN chain = nullptr;
    jtag_node node{};

    // 0 once the chain is known or the node open.
    int open() {
        if (lock == Lock::node) return open_pio(node);
        KJI_HARDWARE hw[4];
        uint32_t count = 4;
        const KJI_ERROR r = kji_get_hardware(&count, hw, 0);
        if (r == 0) chain = hw[0].chain;
        return r;
    }
    KJI_ERROR take(uint32_t timeout_ms) {
        return lock == Lock::chain ? kji_lock_chain(chain, timeout_ms)
                                   : kji_lock(node.handle, timeout_ms, 1);
    }
};

// A client that holds the chain lock or the PIO node's lock until it goes:
// killed, or on `go` by ending the thread that holds the lock or by closing
// the handle. It says `held` once it holds the lock; it is killed at the end.
class Holder {
public:
    Holder(const std::string &env, Lock lock, Leave leave) {
        pid_ = fork();
        if (pid_ != 0) return;
        set_env(env);
        Target t{lock};
        if (t.open() != 0) _exit(1);
        // The last holder may still be on its way out: a time-out to outlast it.
        auto hold = [&] {
            if (t.take(5000) != 0) _exit(2);
            held.send();
            go.wait(milliseconds(20000));
        };
        if (leave == Leave::thread_ends) {
            std::thread(hold).join(); // its connection ends with it
        } else {
            hold();
            if (leave == Leave::closes_handle && kji_close_device(t.node.handle) != 0) _exit(3);
        }
        for (;;) pause();
    }
    ~Holder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    Signal held, go;

private:
    pid_t pid_ = -1;
};

// A waiter already queued for a lock is granted as soon as its holder goes,
// and not at its own time-out of 10 s.
TEST(ServerBoard, AWaitingClientIsGrantedAsSoonAsTheHolderGoes) {
    TempDir dir;
    TestServer server(dir);
    const struct {
        const char *how;
        Lock lock;
        Leave leave;
    } cases[] = {
        {"chain lock, holder killed", Lock::chain, Leave::killed},
        {"chain lock, holder's thread ends", Lock::chain, Leave::thread_ends},
        {"node lock, holder killed", Lock::node, Leave::killed},
        {"node lock, holder closes its handle", Lock::node, Leave::closes_handle},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        Holder holder(server.env(), c.lock, c.leave);
        ASSERT_TRUE(holder.held.wait()) << server.log();
        // 0 when granted within 2 s, 4 when granted later, 1 to 3 on a failed step.
        const int r = in_child(server.env(), [&] {
            Target target{c.lock};
            if (target.open() != 0) return 1;
            const KJI_ERROR busy =
                c.lock == Lock::chain ? KJI_SIM_ERR_CHAIN_TIMEOUT : KJI_SIM_ERR_NODE_TIMEOUT;
            // The request is made on a thread of its own; once that thread
            // sleeps for the reply, its request sent, the holder goes.
            std::atomic<pid_t> asker{0};
            std::atomic<int> got{-1};
            std::thread t([&] {
                if (target.take(0) != busy) return void(got = 2); // the lock is held
                asker = pid_t(syscall(SYS_gettid));
                const auto start = steady_clock::now();
                if (target.take(10000) != 0) return void(got = 3);
                got = steady_clock::now() - start < seconds(2) ? 0 : 4;
            });
            eventually([&] { return got != -1 || (asker != 0 && sleeping(asker)); });
            if (c.leave == Leave::killed)
                kill(holder.pid(), SIGKILL);
            else
                holder.go.send();
            t.join();
            return got.load();
        });
        EXPECT_EQ(r, 0) << server.log();
    }
}

} // namespace
