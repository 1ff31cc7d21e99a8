// SPDX-License-Identifier: Apache-2.0
// Signals that vyk-jtag notes instead of dying from them.
#ifndef VYK_TOOL_SIGNALS_HPP
#define VYK_TOOL_SIGNALS_HPP

#include <exception>

namespace vyk_tool {

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE are noted instead of ending
// the process, so that the commands can clean up (terminal mode, temporary
// files, the open node). main() then ends the process with that signal.
void catch_signals();
int caught_signal();
// Throws Interrupted when a signal has been noted.
class Interrupted : public std::exception {};
void check_signal();
// For the last step of a command, which must happen whole or not at all (the
// rename of a finished file): throws Interrupted when a signal has been
// noted, and otherwise blocks the signals above until the process ends, so
// that one arriving later leaves a completed command, which ends with its
// own status.
void hold_signals();

} // namespace vyk_tool

#endif
