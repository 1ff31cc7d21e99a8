// SPDX-License-Identifier: Apache-2.0
// One locked virtual-instruction scan.
#include <chrono>
#include <thread>

#include "diag.hpp"
#include "jtag_client.h"
#include "vyk_jtaglib.h"

namespace vyk::access {
namespace {

constexpr uint32_t lock_timeout_ms = 500;
constexpr KJI_PACK_STYLE pack_style = 1;
constexpr int retry_pause_ms = 100;
// 20 retries of 100 ms: about 2 seconds before a busy selection fails.
constexpr int max_retries = 20;
constexpr uint32_t scan_control = 15;

// Byte i of a buffer for the message; 0 when absent or past the scan.
unsigned shown_byte(const void *bits, uint32_t length, uint32_t i) {
    if (bits == nullptr || length <= 8 * i) return 0;
    return static_cast<const uint8_t *>(bits)[i];
}

} // namespace
} // namespace vyk::access

using namespace vyk::access;

extern "C" int jtag_command(jtag_node *node, uint32_t instruction, uint32_t length,
                            const void *write_bits, void *read_bits) {
    KJI_OPEN handle = node->handle;
    KJI_ERROR code = kji_lock(handle, lock_timeout_ms, pack_style);
    if (code != 0) {
        diag("\nkji_lock(), err=%d ", code);
        return JTAG_ERR_LOCK;
    }

    code = kji_access_overlay(handle, instruction, nullptr);
    for (int retry = 0; code == KJI_RETRY_OVERLAY && retry < max_retries; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(retry_pause_ms));
        // Locked again without a release first; a failure here is only reported.
        const KJI_ERROR relock = kji_lock(handle, lock_timeout_ms, pack_style);
        if (relock != 0) diag("\nkji_lock(), err=%d ", relock);
        code = kji_access_overlay(handle, instruction, nullptr);
    }
    if (code != 0) {
        diag("\nkji_access_overlay(), err=%d, instruction=%x ", code, instruction);
        kji_unlock(handle);
        return JTAG_ERR_INSTRUCTION;
    }

    code = kji_access_dr(handle, length, scan_control, 0, write_bits ? length : 0, write_bits, 0,
                         read_bits ? length : 0, read_bits);
    if (code != 0) {
        diag("\nkji_access_dr(), err=%d, length=%x, data_in=%02x %02x, data_out=%02x %02x", code,
             length, shown_byte(write_bits, length, 0), shown_byte(write_bits, length, 1),
             shown_byte(read_bits, length, 0), shown_byte(read_bits, length, 1));
        kji_unlock(handle);
        return JTAG_ERR_SCAN;
    }

    code = kji_unlock(handle);
    if (code != 0) {
        diag("\nkji_unlock(), err=%d ", code);
        return JTAG_ERR_UNLOCK;
    }
    return 0;
}
