// SPDX-License-Identifier: Apache-2.0
// The driver of Python package clients: a python3 child with the package of
// this source tree on its path and this build's library, as python/tests
// run it.
//
// PythonClient: start(script, args, env) runs `python3 -c script args...`,
// done() tells whether it ended, finish(bound) reports an Outcome (ok: exit
// 0; failed: the exit status in `code` (1 for an exception, whose traceback
// is in `err`); skipped: no /usr/bin/python3; timed_out; crashed), stop()
// kills it by pid; the destructor stops one not finished. The interpreter is
// built without the sanitizers: a sanitized library loads into it only with
// their runtimes preloaded, which the caller adds to `env` where it needs to.
#ifndef VYK_TESTS_DRIVERS_PYTHON_HPP
#define VYK_TESTS_DRIVERS_PYTHON_HPP

#include <memory>

#include "outcome.hpp"
#include "process.hpp"

namespace vyk_test::drivers {

inline const std::string python_path = "/usr/bin/python3";

class PythonClient {
public:
    static bool available() { return ::access(python_path.c_str(), X_OK) == 0; }
    // The variables that give the child the package and the library.
    static std::vector<std::string> environment() {
        return {"PYTHONPATH=" + std::string(VYK_SOURCE_DIR) + "/python",
                "VYK_JTAGLIB=" + std::string(VYK_BINARY_DIR) + "/libvyk_jtaglib.so.1",
                "LD_LIBRARY_PATH=" + std::string(VYK_BINARY_DIR) + "/sim",
                "PYTHONDONTWRITEBYTECODE=1"};
    }

    PythonClient(const TempDir &dir, const std::string &tag = "python")
        : out_(dir.file(tag + ".out")), err_(dir.file(tag + ".err")) {}
    // `env` after the package's own variables (VYK_JTAG_SERVER=...).
    void start(const std::string &script, const std::vector<std::string> &args = {},
               const std::vector<std::string> &env = {}) {
        start_ = std::chrono::steady_clock::now();
        if (!available()) return;
        Launch l;
        l.argv = {python_path, "-c", script};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.env_add = environment();
        for (const auto &e : env) {
            const std::string name = e.substr(0, e.find('=') + 1);
            for (auto it = l.env_add.begin(); it != l.env_add.end();)
                it = it->compare(0, name.size(), name) == 0 ? l.env_add.erase(it) : it + 1;
            l.env_add.push_back(e);
        }
        l.stdin_file = "/dev/null";
        l.out_file = out_;
        l.err_file = err_;
        proc_ = std::make_unique<Process>(l);
    }
    bool done() { return !proc_ || proc_->poll() >= 0; }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    Outcome finish(std::chrono::milliseconds bound = std::chrono::milliseconds(60000)) {
        Outcome r;
        if (!proc_) {
            r.status = Status::skipped;
            r.err = python_path + " is missing";
            return r;
        }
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

} // namespace vyk_test::drivers

#endif
