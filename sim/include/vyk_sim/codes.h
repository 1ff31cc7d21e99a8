// SPDX-License-Identifier: Apache-2.0
/*
 * Codes answered by the simulated JTAG server (libjtag_client.so.1 built from
 * sim/ and vyk-jtag-server). All are distinct, so that a faulty caller shows
 * up in tests; a code injected by a test may be any value. The codes that the
 * library itself gives a meaning (36, 43, 87) are in jtag_client.h.
 */
#ifndef VYK_SIM_CODES_H
#define VYK_SIM_CODES_H

/* One code a line, whatever its length. */
/* clang-format off */
#define KJI_SIM_ERR_NULL_ARGUMENT     201 /* a required pointer was NULL */
#define KJI_SIM_ERR_BAD_CHAIN         202 /* unknown chain handle */
#define KJI_SIM_ERR_BAD_HANDLE        203 /* unknown, stale or closed node handle */
#define KJI_SIM_ERR_CHAIN_TIMEOUT     204 /* chain lock held by another client past the time-out */
#define KJI_SIM_ERR_CHAIN_NOT_LOCKED  205 /* chain operation or release without the chain lock */
#define KJI_SIM_ERR_NODE_TIMEOUT      207 /* node lock held by another handle past the time-out */
#define KJI_SIM_ERR_NODE_NOT_LOCKED   208 /* selection, scan or release without the node lock */
#define KJI_SIM_ERR_NOT_CLAIMED       209 /* instruction not claimed when the node was opened */
#define KJI_SIM_ERR_BAD_DEVICE        210 /* device index out of range */
#define KJI_SIM_ERR_BAD_NODE_ID       211 /* no such node on the device */
#define KJI_SIM_ERR_NO_BOARD          212 /* the board file could not be loaded */
#define KJI_SIM_ERR_BAD_SCAN          213 /* write/read window outside the scan, or bits NULL */
#define KJI_SIM_ERR_CAPACITY          214 /* list capacity too small; count holds the need */
#define KJI_SIM_ERR_NO_INSTRUCTION    215 /* scan before any instruction was selected */
#define KJI_SIM_ERR_HANDLE_BUSY       216 /* kji_lock: another thread holds this handle's node lock */
#define KJI_SIM_ERR_SERVER_LOST       217 /* the server went away or stopped answering */
#define KJI_SIM_ERR_SERVER_REFUSED    218 /* the server refused the connection (peer, secret, version, full) */
#define KJI_SIM_ERR_PROTOCOL          219 /* the server's reply could not be decoded */
#define KJI_SIM_ERR_TOO_LARGE         220 /* kji_access_dr: a window too large for one frame to a server */
#define KJI_SIM_ERR_CHAIN_HELD        221 /* kji_access_dr: a TAP-level client (remote_bitbang) drives the chain */
#define KJI_SIM_ERR_PEER              222 /* kji_access_dr: the peer playing the node's design side failed */
/* clang-format on */

#endif /* VYK_SIM_CODES_H */
