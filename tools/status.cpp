// SPDX-License-Identifier: Apache-2.0
#include "status.hpp"

#include "vyk_jtaglib.h"

namespace vyk_tool {

// Turns library status codes into text and into exceptions. fail_call puts the name of the call
// before the text from status_text and throws both as a Failure, which also keeps the number.
std::string status_text(int code) {
    const char *name = nullptr;
    switch (code) {
    case JTAG_ERR_HARDWARE: name = "JTAG_ERR_HARDWARE"; break;
    case JTAG_ERR_NODE: name = "JTAG_ERR_NODE"; break;
    case JTAG_ERR_NODE_LIST: name = "JTAG_ERR_NODE_LIST"; break;
    case JTAG_ERR_LOCK: name = "JTAG_ERR_LOCK"; break;
    case JTAG_ERR_UNLOCK: name = "JTAG_ERR_UNLOCK"; break;
    case JTAG_ERR_INSTRUCTION: name = "JTAG_ERR_INSTRUCTION"; break;
    case JTAG_ERR_SCAN: name = "JTAG_ERR_SCAN"; break;
    case JTAG_ERR_WRITE_BUFFER: name = "JTAG_ERR_WRITE_BUFFER"; break;
    case JTAG_ERR_READ_BUFFER: name = "JTAG_ERR_READ_BUFFER"; break;
    }
    // No case matched, so the number stands alone.
    if (name == nullptr) return "code " + std::to_string(code);
    return std::string(name) + " (" + std::to_string(code) + ")";
}

// Does not return, so callers such as the Session constructor continue only on success.
[[noreturn]] void fail_call(const std::string &call, int code) {
    throw Failure(call + ": " + status_text(code), code);
}

} // namespace vyk_tool
