// SPDX-License-Identifier: Apache-2.0
#include "status.hpp"

#include "vyk_jtaglib.hpp"

namespace vyk_tool {

// The names are those of vyk_jtaglib.hpp's error category, the one table of
// them in C++ (tool_format_test checks it against the macros of
// vyk_jtaglib.h). The tool names a success "code 0": it is never a failure.
std::string status_text(int code) {
    if (code == 0) return "code 0";
    return vyk::jtag::category().message(code);
}

// Does not return, so callers such as the Session constructor continue only on success.
[[noreturn]] void fail_call(const std::string &call, int code) {
    throw Failure(call + ": " + status_text(code), code);
}

} // namespace vyk_tool
