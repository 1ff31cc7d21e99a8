// SPDX-License-Identifier: Apache-2.0
// The wire protocol between the stand-in client library and vyk-jtag-server:
// one request, one reply, in order, on a stream socket.
//
// Every message is a frame: a 32-bit little-endian body length, then the
// body. The first byte of a body is its type. All integers are little-endian.
//
//   on connect   server -> client  server_hello: magic, version, whether the
//                                  connection is sealed (TCP), whether it
//                                  has AES-256-GCM, a 32-byte nonce
//                client -> server  client_hello: magic, version, session key
//                                  (0: a new session), pid, program name;
//                                  when sealed, the cipher, its own nonce and
//                                  its proof of the secret (auth.hpp)
//                server -> client  welcome: code (0, or why refused), session
//                                  key, message; when sealed and accepted,
//                                  the server's proof
//   then         client -> server  request: one kji_* call
//                server -> client  reply: its result
//
// On a sealed connection every frame after the welcome travels in sealed
// records (seal.hpp).
//
// A decoder never trusts a byte: each length is checked against what is left
// of the body and against its limit before any memory is taken for it.
#ifndef VYK_SIM_PROTOCOL_HPP
#define VYK_SIM_PROTOCOL_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyk_sim/board.hpp"
#include "vyk_sim/ops.hpp"

namespace vyk_sim::protocol {

// Version 3: a request carries its write window's trailing zero bytes as a
// count (Request::zeros).
constexpr uint16_t version = 3;
constexpr uint32_t client_magic = 0x434b5956; // "VYKC"
constexpr uint32_t server_magic = 0x534b5956; // "VYKS"

// The largest frame body: admits the largest packed transfer that the
// library makes for a 16 MiB block (a bus read of 16 MiB is 128 Mibit plus a
// few bits of framing) with room to spare; scans beyond it are refused by
// the client before they are sent.
constexpr uint32_t max_frame = (64u << 20) + 4096;
// The largest hello or welcome frame, accepted before a peer is known.
constexpr uint32_t max_hello = 1024;
// The largest name or text field, claims and list entries in one message.
constexpr uint32_t max_text = 256;
constexpr uint32_t max_claims = 64;
constexpr uint32_t max_list = 16;
// The largest bit window (write or read) of one scan: its bytes fit a frame.
constexpr uint64_t max_window_bits = uint64_t(max_frame - 1024) * 8;

enum class Type : uint8_t {
    server_hello = 1,
    client_hello = 2,
    welcome = 3,
    request = 4,
    reply = 5,
};

constexpr size_t nonce_size = 32;
constexpr size_t mac_size = 32;

// A hello of another version is decoded up to its version only: past it,
// the layout is that version's.
struct ServerHello {
    uint16_t version = protocol::version;
    bool sealed = false;
    bool aes = false;
    std::array<uint8_t, nonce_size> nonce{};
};

// Cipher values as in seal.hpp.
struct ClientHello {
    uint16_t version = protocol::version;
    uint64_t session = 0;
    uint32_t pid = 0;
    std::string name;
    bool sealed = false;
    uint8_t cipher = 0;
    std::array<uint8_t, nonce_size> nonce{};
    std::array<uint8_t, mac_size> mac{}; // the body's last bytes
};

struct Welcome {
    int32_t code = 0;
    uint64_t session = 0;
    std::string message;
    bool has_mac = false;
    std::array<uint8_t, mac_size> mac{}; // the body's last bytes
};

// One kji_* call. `target` is the chain or handle (the server's value). `a`
// holds the operation's scalar arguments in their slots on the wire: its
// named arguments (Args below, made from the table in vyk_sim/ops.hpp) fill
// them in order, and the rest are 0; read and write them with request() and
// args(). `present` says which of its pointers were given (so that the server
// answers a missing one as the embedded board would). `bits` views the bits
// written by a scan, and `zeros` counts zero bytes after them: the write
// window is bits_size + zeros bytes. Encoding carries trailing zero bytes of
// `bits` in the count too; a decoded request views only the bytes carried.
constexpr size_t max_arguments = 8;
struct Request {
    Op op = Op::get_hardware;
    uint64_t target = 0;
    std::array<uint32_t, max_arguments> a{};
    uint8_t present = 0;
    std::optional<std::string> text;
    std::vector<KJI_CLAIM> claims;
    const uint8_t *bits = nullptr;
    uint32_t bits_size = 0;
    uint32_t zeros = 0;
};

// Bits of Request::present; which ones an operation uses is in its row of
// the table.
enum Present : uint8_t {
    p_count = 1,  // the count of a list
    p_list = 2,   // the list (hardware, devices, node ids)
    p_handle = 4, // open_node's handle out-parameter
    p_claims = 8, // open_node's claims
    p_out = 16,   // the word answered (node_info, captured)
    p_write = 32, // access_dr's write bits
    p_read = 64,  // access_dr's read bits
};

// What a reply carries besides its code.
enum class Answer : uint8_t {
    none,     // nothing
    hardware, // count, and entries of (chain, three names)
    devices,  // count, and entries of (id, name)
    node_ids, // count, and entries of (id)
    handle,   // value
    word,     // count: one 32-bit word
    bits,     // the captured bits
};

// The named arguments of each operation: Args<Op::lock>{} has the fields
// timeout_ms and pack_style, each a uint32_t.
template <Op op>
struct Args;
#define VYK_SIM_ITEM(name) uint32_t name = 0;
#define VYK_SIM_OP(op, arguments, pointers, answer)                                                \
    template <>                                                                                    \
    struct Args<Op::op> {                                                                          \
        VYK_SIM_EACH(arguments)                                                                    \
    };
VYK_SIM_OPS(VYK_SIM_OP)
#undef VYK_SIM_OP
#undef VYK_SIM_ITEM

// The fields of Args<op> in their order on the wire, with their names.
template <class A>
struct Field {
    const char *name;
    uint32_t A::*member;
};
template <class A, class... F>
constexpr std::array<Field<A>, sizeof...(F)> fields_of(int, F... f) {
    return {{f...}};
}
template <Op op>
struct ArgFields;
#define VYK_SIM_ITEM(name)                                                                         \
    , Field<A> { #name, &A::name }
#define VYK_SIM_OP(op, arguments, pointers, answer)                                                \
    template <>                                                                                    \
    struct ArgFields<Op::op> {                                                                     \
        using A = Args<Op::op>;                                                                    \
        static constexpr auto list = fields_of<A>(0 VYK_SIM_EACH(arguments));                      \
        static_assert(list.size() <= max_arguments, "more arguments than a request has slots");    \
    };
VYK_SIM_OPS(VYK_SIM_OP)
#undef VYK_SIM_OP
#undef VYK_SIM_ITEM

// A request of `op` on `target` with its arguments in their slots.
template <Op op>
Request request(uint64_t target, const Args<op> &args, uint8_t present = 0) {
    Request r;
    r.op = op;
    r.target = target;
    const auto &f = ArgFields<op>::list;
    for (size_t k = 0; k < f.size(); ++k) r.a[k] = args.*(f[k].member);
    r.present = present;
    return r;
}

// The arguments of a request of `op` (r.op is op), by name.
template <Op op>
Args<op> args(const Request &r) {
    Args<op> a;
    const auto &f = ArgFields<op>::list;
    for (size_t k = 0; k < f.size(); ++k) a.*(f[k].member) = r.a[k];
    return a;
}

// An operation as the table describes it, for code that walks every one.
struct OpInfo {
    Op op;
    const char *name;                                  // "kji_lock"
    std::array<const char *, max_arguments> arguments; // in their slots
    size_t argument_count;
    uint8_t pointers; // the bits of Present it may set
    Answer answer;
};

template <Op op>
constexpr OpInfo describe(uint8_t pointers, Answer answer) {
    OpInfo info{op, op_names[size_t(op)], {}, ArgFields<op>::list.size(), pointers, answer};
    for (size_t k = 0; k < info.argument_count; ++k)
        info.arguments[k] = ArgFields<op>::list[k].name;
    return info;
}

#define VYK_SIM_ITEM(name) | p_##name
#define VYK_SIM_OP(op, arguments, pointers, answer)                                                \
    describe<Op::op>(uint8_t(0 VYK_SIM_EACH(pointers)), Answer::answer),
inline constexpr std::array<OpInfo, op_count> op_table = {{VYK_SIM_OPS(VYK_SIM_OP)}};
#undef VYK_SIM_OP
#undef VYK_SIM_ITEM

// The description of `op` (an operation the table has).
constexpr const OpInfo &op_info(Op op) { return op_table[size_t(op)]; }

// One entry of a returned list: a hardware entry (chain, three names), a
// device (id, name) or a node id.
struct Entry {
    uint64_t id = 0;
    std::array<std::optional<std::string>, 3> names;
};

struct Reply {
    int32_t code = 0;
    uint64_t value = 0; // open_node's handle
    uint32_t count = 0; // a list's count, or the word answered
    std::vector<Entry> entries;
    const uint8_t *bits = nullptr; // access_dr's captured bits
    uint32_t bits_size = 0;
};

// Whether a reply, sent with `bits_size` bytes of bits, carries nothing but
// what its operation answers.
inline bool answers_only(Op op, const Reply &m, size_t bits_size) {
    const Answer a = op_info(op).answer;
    const bool list = a == Answer::hardware || a == Answer::devices || a == Answer::node_ids;
    return (list || a == Answer::word || m.count == 0) && (list || m.entries.empty()) &&
           (a == Answer::handle || m.value == 0) && (a == Answer::bits || bits_size == 0);
}

// Bytes of a bit window.
constexpr uint64_t bytes_of(uint64_t bits) { return (bits + 7) / 8; }

// Encoding appends a whole frame (length and body) to `out`. A reply's bits
// are not copied: they follow the encoded frame on the wire, and the frame's
// length counts them (encode_reply returns where they go).
void encode(std::vector<uint8_t> &out, const ServerHello &m);
void encode(std::vector<uint8_t> &out, const ClientHello &m);
void encode(std::vector<uint8_t> &out, const Welcome &m);
void encode(std::vector<uint8_t> &out, const Request &m);
// A request's frame without the bits it carries, which follow it on the wire
// (the frame's length counts them): answers where they start and how many
// there are (its trailing zero bytes go as the count).
struct Carried {
    const uint8_t *bits;
    uint32_t size;
};
Carried encode_head(std::vector<uint8_t> &out, const Request &m);
void encode_reply(std::vector<uint8_t> &out, const Reply &m, uint32_t bits_size);

// Decoding takes one frame body. It answers false on any malformed body, with
// `why` saying what was wrong. Views (bits) point into `body`.
bool decode(const uint8_t *body, size_t n, ServerHello &m, std::string &why);
bool decode(const uint8_t *body, size_t n, ClientHello &m, std::string &why);
bool decode(const uint8_t *body, size_t n, Welcome &m, std::string &why);
bool decode(const uint8_t *body, size_t n, Request &m, std::string &why);
bool decode(const uint8_t *body, size_t n, Reply &m, std::string &why);

// The length of the frame whose first four bytes are `head`.
uint32_t frame_length(const uint8_t *head);

} // namespace vyk_sim::protocol

#endif
