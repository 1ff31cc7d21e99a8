// SPDX-License-Identifier: Apache-2.0
// The callers of the embedded board: the process is one client, and each of
// its threads a thread of its own.
#include <atomic>

#include "client.hpp"

namespace vyk_sim::client {

Caller embedded_caller() {
    static std::atomic<uint64_t> next_thread{1};
    thread_local const uint64_t thread = next_thread.fetch_add(1);
    return Caller{1, thread};
}

} // namespace vyk_sim::client
