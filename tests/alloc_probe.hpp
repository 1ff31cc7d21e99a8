// SPDX-License-Identifier: Apache-2.0
// The library takes its scratch buffers from calloc. A test program that
// includes this header (in one of its files) puts its own calloc in front of
// it, so that a test can record the sizes asked for and make a chosen call
// fail.
#ifndef VYK_TESTS_ALLOC_PROBE_HPP
#define VYK_TESTS_ALLOC_PROBE_HPP

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace probe {
inline std::atomic<bool> armed{false};
inline int fail_at = 0; // 1: the first call while armed
inline int calls = 0;
inline size_t sizes[8];
// Called through a volatile pointer so that the compiler cannot turn
// malloc and memset back into a call of calloc.
inline void *(*volatile heap)(size_t) = std::malloc;
} // namespace probe

extern "C" void *calloc(size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t total = n * size;
    if (probe::armed.load(std::memory_order_relaxed)) {
        const int k = ++probe::calls;
        if (k <= 8) probe::sizes[k - 1] = total;
        if (k == probe::fail_at) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    void *p = probe::heap(total);
    if (p != nullptr) std::memset(p, 0, total);
    return p;
}

namespace vyk_test {

// Records the scratch allocations made within its life; fails the k-th.
struct AllocProbe {
    explicit AllocProbe(int fail_at = 0) {
        probe::calls = 0;
        probe::fail_at = fail_at;
        probe::armed = true;
    }
    ~AllocProbe() { probe::armed = false; }
    std::vector<size_t> sizes() const {
        return std::vector<size_t>(probe::sizes, probe::sizes + std::min(probe::calls, 8));
    }
};

} // namespace vyk_test

#endif
