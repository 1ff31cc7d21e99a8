// SPDX-License-Identifier: Apache-2.0
#include "log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log_text.hpp"

namespace vyk_sim::log {
namespace {

// Writes log lines whole: line() formats into one stack buffer, escapes into a second and hands
// that to stderr in a single write under the mutex. The name and threshold are atomics, read
// without the lock.
std::atomic<const char *> program{"vyk_sim"};
std::atomic<int> threshold{int(Level::notice)};
std::mutex write_mutex; // one line at a time; guards the sink
std::function<void(Level, const std::string &)> &sink() {
    static auto *s = new std::function<void(Level, const std::string &)>; // outlives exit
    return *s;
}

} // namespace

void set_name(const char *name) { program = name; }
void set_level(Level most) { threshold = int(most); }
bool enabled(Level level) { return int(level) <= threshold.load(); }

bool parse_level(const std::string &name, Level &level) {
    // In the order of Level's values, as the index becomes the level.
    static const char *const names[] = {"error", "warning", "notice", "info", "debug"};
    for (int i = 0; i < 5; ++i)
        if (name == names[i]) {
            level = Level(i);
            return true;
        }
    return false;
}

void set_sink(std::function<void(Level, const std::string &)> s) {
    std::lock_guard<std::mutex> g(write_mutex);
    sink() = std::move(s);
}

void line(Level level, const char *format, ...) {
    if (!enabled(level)) return;
    static const char cut[] = " [...]";
    char text[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf() returns the length it wanted: for 3000, 2047 characters are kept and the cut
    // mark is added below.
    const size_t size = n < 0 ? 0 : std::min(size_t(n), sizeof text - 1);
    const char *const name = program.load();
    // Room for the worst case: 60 of name, 2, 4 * 2047 escaped, 6 of mark and a newline make 8257
    // of 8263 bytes.
    char out[64 + 4 * sizeof text + sizeof cut];
    size_t at = 0;
    for (const char *c = name; *c && at < 60; ++c) out[at++] = *c;
    out[at++] = ':';
    out[at++] = ' ';
    escape_log_text(text, size, [&](char c) { out[at++] = c; });
    if (n > 0 && size_t(n) >= sizeof text)
        for (const char *c = cut; *c; ++c) out[at++] = *c;
    out[at++] = '\n';
    std::lock_guard<std::mutex> g(write_mutex);
    // Called with the mutex held, so a sink must not log or call set_sink().
    if (sink()) {
        sink()(level, std::string(text, size)); // a test's: memory is no concern there
        return;
    }
    std::fwrite(out, 1, at, stderr);
    std::fflush(stderr);
}

} // namespace vyk_sim::log
