// SPDX-License-Identifier: Apache-2.0
// OpenOCD (Debian's openocd) as a remote_bitbang client of vyk-jtag-server:
// a configuration that connects to an endpoint, runs a script and shuts
// down, and a run of it to its end. Tests that need it skip without it.
#ifndef VYK_TESTS_OPENOCD_SUPPORT_HPP
#define VYK_TESTS_OPENOCD_SUPPORT_HPP

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "server_support.hpp"

namespace vyk_test {

inline bool have_openocd() { return std::system("command -v openocd >/dev/null 2>&1") == 0; }

// An OpenOCD configuration for the endpoint at `rbb`: `body` after the
// adapter's lines, then shutdown.
inline std::string openocd_config(const TempDir &dir, const std::string &rbb,
                                  const std::string &body) {
    const std::string cfg = dir.file("openocd.cfg");
    write_file(cfg, "adapter driver remote_bitbang\nremote_bitbang host " + rbb +
                        "\nremote_bitbang port 0\ntransport select jtag\n" + body + "\nshutdown\n");
    return cfg;
}

// OpenOCD run to its end with such a configuration: its whole output, and
// its exit status in `status`.
inline std::string openocd_run(const TempDir &dir, const std::string &rbb, const std::string &body,
                               int &status) {
    Process p({"/usr/bin/env", "openocd", "-f", openocd_config(dir, rbb, body)}, {},
              dir.file("ocd.out"), dir.file("ocd.err"));
    status = p.wait(std::chrono::milliseconds(20000));
    return read_file(dir.file("ocd.out")) + read_file(dir.file("ocd.err"));
}

// The same for a script that must end with status 0.
inline std::string openocd(const TempDir &dir, const std::string &rbb, const std::string &body) {
    int status = -1;
    std::string out = openocd_run(dir, rbb, body, status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

} // namespace vyk_test

#endif
