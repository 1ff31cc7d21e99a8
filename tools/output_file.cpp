#include "output_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyk_tool {
namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path, int err) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

} // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    const size_t slash = path_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (base.empty()) fail("cannot write", path_, EISDIR);
    std::vector<char> name(dir.begin(), dir.end());
    const std::string tail = "." + base + ".XXXXXX";
    name.insert(name.end(), tail.begin(), tail.end());
    name.push_back('\0');
    fd_ = mkstemp(name.data());
    if (fd_ < 0) fail("cannot create a file beside", path_, errno);
    temp_ = name.data();
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(temp_.c_str());
    }
}

void OutputFile::write(const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", temp_, errno);
        }
        p += n;
        size -= size_t(n);
    }
}

void OutputFile::commit() {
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
