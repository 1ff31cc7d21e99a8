// SPDX-License-Identifier: Apache-2.0
// Listening sockets of vyk-jtag-server, for its clients' sockets and its
// remote_bitbang endpoints alike.
#ifndef VYK_SIM_SERVER_LISTEN_HPP
#define VYK_SIM_SERVER_LISTEN_HPP

#include <netdb.h>
#include <sys/socket.h>

#include <string>

namespace vyk_sim::server {

// What is at the place of a Unix socket to be made.
enum class UnixPlace { free, too_long, not_socket, stale, live };
// `probe_ms`: how long to wait for a live server's answer.
UnixPlace unix_place(const std::string &path, int probe_ms);

// A listening Unix socket at `path` (free or stale: a stale one is
// replaced), mode 0600 from its making on; -1 and why.
int listen_unix(const std::string &path, int backlog, std::string &why);

// The addresses of HOST:PORT, numeric port (`passive`: for binding to any
// address when HOST is empty); nullptr and why (the resolver's words).
addrinfo *resolve_tcp(const std::string &host, const std::string &port, bool passive,
                      std::string &why);
// A listening TCP socket on `ai`; -1 with errno set.
int listen_tcp(const addrinfo *ai, int backlog);
bool is_loopback(const sockaddr *a);

// "HOST:PORT" or "[HOST]:PORT" of an IPv4 or IPv6 address, and of the local
// end of a socket.
std::string address_text(const sockaddr *a);
std::string bound_name(int fd);

} // namespace vyk_sim::server

#endif
