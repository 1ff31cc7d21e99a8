/*
 * vyk_jtaglib: host access over JTAG to the debug nodes of an FPGA design.
 *
 * The host owns a jtag_node record. jtag_init() finds and opens one node and
 * fills the record; every later call takes the same record; jtag_close()
 * closes the node. The library keeps no state of its own between calls and
 * reaches the hardware only through the JTAG server client library
 * (libjtag_client.so.1).
 *
 * Results: every function returns an int status, 0 on success or one of the
 * JTAG_ERR_* codes below; only jtag_close() hands on a server code.
 *
 * Diagnostics: printf-style text on standard output. Every message begins
 * with a line feed and none ends with one.
 *
 * Bit buffers: bit i of a scan is bit (i % 8) of byte (i / 8), bit 0 first.
 * A buffer for an n-bit scan holds at least (n + 7) / 8 bytes; a read stores
 * exactly n bits and leaves the rest of the buffer as it was.
 *
 * Threads: the library starts no threads and takes no locks of its own.
 * Calls on different records share nothing. Calls that write the record
 * (jtag_init and the set-up and status calls) must not overlap any other
 * call on the same record; calls that only read it may run side by side,
 * each taking the node's server lock for one scan at a time.
 */
#ifndef VYK_JTAGLIB_H
#define VYK_JTAGLIB_H

#include <stdint.h>

#if defined(__GNUC__)
#define VYK_JTAG_API __attribute__((visibility("default")))
#else
#define VYK_JTAG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define JTAG_MANUFACTURER_ID   110

#define JTAG_ERR_HARDWARE      (-99) /* the hardware list was not obtained */
#define JTAG_ERR_NODE          (-96) /* a node failed to open, or none matched */
#define JTAG_ERR_NODE_LIST     (-95) /* a node list or node_info was not obtained */
#define JTAG_ERR_LOCK          (-93) /* the node's lock was not granted */
#define JTAG_ERR_UNLOCK        (-92) /* a chain or node lock was not released */
#define JTAG_ERR_INSTRUCTION   (-91) /* the virtual instruction was not selected */
#define JTAG_ERR_SCAN          (-90) /* the data-register scan failed */
#define JTAG_ERR_WRITE_BUFFER  (-1)  /* shift-in scratch buffer not obtained */
#define JTAG_ERR_READ_BUFFER   (-2)  /* reply scratch buffer not obtained */

#ifndef KJI_OPEN_DEFINED
#define KJI_OPEN_DEFINED
typedef struct kji_open_s *KJI_OPEN;   /* opaque, pointer-sized */
#endif

/* The host-owned node record. Field order and widths are fixed. */
typedef struct jtag_node {
    uint32_t reserved;          /* set to 0 by jtag_init */
    uint8_t  instance_id;       /* node_info bits 7..0 */
    uint16_t manufacturer_id;   /* node_info bits 18..8 */
    uint8_t  type_id;           /* node_info bits 26..19 */
    uint8_t  version;           /* node_info bits 31..27 */
    KJI_OPEN handle;            /* the open node */
    char     hardware_name[32]; /* names: at most 31 characters and a NUL */
    char     server_name[32];
    char     port_name[32];
    char     device_name[32];
    int32_t  offset;            /* first reply bit of a packed scan */
    int32_t  data_length;       /* stream slot bits, or pio scan length */
    uint32_t address_width;     /* bus-master register widths */
    int32_t  data_width;
    uint32_t mode_width;
} jtag_node;

/* ---- Node access ------------------------------------------------------ */

/*
 * Searches every reachable chain for the first node of manufacturer 110 that
 * passes the filters, leaves it open and fills the record.
 *
 * Filters: a text filter matches when it occurs (case-sensitive) anywhere in
 * the name; NULL matches anything, including an absent name, while a given
 * filter (even "") never matches an absent name. type_filter and
 * instance_filter: negative matches any, otherwise the value must be equal.
 * app_name is passed to the server unchanged. verbose: non-zero prints the
 * scan listing and "\ncannot find JTAG node". node must not be NULL.
 *
 * Results:
 *   0                    a node is open; identity, handle and names are set.
 *   JTAG_ERR_HARDWARE    the hardware list was not obtained.
 *   JTAG_ERR_NODE        a node failed to open, or no node matched.
 *   JTAG_ERR_NODE_LIST   a device's node list or a node's node_info failed.
 *   JTAG_ERR_UNLOCK      a chain release failed. Two cases, told apart by the
 *                        record: after a match the node stays open and the
 *                        four names are filled in from the match, so
 *                        handle != NULL and jtag_close() must be called; after
 *                        a chain without a match no node is open and handle
 *                        is always NULL (the library sets it so; it never
 *                        leaves the handle of a node it closed).
 * Record after every return: reserved, offset and data_length are 0; the bus
 * widths are untouched; the four names change only on a match. handle refers
 * to an open node only as said above. A record whose node is open must be
 * closed before it is passed to jtag_init again.
 * Not to be called beside any other call on the same record.
 */
VYK_JTAG_API int jtag_init(const char *hardware_filter, const char *server_filter,
                           const char *port_filter, const char *device_filter,
                           int32_t type_filter, int32_t instance_filter,
                           const char *app_name, int verbose, jtag_node *node);

/*
 * Closes the record's node. Returns 0, or the server's own non-zero code
 * (printed as "\nkji_close_device(), err=%d"). The record is not changed.
 */
VYK_JTAG_API int jtag_close(jtag_node *node);

/*
 * One exchange with the open node: lock it (500 ms), select the virtual
 * instruction, scan the data register over `length` bits, release it.
 * write_bits: bits shifted in, or NULL to shift in zeros. read_bits: receives
 * the `length` captured bits, or NULL. A given buffer covers the whole scan.
 * While the selection answers 36 the call pauses 100 ms, locks again and
 * retries, at most 20 times (about 2 seconds); then it fails as below with
 * code 36.
 *
 * Results:
 *   0                     success; read_bits holds the captured bits.
 *   JTAG_ERR_LOCK         lock not granted; nothing else was done and
 *                         read_bits is untouched.
 *   JTAG_ERR_INSTRUCTION  the selection failed; the node was released, no
 *                         scan was made, read_bits is untouched.
 *   JTAG_ERR_SCAN         the scan failed; the node was released, read_bits
 *                         holds whatever the server left in it.
 *   JTAG_ERR_UNLOCK       the release failed after a good scan; read_bits
 *                         holds the captured bits.
 * Writes nothing to the record: may run beside other jtag_command calls and
 * the transfers on the same record; they meet only at the server's lock.
 */
VYK_JTAG_API int jtag_command(jtag_node *node, uint32_t instruction, uint32_t length,
                              const void *write_bits, void *read_bits);

/* ---- Byte-stream channel ---------------------------------------------- */

/*
 * A byte-stream node carries characters both ways through its data register
 * (virtual instruction 0); instruction 1 is its status register. Each
 * character travels in a slot: read request, write valid and the character
 * going in; valid bit, flag bit and a received character coming back.
 *
 * Method: the transfers and jtag_brennic_clearstall read `version` on every
 * call. Version 0 is served one character per scan of data_length bits (a
 * 32-bit word: data_length must lie from 0 to 32); every other version in one
 * scan per call: a marker bit and one slot of data_length bits per character,
 * answered from bit `offset` on.
 *
 * Results are 0 or the codes of jtag_command, unchanged; the packed transfers
 * add JTAG_ERR_WRITE_BUFFER and JTAG_ERR_READ_BUFFER. The channel prints
 * nothing of its own but the two calibration lines.
 */

/*
 * Calibrates a version 1 node (jtag_brennic_get_offset), then clears its
 * stall (jtag_brennic_clearstall); any other version gets the stall clear
 * only. Always returns 0: a failed scan shows only in jtag_command's message
 * and in the record. A version 0 node is not calibrated: call
 * jtag_brennic_get_offset or set data_length before its transfers.
 * Writes the record: not to be called beside any other call on it.
 */
VYK_JTAG_API int jtag_brennic_init(jtag_node *node);

/*
 * Calibration, on a node of any version: a 32-bit scan of instruction 0
 * shifting in 1 gives offset (lowest set bit captured, plus 1; 0 if none);
 * two 64-bit scans of instruction 1 shifting in all ones and all zeros give
 * data_length = (positions 4..63 at which the two replies agree) + 5 - offset,
 * stored as computed (-27 to 65). Prints "
  offset=%d" after the first scan
 * and "
  node->data_length=%d" after the last, on every call. Every scan is
 * made whatever the one before returned; a scan that captured nothing counts
 * as all zeros, and both fields are always stored. Returns the result of the
 * last scan only. Writes the record: not to be called beside any other call
 * on it.
 */
VYK_JTAG_API int jtag_brennic_get_offset(jtag_node *node);

/*
 * One 10-bit scan of instruction 1. Stores 2^(bits 3..0) in *first_depth and
 * 2^(bits 7..4) in *second_depth (1 to 32768), always, also when the scan
 * failed (both are then 1). Both pointers are required. Returns the scan's
 * result. Reads only the record's handle.
 */
VYK_JTAG_API int jtag_brennic_status(jtag_node *node, int32_t *first_depth,
                                     int32_t *second_depth);

/*
 * Sends the stall clear, one scan of instruction 0 with nothing captured:
 * version 0, the word 128 over data_length bits; any other version, the four
 * bits 1, 0, 0, 1. Returns the scan's result. Version 0 with a data_length
 * outside 0..32 is refused with JTAG_ERR_SCAN and no scan is made.
 * Reads the record only.
 */
VYK_JTAG_API int jtag_brennic_clearstall(jtag_node *node);

/*
 * The three transfers. write_data: write_count characters, one byte each.
 * read_buffer (may be NULL: characters are counted, not stored) receives at
 * most read_count characters: one byte each for version 0; (data_length + 5)
 * / 8 bytes each otherwise, the character first, the bits after it as they
 * were captured. Outputs may be NULL and are then not written:
 *   available   the valid bit of the last reply (a character waits);
 *   received    characters received, as said below;
 *   flag_index  the first character slot whose reply had the flag bit set;
 *               packed: a flag first seen in reply slot i gives i - 1 (0 for
 *               slots 0 and 1); -1 when no reply had it.
 *
 * Version 0 (one scan per character):
 *   write     sends every character; never stops early.
 *   read      asks for up to read_count characters and stops at the first
 *             reply without the valid bit; received = characters stored.
 *             read_count 0 is one poll: received is its valid bit, nothing
 *             is stored.
 *   transfer  sends and asks in the same scans, n = max(write_count,
 *             read_count) (at least 1), and stops at the first reply without
 *             the valid bit: the characters after it are not sent. received =
 *             the scans before the stop; all n when none stopped it (1 with
 *             read_count 0).
 *   A failed scan ends the call with its code: the characters before it were
 *   sent and stored, and no output is written. No scan is made for a
 *   negative read count, for both counts negative, or for a write of 0 or
 *   fewer characters; then available is 0 (no reply reported a character),
 *   received 0 and flag_index -1. A data_length outside 0..32 is refused
 *   with JTAG_ERR_SCAN before any scan, whatever the counts; no output is
 *   written.
 *
 * Other versions (one packed scan per call, under a single hold of the
 * node's lock):
 *   n = write_count if it exceeds read_count, else read_count + 1; at least
 *   1. The scan is offset + n * data_length bits long (offset + 3 when both
 *   counts are 0). received counts the valid slots below read_count, not
 *   only the leading ones; a valid slot at or past read_count is still stored
 *   at the next free place while fewer than read_count were stored, but not
 *   counted. With read_count 0 the count output (available, for a write) is
 *   the valid bit of the last slot.
 *   Two zero-filled scratch buffers of (n * data_length) / 8 + 10 bytes (more
 *   when offset needs it) are taken from the heap and released before the
 *   call returns, on every path: JTAG_ERR_WRITE_BUFFER (-1) or
 *   JTAG_ERR_READ_BUFFER (-2) if one cannot be had; no scan is made and no
 *   output written. After the scan the outputs are always written, also when
 *   it failed: decoded from what was captured (a lock or selection failure
 *   captures nothing: count 0, flag_index -1, nothing stored).
 *   Refused with JTAG_ERR_SCAN, before any allocation or scan, with no output
 *   written: a negative data_length or offset, and a scan longer than
 *   4294967295 bits. Both counts negative: no scan and no allocation, count 0,
 *   flag_index -1, result 0, as for version 0. One negative count follows
 *   the slot rule above (it asks for or sends nothing). Any offset up to
 *   INT32_MAX is served with buffers large enough for it.
 *
 * These calls only read the record: they may run beside each other and
 * beside jtag_command on the same record (each scan takes the server's node
 * lock), but not beside the calls that write it.
 */
VYK_JTAG_API int jtag_brennic_write(jtag_node *node, const void *write_data,
                                    int32_t write_count, int32_t *available,
                                    int32_t *flag_index);
VYK_JTAG_API int jtag_brennic_read(jtag_node *node, void *read_buffer, int32_t read_count,
                                   int32_t *received, int32_t *flag_index);
VYK_JTAG_API int jtag_brennic_transfer(jtag_node *node, const void *write_data,
                                       int32_t write_count, void *read_buffer,
                                       int32_t read_count, int32_t *received,
                                       int32_t *flag_index);

/* ---- Bus-master channel ----------------------------------------------- */

VYK_JTAG_API int jtag_tovera_init(jtag_node *node);
VYK_JTAG_API int jtag_tovera_get_offset(jtag_node *node);
VYK_JTAG_API int jtag_tovera_status(jtag_node *node);
VYK_JTAG_API int jtag_tovera_address(jtag_node *node, uint32_t address);
VYK_JTAG_API int jtag_tovera_mode(jtag_node *node, uint32_t mode);
VYK_JTAG_API int jtag_tovera_write(jtag_node *node, uint32_t address, const void *data,
                                   int32_t byte_count);
VYK_JTAG_API int jtag_tovera_read(jtag_node *node, uint32_t address, void *data,
                                  int32_t byte_count);

/* ---- Parallel I/O channel --------------------------------------------- */

VYK_JTAG_API int jtag_pio_init(jtag_node *node);
VYK_JTAG_API int jtag_pio_status(jtag_node *node, int32_t *first_width,
                                 int32_t *second_width);
VYK_JTAG_API int jtag_pio_read_outputs(jtag_node *node, void *outputs);
VYK_JTAG_API int jtag_pio_write_inputs(jtag_node *node, const void *inputs);

#ifdef __cplusplus
}
#endif

#endif /* VYK_JTAGLIB_H */
