// SPDX-License-Identifier: Apache-2.0
// The split of vyk-jtag's output: data on standard output, the library's
// messages and the tool's own on standard error.
#ifndef VYK_TOOL_OUTPUT_HPP
#define VYK_TOOL_OUTPUT_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace vyk_tool {

// Moves the library's standard output onto standard error. Data go on a
// duplicate of the original standard output, reached through write_data.
void route_library_output();
void write_data(const void *data, size_t size);
// Whether anything went to the data output yet.
bool data_written();
// Whether the data output is a terminal (descriptor 1 itself carries
// standard error once the library's output is routed).
bool data_is_terminal();
inline void write_data(const std::string &s) { write_data(s.data(), s.size()); }
// One line on standard error, begun on a line of its own even when the
// library's last message (which never ends in a line feed) is still open.
void message(const std::string &line);
// Ends the line that the library's last message left open on standard error.
void end_open_line();
// Text on standard error that updates itself (a progress line: "\r...").
void progress(const std::string &text);
void end_progress();
// The lines of a text, without their line feeds.
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The cause of a failure as the client library last said it on its
// "vyk_sim: " line (a wrong secret, no server, a board file that failed),
// without the prefix; "" where it said none.
std::string failure_cause();
// "the JTAG server was lost" (or "... refused the connection") where one of
// the library's reports gave the client's code for it; else nullptr.
const char *server_state();

// Text of the library's, captured before, handed on to standard error as if
// the library had written it then.
void pass_library_output(const std::string &text);

// Captures the library's output into a string instead of standard error
// while the object lives.
class CaptureLibraryOutput {
public:
    CaptureLibraryOutput();
    ~CaptureLibraryOutput();
    std::string take();

private:
    bool done_ = false;
};

} // namespace vyk_tool

#endif
