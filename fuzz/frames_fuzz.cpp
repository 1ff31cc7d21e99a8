// Feeds arbitrary bytes to the server's side of the wire protocol: split into
// frames as a connection would be, each decoded as a hello or a request, and
// every request that decodes served from a small board, as the server does.
// The frame limit is checked before anything is copied; AddressSanitizer sees
// any read past a frame.
#include <cstring>
#include <memory>
#include <vector>

#include "dispatch.hpp"
#include "protocol.hpp"
#include "vyk_sim/generic.hpp"

namespace {

using namespace vyk_sim;

std::shared_ptr<Board> make_board() {
    auto b = std::make_shared<Board>();
    const size_t hw = b->add_hardware("h", "p", std::nullopt);
    b->add_node(b->add_device(hw, 1, "d"), 0, node_info(0, 110, 9, 1),
                std::make_shared<GenericNode>(8, 0xa5));
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::shared_ptr<Board> board = make_board();
    static uint64_t client = 1;
    const Caller who{++client, client}; // each input its own client: nothing carries over
    std::vector<uint8_t> bits;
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
        if (rq.op == Op::access_dr && (rq.a[0] > (1u << 16) || rq.a[5] > (1u << 16))) continue;
        protocol::Reply rp;
        if (!server::dispatch(*board, who, rq, rp, bits, why)) break;
        std::vector<uint8_t> out;
        protocol::encode_reply(out, rp, uint32_t(bits.size()));
        protocol::Reply back;
        out.insert(out.end(), bits.begin(), bits.end());
        if (!protocol::decode(out.data() + 4, out.size() - 4, back, why) || back.code != rp.code)
            __builtin_trap(); // a reply that its own decoder refuses
    }
    service::drop_thread(*board, who.thread);
    service::drop_client(*board, who.client);
    return 0;
}
