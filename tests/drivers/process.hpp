// SPDX-License-Identifier: Apache-2.0
// The tests' one way to start a process and one way to wait for a condition.
//
// Process: a program run as a child (fork and execve) with its standard
// input on a pipe or from a file, its output in files, an environment of the
// test's own plus or minus some variables, and an optional address-space
// limit. Child: a function of the test run in a forked child, its result the
// exit status. Both are stopped by their pid on every path: the destructor
// kills (SIGKILL) and reaps a child that has not been waited for.
//
// Exit status, everywhere: the child's exit code, or 128 + the signal that
// ended it; -1 while it runs (or when it did not end in time).
//
// eventually: waits until a predicate holds, at most a bounded time.
#ifndef VYK_TESTS_DRIVERS_PROCESS_HPP
#define VYK_TESTS_DRIVERS_PROCESS_HPP

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vyk_test {

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
inline void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A directory of its own for one test, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/vyk-tool-test.XXXXXX";
        const char *made = mkdtemp(name);
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "/tmp";
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Every test process has a runtime folder of its own (XDG_RUNTIME_DIR), made
// when it starts and removed when it ends: the lock files of vyk-jtag and
// the Python package, and the default socket, are then the test's alone, so
// that tests running side by side never wait for each other's node locks
// nor reach a server of the user's. A test that is about that folder sets
// or unsets the variable itself.
class RuntimeFolder {
public:
    RuntimeFolder() {
        char name[] = "/tmp/vyk-test-runtime.XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        path_ = name;
        owner_ = getpid();
        setenv("XDG_RUNTIME_DIR", name, 1);
    }
    ~RuntimeFolder() {
        if (path_.empty() || getpid() != owner_) return; // a forked child leaves it to its parent
        const std::string cmd = "rm -rf '" + path_ + "'";
        [[maybe_unused]] const int r = std::system(cmd.c_str());
    }
    RuntimeFolder(const RuntimeFolder &) = delete;
    RuntimeFolder &operator=(const RuntimeFolder &) = delete;

private:
    std::string path_;
    pid_t owner_ = 0;
};
inline RuntimeFolder runtime_folder;

// Waits until `pred` holds, at most `timeout`; whether it held.
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The exit status of a waitpid() status word.
inline int exit_status(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws); }

// A child of the test: the pid, reaping and stopping shared by Process and
// Child.
class ChildBase {
public:
    ChildBase() = default;
    ChildBase(const ChildBase &) = delete;
    ChildBase &operator=(const ChildBase &) = delete;
    virtual ~ChildBase() { kill_now(); }

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    bool ended() const { return status_ >= 0; }
    // The exit status if it has ended, else -1 (does not wait).
    int poll() {
        if (status_ >= 0 || pid_ <= 0) return status_;
        int ws = 0;
        if (waitpid(pid_, &ws, WNOHANG) == pid_) status_ = exit_status(ws);
        return status_;
    }
    // The exit status, or -1 if it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return status_;
        eventually([&] { return poll() >= 0; }, timeout);
        return status_;
    }
    // Sends `sig` while it runs.
    void signal(int sig) {
        if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
    }
    // Stops it (SIGSTOP) and waits until it is stopped: false when it ended
    // instead (its status is then kept).
    bool pause() {
        if (pid_ <= 0 || status_ >= 0) return false;
        ::kill(pid_, SIGSTOP);
        int ws = 0;
        if (waitpid(pid_, &ws, WUNTRACED) != pid_) return false;
        if (WIFSTOPPED(ws)) return true;
        status_ = exit_status(ws);
        return false;
    }
    // SIGTERM, and SIGKILL after `grace`; the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
        if (pid_ <= 0 || poll() >= 0) return status_;
        ::kill(pid_, SIGTERM);
        if (wait(grace) >= 0) return status_;
        return kill_now();
    }
    // SIGKILL and reap; the exit status.
    int kill_now() {
        if (pid_ <= 0 || poll() >= 0) return status_;
        ::kill(pid_, SIGKILL);
        int ws = 0;
        if (waitpid(pid_, &ws, 0) == pid_) status_ = exit_status(ws);
        return status_;
    }

protected:
    pid_t pid_ = -1;
    int status_ = -1;
};

// How to start a program.
struct Launch {
    std::vector<std::string> argv;       // argv[0] is the program's path
    std::vector<std::string> env_add;    // NAME=VALUE, in place of the inherited variable
    std::vector<std::string> env_remove; // NAMEs left out of the inherited environment
    std::string stdin_file;              // "": a pipe the test writes to (write_stdin)
    std::string out_file = "/dev/null", err_file = "/dev/null";
    uint64_t address_space = 0; // RLIMIT_AS of the child; 0: none (exit 126 if refused)
    // A process group of its own, as a shell's job has: a child that the
    // test stops with SIGSTOP then never shares a group that the kernel
    // finds orphaned with a stopped member (and hangs up: SIGHUP, SIGCONT)
    // when the test's own parent leaves.
    bool own_group = false;
};

// A program run as a child process.
class Process : public ChildBase {
public:
    Process(std::vector<std::string> argv, const std::vector<std::string> &env_add,
            const std::string &out_file, const std::string &err_file)
        : Process(Launch{std::move(argv), env_add, {}, "", out_file, err_file, 0}) {}
    explicit Process(Launch l) {
        // Everything the child needs is made before the fork. The
        // environment: the variables of `env_add` in place of its own.
        auto named = [](const std::string &v, const std::string &assignment) {
            const size_t n = assignment.find('=');
            const std::string name =
                n == std::string::npos ? assignment + "=" : assignment.substr(0, n + 1);
            return v.compare(0, name.size(), name) == 0;
        };
        std::vector<std::string> env_s(l.env_add);
        for (char **e = environ; *e; ++e) {
            const std::string v = *e;
            bool dropped = false;
            for (const auto &a : l.env_add) dropped |= named(v, a);
            for (const auto &r : l.env_remove) dropped |= named(v, r);
            if (!dropped) env_s.push_back(v);
        }
        std::vector<char *> args, envp;
        for (auto &a : l.argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto &e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2] = {-1, -1};
        if (l.stdin_file.empty()) {
            EXPECT_EQ(pipe(in), 0);
        } else {
            in[0] = open(l.stdin_file.c_str(), O_RDONLY);
        }
        const int out = open(l.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(l.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out, 1);
            dup2(err, 2);
            if (in[1] >= 0) close(in[1]);
            if (l.own_group) setpgid(0, 0);
            if (l.address_space != 0) {
                const rlimit limit{l.address_space, l.address_space};
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
        for (int fd : {in[0], out, err})
            if (fd >= 0) close(fd);
        stdin_ = in[1];
    }
    ~Process() override { close_stdin(); }
    void write_stdin(const std::string &s) {
        if (stdin_ >= 0) {
            EXPECT_EQ(::write(stdin_, s.data(), s.size()), ssize_t(s.size()));
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

private:
    int stdin_ = -1;
};

// Sets a variable from its NAME=VALUE form.
inline void set_env(const std::string &assignment) {
    const size_t eq = assignment.find('=');
    setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
}

// A function of the test run in a forked child, with `env` (NAME=VALUE)
// set in the child first: its result is the exit status. The stand-in in a
// fresh child picks its server afresh from the environment. Fork it before
// the test starts threads of its own where it can: the child has only the
// forking thread, and a lock another thread held at the fork stays held in
// it (AddressSanitizer's allocator takes none around a fork, so a thread
// allocating then leaves the child's first allocation waiting for ever).
class Child : public ChildBase {
public:
    explicit Child(const std::function<int()> &body, const std::vector<std::string> &env = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto &e : env) set_env(e);
            _exit(body());
        }
        if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
};

// A pipe between the test and a forked child (Child), both ends closed with
// it. A read ends when the child does: each side closes the end it does not
// use right after the fork (the child in its body, the test after Child's
// constructor: close_write() on a pipe it reads), so that a child that
// fails before it writes gives end of file, not a wait, and every read is
// bounded besides. Its ends do not pass to programs started later (close on
// exec), which would hold them open.
class ChildPipe {
public:
    ChildPipe() {
        if (::pipe2(fd_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    }
    ~ChildPipe() {
        close_read();
        close_write();
    }
    ChildPipe(const ChildPipe &) = delete;
    ChildPipe &operator=(const ChildPipe &) = delete;
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }
    // Writes all `n` bytes; whether they went.
    bool write(const void *from, size_t n) {
        const auto *p = static_cast<const char *>(from);
        while (n > 0) {
            const ssize_t w = ::write(fd_[1], p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    // Reads exactly `n` bytes within `bound`: false when every writer closed
    // (or ended) first or the bound passed, with which in `why`.
    bool read(void *to, size_t n, std::chrono::milliseconds bound, std::string *why = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        auto *p = static_cast<char *>(to);
        std::string said;
        while (n > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd q{fd_[0], POLLIN, 0};
            const int r = left.count() > 0 ? ::poll(&q, 1, int(left.count())) : 0;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                said = r == 0 ? "nothing came within " + std::to_string(bound.count()) + " ms"
                              : std::string("poll: ") + std::strerror(errno);
                break;
            }
            const ssize_t got = ::read(fd_[0], p, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                said = got == 0 ? "the writer closed (or ended) first"
                                : std::string("read: ") + std::strerror(errno);
                break;
            }
            p += got;
            n -= size_t(got);
        }
        if (why != nullptr) *why = said;
        return n == 0;
    }
    // The same for one byte.
    bool read_byte(char &c, std::chrono::milliseconds bound, std::string *why = nullptr) {
        return read(&c, 1, bound, why);
    }

private:
    void close_end(int i) {
        if (fd_[i] >= 0) ::close(fd_[i]);
        fd_[i] = -1;
    }
    int fd_[2] = {-1, -1};
};

} // namespace vyk_test

#endif
