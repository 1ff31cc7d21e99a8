// SPDX-License-Identifier: Apache-2.0
#include "node_lock.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "signals.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

std::string record_name(const char (&field)[32]) {
    return std::string(field, strnlen(field, sizeof field));
}

std::string escaped(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-';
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

struct Folder {
    std::string base, first;
    bool from_variable; // base is $XDG_RUNTIME_DIR
};

Folder lock_folder() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return {runtime, "vyk-jtag", true};
    return {"/tmp", "vyk-jtag-" + std::to_string(geteuid()), false};
}

// What the folders are for, and where they come from: said with every fault
// of theirs, since a stale XDG_RUNTIME_DIR (after su, or a removed
// /run/user/UID) is the usual cause.
std::string folder_purpose(const Folder &f) {
    std::string text =
        "; it holds the per-node lock files that keep the bus transfers of vyk-jtag and the "
        "Python package apart";
    if (f.from_variable)
        text += ", under XDG_RUNTIME_DIR=" + f.base +
                ": set that variable to a folder of your own, or unset it to use /tmp/vyk-jtag-" +
                std::to_string(geteuid());
    return text;
}

[[noreturn]] void folder_fail(const Folder &f, const std::string &what, const std::string &path,
                              int err) {
    throw Failure(what + " " + path + ": " + std::strerror(err) + folder_purpose(f));
}

// Opens the folder `name` in `parent` (made 0700 when missing) and checks
// that it is the user's own: no link, a folder, owned by the user and
// writable by no one else.
int own_folder(const Folder &f, int parent, const std::string &name, const std::string &path) {
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        folder_fail(f, "cannot make the folder", path, errno);
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) folder_fail(f, "cannot open the folder", path, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        close(fd);
        throw Failure("the lock folder " + path +
                      " is not the user's own, or others may write in it" + folder_purpose(f));
    }
    return fd;
}

// The process id that the lock file holds, or "" when it holds none.
std::string holder_of(int fd) {
    char buf[24] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "";
    std::string text(buf, size_t(n));
    text = text.substr(0, text.find('\n'));
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return text;
}

std::string holder_text(int fd) {
    const std::string pid = holder_of(fd);
    return pid.empty() ? "another program" : "process " + pid;
}

std::string seconds_text(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%g s", s);
    return b;
}

extern "C" void wake(int) {}

// A timer that sends SIGALRM to this thread alone (the library may have
// threads of its own), so that a blocked flock returns with EINTR.
class Alarm {
public:
    Alarm() {
        struct sigaction sa {};
        sa.sa_handler = wake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART
        sigaction(SIGALRM, &sa, &old_);
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = SIGALRM;
        ev._sigev_un._tid = pid_t(syscall(SYS_gettid));
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) {
            const int err = errno;
            sigaction(SIGALRM, &old_, nullptr);
            fail("cannot make a timer for the wait for", "the node's lock", err);
        }
    }
    ~Alarm() {
        timer_delete(timer_);
        sigaction(SIGALRM, &old_, nullptr);
    }
    // SIGALRM after `s` seconds, and every 100 ms after that.
    void set(double s) {
        itimerspec t{};
        const auto ns = int64_t(std::max(s, 0.001) * 1e9);
        t.it_value = {time_t(ns / 1000000000), long(ns % 1000000000)};
        t.it_interval = {0, 100000000};
        timer_settime(timer_, 0, &t, nullptr);
    }
    Alarm(const Alarm &) = delete;
    Alarm &operator=(const Alarm &) = delete;

private:
    struct sigaction old_ {};
    timer_t timer_{};
};

void default_notice(const std::string &line) {
    const std::string l = "vyk-jtag: " + line + "\n";
    if (::write(2, l.data(), l.size()) < 0) return;
}

void (*notice)(const std::string &) = default_notice;

} // namespace

void set_lock_notice(void (*f)(const std::string &line)) {
    notice = f != nullptr ? f : default_notice;
}

std::string node_lock_server() {
    const char *server = std::getenv("VYK_JTAG_SERVER");
    if (server != nullptr && server[0] != '\0') return server;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::string("unix:") + runtime + "/vyk-jtag/server.sock";
    return "unix:/tmp/vyk-jtag-" + std::to_string(getuid()) + "/server.sock";
}

std::string node_lock_name(const jtag_node &node) {
    std::string name =
        escaped(node_lock_server()) + "_" + escaped(record_name(node.hardware_name)) + "_" +
        escaped(record_name(node.server_name)) + "_" + escaped(record_name(node.port_name)) + "_" +
        escaped(record_name(node.device_name)) + "_" + std::to_string(node.manufacturer_id) + "-" +
        std::to_string(node.type_id) + "-" + std::to_string(node.instance_id);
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

double default_lock_wait() {
    const char *text = std::getenv("VYK_JTAG_LOCK_WAIT");
    if (text != nullptr && text[0] != '\0') {
        char *end = nullptr;
        const double v = std::strtod(text, &end);
        if (end != text && *end == '\0' && v >= 0 && v <= 1e9) return v;
    }
    return 30;
}

NodeLock::NodeLock(const jtag_node &node, double wait_seconds) : wait_seconds_(wait_seconds) {
    const Folder f = lock_folder();
    const int base = open(f.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) folder_fail(f, "cannot open the folder", f.base, errno);
    const std::string first_path = f.base + "/" + f.first;
    int first = -1, locks = -1;
    try {
        first = own_folder(f, base, f.first, first_path);
        locks = own_folder(f, first, "locks", first_path + "/locks");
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
    const int err = errno;
    close(locks);
    if (fd_ < 0) fail("cannot open the node's lock file", path_, err);
    struct stat st {};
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
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) fail("cannot lock", lock.path_, errno);
        // Held by another program: wait in flock, woken by a timer to say
        // who holds it after a second and to give up at the bound.
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        const auto left = [&] {
            return lock.wait_seconds_ - std::chrono::duration<double>(clock::now() - start).count();
        };
        const double say_after = std::min(1.0, lock.wait_seconds_);
        bool said = false;
        Alarm alarm;
        alarm.set(std::min(say_after, left()));
        while (flock(fd_, LOCK_EX | (left() > 0 ? 0 : LOCK_NB)) != 0) {
            if (errno != EINTR && errno != EWOULDBLOCK) fail("cannot lock", lock.path_, errno);
            check_signal();
            if (left() <= 0) {
                if (flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
                throw Failure("the node's lock " + lock.path_ + " is still held by " +
                              holder_text(fd_) + " after " + seconds_text(lock.wait_seconds_) +
                              " (--lock-wait or VYK_JTAG_LOCK_WAIT sets how long to wait)");
            }
            if (!said && lock.wait_seconds_ - left() >= say_after) {
                said = true;
                notice("waiting for the node's lock " + lock.path_ + ", held by " +
                       holder_text(fd_) + " (for at most " + seconds_text(lock.wait_seconds_) +
                       ")");
            }
        }
    }
    // Who holds it, for those who wait. Emptied before the lock is let go:
    // a program that takes the lock without writing its id (flock(1)) is
    // then "another program", never the last run that held it.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(fd_, pid.data(), pid.size(), 0) != ssize_t(pid.size()) ||
        ftruncate(fd_, off_t(pid.size())) != 0) {
        // The lock holds all the same; only the name of its holder is missing.
    }
}

NodeLock::Held::~Held() {
    if (ftruncate(fd_, 0) != 0) {
        // As above: the id is only a help to those who wait.
    }
    flock(fd_, LOCK_UN);
}

} // namespace vyk_tool
