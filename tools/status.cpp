// SPDX-License-Identifier: Apache-2.0
#include "status.hpp"

#include "vyk_jtaglib.h"

namespace vyk_tool {
namespace {

// Each name is the macro's own spelling, and its value the macro's: neither
// can drift from vyk_jtaglib.h. tool_format_test checks against the header
// that every JTAG_ERR_* code is here.
#define VYK_STATUS(code) {code, #code}
const struct {
    int code;
    const char *name;
} library_codes[] = {
    VYK_STATUS(JTAG_ERR_HARDWARE),     VYK_STATUS(JTAG_ERR_NODE),
    VYK_STATUS(JTAG_ERR_NODE_LIST),    VYK_STATUS(JTAG_ERR_LOCK),
    VYK_STATUS(JTAG_ERR_UNLOCK),       VYK_STATUS(JTAG_ERR_INSTRUCTION),
    VYK_STATUS(JTAG_ERR_SCAN),         VYK_STATUS(JTAG_ERR_WRITE_BUFFER),
    VYK_STATUS(JTAG_ERR_READ_BUFFER),
};
#undef VYK_STATUS

} // namespace

std::string status_text(int code) {
    for (const auto &c : library_codes)
        if (c.code == code) return std::string(c.name) + " (" + std::to_string(code) + ")";
    return "code " + std::to_string(code);
}

[[noreturn]] void fail_call(const std::string &call, int code) {
    throw Failure(call + ": " + status_text(code), code);
}

} // namespace vyk_tool
