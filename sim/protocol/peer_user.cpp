// SPDX-License-Identifier: Apache-2.0
#include "peer_user.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vyk_sim::protocol {

// Compares owners with this process's effective user; `known` comes first because a failed
// SO_PEERCRED leaves uid at 0, which would match root.
bool PeerUser::same() const { return known && uid == ::geteuid(); }

PeerUser peer_user(int fd) {
    PeerUser p;
    ucred cred{};
    socklen_t len = sizeof cred;
    p.known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    p.error = p.known ? 0 : errno;
    p.pid = cred.pid;
    p.uid = cred.uid;
    return p;
}

Folder folder_state(const std::string &dir) {
    struct stat st {};
    // lstat() does not follow a link, so a link to one's own folder is not_own.
    if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? Folder::missing : Folder::not_own;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0
               ? Folder::own
               : Folder::not_own;
}

} // namespace vyk_sim::protocol
