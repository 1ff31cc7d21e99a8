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
    std::vector<uint8_t> out;
    // Scan buffers kept while scans follow one another, counted as frame
    // memory; large ones are given back once no request has come for a while.
    ScanBuffers bits(&frame_memory_);
    std::string why;
    for (;;) {
        if (bits.held() > ScanBuffers::keep_small && sock.idle_for(ScanBuffers::keep_ms))
            bits.release();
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
        if (!bits.prepare(rq, protocol::now_ms() + o_.frame_timeout_ms)) {
            log::line(log::Level::warning, "client %llu: %s; connection closed", id,
                      frame_memory_.refusal().c_str());
            return;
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
