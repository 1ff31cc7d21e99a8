// SPDX-License-Identifier: Apache-2.0
/* Another libjtag_client.so.1 for .ci/install-check.sh: it serves one hardware
 * entry, FakeCable on fakehost, and answers every other call with 4242, so
 * that the output of vyk-jtag scan shows which client library answered. */
#include "jtag_client.h"

// Nonzero because callers take 0 as success, as kji_get_hardware returns it.
#define FAKE_CODE 4242

// count goes in as the capacity of hardware and comes out as the number of entries that exist.
// With a capacity of 0 nothing is written, yet count becomes 1 and the call still succeeds. count
// must point to a valid integer, since it is read unconditionally.
KJI_ERROR kji_get_hardware(uint32_t *count, KJI_HARDWARE *hardware, uint32_t timeout_ms) {
    // Static storage and string literals keep the name pointers valid after the return, so the
    // copied entry can be used for as long as the library stays loaded.
    static const KJI_HARDWARE fake = {(KJI_CHAIN)1, "FakeCable", "FAKE-0", "fakehost"};
    (void)timeout_ms;
    if (*count >= 1) hardware[0] = fake;
    *count = 1;
    return 0;
}

KJI_ERROR kji_lock_chain(KJI_CHAIN chain, uint32_t timeout_ms) {
    (void)chain, (void)timeout_ms;
    return FAKE_CODE;
}

KJI_ERROR kji_unlock_chain(KJI_CHAIN chain) {
    (void)chain;
    return FAKE_CODE;
}

KJI_ERROR kji_read_device_chain(KJI_CHAIN chain, uint32_t *count, KJI_DEVICE *devices, int flag) {
    (void)chain, (void)devices, (void)flag;
    *count = 0;
    // The count was set to 0 first, so a caller that loops over it despite the error visits no
    // device and never reads the unfilled array.
    return FAKE_CODE;
}

KJI_ERROR kji_get_nodes(KJI_CHAIN chain, uint32_t device_index, uint32_t *node_ids,
                        uint32_t *count) {
    (void)chain, (void)device_index, (void)node_ids;
    *count = 0;
    // As with the devices, the zero count keeps the untouched node_ids from being read as results.
    return FAKE_CODE;
}

KJI_ERROR kji_open_node(KJI_CHAIN chain, uint32_t device_index, uint32_t node_id, KJI_OPEN *handle,
                        const KJI_CLAIM *claims, uint32_t claim_count, const char *app_name) {
    (void)chain, (void)device_index, (void)node_id, (void)handle, (void)claims, (void)claim_count,
        (void)app_name;
    // handle is left unwritten, so it holds whatever the caller put there and must not be used
    // after this code.
    return FAKE_CODE;
}

KJI_ERROR kji_get_node_info(KJI_OPEN handle, uint32_t *unused, uint32_t *node_info) {
    (void)handle, (void)unused, (void)node_info;
    return FAKE_CODE;
}

KJI_ERROR kji_close_device(KJI_OPEN handle) {
    (void)handle;
    return FAKE_CODE;
}

KJI_ERROR kji_lock(KJI_OPEN handle, uint32_t timeout_ms, KJI_PACK_STYLE pack_style) {
    (void)handle, (void)timeout_ms, (void)pack_style;
    return FAKE_CODE;
}

KJI_ERROR kji_unlock(KJI_OPEN handle) {
    (void)handle;
    return FAKE_CODE;
}

KJI_ERROR kji_access_overlay(KJI_OPEN handle, uint32_t instruction, uint32_t *captured) {
    (void)handle, (void)instruction, (void)captured;
    return FAKE_CODE;
}

KJI_ERROR kji_access_dr(KJI_OPEN handle, uint32_t length, uint32_t scan_control,
                        uint32_t write_offset, uint32_t write_length, const void *write_bits,
                        uint32_t read_offset, uint32_t read_length, void *read_bits) {
    (void)handle, (void)length, (void)scan_control, (void)write_offset, (void)write_length,
        (void)write_bits, (void)read_offset, (void)read_length, (void)read_bits;
    // read_bits keeps its earlier contents; only the return code tells that no scan took place.
    return FAKE_CODE;
}
