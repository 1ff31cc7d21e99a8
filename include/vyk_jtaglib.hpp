// SPDX-License-Identifier: Apache-2.0
/**
 * \file
 * vyk_jtaglib.hpp: a C++17 interface to vyk_jtaglib, header only, over the
 * functions of vyk_jtaglib.h (link against the same library).
 *
 * \code
 *   vyk::jtag::Filter f;
 *   f.type = 2;                                        // a bus-master node
 *   // closed by its destructor:
 *   vyk::jtag::Node node = vyk::jtag::Node::open(f);
 *   vyk::jtag::Bus bus = node.bus();
 *   bus.write(0x1000, data.data(), data.size());
 *   std::vector<uint8_t> back = bus.read(0x1000, data.size());
 * \endcode
 *
 * Failures: a C call that returns a non-zero status throws vyk::jtag::Error,
 * a std::system_error whose code() holds the status in vyk::jtag::category()
 * and whose call() names the C function. Misuse found before any C call
 * throws the standard exceptions: std::logic_error for a Node (or a channel
 * of one) that is not open, std::invalid_argument for a buffer too short for
 * its scan, std::length_error for a count above INT32_MAX. The C library's
 * own messages still go to standard output.
 *
 * Lifetimes: a Node owns one open node and its record (on the heap, so that
 * moving a Node moves nothing the channels hold). Stream, Bus and Pio share
 * that record with their Node and stay valid when it is moved. The end of
 * the Node (its destructor, an assignment onto it, close()) closes the node;
 * a channel's calls after that throw std::logic_error and make no C call,
 * and a channel may be destroyed before or after its Node, in any order.
 *
 * Threads (the rules of vyk_jtaglib.h): a Node, with its channels, may move
 * between threads between calls. Calls that write the record (Node::open,
 * close(), bus(), stream(), pio(), Stream::calibrate, Bus::calibrate,
 * Bus::status, Pio::status) must not overlap any other call on the same
 * Node. The others only read it, but two of them on one Node do not take
 * turns: one that asks for the node's lock while the other holds it throws
 * Error with JTAG_ERR_LOCK. So one Node serves one thread at a time: for
 * parallel work open one Node per thread; Nodes share nothing but the node,
 * and their calls wait their turn at the server's node lock. A channel
 * object may be copied to another thread, but these rules still hold for
 * what it calls.
 */
#ifndef VYK_JTAGLIB_HPP
#define VYK_JTAGLIB_HPP

#include <algorithm>
#include <atomic>  // no longer used here; kept for programs that came to rely on it
#include <cassert> // the same
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "vyk_jtaglib.h"

/// The namespace of vyk_jtaglib's C++ interface.
namespace vyk {
/// The C++ interface over the functions of vyk_jtaglib.h (see vyk_jtaglib.hpp).
namespace jtag {

/// The address of a bus transfer that has no address phase: it goes on from
/// where the node's address register stands.
constexpr uint32_t no_address = JTAG_NO_ADDRESS;

/// The library's status codes, as error_code values of category().
enum class errc : int {
    hardware = JTAG_ERR_HARDWARE,         ///< JTAG_ERR_HARDWARE
    node = JTAG_ERR_NODE,                 ///< JTAG_ERR_NODE
    node_list = JTAG_ERR_NODE_LIST,       ///< JTAG_ERR_NODE_LIST
    lock = JTAG_ERR_LOCK,                 ///< JTAG_ERR_LOCK
    unlock = JTAG_ERR_UNLOCK,             ///< JTAG_ERR_UNLOCK
    instruction = JTAG_ERR_INSTRUCTION,   ///< JTAG_ERR_INSTRUCTION
    scan = JTAG_ERR_SCAN,                 ///< JTAG_ERR_SCAN
    write_buffer = JTAG_ERR_WRITE_BUFFER, ///< JTAG_ERR_WRITE_BUFFER
    read_buffer = JTAG_ERR_READ_BUFFER,   ///< JTAG_ERR_READ_BUFFER
};

namespace detail {

inline const char *status_name(int code) noexcept {
    switch (code) {
    case JTAG_ERR_HARDWARE:
        return "JTAG_ERR_HARDWARE";
    case JTAG_ERR_NODE:
        return "JTAG_ERR_NODE";
    case JTAG_ERR_NODE_LIST:
        return "JTAG_ERR_NODE_LIST";
    case JTAG_ERR_LOCK:
        return "JTAG_ERR_LOCK";
    case JTAG_ERR_UNLOCK:
        return "JTAG_ERR_UNLOCK";
    case JTAG_ERR_INSTRUCTION:
        return "JTAG_ERR_INSTRUCTION";
    case JTAG_ERR_SCAN:
        return "JTAG_ERR_SCAN";
    case JTAG_ERR_WRITE_BUFFER:
        return "JTAG_ERR_WRITE_BUFFER";
    case JTAG_ERR_READ_BUFFER:
        return "JTAG_ERR_READ_BUFFER";
    default:
        return nullptr;
    }
}

class Category final : public std::error_category {
public:
    const char *name() const noexcept override { return "vyk_jtag"; }
    // "JTAG_ERR_NODE (-96)"; "success" for 0; "code 203" for any other
    // value (jtag_close hands on the server's own codes).
    std::string message(int code) const override {
        if (code == 0) return "success";
        const char *n = status_name(code);
        if (n == nullptr) return "code " + std::to_string(code);
        return std::string(n) + " (" + std::to_string(code) + ")";
    }
};

} // namespace detail

/// The category "vyk_jtag" of the library's status codes. One object per
/// program (an inline function's static), as long as the header's inline
/// functions are not hidden in more than one shared object.
/// \return the category, whose message() gives "JTAG_ERR_NODE (-96)";
///         "success" for 0; "code 203" for any other value
inline const std::error_category &category() noexcept {
    static const detail::Category instance;
    return instance;
}

/// An error_code of category() for one of the library's status codes.
/// \param e  the status code
/// \return   the error_code
inline std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), category()};
}

/// A C call that failed. code(): its status in category(); call(): the C
/// function ("jtag_init"), a string that must outlive the exception (this
/// header passes literals); what(): "jtag_init: JTAG_ERR_NODE (-96)".
class Error : public std::system_error {
public:
    /// \param status  the C call's non-zero status
    /// \param call    the C function's name, a string that outlives the exception
    Error(int status, const char *call)
        : std::system_error(status, category(), call), call_(call) {}
    /// \return the C function's name
    const char *call() const noexcept { return call_; }

private:
    const char *call_; // a string literal: copying the exception cannot throw
};

namespace detail {

inline void check(int status, const char *call) {
    if (status != 0) throw Error(status, call);
}

inline int32_t count32(size_t n, const char *what) {
    if (n > size_t(std::numeric_limits<int32_t>::max()))
        throw std::length_error(std::string("vyk::jtag: ") + what + " is above INT32_MAX");
    return int32_t(n);
}

inline std::string name_of(const char (&field)[32]) {
    const void *nul = std::memchr(field, 0, sizeof field);
    const size_t n = nul ? size_t(static_cast<const char *>(nul) - field) : sizeof field;
    return std::string(field, n);
}

// What a Node and its channels share: the record and whether its node is
// open. It lives as long as the last of them; only the Node opens and closes
// the node.
struct NodeState {
    jtag_node record{};
    bool open = false;
};

[[noreturn]] inline void not_open() { throw std::logic_error("vyk::jtag: the node is not open"); }

// The part of every channel object: a shared reference to its Node's state,
// which keeps the record alive after the Node has gone.
class ChannelRef {
protected:
    explicit ChannelRef(std::shared_ptr<NodeState> state) noexcept : state_(std::move(state)) {}
    // Copies only: a channel moved from still refers to its node, as before.
    ChannelRef(const ChannelRef &) noexcept = default;
    ChannelRef &operator=(const ChannelRef &) noexcept = default;

    const jtag_node &record() const noexcept { return state_->record; }
    // The record for a C call; throws std::logic_error once the Node has
    // closed the node (close(), its destructor, an assignment onto it).
    jtag_node *open_record() const {
        if (!state_->open) not_open();
        return &state_->record;
    }

private:
    std::shared_ptr<NodeState> state_;
};

} // namespace detail

/// The filters of jtag_init. A text filter matches a name that contains it
/// (case-sensitive); an empty one matches any name, an absent name included
/// (it is passed as NULL). type and instance: -1 (any negative) matches any.
struct Filter {
    std::string hardware;  ///< text filter on the hardware name
    std::string server;    ///< text filter on the server name
    std::string port;      ///< text filter on the port name
    std::string device;    ///< text filter on the device name
    int32_t type = -1;     ///< the node's type, or -1 (any negative) for any
    int32_t instance = -1; ///< the node's instance, or -1 (any negative) for any
    std::string app_name;  ///< passed to the server as it stands ("" when empty)
    bool verbose = false;  ///< the library lists the nodes it scans on standard output
};

class Stream;
class Bus;
class Pio;

/// One open node. Move-only; the destructor closes the node (ignoring a
/// failure of the close), close() does it explicitly and throws on failure.
/// A default-constructed or moved-from Node holds no node.
class Node {
public:
    /// A Node that holds no node.
    Node() noexcept = default;
    /// Takes over `other`'s node; `other` then holds none.
    /// \param other  the Node moved from
    Node(Node &&other) noexcept = default;
    /// Closes this Node's node, if any, and takes over `other`'s.
    /// \param other  the Node moved from
    /// \return       this Node
    Node &operator=(Node &&other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    /// Closes the node (ignoring a failure of the close).
    ~Node() { release(); }

    /// jtag_init with the filter's arguments. Throws Error on any non-zero
    /// status and leaves no node open: after JTAG_ERR_UNLOCK for a node that
    /// matched (open, with the chain not released) that node is closed first.
    /// \param filter  the filters of jtag_init
    /// \return        the open node
    static Node open(const Filter &filter) {
        Node n;
        n.state_ = std::make_shared<detail::NodeState>();
        jtag_node &r = n.state_->record;
        const int status = jtag_init(text(filter.hardware), text(filter.server), text(filter.port),
                                     text(filter.device), filter.type, filter.instance,
                                     filter.app_name.c_str(), filter.verbose ? 1 : 0, &r);
        if (status != 0) {
            if (status == JTAG_ERR_UNLOCK && r.handle != nullptr) jtag_close(&r);
            throw Error(status, "jtag_init");
        }
        n.state_->open = true;
        return n;
    }

    /// jtag_close. Throws Error with the server's code when the close fails;
    /// the node counts as closed either way (nothing closes it again). A Node
    /// that holds no open node: nothing happens.
    void close() {
        if (!is_open()) return;
        state_->open = false;
        detail::check(jtag_close(&state_->record), "jtag_close");
    }

    /// The open node's record, for C calls of vyk_jtaglib.h made beside this
    /// class. It stays where it is while the Node lives (also when the Node
    /// is moved); closing stays with the Node: never pass it to jtag_close.
    /// Throws std::logic_error when the Node holds no open node.
    /// \return the record
    jtag_node &record() { return *open_record(); }

    /// \return whether the Node holds an open node
    bool is_open() const noexcept { return state_ && state_->open; }
    /// \return is_open()
    explicit operator bool() const noexcept { return is_open(); }

    /// \name Identity and names
    /// \{

    /// Identity and names, as jtag_init found them (0 and "" for a Node that
    /// never held one).
    /// \return the record's field of that name
    uint8_t instance_id() const noexcept { return rec().instance_id; }
    uint16_t manufacturer_id() const noexcept { return rec().manufacturer_id; }
    uint8_t type_id() const noexcept { return rec().type_id; }
    uint8_t version() const noexcept { return rec().version; }
    std::string hardware_name() const { return detail::name_of(rec().hardware_name); }
    std::string server_name() const { return detail::name_of(rec().server_name); }
    std::string port_name() const { return detail::name_of(rec().port_name); }
    std::string device_name() const { return detail::name_of(rec().device_name); }
    /// \}
    /// \name Channel figures
    /// \{

    /// The channel figures of the record, as the set-up calls left them.
    /// \return the record's field of that name
    int32_t offset() const noexcept { return rec().offset; }
    int32_t data_length() const noexcept { return rec().data_length; }
    uint32_t address_width() const noexcept { return rec().address_width; }
    int32_t data_width() const noexcept { return rec().data_width; }
    uint32_t mode_width() const noexcept { return rec().mode_width; }
    /// \}

    /// jtag_command: one scan of `length` bits of virtual instruction
    /// `instruction`. write_bits: the bits shifted in, bit i in bit i % 8 of
    /// byte i / 8; empty shifts in zeros, otherwise it must hold at least
    /// (length + 7) / 8 bytes (std::invalid_argument) and bytes past them are
    /// not read. Returns the (length + 7) / 8 bytes captured, bits past
    /// `length` 0. On a failure throws Error and the captured bits are
    /// dropped, also after JTAG_ERR_UNLOCK (a good scan whose release
    /// failed). Writes nothing to the record; still one thread at a time:
    /// beside another call on the same Node it throws JTAG_ERR_LOCK while
    /// that call holds the node, rather than wait. Open a Node per thread.
    /// \param instruction  the virtual instruction
    /// \param length       the bits of the scan
    /// \param write_bits   the bits shifted in, or empty for zeros
    /// \return             the (length + 7) / 8 bytes captured
    std::vector<uint8_t> command(uint32_t instruction, uint32_t length,
                                 const std::vector<uint8_t> &write_bits = {}) {
        jtag_node *r = open_record();
        const size_t bytes = (size_t(length) + 7) / 8;
        if (!write_bits.empty() && write_bits.size() < bytes)
            throw std::invalid_argument("vyk::jtag::Node::command: write_bits holds fewer than "
                                        "(length + 7) / 8 bytes");
        std::vector<uint8_t> read_bits(bytes);
        detail::check(jtag_command(r, instruction, length,
                                   write_bits.empty() ? nullptr : write_bits.data(),
                                   read_bits.data()),
                      "jtag_command");
        return read_bits;
    }

    /// \name Channels
    /// \{

    /// The channels: each runs its set-up first (see the class) and throws
    /// Error when it fails. Writes the record.
    /// \return the channel of this Node
    inline Stream stream();
    inline Bus bus();
    inline Pio pio();
    /// \}

private:
    static const char *text(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

    const jtag_node &rec() const noexcept {
        static const jtag_node none{};
        return state_ ? state_->record : none;
    }
    jtag_node *open_record() {
        if (!is_open()) detail::not_open();
        return &state_->record;
    }
    // Closes the node (a failure ignored) and lets go of the state, which
    // lives on, closed, for as long as a channel holds it.
    void release() noexcept {
        if (!state_) return;
        if (state_->open) {
            state_->open = false;
            jtag_close(&state_->record);
        }
        state_.reset();
    }

    std::shared_ptr<detail::NodeState> state_;
};

/// The byte-stream channel of a Node (jtag_brennic_*). Node::stream()
/// calibrates a version 1 node (jtag_brennic_get_offset) and then clears the
/// stall (jtag_brennic_clearstall), the scans of jtag_brennic_init, but throws
/// on a failure of either; a failure of the calibration's first two scans
/// shows only in the library's message and in offset() and data_length(). A
/// node of another version is not calibrated: call calibrate() where wanted.
///
/// A transfer that fails throws Error and drops its partial results: a
/// per-character (version 0) call reports no count after a failed scan, and a
/// packed call's count comes from a failed scan. The characters before the
/// failure may have been sent or taken from the node: the stream is then out
/// of step with the node. The transfers only read the record; still one
/// thread at a time (beside another call on the same Node they throw
/// JTAG_ERR_LOCK rather than wait): a terminal that sends in one thread and
/// receives in another opens a Node for each.
class Stream : detail::ChannelRef {
public:
    /// What a write reports.
    struct WriteResult {
        int32_t available = 0;   ///< the valid bit of the last reply: a character waits
        int32_t flag_index = -1; ///< the first slot whose reply had the flag bit set, or -1
    };
    /// What a read or a transfer reports.
    struct ReadResult {
        std::vector<uint8_t> data; ///< the characters received, one byte each
        int32_t received = 0;      ///< as jtag_brennic_read counts it (see read())
        int32_t flag_index = -1;   ///< the first slot whose reply had the flag bit set, or -1
    };
    /// The FIFO depths.
    struct Status {
        int32_t write_depth = 0; ///< host-to-design FIFO (status bits 3..0)
        int32_t read_depth = 0;  ///< design-to-host FIFO (status bits 7..4)
    };

    /// \return the record's offset, as the set-up or calibrate() left it
    int32_t offset() const noexcept { return record().offset; }
    /// \return the record's data_length (slot bits), as the set-up or calibrate() left it
    int32_t data_length() const noexcept { return record().data_length; }

    /// jtag_brennic_get_offset: measures offset and data_length, on a node of
    /// any version. Throws Error for the result of its last scan. Writes the
    /// record.
    void calibrate() {
        detail::check(jtag_brennic_get_offset(open_record()), "jtag_brennic_get_offset");
    }

    /// jtag_brennic_status: the two FIFO depths (1 to 32768).
    /// \return the depths
    Status status() {
        Status s;
        detail::check(jtag_brennic_status(open_record(), &s.write_depth, &s.read_depth),
                      "jtag_brennic_status");
        return s;
    }

    /// jtag_brennic_clearstall. After a write whose flag_index f is not -1,
    /// clear the stall and send again from character f.
    void clear_stall() {
        detail::check(jtag_brennic_clearstall(open_record()), "jtag_brennic_clearstall");
    }

    /// jtag_brennic_write of `count` characters (std::length_error above
    /// INT32_MAX). An empty write makes no scan and reports available 0.
    /// \param data   the characters, one byte each
    /// \param count  how many
    /// \return       the valid bit of the last reply and the flag index
    WriteResult write(const void *data, size_t count) {
        jtag_node *r = open_record();
        WriteResult w;
        detail::check(jtag_brennic_write(r, data, detail::count32(count, "the write count"),
                                         &w.available, &w.flag_index),
                      "jtag_brennic_write");
        return w;
    }
    /// The same with the bytes of `data`.
    /// \param data  the characters
    /// \return      as write(const void *, size_t)
    WriteResult write(const std::vector<uint8_t> &data) { return write(data.data(), data.size()); }
    /// The same with the characters of `text`.
    /// \param text  the characters
    /// \return      as write(const void *, size_t)
    WriteResult write(std::string_view text) { return write(text.data(), text.size()); }

    /// jtag_brennic_read of up to `max` characters. data holds the characters
    /// stored, at most max: one per valid slot below max, in order (the bits
    /// after each character in a packed slot are dropped). received is the C
    /// count: read(0) is a poll whose received is the valid bit, with no data.
    /// \param max  the most characters to receive
    /// \return     the characters, the count and the flag index
    ReadResult read(int32_t max) { return receive(nullptr, 0, max, false); }

    /// jtag_brennic_transfer: sends `data` and asks for up to `max`
    /// characters in the same scans. A version 0 node stops at the first reply
    /// without the valid bit: the characters after it are not sent (received
    /// says how many scans were made, data holds at most max characters).
    /// \param data   the characters to send, one byte each
    /// \param count  how many
    /// \param max    the most characters to receive
    /// \return       the characters received, the count and the flag index
    ReadResult transfer(const void *data, size_t count, int32_t max) {
        return receive(data, count, max, true);
    }
    /// The same with the bytes of `data`.
    /// \param data  the characters to send
    /// \param max   the most characters to receive
    /// \return      as transfer(const void *, size_t, int32_t)
    ReadResult transfer(const std::vector<uint8_t> &data, int32_t max) {
        return transfer(data.data(), data.size(), max);
    }
    /// The same with the characters of `text`.
    /// \param text  the characters to send
    /// \param max   the most characters to receive
    /// \return      as transfer(const void *, size_t, int32_t)
    ReadResult transfer(std::string_view text, int32_t max) {
        return transfer(text.data(), text.size(), max);
    }

private:
    friend class Node;
    explicit Stream(std::shared_ptr<detail::NodeState> state) noexcept
        : ChannelRef(std::move(state)) {}

    ReadResult receive(const void *data, size_t count, int32_t max, bool transfer) {
        jtag_node *r = open_record();
        const int32_t n = detail::count32(count, "the write count");
        // Bytes the library stores per character, from the record as it
        // stands now.
        const size_t slot =
            r->version == 0 ? 1 : size_t(std::max<int64_t>((int64_t(r->data_length) + 5) / 8, 1));
        std::vector<uint8_t> buffer(size_t(std::max<int32_t>(max, 0)) * slot);
        ReadResult res;
        void *into = buffer.empty() ? nullptr : buffer.data();
        if (transfer)
            detail::check(
                jtag_brennic_transfer(r, data, n, into, max, &res.received, &res.flag_index),
                "jtag_brennic_transfer");
        else
            detail::check(jtag_brennic_read(r, into, max, &res.received, &res.flag_index),
                          "jtag_brennic_read");
        // Never more than were stored: a per-character transfer counts its
        // scans, and a poll counts the valid bit.
        const int32_t stored = std::max<int32_t>(std::min(res.received, max), 0);
        res.data.resize(size_t(stored));
        for (size_t i = 0; i < res.data.size(); ++i) res.data[i] = buffer[i * slot];
        return res;
    }
};

/// The bus-master channel of a Node (jtag_tovera_*). Node::bus() reads the
/// three register widths (jtag_tovera_status) and calibrates a version 1 node
/// (jtag_tovera_get_offset), the scans of jtag_tovera_init, but throws on a
/// failure of either. The node is released between the scans of one call, so
/// another client may move the address register in between.
class Bus : detail::ChannelRef {
public:
    /// \name Widths and offset
    /// \{

    /// The record's figures, as the set-up, status() or calibrate() left them.
    /// \return the record's field of that name
    uint32_t address_width() const noexcept { return record().address_width; }
    int32_t data_width() const noexcept { return record().data_width; }
    uint32_t mode_width() const noexcept { return record().mode_width; }
    int32_t offset() const noexcept { return record().offset; }
    /// \}

    /// jtag_tovera_status again: the widths. Writes the record.
    void status() { detail::check(jtag_tovera_status(open_record()), "jtag_tovera_status"); }
    /// jtag_tovera_get_offset, on a node of any version. Writes the record.
    void calibrate() {
        detail::check(jtag_tovera_get_offset(open_record()), "jtag_tovera_get_offset");
    }
    /// jtag_tovera_address: loads the address register.
    /// \param address  the byte address
    void set_address(uint32_t address) {
        detail::check(jtag_tovera_address(open_record(), address), "jtag_tovera_address");
    }
    /// jtag_tovera_mode: loads the mode register.
    /// \param mode  the mode (bit 0: hold the address)
    void set_mode(uint32_t mode) {
        detail::check(jtag_tovera_mode(open_record(), mode), "jtag_tovera_mode");
    }

    /// jtag_tovera_write of `size` bytes from `address` on (no_address: from
    /// where the address register stands); std::length_error above
    /// INT32_MAX. On a failure throws Error: how much reached the bus is not
    /// known (the words before a failed one, in word mode).
    /// \param address  the first byte address, or no_address
    /// \param data     the bytes
    /// \param size     how many
    void write(uint32_t address, const void *data, size_t size) {
        jtag_node *r = open_record();
        detail::check(jtag_tovera_write(r, address, data, detail::count32(size, "the byte count")),
                      "jtag_tovera_write");
    }
    /// The same with the bytes of `data`.
    /// \param address  the first byte address, or no_address
    /// \param data     the bytes
    void write(uint32_t address, const std::vector<uint8_t> &data) {
        write(address, data.data(), data.size());
    }

    /// jtag_tovera_read of `size` bytes; on a failure throws Error and the
    /// bytes are dropped.
    /// \param address  the first byte address, or no_address
    /// \param size     how many bytes
    /// \return         the bytes read
    std::vector<uint8_t> read(uint32_t address, size_t size) {
        std::vector<uint8_t> data(size);
        read(address, data.data(), size);
        return data;
    }
    /// The same into the caller's `data`, which must hold `size` bytes; no
    /// byte past them is written. On a failure throws Error and `data` holds
    /// what jtag_tovera_read left there: untouched after a failed address
    /// phase or a refusal (JTAG_ERR_SCAN before any scan); in packed mode all
    /// `size` bytes otherwise (zeros after a buffer failure or where nothing
    /// was captured, what the server left after a failed scan); in word mode
    /// the words before the failed one, the failed word's bytes untouched
    /// after a lock or selection failure and as the server left them after a
    /// failed scan.
    /// \param address  the first byte address, or no_address
    /// \param data     receives the bytes
    /// \param size     how many bytes
    void read(uint32_t address, void *data, size_t size) {
        jtag_node *r = open_record();
        detail::check(jtag_tovera_read(r, address, data, detail::count32(size, "the byte count")),
                      "jtag_tovera_read");
    }

private:
    friend class Node;
    explicit Bus(std::shared_ptr<detail::NodeState> state) noexcept
        : ChannelRef(std::move(state)) {}
};

/// The parallel I/O channel of a Node (jtag_pio_*). Node::pio() runs
/// jtag_pio_init and reads the two port widths (jtag_pio_status), which also
/// sets the scan length. A failure of the first of its two scans shows only
/// in the library's message and in outputs_width() (0 after a failure at the
/// lock or the selection). Ports are bit strings: bit i of a port is bit i % 8
/// of byte i / 8. Reads and writes only read the record, status() writes it.
class Pio : detail::ChannelRef {
public:
    /// The port widths.
    struct Status {
        int32_t outputs_width = 0; ///< bits, 0 to 2047 (instruction 2)
        int32_t inputs_width = 0;  ///< bits, 0 to 2047 (instruction 3)
    };

    /// \name Port widths
    /// \{

    /// As the last status() (or pio()) read them.
    /// \return the width in bits
    int32_t outputs_width() const noexcept { return widths_.outputs_width; }
    int32_t inputs_width() const noexcept { return widths_.inputs_width; }
    /// \}
    /// The scan length of both ports: the larger width.
    /// \return the record's data_length
    int32_t data_length() const noexcept { return record().data_length; }

    /// jtag_pio_status: reads the widths again and sets the scan length.
    /// Writes the record.
    /// \return the widths
    Status status() {
        Status s;
        detail::check(jtag_pio_status(open_record(), &s.outputs_width, &s.inputs_width),
                      "jtag_pio_status");
        widths_ = s;
        return s;
    }

    /// jtag_pio_read_outputs: the (data_length() + 7) / 8 bytes of the
    /// outputs, bits past the scan length 0. On a failure throws Error and
    /// the bits are dropped.
    /// \return the outputs
    std::vector<uint8_t> read() {
        jtag_node *r = open_record();
        std::vector<uint8_t> outputs(port_bytes(*r));
        detail::check(jtag_pio_read_outputs(r, outputs.empty() ? nullptr : outputs.data()),
                      "jtag_pio_read_outputs");
        return outputs;
    }

    /// jtag_pio_write_inputs: shifts data_length() bits in; missing bytes of
    /// a shorter `inputs` are zeros, bytes past the scan length are not read.
    /// After a failed scan (Error) the host cannot tell what the node took.
    /// \param inputs  the bits, bit i in bit i % 8 of byte i / 8
    void write(const std::vector<uint8_t> &inputs) {
        jtag_node *r = open_record();
        const size_t need = port_bytes(*r);
        if (inputs.size() >= need) {
            detail::check(jtag_pio_write_inputs(r, inputs.empty() ? nullptr : inputs.data()),
                          "jtag_pio_write_inputs");
            return;
        }
        std::vector<uint8_t> padded(inputs);
        padded.resize(need);
        detail::check(jtag_pio_write_inputs(r, padded.data()), "jtag_pio_write_inputs");
    }
    /// The same with the bits of `value` (bit 0 first) and zeros above bit 63.
    /// \param value  the bits
    void write(uint64_t value) {
        std::vector<uint8_t> bytes(8);
        for (size_t i = 0; i < 8; ++i) bytes[i] = uint8_t(value >> (8 * i));
        write(bytes);
    }

private:
    friend class Node;
    Pio(std::shared_ptr<detail::NodeState> state, Status widths) noexcept
        : ChannelRef(std::move(state)), widths_(widths) {}

    // A negative scan length (the library refuses it) takes no buffer.
    static size_t port_bytes(const jtag_node &r) {
        return r.data_length <= 0 ? 0 : (size_t(r.data_length) + 7) / 8;
    }

    Status widths_;
};

inline Stream Node::stream() {
    jtag_node *r = open_record();
    if (r->version == 1) detail::check(jtag_brennic_get_offset(r), "jtag_brennic_get_offset");
    detail::check(jtag_brennic_clearstall(r), "jtag_brennic_clearstall");
    return Stream(state_);
}

inline Bus Node::bus() {
    jtag_node *r = open_record();
    detail::check(jtag_tovera_status(r), "jtag_tovera_status");
    if (r->version == 1) detail::check(jtag_tovera_get_offset(r), "jtag_tovera_get_offset");
    return Bus(state_);
}

inline Pio Node::pio() {
    jtag_node *r = open_record();
    detail::check(jtag_pio_init(r), "jtag_pio_init");
    Pio::Status s;
    detail::check(jtag_pio_status(r, &s.outputs_width, &s.inputs_width), "jtag_pio_status");
    return Pio(state_, s);
}

} // namespace jtag
} // namespace vyk

namespace std {
template <>
struct is_error_code_enum<vyk::jtag::errc> : true_type {};
} // namespace std

#endif /* VYK_JTAGLIB_HPP */
