// SPDX-License-Identifier: Apache-2.0
// The frames between a board and the peers that play the design side of its
// nodes (sim/peers/). Little-endian throughout. Every frame is
//
//   u32 body length, u8 type, body
//
// The board connects, sends hello and waits for the peer's hello; then one
// request, one answer, in order. An answer's type is its request's type with
// bit 7 set, or `error` (body: a line of text) when the peer refuses it.
//
//   hello       board: "VYKP", u16 version, u8 role, u8 0
//               peer:  "VYKP", u16 version, u16 0
//   read        u64 address, u32 size       -> exactly `size` bytes
//   write       u64 address, bytes          -> empty
//   stream      u32 most, bytes to the design -> at most `most` bytes for the host
//   port_write  u32 width, (width + 7) / 8 bytes -> empty
//   port_read   u32 width                   -> exactly (width + 7) / 8 bytes
#ifndef VYK_SIM_PEER_CODEC_HPP
#define VYK_SIM_PEER_CODEC_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyk_sim::peer_codec {

constexpr uint16_t version = 1;
constexpr size_t header_bytes = 5;
// The most data bytes that one request carries or asks for.
constexpr uint32_t max_data = uint32_t(1) << 20;
// The longest body of any frame: data and the fields before it.
constexpr uint32_t max_body = max_data + 16;
// The longest error text that the board takes from a peer.
constexpr uint32_t max_error = 1024;

enum Type : uint8_t {
    hello = 1,
    read = 2,
    write = 3,
    stream = 4,
    port_write = 5,
    port_read = 6,
    error = 0x7f,
};
constexpr uint8_t answer_to(uint8_t request) { return uint8_t(request | 0x80); }

enum class Role : uint8_t { bus = 1, stream = 2, ports = 3 };

std::vector<uint8_t> hello_request(Role role);
std::vector<uint8_t> read_request(uint64_t address, uint32_t size);
std::vector<uint8_t> write_request(uint64_t address, const uint8_t *data, size_t n);
std::vector<uint8_t> stream_request(uint32_t most, const uint8_t *data, size_t n);
std::vector<uint8_t> port_write_request(uint32_t width, const uint8_t *bits);
std::vector<uint8_t> port_read_request(uint32_t width);

struct Header {
    uint32_t body = 0;
    uint8_t type = 0;
};
Header decode_header(const uint8_t *h);

// What an answer of `header` must be to the request of type `request`, whose
// answer body is from `least` to `most` bytes: "" when it fits, else why not.
// An error answer fits when its text is short enough (the caller reads it).
std::string check_answer(const Header &header, uint8_t request, uint32_t least, uint32_t most);
// "" when the body of the peer's hello is right, else why not.
std::string check_hello(const uint8_t *body, size_t n);
// An error answer's text, fit for one line.
std::string error_text(const uint8_t *body, size_t n);

} // namespace vyk_sim::peer_codec

#endif
