// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server's sessions: the request loop of a connection let in, and
// what its end releases.
#include <cerrno>
#include <cstring>
#include <new>

#include "dispatch.hpp"
#include "server_impl.hpp"
#include "service.hpp"

namespace vyk_sim::server {
namespace {

// The bytes of a reply's bits, taken from the frame memory for as long as
// the reply is being made and sent.
class ReplyMemory {
public:
    explicit ReplyMemory(protocol::FrameMemory &m) : m_(m) {}
    ~ReplyMemory() { m_.give(n_); }
    bool take(size_t n, int64_t deadline_ms) {
        if (!m_.take(n, deadline_ms)) return false;
        n_ += n;
        return true;
    }
    void give_back() {
        m_.give(n_);
        n_ = 0;
    }

private:
    protocol::FrameMemory &m_;
    size_t n_ = 0;
};

// The bits of small replies, taken from the frame memory once for the
// connection (its largest small reply so far) and given back at its end, so
// that a small scan's reply does not take the frame memory's mutex, which
// every connection shares.
constexpr size_t small_reply = 4096;

} // namespace

void SharedServer::leave(ClientSession *s, uint64_t conn_id) {
    service::drop_thread(*board_, conn_id);
    std::lock_guard<std::mutex> g(mutex_);
    --admitted_;
    connections_[conn_id].admitted = false;
    if (--s->connections > 0) return;
    service::drop_client(*board_, s->id);
    log::line(log::Level::info, "client %llu left: pid %u (%s), application \"%s\", %llu calls",
              static_cast<unsigned long long>(s->id), s->pid, s->program.c_str(),
              s->application.c_str(), static_cast<unsigned long long>(s->calls));
    try {
        for (const auto &line : board_->client_report(s->id))
            log::line(log::Level::info, "%s", line.c_str());
    } catch (const std::bad_alloc &) {
        log::line(log::Level::info, "client %llu: no memory for its figures",
                  static_cast<unsigned long long>(s->id));
    }
    board_->forget_client_figures(s->id);
    sessions_.erase(s->key);
}
void SharedServer::serve_requests(FrameSocket &sock, ClientSession &s, uint64_t conn_id) {
    const Caller who{s.id, conn_id};
    const auto id = static_cast<unsigned long long>(s.id);
    protocol::Request rq;
    protocol::Reply rp;
    std::vector<uint8_t> out, bits;
    std::string why;
    ReplyMemory small_replies(frame_memory_);
    size_t small_taken = 0;
    for (;;) {
        const uint8_t *body = nullptr;
        uint32_t size = 0;
        if (!sock.read(protocol::max_frame, -1, body, size, why)) {
            if (why != "closed")
                log::line(log::Level::warning, "client %llu: %s; connection closed", id,
                          why.c_str());
            return;
        }
        if (!protocol::decode(body, size, rq, why)) {
            log::line(log::Level::warning, "client %llu: malformed request (%s); connection closed",
                      id, why.c_str());
            return;
        }
        // The bits that the reply will carry count as frame memory.
        ReplyMemory reply_memory(frame_memory_);
        if (rq.op == Op::access_dr && (rq.present & protocol::p_read)) {
            const size_t n =
                size_t(protocol::bytes_of(protocol::args<Op::access_dr>(rq).read_length));
            const int64_t deadline = protocol::now_ms() + o_.frame_timeout_ms;
            bool taken = true;
            if (n > small_reply)
                taken = reply_memory.take(n, deadline);
            else if (n > small_taken && (taken = small_replies.take(n - small_taken, deadline)))
                small_taken = n;
            if (!taken) {
                log::line(log::Level::warning, "client %llu: %s; connection closed", id,
                          frame_memory_.refusal().c_str());
                return;
            }
        }
        if (!dispatch(*board_, who, rq, rp, bits, why)) {
            log::line(log::Level::warning, "client %llu: malformed request (%s); connection closed",
                      id, why.c_str());
            return;
        }
        ++s.calls;
        if (rq.op == Op::open_node && rq.text) {
            std::lock_guard<std::mutex> g(mutex_);
            s.application = *rq.text;
        }
        out.clear();
        protocol::encode_reply(out, rp, uint32_t(bits.size()));
        if (!sock.send(out, bits.data(), bits.size())) {
            if (errno == ETIMEDOUT)
                log::line(
                    log::Level::warning,
                    "client %llu: a reply not taken in time (--frame-timeout); connection closed",
                    id);
            return;
        }
        if (bits.capacity() > (1u << 20)) std::vector<uint8_t>().swap(bits);
        reply_memory.give_back();
    }
}

void SharedServer::connection(uint64_t conn_id, int fd, bool tcp, std::string peer) {
    FrameSocket sock(fd);
    // Requests bounded in memory and time once begun, replies in time: a
    // peer that stalls a frame or never reads its replies is closed.
    sock.set_memory(&frame_memory_);
    sock.set_frame_timeout(o_.frame_timeout_ms);
    sock.set_send_timeout(o_.frame_timeout_ms);
    ClientSession *s = nullptr;
    bool in_handshake = true;
    auto handshake_over = [&] {
        if (in_handshake) end_handshake(tcp);
        in_handshake = false;
    };
    // Memory that a frame, its request or its reply cannot have ends this
    // connection alone; its buffers are given back as the stack unwinds.
    try {
        s = welcome(sock, tcp, peer, conn_id);
        handshake_over();
        if (s != nullptr) serve_requests(sock, *s, conn_id);
    } catch (const std::exception &e) {
        const char *what = dynamic_cast<const std::bad_alloc *>(&e) ? "out of memory" : e.what();
        if (s != nullptr)
            log::line(log::Level::warning, "client %llu: %s; connection closed",
                      static_cast<unsigned long long>(s->id), what);
        else
            refusals_.refused("%s: %s", peer.c_str(), what);
    }
    handshake_over();
    // The locks go before the socket closes: a client that waits for the
    // close at a thread's end then knows that its locks are free.
    if (s != nullptr) leave(s, conn_id);
    sock.close();
    std::lock_guard<std::mutex> g(mutex_);
    connections_.erase(conn_id);
    ended_.notify_all();
}

} // namespace vyk_sim::server
