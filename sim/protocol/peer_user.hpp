// SPDX-License-Identifier: Apache-2.0
// Who is at the other end of a Unix socket, and whether a folder is this
// user's alone: the checks by which the client and the server (and the
// server's remote_bitbang endpoints) each trust only the user they run as.
#ifndef VYK_SIM_PROTOCOL_PEER_USER_HPP
#define VYK_SIM_PROTOCOL_PEER_USER_HPP

#include <sys/types.h>

#include <string>

namespace vyk_sim::protocol {

struct PeerUser {
    bool known = false; // false: the kernel did not say (errno in `error`)
    pid_t pid = 0;
    uid_t uid = 0;
    int error = 0;
    // Known, and the user this process runs as.
    bool same() const;
};
// The process at the other end of the Unix socket `fd`.
PeerUser peer_user(int fd);

enum class Folder { missing, own, not_own };
// `dir` as a place for sockets: missing, or a folder (not a link) of this
// user's with no permission for group or others, or neither.
Folder folder_state(const std::string &dir);

} // namespace vyk_sim::protocol

#endif
