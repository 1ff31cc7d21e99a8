// SPDX-License-Identifier: Apache-2.0
// The frames between a board and its peers.
#include "peer_codec.hpp"

#include <cstring>

namespace vyk_sim::peer_codec {
namespace {

// Builds the board's requests as byte vectors and judges what the peer sends back. Requests encode
// their fixed fields first, and frame() then puts the length and type in front and the data
// behind. For an answer the caller decodes the 5-byte header, passes it to check_answer() before
// reading the body, and gives a hello's body to check_hello() or an error's to error_text(). The
// checks return their complaint as text, empty when there is none.
constexpr char magic[4] = {'V', 'Y', 'K', 'P'};

// Low byte first, and bits above `bytes` are dropped: 0x0102 in 2 bytes gives 02 01.
void put(std::vector<uint8_t> &v, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) v.push_back(uint8_t(value >> (8 * i)));
}

// A frame of `type` whose body is `fixed` (already encoded) and then n bytes.
std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t> &fixed, const uint8_t *data,
                           size_t n) {
    std::vector<uint8_t> v;
    v.reserve(header_bytes + fixed.size() + n);
    // The length leaves out itself and the type: a hello has a body of 8 in a frame of 13 bytes.
    put(v, fixed.size() + n, 4);
    v.push_back(type);
    v.insert(v.end(), fixed.begin(), fixed.end());
    if (n) v.insert(v.end(), data, data + n);
    return v;
}

std::vector<uint8_t> fields(std::initializer_list<std::pair<uint64_t, unsigned>> f) {
    std::vector<uint8_t> v;
    for (const auto &p : f) put(v, p.first, p.second);
    return v;
}

} // namespace

std::vector<uint8_t> hello_request(Role role) {
    std::vector<uint8_t> body(magic, magic + 4);
    put(body, version, 2);
    body.push_back(uint8_t(role));
    body.push_back(0);
    return frame(hello, body, nullptr, 0);
}

std::vector<uint8_t> read_request(uint64_t address, uint32_t size) {
    return frame(read, fields({{address, 8}, {size, 4}}), nullptr, 0);
}

std::vector<uint8_t> write_request(uint64_t address, const uint8_t *data, size_t n) {
    return frame(write, fields({{address, 8}}), data, n);
}

std::vector<uint8_t> stream_request(uint32_t most, const uint8_t *data, size_t n) {
    return frame(stream, fields({{most, 4}}), data, n);
}

std::vector<uint8_t> port_write_request(uint32_t width, const uint8_t *bits) {
    // Rounded up to whole bytes, so 9 bits take 2. `bits` must hold that many.
    return frame(port_write, fields({{width, 4}}), bits, (size_t(width) + 7) / 8);
}

std::vector<uint8_t> port_read_request(uint32_t width) {
    return frame(port_read, fields({{width, 4}}), nullptr, 0);
}

Header decode_header(const uint8_t *h) {
    Header out;
    // Widened before the shifts, so that a high byte of 0x80 or more does not land in a signed
    // int's sign bit.
    out.body = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
    out.type = h[4];
    return out;
}

std::string check_answer(const Header &header, uint8_t request, uint32_t least, uint32_t most) {
    // Comes first because an error may answer any request, and its length has its own limit
    // instead of `least` and `most`.
    if (header.type == error) {
        if (header.body > max_error)
            return "an error text of " + std::to_string(header.body) + " bytes";
        return "";
    }
    if (header.type != answer_to(request))
        return "type " + std::to_string(header.type) + " to a request of type " +
               std::to_string(request);
    if (header.body < least || header.body > most) {
        std::string want = least == most ? std::to_string(least)
                                         : std::to_string(least) + " to " + std::to_string(most);
        return "a body of " + std::to_string(header.body) + " bytes, not " + want;
    }
    return "";
}

std::string check_hello(const uint8_t *body, size_t n) {
    // The length is tested first, so memcmp() and the version bytes below stay inside the body.
    // The last two bytes are not looked at.
    if (n != 8 || std::memcmp(body, magic, 4) != 0)
        return "a greeting that is not the peer protocol's";
    const unsigned v = unsigned(body[4]) | unsigned(body[5]) << 8;
    if (v != version)
        return "protocol version " + std::to_string(v) + " (this board speaks " +
               std::to_string(version) + ")";
    return "";
}

std::string error_text(const uint8_t *body, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = body[i];
        // Bytes from 0x80 up pass unchanged.
        s.push_back(c < 0x20 || c == 0x7f ? '?' : char(c));
    }
    return s;
}

} // namespace vyk_sim::peer_codec
