// SPDX-License-Identifier: Apache-2.0
// The driver of vyk-jtag runs.
//
// run_tool: one run to its end (the tool's tests use it), with a board file
// for the in-process stand-in or a server named in the environment.
// ToolClient: a run in the background, for a caller that does other things
// meanwhile (a soak): start(args, env) starts it, done() tells whether it
// ended, finish(bound) waits for it and reports an Outcome (ok: exit 0;
// failed: the tool's exit status in `code`, its standard error in `err`;
// timed_out: killed at the bound; crashed: a signal the driver did not
// send), stop() kills it by pid. The destructor stops a run not finished.
#ifndef VYK_TESTS_DRIVERS_TOOL_HPP
#define VYK_TESTS_DRIVERS_TOOL_HPP

#include <memory>

#include "outcome.hpp"
#include "process.hpp"

namespace vyk_test {

inline const std::string tool_path = std::string(VYK_BINARY_DIR) + "/tools/vyk-jtag";
inline std::string board_path(const std::string &name) {
    return std::string(VYK_SOURCE_DIR) + "/sim/boards/" + name;
}

struct ToolResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out, err;
};

// What a run may do beyond the plain one.
struct RunExtras {
    uint64_t address_space = 0;          // RLIMIT_AS of the child; 0: none
    std::string stdin_path, stdout_path; // in place of `input`, of ToolResult::out
    int signal = 0;                      // sent once, `signal_after` after the start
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

    Launch l;
    l.argv = {program};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.env_remove = {"VYK_JTAG_SIM_BOARD"};
    if (!board.empty()) l.env_add = {"VYK_JTAG_SIM_BOARD=" + board};
    l.stdin_file = in;
    l.out_file = out;
    l.err_file = err;
    l.address_space = extras.address_space;
    Process p(l);
    ToolResult r;
    if (!p.started()) return r;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    bool signalled = extras.signal == 0;
    while (p.poll() < 0) {
        if (!signalled && extras.signal_when && extras.signal_when()) {
            signalled = true;
            if (!p.pause()) break; // it ended
            if (extras.signal_when()) p.signal(extras.signal);
            p.signal(SIGCONT);
            continue;
        }
        if (!signalled && !extras.signal_when &&
            std::chrono::steady_clock::now() >= start + extras.signal_after) {
            p.signal(extras.signal);
            signalled = true;
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            p.kill_now();
            ADD_FAILURE() << "vyk-jtag did not end within " << timeout.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = p.poll();
    if (extras.stdout_path.empty()) r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

namespace drivers {

// vyk-jtag in the background; its output in files of `dir`, named by `tag`.
class ToolClient {
public:
    ToolClient(const TempDir &dir, const std::string &tag = "tool")
        : out_(dir.file(tag + ".out")), err_(dir.file(tag + ".err")) {}
    // Starts `vyk-jtag args...` with `env` (NAME=VALUE: VYK_JTAG_SERVER=...)
    // and standard input from `input`.
    void start(const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::string &input = "") {
        const std::string in = out_ + ".in";
        write_file(in, input);
        Launch l;
        l.argv = {tool_path};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.env_add = env;
        l.stdin_file = in;
        l.out_file = out_;
        l.err_file = err_;
        l.own_group = own_group;
        start_ = std::chrono::steady_clock::now();
        proc_ = std::make_unique<Process>(l);
    }
    bool done() { return proc_ && proc_->poll() >= 0; }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    Process &process() { return *proc_; }
    // The next start runs the tool in a process group of its own (a tool
    // that the test stops and resumes: Launch::own_group).
    bool own_group = false;
    // Waits at most `bound` for the end; the run's outcome with its output.
    Outcome finish(std::chrono::milliseconds bound = std::chrono::milliseconds(60000)) {
        if (!proc_) return {};
        return finish_process(*proc_, bound, start_, out_, err_);
    }
    void stop() {
        if (proc_) proc_->kill_now();
    }

private:
    std::string out_, err_;
    std::unique_ptr<Process> proc_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace drivers
} // namespace vyk_test

#endif
