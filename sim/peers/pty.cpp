// SPDX-License-Identifier: Apache-2.0
// A byte stream's far end on a pseudo-terminal: what the host writes comes
// out of the terminal, what is written into it goes to the host. The board
// keeps the terminal's own side open too, so that nothing is lost while no
// program has it open, and puts it in raw mode, so that bytes pass unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "vyk_sim/peer.hpp"

namespace vyk_sim::peers {
namespace {

// Removes `link` if it is still the link to `device` that this process made:
// a link that another board has put in its place since stays.
void unlink_own(const std::string &link, const std::string &device) noexcept {
    char to[256];
    const ssize_t n = ::readlink(link.c_str(), to, sizeof to);
    if (n > 0 && size_t(n) == device.size() && device.compare(0, device.size(), to, size_t(n)) == 0)
        ::unlink(link.c_str());
}

// The links this process has made and not yet removed, by link, with their
// devices. Never destroyed: the exit handler and the targets' destructors
// may run in any order, from any thread.
struct Links {
    std::mutex mutex;
    std::map<std::string, std::string> devices;
    pid_t owner = 0; // the process that made them (a forked child removes none)
};
Links &links() {
    static Links &l = *new Links;
    return l;
}

extern "C" void remove_links_at_exit() { remove_pty_links(); }

void add_link(const std::string &link, const std::string &device) {
    Links &l = links();
    std::lock_guard<std::mutex> g(l.mutex);
    // The first link made registers the handler; an exit handler that cannot
    // be registered only leaves the link to the target's destructor.
    if (l.owner == 0) std::atexit(remove_links_at_exit);
    l.owner = ::getpid();
    l.devices[link] = device;
}

// Removes `link` unless the exit path has already done so.
void drop_link(const std::string &link, const std::string &device) noexcept {
    Links &l = links();
    std::lock_guard<std::mutex> g(l.mutex);
    const auto it = l.devices.find(link);
    if (it == l.devices.end() || it->second != device) return;
    l.devices.erase(it);
    if (l.owner == ::getpid()) unlink_own(link, device);
}

class Pty : public StreamTarget {
public:
    explicit Pty(const std::string &link) : link_(link) {
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            throw std::runtime_error(link + " exists and is not a symbolic link");
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0) fail("no pseudo-terminal");
        char name[128];
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            fail("no pseudo-terminal");
        own_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (own_ < 0) fail("cannot open " + std::string(name));
        termios t{};
        if (::tcgetattr(own_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(own_, TCSANOW, &t);
        }
        // A stale link (left by a board that did not end) is replaced.
        ::unlink(link.c_str());
        if (::symlink(name, link.c_str()) != 0) fail("cannot link " + link + " to " + name);
        device_ = name;
        add_link(link_, device_);
    }
    ~Pty() override {
        if (!device_.empty()) drop_link(link_, device_);
        if (own_ >= 0) ::close(own_);
        if (master_ >= 0) ::close(master_);
    }

    void exchange(std::vector<uint8_t> &to_design, size_t most,
                  std::vector<uint8_t> &to_host) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!to_design.empty()) {
            const ssize_t n = ::write(master_, to_design.data(), to_design.size());
            // A full terminal takes the rest later; the host sees the node stall.
            if (n > 0) to_design.erase(to_design.begin(), to_design.begin() + n);
        }
        while (most > 0) {
            uint8_t buf[4096];
            const ssize_t n = ::read(master_, buf, std::min(sizeof buf, most));
            if (n <= 0) break;
            to_host.insert(to_host.end(), buf, buf + n);
            most -= size_t(n);
        }
    }

private:
    [[noreturn]] void fail(const std::string &why) {
        const std::string e = why + ": " + std::strerror(errno);
        if (own_ >= 0) ::close(own_);
        if (master_ >= 0) ::close(master_);
        own_ = master_ = -1;
        throw std::runtime_error(e);
    }

    std::mutex mutex_;
    const std::string link_;
    std::string device_; // the terminal the link points to, once linked
    int master_ = -1, own_ = -1;
};

} // namespace

void remove_pty_links() noexcept {
    Links &l = links();
    std::lock_guard<std::mutex> g(l.mutex);
    if (l.owner == ::getpid())
        for (const auto &[link, device] : l.devices) unlink_own(link, device);
    l.devices.clear();
}

std::shared_ptr<StreamTarget> pty_target(const std::string &link) {
    return std::make_shared<Pty>(link);
}

} // namespace vyk_sim::peers
