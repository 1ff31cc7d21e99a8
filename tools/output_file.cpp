// SPDX-License-Identifier: Apache-2.0
#include "output_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.hpp"

namespace vyk_tool {
namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path, int err) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

// `path` with its symbolic links followed to what they name (which need not
// exist); a relative target counts from the link's folder.
std::string resolve_links(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) fail("cannot write", path, ELOOP);
        std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0) fail("cannot read the link", path, n < 0 ? errno : ENOENT);
        if (size_t(n) >= target.size()) fail("cannot read the link", path, ENAMETOOLONG);
        const std::string to(target.data(), size_t(n));
        const size_t slash = path.find_last_of('/');
        path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
}

bool is_mkstemp_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A run that was killed leaves its temporary file ".BASE.XXXXXX" beside the
// target. Its writer holds a lock on it for as long as it writes, so one
// that is unlocked is left over: those of exactly this pattern, regular
// files of this user with one name, are removed. Anything else is left
// alone, and a file that cannot be looked at is passed over.
void remove_stale_temporaries(const std::string &dir, const std::string &base) {
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    const std::string head = "." + base + ".";
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != head.size() + 6 || name.compare(0, head.size(), head) != 0) continue;
        bool pattern = true;
        for (size_t i = head.size(); i < name.size(); ++i)
            pattern = pattern && is_mkstemp_letter(name[i]);
        if (!pattern) continue;
        const std::string path = dir + name;
        const int fd =
            open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {
        }, now{};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_nlink == 1 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            unlink(path.c_str());
        close(fd);
    }
    closedir(d);
}

} // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail("cannot write", path_, EISDIR);
        // A FIFO or a device (also through a link) takes the data itself:
        // renaming a file onto it would replace it.
        for (;;) {
            fd_ = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ >= 0) break;
            if (errno != EINTR) fail("cannot open", path_, errno);
            check_signal();
        }
        return;
    }
    // A regular file or a missing name: the new file replaces what the links
    // lead to, not the links.
    path_ = resolve_links(path_);
    const size_t slash = path_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (base.empty()) fail("cannot write", path_, EISDIR);
    remove_stale_temporaries(dir, base);
    // The new file is locked while it is written (see above). One that
    // another run's clean-up took before the lock was had is made again.
    for (int tries = 0;; ++tries) {
        std::vector<char> name(dir.begin(), dir.end());
        const std::string tail = "." + base + ".XXXXXX";
        name.insert(name.end(), tail.begin(), tail.end());
        name.push_back('\0');
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) fail("cannot create a file beside", path_, errno);
        struct stat mine {
        }, named{};
        if (flock(fd_, LOCK_EX) == 0 && fstat(fd_, &mine) == 0 && lstat(name.data(), &named) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
            temp_ = name.data();
            return;
        }
        const int err = errno;
        close(fd_);
        fd_ = -1;
        if (tries == 10) fail("cannot create a file beside", path_, err != 0 ? err : EEXIST);
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        close(fd_);
        if (!temp_.empty()) unlink(temp_.c_str());
    }
}

void OutputFile::write(const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", temp_.empty() ? path_ : temp_, errno);
        }
        p += n;
        size -= size_t(n);
    }
}

void OutputFile::commit() {
    if (temp_.empty()) {
        const int rc = close(fd_);
        fd_ = -1;
        if (rc != 0) fail("cannot write", path_, errno);
        return;
    }
    // The mode a new file would get (or the target's own), not mkstemp's 0600.
    struct stat st;
    mode_t mode;
    if (stat(path_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd_, mode) != 0) fail("cannot set the mode of", temp_, errno);
    if (close(fd_) != 0) {
        fd_ = -1;
        const int err = errno;
        unlink(temp_.c_str());
        fail("cannot write", temp_, err);
    }
    fd_ = -1;
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        unlink(temp_.c_str());
        fail("cannot rename the new file to", path_, err);
    }
}

} // namespace vyk_tool
