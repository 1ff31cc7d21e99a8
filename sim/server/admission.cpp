// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server's admission: a connection accepted (a Unix peer of this
// user only), its hello exchange under a bound of its own per transport,
// and the decision to let it in (--max-clients counts those let in).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "handshake.hpp"
#include "listen.hpp"
#include "peer_user.hpp"
#include "server_impl.hpp"

namespace vyk_sim::server {

void SharedServer::accept_from(const Listener &l) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(l.fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string name = l.tcp ? address_text(reinterpret_cast<sockaddr *>(&peer)) : l.name;
    if (l.tcp) {
        protocol::tcp_options(fd, o_.dead_peer_ms);
    } else {
        const protocol::PeerUser user = protocol::peer_user(fd);
        if (!user.same()) {
            refusals_.refused("a client on %s: pid %d runs as user %u, this server as %u",
                              l.name.c_str(), int(user.pid), unsigned(user.uid),
                              unsigned(::geteuid()));
            // The client learns why, as one beyond --max-clients does.
            refuse(fd, false,
                   user.known
                       ? "refused: peer uid " + std::to_string(user.uid) + " is not the server's"
                       : "refused: the peer's user cannot be learned");
            return;
        }
    }
    uint64_t conn_id = 0;
    try {
        {
            // Counted here, before the next accept, so that the bound holds.
            std::lock_guard<std::mutex> g(mutex_);
            conn_id = next_id_++;
            connections_[conn_id] = {fd, l.tcp, false};
            ++handshakes_[l.tcp];
        }
        std::thread(&SharedServer::connection, this, conn_id, fd, l.tcp, name).detach();
    } catch (const std::exception &e) {
        // No memory or no thread for it: this connection alone is refused.
        refusals_.refused("%s: no thread for it (%s)", name.c_str(),
                          dynamic_cast<const std::bad_alloc *>(&e) ? "out of memory" : e.what());
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (conn_id != 0) connections_.erase(conn_id);
        }
        if (conn_id != 0) end_handshake(l.tcp);
        ::close(fd);
    }
}

void SharedServer::end_handshake(bool tcp) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        --handshakes_[tcp];
    }
    const char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

// The greeting and a welcome that refuses with `why`, sent at once (they fit
// an empty socket buffer); then the connection lingers until the client has
// read them and closed. For peers refused before their handshake.
void SharedServer::refuse(int fd, bool tcp, const std::string &why) {
    std::vector<uint8_t> out;
    protocol::encode_refusal(out, tcp, why);
    if (::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(out.size()) ||
        ::shutdown(fd, SHUT_WR) != 0) {
        ::close(fd);
        return;
    }
    if (lingering_.size() >= max_lingering) { // the oldest makes room
        ::close(lingering_.front().fd);
        lingering_.erase(lingering_.begin());
    }
    lingering_.push_back({fd, protocol::now_ms() + linger_ms});
}

// Reads and drops what refused clients still send; closes each when it has
// closed, or when its time is up.
void SharedServer::linger_events(const std::vector<pollfd> &fds, size_t first) {
    const int64_t now = protocol::now_ms();
    std::vector<Lingering> kept;
    for (size_t i = 0; i < lingering_.size(); ++i) {
        const Lingering &l = lingering_[i];
        bool done = now >= l.until_ms;
        if (!done && fds[first + i].revents != 0) {
            char drop[512];
            const ssize_t n = ::recv(l.fd, drop, sizeof drop, MSG_DONTWAIT);
            done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done)
            ::close(l.fd);
        else
            kept.push_back(l);
    }
    lingering_.swap(kept);
}

// The hello exchange: answers the session the connection belongs to, or
// nullptr when it was refused (the client is told why, and the log says so).
ClientSession *SharedServer::welcome(FrameSocket &sock, bool tcp, const std::string &peer,
                                     uint64_t conn_id) {
    // The whole exchange has one short deadline.
    protocol::ServerHandshake handshake(sock, tcp, have_secret_ ? &key_ : nullptr,
                                        protocol::now_ms() + handshake_ms);
    protocol::ClientHello ch;
    std::string why;
    auto refuse = [&](const std::string &message) -> ClientSession * {
        refusals_.refused("%s: %s", peer.c_str(), message.c_str());
        handshake.refuse(message);
        return nullptr;
    };
    switch (handshake.hear(ch, why)) {
    case protocol::ServerHandshake::Heard::hello:
        break;
    case protocol::ServerHandshake::Heard::closed:
        // A peer that closes before it says anything only looked whether a
        // server answers here (as every client does at the default socket).
        return nullptr;
    case protocol::ServerHandshake::Heard::failed:
        refusals_.refused("%s: %s", peer.c_str(), why.c_str());
        return nullptr;
    case protocol::ServerHandshake::Heard::refused:
        return refuse(why);
    }
    ClientSession *s = nullptr;
    size_t full = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (admitted_ >= o_.max_clients) {
            full = admitted_;
        } else if (ch.session == 0) {
            uint64_t key = 0;
            do {
                const auto n = protocol::make_nonce();
                std::memcpy(&key, n.data(), sizeof key);
            } while (key == 0 || sessions_.count(key));
            s = &sessions_[key];
            s->id = next_session_++;
            s->key = key;
            s->pid = ch.pid;
            s->program = ch.name;
            log::line(log::Level::info, "client %llu arrived: pid %u (%s) %s %s",
                      static_cast<unsigned long long>(s->id), ch.pid, ch.name.c_str(),
                      tcp ? "from" : "on", peer.c_str());
        } else {
            auto it = sessions_.find(ch.session);
            if (it != sessions_.end() && it->second.pid == ch.pid) s = &it->second;
        }
        if (s != nullptr) {
            ++s->connections;
            ++admitted_;
            connections_[conn_id].admitted = true;
        }
    }
    if (full != 0)
        return refuse("the server already serves " + std::to_string(full) +
                      " connections (--max-clients " + std::to_string(o_.max_clients) + ")");
    if (s == nullptr) return refuse("unknown session");
    if (!handshake.welcome(s->key)) {
        leave(s, conn_id);
        return nullptr;
    }
    return s;
}

} // namespace vyk_sim::server
