// SPDX-License-Identifier: Apache-2.0
#include "node_lock.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

// Turns a node's names and numbers into one file name and takes an exclusive flock on that file.
// NodeLock opens the lock file once, stepping from folder to folder by descriptor, and keeps it
// open; each Held then locks and unlocks through that same descriptor. So a NodeLock must outlive
// its Held objects, and two Held on one NodeLock don't exclude each other, since flock belongs to
// the open file.
std::string record_name(const char (&field)[32]) { return std::string(field, strnlen(field, sizeof field)); }

// Since '_' itself is escaped, the underscores that node_lock_name puts between the fields can't
// be confused with one inside a name: "A_1" becomes "A%5F1".
std::string escaped(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-';
        if (plain) {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

uint64_t fnv1a(const std::string &s) {
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3u;
    }
    return h;
}

[[noreturn]] void fail(const std::string &what, const std::string &path, int err) {
    throw Failure(what + " " + path + ": " + std::strerror(err));
}

// Opens the folder `name` in `parent` (made 0700 when missing) and checks
// that it is the user's own: no link, a folder, owned by the user and
// writable by no one else.
int own_folder(int parent, const std::string &name, const std::string &path) {
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make the folder", path, errno);
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("cannot open the folder", path, errno);
    struct stat st{};
    // Checked on the open descriptor, so the folder tested is the one used afterwards. Mask 022 is
    // write permission for group and others: 0755 passes, 0775 is refused.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        close(fd);
        throw Failure("the lock folder " + path + " is not the user's own (or others may write in it)");
    }
    return fd;
}

struct Folder {
    std::string base, first;
};

Folder lock_folder() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return {runtime, "vyk-jtag"};
    return {"/tmp", "vyk-jtag-" + std::to_string(geteuid())};
}

} // namespace

std::string node_lock_name(const jtag_node &node) {
    std::string name = escaped(record_name(node.hardware_name)) + "_" + escaped(record_name(node.server_name)) +
                       "_" + escaped(record_name(node.port_name)) + "_" +
                       escaped(record_name(node.device_name)) + "_" + std::to_string(node.manufacturer_id) +
                       "-" + std::to_string(node.type_id) + "-" + std::to_string(node.instance_id);
    // Four names of up to 32 bytes can triple in length when escaped. A cut name has 180 + 1 + 16
    // = 197 characters before ".lock", and the hash covers the uncut name, so names that differ
    // only past the cut still get different files.
    if (name.size() > 200) {
        char hash[24];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
        name = name.substr(0, 180) + "_" + hash;
    }
    return name + ".lock";
}

std::string node_lock_folder() {
    const Folder f = lock_folder();
    return f.base + "/" + f.first + "/locks";
}

NodeLock::NodeLock(const jtag_node &node) {
    const Folder f = lock_folder();
    const int base = open(f.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) fail("cannot open the folder", f.base, errno);
    const std::string first_path = f.base + "/" + f.first;
    int first = -1, locks = -1;
    // A destructor doesn't run for a constructor that throws, so descriptors are closed by hand on
    // each failure path.
    try {
        first = own_folder(base, f.first, first_path);
        locks = own_folder(first, "locks", first_path + "/locks");
    } catch (...) {
        if (first >= 0) close(first);
        close(base);
        throw;
    }
    close(first);
    close(base);
    const std::string name = node_lock_name(node);
    path_ = first_path + "/locks/" + name;
    fd_ = openat(locks, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    // Saved first because close may change errno.
    const int err = errno;
    close(locks);
    if (fd_ < 0) fail("cannot open the node's lock file", path_, err);
    struct stat st{};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd_);
        fd_ = -1;
        throw Failure("the node's lock file " + path_ + " is not a file of the user's own");
    }
}

// The file stays on disk: unlinking it would let a later run lock a new file of the same name
// while another still holds the old one.
NodeLock::~NodeLock() {
    if (fd_ >= 0) close(fd_);
}

NodeLock::Held::Held(const NodeLock &lock) : fd_(lock.fd_) {
    // A signal interrupts the wait with EINTR; check_signal then ends it by throwing, or the loop
    // waits again.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) fail("cannot lock", lock.path_, errno);
        check_signal();
    }
}

NodeLock::Held::~Held() { flock(fd_, LOCK_UN); }

} // namespace vyk_tool
