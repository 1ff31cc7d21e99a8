// SPDX-License-Identifier: Apache-2.0
// The stand-in's one log: every line that the library, the server, the
// board, its peers and the remote_bitbang endpoints write goes through here.
//
// A line is "NAME: TEXT\n" on standard error, NAME the program's (set_name;
// "vyk_sim" in a host program), TEXT escaped (log_text.hpp) so that nothing
// a peer or a client sends can forge a line or reach the terminal as a
// control sequence. A line whose level is past the threshold is not written.
// Writing a line takes no heap memory: it is what a connection that ran out
// of memory says last.
#ifndef VYK_SIM_PROTOCOL_LOG_HPP
#define VYK_SIM_PROTOCOL_LOG_HPP

#include <functional>
#include <string>

namespace vyk_sim::log {

enum class Level {
    error,   // something failed: a start, a board file, a trace
    warning, // something the user must know: a refusal, a lost server
    notice,  // what the user asked for: figures at exit
    info,    // the server's account of its clients, sessions and peers
    debug,
};

// The name that starts each line: a string that lives as long as the process.
void set_name(const char *name);
// Lines up to `most` are written; by default up to notice (a host program
// hears of failures and what it asked for, not of every peer's fault).
void set_level(Level most);
bool enabled(Level level);
// "error", "warning", "notice", "info" or "debug"; false for anything else.
bool parse_level(const std::string &name, Level &level);

void line(Level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
inline void text(Level level, const std::string &s) { line(level, "%s", s.c_str()); }

// For tests: each line that would be written is handed to `sink` instead,
// unescaped and without the name. nullptr: standard error again.
void set_sink(std::function<void(Level, const std::string &)> sink);

} // namespace vyk_sim::log

#endif
