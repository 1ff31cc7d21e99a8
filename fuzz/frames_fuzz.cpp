// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to both sides of the wire protocol. The first byte
// picks the way in:
//   even   the server's decoding: split into frames as a connection would
//          be, the first decoded as a hello, each later one as a request and
//          every request that decodes served from a small board, as the
//          server does, its reply carrying only what the table says its
//          operation answers. The frame limit is checked before anything is
//          copied; AddressSanitizer sees any read past a frame.
//   odd    the frame socket on a socket pair, the second byte choosing:
//          0 plain   the bytes arrive as they are, each frame read decoded
//                    as every message type (hellos of any version included);
//          1 sealed  the bytes arrive as sealed records (none should open);
//          2 resealed the bytes are sealed as records by the other end, one
//                    byte of them perhaps flipped (by the third byte): each
//                    frame read must be the one that was sent, and a flipped
//                    record must end the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dispatch.hpp"
#include "protocol.hpp"
#include "seal.hpp"
#include "socket.hpp"
#include "vyk_sim/test_models.hpp"
#include "vyk_sim/one_node_board.hpp"

using namespace vyk_sim;

namespace {

void serve_frames(const uint8_t *data, size_t size) {
    static const std::shared_ptr<Board> board =
        one_node_board(std::make_shared<GenericNode>(8, 0xa5), 9, 1);
    static uint64_t client = 1;
    const Caller who{++client, client}; // each input its own client: nothing carries over
    server::ScanBuffers bits;
    size_t at = 0;
    bool first = true;
    while (at + 4 <= size) {
        const uint32_t n = protocol::frame_length(data + at);
        if (n == 0 || n > protocol::max_frame || n > size - at - 4) break;
        // The body in a buffer of its own size, so that a read past it shows.
        std::vector<uint8_t> body(data + at + 4, data + at + 4 + n);
        at += 4 + size_t(n);
        std::string why;
        if (first) {
            protocol::ClientHello hello;
            protocol::decode(body.data(), body.size(), hello, why);
            first = false;
            continue;
        }
        protocol::Request rq;
        if (!protocol::decode(body.data(), body.size(), rq, why)) break;
        // Scans are kept short: the board's models are fuzzed elsewhere.
        if (rq.op == Op::access_dr) {
            const auto scan = protocol::args<Op::access_dr>(rq);
            if (scan.length > (1u << 16) || scan.read_length > (1u << 16) ||
                scan.write_length > (1u << 16))
                continue;
        }
        protocol::Reply rp;
        if (!server::dispatch(*board, who, rq, rp, bits, why)) break;
        if (!protocol::answers_only(rq.op, rp, bits.size()))
            __builtin_trap(); // a reply carrying what its operation does not answer
        std::vector<uint8_t> out;
        protocol::encode_reply(out, rp, uint32_t(bits.size()));
        protocol::Reply back;
        out.insert(out.end(), bits.data(), bits.data() + bits.size());
        if (!protocol::decode(out.data() + 4, out.size() - 4, back, why) || back.code != rp.code)
            __builtin_trap(); // a reply that its own decoder refuses
    }
    service::drop_thread(*board, who.thread);
    service::drop_client(*board, who.client);
}

// Every decoder on one body: none may read past it.
void decode_all(const uint8_t *body, uint32_t n) {
    std::vector<uint8_t> own(body, body + n);
    std::string why;
    protocol::ServerHello sh;
    protocol::ClientHello ch;
    protocol::Welcome w;
    protocol::Request rq;
    protocol::Reply rp;
    protocol::decode(own.data(), n, sh, why);
    protocol::decode(own.data(), n, ch, why);
    protocol::decode(own.data(), n, w, why);
    protocol::decode(own.data(), n, rq, why);
    protocol::decode(own.data(), n, rp, why);
}

const std::array<uint8_t, 32> key_a = {1}, key_b = {2};

void through_socket(uint8_t how, uint8_t flip, const uint8_t *data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    protocol::FrameSocket reader(fds[1]);
    const auto cipher = protocol::Cipher::xchacha20poly1305;
    std::vector<uint8_t> wire;
    if (how == 2) {
        // The bytes sealed as the other end would: records of up to 257
        // bytes each, so that frames straddle records.
        protocol::Sealer tx(cipher, key_a);
        for (size_t at = 0; at < size;) {
            const size_t n = std::min<size_t>(size - at, 1 + data[at] % 257);
            const size_t start = wire.size();
            wire.resize(start + n + protocol::record_head + protocol::record_tag);
            tx.seal(data + at, n, wire.data() + start);
            at += n;
        }
        if (flip && !wire.empty()) wire[(size_t(flip) * 131) % wire.size()] ^= 0x20;
    } else {
        wire.assign(data, data + size);
    }
    if (how != 0) reader.seal(cipher, key_b, key_a);
    // Small inputs: the socket holds them whole.
    const bool sent =
        ::send(fds[0], wire.data(), wire.size(), MSG_NOSIGNAL) == ssize_t(wire.size());
    ::close(fds[0]);
    if (!sent) return;
    const uint8_t *body;
    uint32_t n;
    std::string why;
    size_t at = 0; // in the plaintext, for the resealed way
    while (reader.read(protocol::max_frame, 1000, body, n, why)) {
        decode_all(body, n);
        if (how == 1) __builtin_trap(); // a record opened that nobody sealed
        if (how == 2) {
            // The frame read is the next one of the plaintext, to the byte.
            if (at + 4 + n > size || protocol::frame_length(data + at) != n ||
                std::memcmp(data + at + 4, body, n) != 0)
                __builtin_trap();
            at += 4 + size_t(n);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        serve_frames(data + 1, size - 1);
        return 0;
    }
    if (size < 3) return 0;
    through_socket(data[1] % 3, data[2], data + 3, size - 3);
    return 0;
}
