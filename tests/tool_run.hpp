// SPDX-License-Identifier: Apache-2.0
// Runs vyk-jtag as a child process on a board file, for the tool's tests.
#ifndef VYK_TESTS_TOOL_RUN_HPP
#define VYK_TESTS_TOOL_RUN_HPP

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyk_test {

inline const std::string tool_path = std::string(VYK_BINARY_DIR) + "/tools/vyk-jtag";
inline std::string board_path(const std::string &name) {
    return std::string(VYK_SOURCE_DIR) + "/sim/boards/" + name;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
inline void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// `n` bytes of a fixed pseudo-random sequence.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(rng());
    return s;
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

struct ToolResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out, err;
};

// Whether this build runs under AddressSanitizer (or ThreadSanitizer), whose
// shadow memory does not fit under an address-space limit.
// thread_sanitizer: ThreadSanitizer alone.
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif
#else
constexpr bool thread_sanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = thread_sanitizer;
#endif
#else
constexpr bool address_sanitizer = thread_sanitizer;
#endif

// What a run may do beyond the plain one.
struct RunExtras {
    uint64_t address_space = 0;                 // RLIMIT_AS of the child; 0: none
    std::string stdin_path, stdout_path;        // in place of `input`, of ToolResult::out
    int signal = 0;                             // sent once, `signal_after` after the start
    std::chrono::milliseconds signal_after{0};
    // In place of the time: the signal goes once `signal_when` holds. The
    // tool is stopped first and `signal_when` asked again, so that the
    // signal reaches it in the state that was seen; if that state is gone
    // (the tool went on past it), no signal is sent.
    std::function<bool()> signal_when;
};

// Runs vyk-jtag with `args` and standard input from `input`. `board` is the
// board file for VYK_JTAG_SIM_BOARD ("" serves the built-in demo board).
// A run that takes longer than `timeout` is killed (status 128 + SIGKILL).
// `program`: another program in place of the tool (its launcher).
inline ToolResult run_tool(const std::vector<std::string> &args, const std::string &board,
                           const std::string &input = "",
                           std::chrono::seconds timeout = std::chrono::seconds(60),
                           const RunExtras &extras = {}, const std::string &program = tool_path) {
    TempDir dir;
    const std::string in = extras.stdin_path.empty() ? dir.file("in") : extras.stdin_path;
    const std::string out = extras.stdout_path.empty() ? dir.file("out") : extras.stdout_path;
    const std::string err = dir.file("err");
    if (extras.stdin_path.empty()) write_file(in, input);

    // Everything the child needs is made before the fork.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("VYK_JTAG_SIM_BOARD=", 0) != 0) env_s.push_back(*e);
    if (!board.empty()) env_s.push_back("VYK_JTAG_SIM_BOARD=" + board);
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int fds[3] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                        open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};

    const pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 3; ++i) dup2(fds[i], i);
        if (extras.address_space != 0) {
            const rlimit limit{extras.address_space, extras.address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    for (int fd : fds) close(fd);
    ToolResult r;
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return r;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    bool signalled = extras.signal == 0;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (!signalled && extras.signal_when && extras.signal_when()) {
            signalled = true;
            kill(pid, SIGSTOP);
            if (waitpid(pid, &wstatus, WUNTRACED) == pid && !WIFSTOPPED(wstatus)) break; // it ended
            if (extras.signal_when()) kill(pid, extras.signal);
            kill(pid, SIGCONT);
            continue;
        }
        if (!signalled && !extras.signal_when && std::chrono::steady_clock::now() >= start + extras.signal_after) {
            kill(pid, extras.signal);
            signalled = true;
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "vyk-jtag did not end within " << timeout.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (extras.stdout_path.empty()) r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines;
}

// Sets a variable of the test's own environment for as long as it lives.
class Env {
public:
    Env(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~Env() { unsetenv(name_); }
    Env(const Env &) = delete;
    Env &operator=(const Env &) = delete;

private:
    const char *name_;
};

} // namespace vyk_test

#endif
