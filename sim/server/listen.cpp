// SPDX-License-Identifier: Apache-2.0
#include "listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket.hpp"

namespace vyk_sim::server {

// The tests run from cheapest to dearest, so a connection is tried only on a path known to hold a
// socket. One that no connection reaches within `probe_ms` counts as stale.
UnixPlace unix_place(const std::string &path, int probe_ms) {
    sockaddr_un a;
    if (!protocol::unix_address(path, a)) return UnixPlace::too_long;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return UnixPlace::free;
    // lstat() looks at the path itself, so a symbolic link ends here even when it points to a
    // socket.
    if (!S_ISSOCK(st.st_mode)) return UnixPlace::not_socket;
    // A live server keeps its socket.
    const int probe = protocol::connect_unix(path, probe_ms);
    if (probe < 0) return UnixPlace::stale;
    ::close(probe);
    return UnixPlace::live;
}

int listen_unix(const std::string &path, int backlog, std::string &why) {
    sockaddr_un a;
    if (!protocol::unix_address(path, a)) {
        why = "the socket path " + path + " is too long";
        return -1;
    }
    struct stat st {};
    // bind() fails on a path that exists, so an old socket goes first. No probe is made here:
    // callers ask unix_place() before, as open_unix() does, or a live server would lose its path.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind() makes the socket file with 0777 less the umask: 0777 & ~0177 = 0600. The umask is the
    // whole process's, so it is put back right after.
    const mode_t old = ::umask(0177);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::umask(old);
    if (!bound || ::listen(fd, backlog) != 0) {
        // Worded before the cleanup below, which may change errno.
        why = "cannot listen on " + path + ": " + std::strerror(errno);
        if (bound) ::unlink(path.c_str());
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::chmod(path.c_str(), 0600);
    return fd;
}

addrinfo *resolve_tcp(const std::string &host, const std::string &port, bool passive,
                      std::string &why) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    if (const int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res)) {
        why = gai_strerror(e);
        return nullptr;
    }
    return res;
}

int listen_tcp(const addrinfo *ai, int backlog) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without this, a wildcard IPv6 socket could also claim the IPv4 port and clash with a
    // separate IPv4 listener.
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool is_loopback(const sockaddr *a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
    return a->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr);
}

std::string address_text(const sockaddr *a) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (a->sa_family == AF_INET) {
        const auto *a4 = reinterpret_cast<const sockaddr_in *>(a);
        inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
    }
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(a);
    inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6->sin6_port));
}

// Asks the kernel, so a socket bound to port 0 shows the port it was really given.
std::string bound_name(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return address_text(reinterpret_cast<sockaddr *>(&a));
}

} // namespace vyk_sim::server
