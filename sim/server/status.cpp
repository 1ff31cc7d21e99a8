// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server's status for programs: one JSON document (the fields are
// described in the man page), written to --status-file at the start and on
// each SIGUSR1, atomically: into a file of its own beside it (mode 0600),
// then renamed into place, so that a reader never sees half of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "server_impl.hpp"

namespace vyk_sim::server {

std::string SharedServer::status_json() {
    using nlohmann::json;
    // The board's state first, outside the server's mutex.
    const Board::Snapshot board = board_->snapshot();
    std::map<uint64_t, const Board::Snapshot::Client *> by_client;
    for (const auto &c : board.clients) by_client[c.id] = &c;

    json doc;
    doc["format"] = 1;
    doc["sequence"] = ++status_writes_;
    doc["pid"] = ::getpid();
    doc["uptime_ms"] = protocol::now_ms() - started_ms_;
    doc["max_clients"] = o_.max_clients;
    json clients = json::array();
    {
        std::lock_guard<std::mutex> g(mutex_);
        size_t admitted[2] = {0, 0}, open[2] = {0, 0};
        for (const auto &[id, c] : connections_) {
            ++open[c.tcp];
            admitted[c.tcp] += c.admitted;
        }
        json conns;
        for (int t = 0; t < 2; ++t)
            conns[t ? "tcp" : "unix"] = {
                {"open", open[t]}, {"handshake", handshakes_[t]}, {"admitted", admitted[t]}};
        conns["admitted"] = admitted_;
        doc["connections"] = conns;
        for (const auto &[key, s] : sessions_) {
            const auto it = by_client.find(s.id);
            clients.push_back({{"id", s.id},
                               {"pid", s.pid},
                               {"program", s.program},
                               {"application", s.application},
                               {"calls", s.calls.load()},
                               {"connections", s.connections},
                               {"handles", it == by_client.end() ? 0 : it->second->handles},
                               {"node_locks", it == by_client.end() ? 0 : it->second->node_locks}});
        }
    }
    std::sort(clients.begin(), clients.end(),
              [](const json &a, const json &b) { return a["id"] < b["id"]; });
    doc["clients"] = clients;
    doc["handles"] = board.handles;
    doc["node_locks"] = board.node_locks;
    json chains = json::array();
    for (const auto &c : board.chains) {
        using Owner = Board::Snapshot::Chain::Owner;
        chains.push_back({{"entry", c.entry},
                          {"hardware", c.hardware},
                          {"owner", c.owner == Owner::remote_bitbang ? "remote_bitbang"
                                    : c.owner == Owner::library      ? "library"
                                                                     : "none"},
                          {"owner_thread", c.owner_thread},
                          {"waiters", c.waiters},
                          {"handles", c.handles},
                          {"node_locks", c.node_locks},
                          {"node_lock_waiters", c.node_lock_waiters}});
    }
    doc["chains"] = chains;
    json rbb = json::array();
    for (const auto &e : bitbang_) {
        const RemoteBitbang::State st = e->state();
        rbb.push_back({{"endpoint", e->name()},
                       {"entry", e->entry()},
                       {"client", st.peer.empty() ? json(nullptr) : json(st.peer)},
                       {"holding", st.holding},
                       {"sessions", st.sessions},
                       {"refused", st.refused}});
    }
    doc["remote_bitbang"] = rbb;
    // Names come from clients: what is not UTF-8 is replaced, not thrown.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void SharedServer::write_status() {
    if (o_.status_file.empty()) return;
    const std::string text = status_json();
    const std::string next = o_.status_file + ".next";
    ::unlink(next.c_str());
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += size_t(n);
    }
    const int err = errno;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok && ::rename(next.c_str(), o_.status_file.c_str()) == 0) return;
    ::unlink(next.c_str());
    log::line(log::Level::error, "cannot write the status file %s: %s", o_.status_file.c_str(),
              std::strerror(ok ? errno : err));
}

} // namespace vyk_sim::server
