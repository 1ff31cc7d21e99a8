// SPDX-License-Identifier: Apache-2.0
// Runs vyk-jtag as a child process on a board file, for the tool's tests:
// the launcher and run_tool live in drivers/, included here.
#ifndef VYK_TESTS_TOOL_RUN_HPP
#define VYK_TESTS_TOOL_RUN_HPP

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drivers/process.hpp"
#include "drivers/tool.hpp"

namespace vyk_test {

// `n` bytes of a fixed pseudo-random sequence.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(rng());
    return s;
}

// Whether this build runs under AddressSanitizer (or ThreadSanitizer), whose
// shadow memory does not fit under an address-space limit.
// thread_sanitizer: ThreadSanitizer alone.
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif
#else
constexpr bool thread_sanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = thread_sanitizer;
#endif
#else
constexpr bool address_sanitizer = thread_sanitizer;
#endif

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines;
}

// Sets a variable of the test's own environment for as long as it lives.
class Env {
public:
    Env(const char *name, const std::string &value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~Env() { unsetenv(name_); }
    Env(const Env &) = delete;
    Env &operator=(const Env &) = delete;

private:
    const char *name_;
};

} // namespace vyk_test

#endif
