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

// The address of the servers that the library talks to, as the lock names
// hold it: VYK_JTAG_SERVER as written when set and not empty, else the
// default socket as "unix:PATH" ($XDG_RUNTIME_DIR/vyk-jtag/server.sock, or
// /tmp/vyk-jtag-UID/server.sock). Two servers that serve nodes of the same
// names thus have lock files of their own.
std::string node_lock_server();

// The file name of a node's lock: the server address, its hardware, server,
// port and device names and its manufacturer, type and instance numbers,
// each name with every byte outside [A-Za-z0-9.-] written as %XX. A name
// longer than 200 characters keeps its first 180 and gets the FNV-1a 64
// hash of the whole.
std::string node_lock_name(const jtag_node &node);

// The folder of the lock files: $XDG_RUNTIME_DIR/vyk-jtag/locks when that
// variable holds an absolute path, else /tmp/vyk-jtag-UID/locks.
std::string node_lock_folder();

// How long a run waits for a node's lock held by another program, in
// seconds: VYK_JTAG_LOCK_WAIT when it holds a number from 0 on, else 30.
double default_lock_wait();

// Where the line that says a wait goes: `f(line)` (without "vyk-jtag: " or
// a line feed); by default straight to standard error.
void set_lock_notice(void (*f)(const std::string &line));

class NodeLock {
public:
    // Opens (creating it 0600, never through a link) the node's lock file in
    // node_lock_folder(), which is made 0700 where missing and must belong
    // to the user and be writable by no one else. Throws Failure otherwise,
    // saying what the folder is for and which variable chose it.
    // `wait_seconds`: how long each Held waits for the lock.
    explicit NodeLock(const jtag_node &node, double wait_seconds = default_lock_wait());
    ~NodeLock();
    NodeLock(const NodeLock &) = delete;
    NodeLock &operator=(const NodeLock &) = delete;

    // Held from construction to destruction, with the holder's process id
    // as the file's first line (emptied again before the lock is let go). A wait of more
    // than a second is said once on standard error, naming the holder; a
    // wait past the bound throws Failure, naming it again. Waiting ends with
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
    double wait_seconds_;
};

} // namespace vyk_tool

#endif
