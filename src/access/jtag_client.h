// SPDX-License-Identifier: Apache-2.0
/*
 * JTAG server client library interface (libjtag_client.so.1).
 *
 * This is the platform's C interface through which vyk_jtaglib reaches the
 * JTAG server. Any library exporting these symbols can take the place of the
 * platform's own; the simulated server built from sim/ is one (its own codes
 * are in vyk_sim/codes.h).
 *
 * Every call returns a KJI_ERROR, 0 on success. Counts are in/out: capacity
 * in, entries filled out. Text returned through KJI_HARDWARE and KJI_DEVICE
 * stays valid until the caller's next kji_get_hardware / kji_read_device_chain
 * on the same chain.
 */
#ifndef JTAG_CLIENT_H
#define JTAG_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int KJI_ERROR;                 /* 0: success */
typedef struct kji_chain_s *KJI_CHAIN; /* opaque */
#ifndef KJI_OPEN_DEFINED
#define KJI_OPEN_DEFINED
typedef struct kji_open_s *KJI_OPEN; /* opaque, pointer-sized */
#endif
typedef uint32_t KJI_PACK_STYLE;

typedef struct {
    KJI_CHAIN chain;
    const char *hardware_name; /* any of the three may be NULL */
    const char *port_name;
    const char *server_name; /* NULL: the entry names no server */
} KJI_HARDWARE;

typedef struct {
    uint32_t device_id;
    const char *device_name; /* may be NULL */
} KJI_DEVICE;

typedef struct {
    uint32_t kind;
    uint32_t value;
} KJI_CLAIM;

/* Codes with a meaning to the library. */
#define KJI_RETRY_OVERLAY     36 /* kji_access_overlay: busy, retry */
#define KJI_NODE_NOT_OPENED   43 /* kji_open_node: node passed over */
#define KJI_CHAIN_PASSED_OVER 87 /* kji_read_device_chain: chain passed over */

KJI_ERROR kji_get_hardware(uint32_t *count, KJI_HARDWARE *hardware, uint32_t timeout_ms);
KJI_ERROR kji_lock_chain(KJI_CHAIN chain, uint32_t timeout_ms);
KJI_ERROR kji_unlock_chain(KJI_CHAIN chain);
KJI_ERROR kji_read_device_chain(KJI_CHAIN chain, uint32_t *count, KJI_DEVICE *devices, int flag);
KJI_ERROR kji_get_nodes(KJI_CHAIN chain, uint32_t device_index, uint32_t *node_ids,
                        uint32_t *count);
KJI_ERROR kji_open_node(KJI_CHAIN chain, uint32_t device_index, uint32_t node_id, KJI_OPEN *handle,
                        const KJI_CLAIM *claims, uint32_t claim_count, const char *app_name);
KJI_ERROR kji_get_node_info(KJI_OPEN handle, uint32_t *unused, uint32_t *node_info);
KJI_ERROR kji_close_device(KJI_OPEN handle);
KJI_ERROR kji_lock(KJI_OPEN handle, uint32_t timeout_ms, KJI_PACK_STYLE pack_style);
KJI_ERROR kji_unlock(KJI_OPEN handle);
KJI_ERROR kji_access_overlay(KJI_OPEN handle, uint32_t instruction, uint32_t *captured);
KJI_ERROR kji_access_dr(KJI_OPEN handle, uint32_t length, uint32_t scan_control,
                        uint32_t write_offset, uint32_t write_length, const void *write_bits,
                        uint32_t read_offset, uint32_t read_length, void *read_bits);

#ifdef __cplusplus
}
#endif

#endif /* JTAG_CLIENT_H */
