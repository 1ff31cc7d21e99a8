// SPDX-License-Identifier: Apache-2.0
#include "diag.hpp"

#include <cstdarg>
#include <cstdio>

namespace vyk::access {

// Formats the arguments straight to stdout and flushes at once; the results of both are dropped.
void diag(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

} // namespace vyk::access
