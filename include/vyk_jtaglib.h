// SPDX-License-Identifier: Apache-2.0
/**
 * \defgroup vyk_jtaglib host access over JTAG to the debug nodes of an FPGA design
 *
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
 * Threads: the library starts no threads and takes no locks of its own. A
 * record may move from one thread to another between calls; for calls that
 * overlap:
 *   - The calls that write the record (jtag_init, jtag_brennic_init,
 *     jtag_brennic_get_offset, jtag_tovera_init, jtag_tovera_get_offset,
 *     jtag_tovera_status, jtag_pio_status) and jtag_close must not overlap
 *     any other call on the same record.
 *   - The others only read the record, so two of them overlapping on one
 *     record disturb nothing in the library; but they do not take turns
 *     either. The server's node lock is taken through the record's handle,
 *     which both use: a call that asks for it while another thread's call on
 *     the same record holds it fails with JTAG_ERR_LOCK (the simulated server
 *     refuses it at once, without waiting out the 500 ms), so their scans
 *     never mix, and a call of several scans may so fail part-way.
 *   - So one record serves one thread at a time: for parallel work open one
 *     record per thread (jtag_init once in each).
 *     Calls on different records share nothing but the node: each waits its
 *     turn at the node's lock, up to 500 ms, as a call of another client of
 *     the server does.
 *
 * Functions, each on a page of its own: jtag_init(3), jtag_close(3),
 * jtag_command(3); the byte-stream channel jtag_brennic_init(3),
 * jtag_brennic_get_offset(3), jtag_brennic_status(3),
 * jtag_brennic_clearstall(3) and the transfers jtag_brennic_write(3),
 * jtag_brennic_read(3), jtag_brennic_transfer(3); the bus-master channel
 * jtag_tovera_init(3), jtag_tovera_get_offset(3), jtag_tovera_status(3),
 * jtag_tovera_address(3), jtag_tovera_mode(3), jtag_tovera_write(3),
 * jtag_tovera_read(3); the parallel I/O channel jtag_pio_init(3),
 * jtag_pio_status(3), jtag_pio_read_outputs(3), jtag_pio_write_inputs(3).
 * The record: struct jtag_node. The C++ interface over these functions is in
 * vyk_jtaglib.hpp (the classes vyk::jtag::Node, Stream, Bus and Pio).
 * \{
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

/** The manufacturer id of the nodes that jtag_init() looks for. */
#define JTAG_MANUFACTURER_ID 110

/** The address of a bus transfer (jtag_tovera_write, jtag_tovera_read) that
 * has no address phase: the transfer goes on from where the node's address
 * register stands. */
#define JTAG_NO_ADDRESS 0xFFFFFFFFu

#define JTAG_ERR_HARDWARE    (-99) /**< the hardware list was not obtained */
#define JTAG_ERR_NODE        (-96) /**< a node failed to open, or none matched */
#define JTAG_ERR_NODE_LIST   (-95) /**< a node list or node_info was not obtained */
#define JTAG_ERR_LOCK        (-93) /**< the node's lock was not granted */
#define JTAG_ERR_UNLOCK      (-92) /**< a chain or node lock was not released */
#define JTAG_ERR_INSTRUCTION (-91) /**< the virtual instruction was not selected */
/** JTAG_ERR_SCAN: the data-register scan failed, or a record field (a width,
 * length or offset) asks for a scan that none could honour, refused before
 * any scan. */
#define JTAG_ERR_SCAN         (-90)
#define JTAG_ERR_WRITE_BUFFER (-1) /**< shift-in scratch buffer not obtained */
#define JTAG_ERR_READ_BUFFER  (-2) /**< reply scratch buffer not obtained */

#ifndef KJI_OPEN_DEFINED
#define KJI_OPEN_DEFINED
typedef struct kji_open_s
    *KJI_OPEN; /**< opaque, pointer-sized: the server's handle of an open node */
#endif

/** The host-owned node record. Field order and widths are fixed. */
typedef struct jtag_node {
    uint32_t reserved;        /**< set to 0 by jtag_init */
    uint8_t instance_id;      /**< node_info bits 7..0 */
    uint16_t manufacturer_id; /**< node_info bits 18..8 */
    uint8_t type_id;          /**< node_info bits 26..19 */
    uint8_t version;          /**< node_info bits 31..27 */
    KJI_OPEN handle;          /**< the open node */
    char hardware_name[32];   /**< names: at most 31 characters and a NUL */
    char server_name[32];     /**< the server's name, as hardware_name */
    char port_name[32];       /**< the port's name, as hardware_name */
    char device_name[32];     /**< the device's name, as hardware_name */
    int32_t offset;           /**< first reply bit of a packed scan */
    int32_t data_length;      /**< stream slot bits, or pio scan length */
    uint32_t address_width;   /**< bus-master register widths: the address register's bits */
    int32_t data_width;       /**< bus-master register widths: the data word's bits */
    uint32_t mode_width;      /**< bus-master register widths: the mode register's bits */
} jtag_node;

/** \} */

/* ---- Node access ------------------------------------------------------ */

/**
 * \ingroup jtag_init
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
 * \param hardware_filter  text filter on the hardware name
 * \param server_filter    text filter on the server name
 * \param port_filter      text filter on the port name
 * \param device_filter    text filter on the device name
 * \param type_filter      the node's type; negative matches any
 * \param instance_filter  the node's instance; negative matches any
 * \param app_name         passed to the server unchanged
 * \param verbose          non-zero prints the scan listing
 * \param node             the record to fill; must not be NULL
 *
 * \retval 0                    a node is open; identity, handle and names are set.
 * \retval JTAG_ERR_HARDWARE    the hardware list was not obtained.
 * \retval JTAG_ERR_NODE        a node failed to open, or no node matched.
 * \retval JTAG_ERR_NODE_LIST   a device's node list or a node's node_info failed.
 * \retval JTAG_ERR_UNLOCK      a chain release failed. Two cases, told apart by the
 *                        record: after a match the node stays open and the
 *                        four names are filled in from the match, so
 *                        handle != NULL and jtag_close() must be called; after
 *                        a chain without a match no node is open and handle
 *                        is always NULL (the library sets it so; it never
 *                        leaves the handle of a node it closed).
 *
 * Record after every return: reserved, offset and data_length are 0; the bus
 * widths are untouched; the four names change only on a match. handle refers
 * to an open node only as said above. A record whose node is open must be
 * closed before it is passed to jtag_init again.
 * Writes the record: not to be called beside any other call on it.
 */
VYK_JTAG_API int jtag_init(const char *hardware_filter, const char *server_filter,
                           const char *port_filter, const char *device_filter, int32_t type_filter,
                           int32_t instance_filter, const char *app_name, int verbose,
                           jtag_node *node);

/**
 * \ingroup jtag_close
 * Closes the record's node. Returns 0, or the server's own non-zero code
 * (printed as "\nkji_close_device(), err=%d"). The record is not changed,
 * but its handle is then closed: not to be called beside any other call on
 * the record.
 *
 * \param node  the record of an open node
 * \retval 0    the node is closed
 * \return      otherwise the server's own non-zero code
 */
VYK_JTAG_API int jtag_close(jtag_node *node);

/**
 * \ingroup jtag_command
 * One exchange with the open node: lock it (500 ms), select the virtual
 * instruction, scan the data register over `length` bits, release it.
 * write_bits: bits shifted in, or NULL to shift in zeros. read_bits: receives
 * the `length` captured bits, or NULL. A given buffer covers the whole scan.
 * While the selection answers 36 the call pauses 100 ms, locks again and
 * retries, at most 20 times (about 2 seconds); then it fails as below with
 * code 36.
 *
 * \param node         the record of an open node
 * \param instruction  the virtual instruction to select
 * \param length       the bits of the data-register scan
 * \param write_bits   bits shifted in, or NULL to shift in zeros
 * \param read_bits    receives the `length` captured bits, or NULL
 *
 * \retval 0                     success; read_bits holds the captured bits.
 * \retval JTAG_ERR_LOCK         lock not granted; nothing else was done and
 *                         read_bits is untouched.
 * \retval JTAG_ERR_INSTRUCTION  the selection failed; the node was released, no
 *                         scan was made, read_bits is untouched.
 * \retval JTAG_ERR_SCAN         the scan failed; the node was released, read_bits
 *                         holds whatever the server left in it.
 * \retval JTAG_ERR_UNLOCK       the release failed after a good scan; read_bits
 *                         holds the captured bits.
 *
 * Writes nothing to the record. Beside another call on the same record it
 * fails with JTAG_ERR_LOCK while that call holds the node's lock: it does
 * not wait for it (see Threads at the top of this file).
 */
VYK_JTAG_API int jtag_command(jtag_node *node, uint32_t instruction, uint32_t length,
                              const void *write_bits, void *read_bits);

/* ---- Byte-stream channel ---------------------------------------------- */

/**
 * \addtogroup vyk_jtaglib
 * \par Byte-stream channel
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

/**
 * \ingroup jtag_brennic_init
 * Calibrates a version 1 node (jtag_brennic_get_offset), then clears its
 * stall (jtag_brennic_clearstall); any other version gets the stall clear
 * only. Always returns 0: a failed scan shows only in jtag_command's message
 * and in the record. A version 0 node is not calibrated: call
 * jtag_brennic_get_offset or set data_length before its transfers.
 * Writes the record: not to be called beside any other call on it.
 *
 * \param node  the record of an open byte-stream node
 * \retval 0    always
 */
VYK_JTAG_API int jtag_brennic_init(jtag_node *node);

/**
 * \ingroup jtag_brennic_get_offset
 * Calibration, on a node of any version: a 32-bit scan of instruction 0
 * shifting in 1 gives offset (lowest set bit captured, plus 1; 0 if none);
 * two 64-bit scans of instruction 1 shifting in all ones and all zeros give
 * data_length = (positions 4..63 at which the two replies agree) + 5 - offset,
 * stored as computed (-27 to 65). Prints "\n  offset=%d" after the first
 * scan and "\n  node->data_length=%d" after the last, on every call. Every scan is
 * made whatever the one before returned; a scan that captured nothing counts
 * as all zeros, and both fields are always stored. Returns the result of the
 * last scan only. Writes the record: not to be called beside any other call
 * on it.
 *
 * \param node  the record of an open byte-stream node
 * \return      the result of the last scan, as jtag_command() returns it
 */
VYK_JTAG_API int jtag_brennic_get_offset(jtag_node *node);

/**
 * \ingroup jtag_brennic_status
 * One 10-bit scan of instruction 1. Stores 2^(bits 3..0) in *first_depth and
 * 2^(bits 7..4) in *second_depth (1 to 32768), always, also when the scan
 * failed (both are then 1). Both pointers are required. Returns the scan's
 * result. Reads only the record's handle.
 *
 * \param node          the record of an open byte-stream node
 * \param first_depth   receives the write depth (status bits 3..0)
 * \param second_depth  receives the read depth (status bits 7..4)
 * \return              the scan's result, as jtag_command() returns it
 */
VYK_JTAG_API int jtag_brennic_status(jtag_node *node, int32_t *first_depth, int32_t *second_depth);

/**
 * \ingroup jtag_brennic_clearstall
 * Sends the stall clear, one scan of instruction 0 with nothing captured:
 * version 0, the word 128 over data_length bits; any other version, the four
 * bits 1, 0, 0, 1. Returns the scan's result. Version 0 with a data_length
 * outside 0..32 is refused with JTAG_ERR_SCAN and no scan is made.
 * Reads the record only.
 *
 * \param node  the record of an open byte-stream node
 * \return      the scan's result, as jtag_command() returns it
 * \retval JTAG_ERR_SCAN  also: version 0 with data_length outside 0..32, no scan made
 */
VYK_JTAG_API int jtag_brennic_clearstall(jtag_node *node);

/**
 * \defgroup jtag_brennic_transfer byte-stream transfers: jtag_brennic_write, jtag_brennic_read,
 * jtag_brennic_transfer
 *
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
 * These calls only read the record; still, beside another call on the same
 * record they fail with JTAG_ERR_LOCK rather than wait (see Threads at the
 * top of this file): a terminal that sends from one thread and receives in
 * another opens one record for each.
 */

/**
 * \ingroup jtag_brennic_transfer
 * Sends characters (see the three transfers above).
 *
 * \param node         the record of an open byte-stream node
 * \param write_data   write_count characters, one byte each
 * \param write_count  the characters to send
 * \param available    NULL, or receives the valid bit of the last reply
 * \param flag_index   NULL, or receives the first flagged character slot, or -1
 * \retval 0           success
 * \return             otherwise the code of jtag_command(), or for a packed
 *                     write JTAG_ERR_WRITE_BUFFER or JTAG_ERR_READ_BUFFER
 */
VYK_JTAG_API int jtag_brennic_write(jtag_node *node, const void *write_data, int32_t write_count,
                                    int32_t *available, int32_t *flag_index);

/**
 * \ingroup jtag_brennic_transfer
 * Receives characters (see the three transfers above).
 *
 * \param node         the record of an open byte-stream node
 * \param read_buffer  NULL, or receives at most read_count characters
 * \param read_count   the most characters to receive
 * \param received     NULL, or receives the count of characters received
 * \param flag_index   NULL, or receives the first flagged character slot, or -1
 * \retval 0           success
 * \return             otherwise the code of jtag_command(), or for a packed
 *                     read JTAG_ERR_WRITE_BUFFER or JTAG_ERR_READ_BUFFER
 */
VYK_JTAG_API int jtag_brennic_read(jtag_node *node, void *read_buffer, int32_t read_count,
                                   int32_t *received, int32_t *flag_index);

/**
 * \ingroup jtag_brennic_transfer
 * Sends and receives in the same scans (see the three transfers above).
 *
 * \param node         the record of an open byte-stream node
 * \param write_data   write_count characters, one byte each
 * \param write_count  the characters to send
 * \param read_buffer  NULL, or receives at most read_count characters
 * \param read_count   the most characters to receive
 * \param received     NULL, or receives the count of characters received
 * \param flag_index   NULL, or receives the first flagged character slot, or -1
 * \retval 0           success
 * \return             otherwise the code of jtag_command(), or for a packed
 *                     transfer JTAG_ERR_WRITE_BUFFER or JTAG_ERR_READ_BUFFER
 */
VYK_JTAG_API int jtag_brennic_transfer(jtag_node *node, const void *write_data, int32_t write_count,
                                       void *read_buffer, int32_t read_count, int32_t *received,
                                       int32_t *flag_index);

/* ---- Bus-master channel ----------------------------------------------- */
/**
 * \addtogroup vyk_jtaglib
 * \par Bus-master channel
 * A bus-master node reads and writes the memory-mapped bus of the design.
 * Virtual instructions: 0 address register (address_width bits; a 20-bit
 * scan of it captures the width word), 1 write data, 2 read data, 3 mode
 * register (mode_width bits). A version 0 node moves one bus word per scan
 * ("word mode"); a node of any other version moves a whole block in one scan
 * framed by a marker bit ("packed mode"). The channel prints nothing of its
 * own: the messages are those of jtag_command(), whose codes are returned
 * unchanged (JTAG_ERR_LOCK, JTAG_ERR_INSTRUCTION, JTAG_ERR_SCAN,
 * JTAG_ERR_UNLOCK), beside the refusals and buffer codes named below.
 *
 * Order of calls: jtag_init(); jtag_tovera_init() (or jtag_tovera_status(),
 * and jtag_tovera_get_offset() where a calibration is wanted) before any
 * other bus call, since jtag_init() leaves the three widths as the host left
 * them; then address, mode, writes and reads in any order; jtag_close().
 *
 * Widths: the record's widths are used as they stand. A register scan
 * (address, mode, the zero load of the calibration, the address phase of a
 * transfer) covers widths up to 255, the most that the width word can
 * report: the 32-bit value goes in bits 0..31 and zeros above them, so an
 * address register wider than 32 bits gets 0 in its upper bits. A wider
 * address_width or mode_width is refused with JTAG_ERR_SCAN before any scan.
 *
 * Threads (see the top of this file): the transfers, jtag_tovera_address
 * and jtag_tovera_mode only read the record, but beside another call on the
 * same record they fail with JTAG_ERR_LOCK rather than wait; open one record
 * per thread to work on a node in parallel. The node is released between
 * the scans of one call, so another client, or another record's thread, may
 * move the node's address register in between.
 */

/**
 * \ingroup jtag_tovera_init
 * jtag_tovera_status(), then, for a version 1 node only,
 * jtag_tovera_get_offset(). Returns the calibration's result for a version 1
 * node, else 0, also when the status scan failed (that failure shows only in
 * its message and in the widths it leaves). A node of version 0 or 2 and
 * above keeps the offset that the record holds (0 after jtag_init()).
 *
 * \param node  the record of an open bus-master node
 * \return      the calibration's result for a version 1 node, else 0
 */
VYK_JTAG_API int jtag_tovera_init(jtag_node *node);

/**
 * \ingroup jtag_tovera_get_offset
 * Loads the address register with address_width zero bits (instruction 0),
 * then makes the 32-bit calibration scan of instruction 2 with a single 1 at
 * bit 0: offset becomes the position of the lowest set bit captured plus 1,
 * from 1 to 32, or 0 when none is set. If the zero load fails (or
 * address_width is above 255: JTAG_ERR_SCAN), its code is returned and
 * offset is unchanged. A failed calibration scan still stores offset: 0 when
 * nothing was captured, else decoded from what the server left; its code is
 * returned. Works on a node of any version.
 *
 * \param node  the record of an open bus-master node
 * \return      0, the code of the failed zero load (JTAG_ERR_SCAN for an
 *              address_width above 255), or that of the calibration scan
 */
VYK_JTAG_API int jtag_tovera_get_offset(jtag_node *node);

/**
 * \ingroup jtag_tovera_status
 * A 20-bit scan of instruction 0 that captures the width word into a word
 * set to 0: address_width = bits 7..0, data_width = bits 15..8, mode_width
 * = bits 19..16. The widths are stored whatever the scan returned (all 0
 * after a failure at the lock or the selection); its result is returned.
 *
 * \param node  the record of an open bus-master node
 * \return      the scan's result, as jtag_command() returns it
 */
VYK_JTAG_API int jtag_tovera_status(jtag_node *node);

/**
 * \ingroup jtag_tovera_address
 * Shifts the low address_width bits of `address` into the address register
 * (instruction 0), bit 0 first, zeros above bit 31; returns the scan's
 * result. Every value is loaded here, 0xFFFFFFFF included.
 *
 * \param node     the record of an open bus-master node
 * \param address  the byte address to load
 * \return         the scan's result, as jtag_command() returns it
 */
VYK_JTAG_API int jtag_tovera_address(jtag_node *node, uint32_t address);

/**
 * \ingroup jtag_tovera_mode
 * Shifts the low mode_width bits of `mode` into the mode register
 * (instruction 3); mode_width 0 still makes a scan, of 0 bits. Returns the
 * scan's result.
 *
 * \param node  the record of an open bus-master node
 * \param mode  the mode to load (bit 0: hold the address)
 * \return      the scan's result, as jtag_command() returns it
 */
VYK_JTAG_API int jtag_tovera_mode(jtag_node *node, uint32_t mode);

/**
 * \defgroup jtag_tovera_transfer bus transfers: jtag_tovera_write, jtag_tovera_read
 *
 * jtag_tovera_write() sends byte_count bytes of `data` to the bus from
 * `address` on; jtag_tovera_read() fills bytes 0 .. byte_count - 1 of `data`
 * from the bus and writes nowhere else. The node steps its own address from
 * one bus word to the next.
 *
 * Address phase: unless `address` is JTAG_NO_ADDRESS (0xFFFFFFFF), it is
 * first loaded into the address register (as jtag_tovera_address());
 * JTAG_NO_ADDRESS starts where the register stands. A failed address phase
 * returns its code at once: no data moves, `data` is untouched and no buffer
 * is obtained.
 *
 * Word mode (version 0): one scan of data_width bits per bus word of
 * data_width / 8 whole bytes; word i begins at byte i * (data_width / 8), so
 * with a width that is not a multiple of 8 neighbouring words share bits. No
 * bit at or past byte byte_count is read from or stored into `data`: a write
 * shifts 0 in their place, a read drops them. The transfer stops at the
 * first failed word and returns its code; the words before it were sent or
 * stored, the failed word's bytes are untouched after a failure at the lock
 * or the selection, and hold what the server left after a failed scan.
 *
 * Packed mode (any other version): one scan after the address phase. A write
 * sends words * data_width + 1 bits: a marker 1 at bit 0, the bytes of `data`
 * from bit 1 on, zeros after them. A read shifts in a marker 1 and zeros
 * over words * data_width + offset bits and takes byte k from reply bits
 * offset + 8k .. offset + 8k + 7. (words = byte_count rounded up to whole
 * words.) Zero-filled scratch buffers are obtained after the address phase
 * (one for a write, two for a read) and released before the call returns.
 * A read writes all byte_count bytes whatever the scan returned: all 0 when
 * nothing was captured, decoded from what the server left after a failed
 * data-register scan. A failed write cannot tell how much reached the node.
 *
 * Results: 0, or the code of the failed scan, or:
 * - JTAG_ERR_WRITE_BUFFER  (packed) the write stream or the read's shift-in
 *                          buffer was not obtained;
 * - JTAG_ERR_READ_BUFFER   (packed read) the reply buffer was not obtained.
 *                          In both cases the address phase was made, no data
 *                          scan follows, and a read leaves byte_count zeros.
 * - JTAG_ERR_SCAN          refusal, before any scan or allocation, with
 *                          `data` untouched, of a record that no transfer
 *                          can serve: data_width below 8 (no whole byte per
 *                          word), in either mode and for any byte_count;
 *                          in word mode a data_width above 255; in a packed
 *                          read a negative offset; in packed mode a scan
 *                          longer than 2^32 - 1 bits; and, when there is an
 *                          address phase, an address_width above 255.
 *
 * byte_count 0: only the address phase in word mode (no scan at all with
 * 0xFFFFFFFF); in packed mode the address phase and a scan of the marker
 * alone (write) or of offset bits (read). A negative byte_count, in either
 * mode, makes only the address phase and returns 0; no data scan, `data`
 * untouched.
 */

/**
 * \ingroup jtag_tovera_transfer
 * Sends bytes to the bus (see the bus transfers above).
 *
 * \param node        the record of an open bus-master node
 * \param address     the first byte address, or JTAG_NO_ADDRESS
 * \param data        byte_count bytes to send
 * \param byte_count  the bytes to send
 * \retval 0                      success
 * \retval JTAG_ERR_WRITE_BUFFER  (packed) the write stream was not obtained
 * \retval JTAG_ERR_SCAN          a refused record, or a failed scan
 * \return                        otherwise the code of the failed scan
 */
VYK_JTAG_API int jtag_tovera_write(jtag_node *node, uint32_t address, const void *data,
                                   int32_t byte_count);

/**
 * \ingroup jtag_tovera_transfer
 * Fills bytes from the bus (see the bus transfers above).
 *
 * \param node        the record of an open bus-master node
 * \param address     the first byte address, or JTAG_NO_ADDRESS
 * \param data        receives byte_count bytes
 * \param byte_count  the bytes to read
 * \retval 0                      success
 * \retval JTAG_ERR_WRITE_BUFFER  (packed) the shift-in buffer was not obtained
 * \retval JTAG_ERR_READ_BUFFER   (packed) the reply buffer was not obtained
 * \retval JTAG_ERR_SCAN          a refused record, or a failed scan
 * \return                        otherwise the code of the failed scan
 */
VYK_JTAG_API int jtag_tovera_read(jtag_node *node, uint32_t address, void *data,
                                  int32_t byte_count);

/* ---- Parallel I/O channel --------------------------------------------- */
/**
 * \addtogroup vyk_jtaglib
 * \par Parallel I/O channel
 * A parallel I/O node has two ports: outputs, which the host reads, and
 * inputs, which the host writes. Virtual instructions: 0 reads the outputs,
 * 1 writes the inputs, 2 and 3 give the first and the second port width
 * (11 bits each, 0 to 2047). Both ports are scanned over data_length bits,
 * the larger of the two widths. Every node of this kind is served alike,
 * whatever its version. The channel prints nothing of its own: the messages
 * are those of jtag_command(), whose codes are returned unchanged.
 *
 * Order of calls: jtag_init(); jtag_pio_init() if wanted; jtag_pio_status()
 * before the first read or write; then reads and writes in any order;
 * jtag_close().
 *
 * Port buffers: bit i of a port is bit (i % 8) of byte (i / 8). A buffer must
 * hold (data_length + 7) / 8 bytes for the data_length that the record holds
 * at the time of the call, also one the host wrote itself; for data_length
 * up to 32 a little-endian 32-bit word serves.
 */

/**
 * \ingroup jtag_pio_init
 * Does nothing and returns 0: reads no argument (node may be NULL or a record
 * that jtag_init never filled) and makes no server call. It does not read the
 * port widths; jtag_pio_status() does.
 *
 * \param node  not read
 * \retval 0    always
 */
VYK_JTAG_API int jtag_pio_init(jtag_node *node);

/**
 * \ingroup jtag_pio_status
 * Reads the two port widths into *first_width (instruction 2) and
 * *second_width (instruction 3), two 11-bit scans, each into a word set to 0
 * before it; sets node->data_length to the larger of the two; returns the
 * result of the second scan. first_width and second_width must not be NULL.
 *
 * A failed scan still stores its width: 0 when it failed at the lock or at
 * the selection, whatever the server left after a failed data-register scan.
 * data_length is set in every case. A failed first scan shows only in its
 * message and in its width: with the second scan good, the result is 0.
 * Writes data_length: not to be called beside any other call on the same
 * record. The node is released between the two scans.
 *
 * \param node          the record of an open parallel I/O node
 * \param first_width   receives the output port's width (instruction 2)
 * \param second_width  receives the input port's width (instruction 3)
 * \return              the result of the second scan, as jtag_command() returns it
 */
VYK_JTAG_API int jtag_pio_status(jtag_node *node, int32_t *first_width, int32_t *second_width);

/**
 * \ingroup jtag_pio_read_outputs
 * Captures data_length output bits into `outputs` (one scan of instruction
 * 0) and returns the scan's result (see jtag_command()). Bits of the buffer
 * after the data_length captured ones are left as they were. outputs NULL:
 * the scan still runs and nothing is stored. data_length 0, as jtag_init
 * leaves it, scans 0 bits.
 *
 * A negative data_length (only the host can have written one) is refused
 * with JTAG_ERR_SCAN: no server call is made, nothing is printed and the
 * buffer is untouched. Any other value is used as it stands.
 * On a failure at the lock or at the selection `outputs` is untouched; after
 * a failed data-register scan it holds whatever the server left in it.
 * Reads the record only; beside another call on the same record it fails
 * with JTAG_ERR_LOCK while that call holds the node (see Threads at the top
 * of this file).
 *
 * \param node     the record of an open parallel I/O node
 * \param outputs  NULL, or receives data_length output bits
 * \retval JTAG_ERR_SCAN  also: a negative data_length, no server call made
 * \return         the scan's result, as jtag_command() returns it
 */
VYK_JTAG_API int jtag_pio_read_outputs(jtag_node *node, void *outputs);

/**
 * \ingroup jtag_pio_write_inputs
 * Shifts data_length bits from `inputs` into the node (one scan of
 * instruction 1) and returns the scan's result; no byte of `inputs` past
 * the first (data_length + 7) / 8 is read. inputs NULL: the scan still runs
 * and shifts in zeros. data_length 0 scans 0 bits.
 *
 * A negative data_length is refused with JTAG_ERR_SCAN as for the read: no
 * server call, no message, nothing read from `inputs`.
 * After a failure at the lock or at the selection nothing was shifted in;
 * after a failed data-register scan the host cannot tell what the node took.
 * Reads the record only; beside another call on the same record it fails
 * with JTAG_ERR_LOCK while that call holds the node (see Threads at the top
 * of this file).
 *
 * \param node    the record of an open parallel I/O node
 * \param inputs  NULL (zeros), or the data_length bits to shift in
 * \retval JTAG_ERR_SCAN  also: a negative data_length, no server call made
 * \return        the scan's result, as jtag_command() returns it
 */
VYK_JTAG_API int jtag_pio_write_inputs(jtag_node *node, const void *inputs);

#ifdef __cplusplus
}
#endif

#endif /* VYK_JTAGLIB_H */
