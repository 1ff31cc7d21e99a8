// SPDX-License-Identifier: Apache-2.0
// Diagnostic text on standard output.
#ifndef VYK_ACCESS_DIAG_HPP
#define VYK_ACCESS_DIAG_HPP

namespace vyk::access {

// printf-style message on standard output, flushed at once so that it stays
// in order with whatever the host prints. Messages begin with a line feed.
void diag(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vyk::access

#endif
