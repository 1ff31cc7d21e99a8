// SPDX-License-Identifier: Apache-2.0
// A decoded request served from the board.
#ifndef VYK_SIM_SERVER_DISPATCH_HPP
#define VYK_SIM_SERVER_DISPATCH_HPP

#include <string>
#include <vector>

#include "protocol.hpp"
#include "service.hpp"
#include "socket.hpp"

namespace vyk_sim::server {

// One connection's scan buffers: the write window that a request's zero
// count fills out, and the captured bits of its reply. They are kept from
// call to call, so that a transfer of many large scans takes no fresh pages
// for each, and given back by release(), which the connection calls once no
// request has come for keep_ms while they hold more than keep_small bytes
// (smaller ones stay for the connection's life). Each holds at most one
// window of a frame (the decoder bounds both windows), and with a FrameMemory
// every byte held is counted in it.
class ScanBuffers {
public:
    static constexpr int keep_ms = 1000;
    static constexpr size_t keep_small = size_t(1) << 20;

    explicit ScanBuffers(protocol::FrameMemory *memory = nullptr) : memory_(memory) {}
    ~ScanBuffers() { release(); }
    ScanBuffers(const ScanBuffers &) = delete;
    ScanBuffers &operator=(const ScanBuffers &) = delete;

    // Makes room for the windows of `rq`, the growth taken from the frame
    // memory by `deadline_ms` (negative: no waiting); false when refused.
    bool prepare(const protocol::Request &rq, int64_t deadline_ms);
    // The reply's bits, after dispatch().
    const uint8_t *data() const { return reply_.p; }
    size_t size() const { return reply_size_; }
    // Bytes held, and giving them all back.
    size_t held() const { return window_.cap + reply_.cap; }
    void release();

    // For dispatch(): `n` bytes for the reply's bits (their value is not
    // set), and the write window of `n` bytes made of `carried` bytes of
    // `bits` and zeros.
    uint8_t *reply(size_t n);
    const uint8_t *window(const uint8_t *bits, size_t carried, size_t n);
    void clear() { reply_size_ = 0; }

private:
    struct Buffer {
        uint8_t *p = nullptr;
        size_t cap = 0;
        size_t dirty = 0; // bytes below it may be nonzero (the window's)
    };
    bool grow(Buffer &b, size_t n, int64_t deadline_ms);
    void drop(Buffer &b);

    protocol::FrameMemory *memory_;
    Buffer window_, reply_;
    size_t reply_size_ = 0;
};

// Serves `rq` for `who` into `rp`; a scan's captured bits go to `bits`
// (none when it captured none). Answers false, with `why`, for a request
// that no client of this protocol sends.
bool dispatch(Board &b, const Caller &who, const protocol::Request &rq, protocol::Reply &rp,
              ScanBuffers &bits, std::string &why);

} // namespace vyk_sim::server

#endif
