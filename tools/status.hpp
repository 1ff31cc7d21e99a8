// Names of the library's status codes, for error lines.
#ifndef VYK_TOOL_STATUS_HPP
#define VYK_TOOL_STATUS_HPP

#include <string>

namespace vyk_tool {

// "JTAG_ERR_NODE (-96)" for a code of the library, "code 203" for any other
// (jtag_close hands on the server's own codes).
std::string status_text(int code);

} // namespace vyk_tool

#endif
