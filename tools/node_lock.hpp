// SPDX-License-Identifier: Apache-2.0
// An advisory lock per node, shared by the runs of vyk-jtag and the Python
// package of one user on one machine.
//
// A bus transfer is an address scan followed by a data scan, and the server
// locks the node for one scan only: another client's transfer between the
// two moves the address register, and the data land at its address. Holding
// this lock around each block keeps the tools' blocks whole against each
// other. Programs that do not take it (and other users) are not held off.
#ifndef VYK_TOOL_NODE_LOCK_HPP
#define VYK_TOOL_NODE_LOCK_HPP

#include <string>

#include "vyk_jtaglib.h"

namespace vyk_tool {

// The file name of a node's lock: its hardware, server, port and device
// names and its manufacturer, type and instance numbers, each name with every
// byte outside [A-Za-z0-9.-] written as %XX. A name longer than 200
// characters keeps its first 180 and gets the FNV-1a 64 hash of the whole.
std::string node_lock_name(const jtag_node &node);

// The folder of the lock files: $XDG_RUNTIME_DIR/vyk-jtag/locks when that
// variable holds an absolute path, else /tmp/vyk-jtag-UID/locks.
std::string node_lock_folder();

class NodeLock {
public:
    // Opens (creating it 0600, never through a link) the node's lock file in
    // node_lock_folder(), which is made 0700 where missing and must belong
    // to the user and be writable by no one else. Throws Failure otherwise.
    explicit NodeLock(const jtag_node &node);
    ~NodeLock();
    NodeLock(const NodeLock &) = delete;
    NodeLock &operator=(const NodeLock &) = delete;

    // Held from construction to destruction; waiting for it ends with
    // Interrupted when a signal is noted.
    class Held {
    public:
        explicit Held(const NodeLock &lock);
        ~Held();
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;

    private:
        int fd_;
    };

    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace vyk_tool

#endif
