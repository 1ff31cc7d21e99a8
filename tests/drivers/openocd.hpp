// SPDX-License-Identifier: Apache-2.0
// The driver of OpenOCD sessions against a remote_bitbang endpoint
// (Debian's openocd; where it is missing a session reports `skipped`).
//
// OpenOcdSession: start(endpoint, body) writes a configuration (the
// remote_bitbang adapter at `endpoint`, `body`'s Tcl, then shutdown) and
// runs openocd on it; done() tells whether it ended; finish(bound) reports
// an Outcome (ok: exit 0; failed: openocd's exit status in `code`; skipped;
// timed_out; crashed) whose `out` is everything openocd printed (its echo
// goes to standard error) and `err` its standard error alone; stop() kills
// it by pid; the destructor stops one not finished.
//
// An endpoint is a Unix socket's path or a loopback "HOST:PORT".
#ifndef VYK_TESTS_DRIVERS_OPENOCD_HPP
#define VYK_TESTS_DRIVERS_OPENOCD_HPP

#include <memory>

#include "outcome.hpp"
#include "process.hpp"

namespace vyk_test::drivers {

inline bool have_openocd() { return std::system("command -v openocd >/dev/null 2>&1") == 0; }

// dir/`name`: a configuration for the endpoint, `body` after the adapter's
// lines, then shutdown.
inline std::string openocd_config(const TempDir &dir, const std::string &endpoint,
                                  const std::string &body,
                                  const std::string &name = "openocd.cfg") {
    const std::string cfg = dir.file(name);
    std::string host = endpoint, port = "0";
    const size_t colon = endpoint.rfind(':');
    if (endpoint.find('/') == std::string::npos && colon != std::string::npos) {
        host = endpoint.substr(0, colon);
        port = endpoint.substr(colon + 1);
    }
    write_file(cfg, "adapter driver remote_bitbang\nremote_bitbang host " + host +
                        "\nremote_bitbang port " + port + "\ntransport select jtag\n" + body +
                        "\nshutdown\n");
    return cfg;
}

class OpenOcdSession {
public:
    OpenOcdSession(const TempDir &dir, const std::string &tag = "ocd")
        : dir_(dir), tag_(tag), out_(dir.file(tag + ".out")), err_(dir.file(tag + ".err")) {}
    void start(const std::string &endpoint, const std::string &body) {
        start_ = std::chrono::steady_clock::now();
        if (!have_openocd()) return;
        start_config(openocd_config(dir_, endpoint, body, tag_ + ".cfg"));
    }
    // Runs openocd on a configuration file of the caller's.
    void start_config(const std::string &cfg) {
        start_ = std::chrono::steady_clock::now();
        proc_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/env", "openocd", "-f", cfg},
            std::vector<std::string>{}, out_, err_);
    }
    bool done() { return !proc_ || proc_->poll() >= 0; }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    Outcome finish(std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
        Outcome r;
        if (!proc_) {
            r.status = Status::skipped;
            r.err = "openocd is not installed";
            return r;
        }
        r = finish_process(*proc_, bound, start_, out_, err_);
        r.out += r.err;
        return r;
    }
    void stop() {
        if (proc_) proc_->kill_now();
    }

private:
    const TempDir &dir_;
    std::string tag_, out_, err_;
    std::unique_ptr<Process> proc_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace vyk_test::drivers

#endif
