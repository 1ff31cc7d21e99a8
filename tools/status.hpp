// SPDX-License-Identifier: Apache-2.0
// Names of the library's status codes, for error lines.
#ifndef VYK_TOOL_STATUS_HPP
#define VYK_TOOL_STATUS_HPP

#include <stdexcept>
#include <string>

namespace vyk_tool {

// A failure of a command. vyk-jtag prints "vyk-jtag: <what>" as one line on
// standard error and exits with status 1.
// `code`: the library's status where a library call failed, else 0.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string &what, int code = 0)
        : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// An argument that the command cannot take, found once the command runs (a
// --block below the node's bus word). vyk-jtag prints "vyk-jtag: <what>"
// and the hint to the command's help as one line, and exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "JTAG_ERR_NODE (-96)" for a code of the library, "code 203" for any other
// (jtag_close hands on the server's own codes).
std::string status_text(int code);

// A library call that returned `code`: "jtag_init: JTAG_ERR_NODE (-96)".
[[noreturn]] void fail_call(const std::string &call, int code);
inline void check(const char *call, int code) {
    if (code != 0) fail_call(call, code);
}

} // namespace vyk_tool

#endif
