// SPDX-License-Identifier: Apache-2.0
// What vyk-jtag is doing, for the line that reports an allocation failure.
#ifndef VYK_TOOL_ACTIVITY_HPP
#define VYK_TOOL_ACTIVITY_HPP

#include <exception>
#include <string>
#include <utility>

namespace vyk_tool {

// Names the work of a scope ("reading 16384-byte blocks of memory"). The
// innermost name stays in place while an exception leaves its scope, so that
// main() can say what was being done when the memory ran out.
class Activity {
public:
    explicit Activity(std::string what)
        : previous_(std::exchange(current(), std::move(what))),
          exceptions_(std::uncaught_exceptions()) {}
    ~Activity() {
        if (std::uncaught_exceptions() == exceptions_) current() = std::move(previous_);
    }
    Activity(const Activity &) = delete;
    Activity &operator=(const Activity &) = delete;

    static std::string &current() {
        static std::string what = "running the command";
        return what;
    }

private:
    std::string previous_;
    int exceptions_;
};

// The line for an allocation failure: "vyk-jtag: out of memory while ...".
inline std::string out_of_memory_line() {
    return "vyk-jtag: out of memory while " + Activity::current();
}

} // namespace vyk_tool

#endif
