// SPDX-License-Identifier: Apache-2.0
#include "log.hpp"
#include "trace.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vyk_sim {
namespace {

// Room kept for the note that ends a full trace and for the file's end.
constexpr uint64_t reserve = 512;
// Head, events joined by ",\n", and tail make one complete JSON document.
const char head[] = "{\"traceEvents\":[\n";
const char tail[] = "\n]}\n";

// dump() adds the quotes and escapes, and throws on text that is not valid UTF-8.
std::string quoted(const std::string &s) { return nlohmann::json(s).dump(); }

// Nanoseconds as microseconds with three decimals, in integer arithmetic so that nothing is
// rounded: 1234567 gives "1234.567" and 5 gives "0.005".
std::string us(uint64_t ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
    return b;
}

[[noreturn]] void fail(const std::string &path, const char *what, int err) {
    throw std::runtime_error("trace " + path + ": " + what + ": " + std::strerror(err));
}

// The file of a trace: an existing FIFO or device as it is, else a new file
// of mode 0600 renamed onto the name (over a link or a file, never through).
int open_trace(const std::string &path, bool &seekable) {
    struct stat st {};
    // lstat looks at a link itself, so a link goes on to the rename below, as does a name that
    // does not exist yet.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(path, "cannot write", EISDIR);
        // Opening a FIFO for writing blocks here until a reader has it open.
        const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail(path, "cannot open", errno);
        seekable = false;
        return fd;
    }
    const size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) fail(path, "cannot write", EISDIR);
    // The temporary file sits in the target's directory because rename cannot cross file systems:
    // "out/run.json" gives "out/.run.json.XXXXXX".
    std::string temp =
        path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." + base + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) fail(path, "cannot create a file beside it", errno);
    if (fchmod(fd, 0600) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, since close and unlink may change errno.
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        fail(path, "cannot rename a new file to it", err);
    }
    seekable = true;
    return fd;
}

// Writes all of `data` at `offset` (pwrite), or at the file's position when
// offset is negative; false with errno on failure.
bool write_all(int fd, const std::string &data, int64_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = offset < 0 ? write(fd, data.data() + done, data.size() - done)
                                     : pwrite(fd, data.data() + done, data.size() - done,
                                              off_t(offset) + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so one is supplied for the caller to report.
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace

Trace::Trace(const std::string &path, uint64_t max_bytes)
    : path_(path), limit_(max_bytes < min_bytes ? min_bytes : max_bytes) {
    fd_ = open_trace(path, seekable_);
    held_ = head;
    // Without the terminating NUL, which sizeof counts.
    written_ = sizeof head - 1;
    flush(false);
}

Trace::~Trace() {
    flush(true);
    if (close(fd_) != 0) failed(errno);
}

// Reports only the first error; once broken_ is set, flush writes nothing more.
void Trace::failed(int err) {
    if (broken_) return;
    broken_ = true;
    log::line(log::Level::error, "trace %s: %s", path_.c_str(), std::strerror(err));
}

// Writes out what is held. A seekable file gets the tail after every piece and at_ moves past the
// events only, so the next piece overwrites that tail and the file stays complete JSON between
// flushes. With at_ at 17 and 100 bytes held, 104 bytes go to offset 17 and at_ becomes 117. A
// FIFO or device cannot be rewritten, so its tail goes out only with the last flush.
void Trace::flush(bool last) {
    if (broken_) return;
    bool ok;
    if (seekable_) {
        ok = write_all(fd_, held_ + tail, int64_t(at_));
        at_ += held_.size();
    } else {
        ok = write_all(fd_, last ? held_ + tail : held_, -1);
    }
    held_.clear();
    if (!ok) failed(errno);
}

void Trace::put(const std::string &event) {
    if (full_) return;
    // The 2 is the ",\n" separator. With a limit of 4096, a 100-byte event is taken while written_
    // is at most 3482. The first event that does not fit ends the trace, even if a later one would
    // be small enough.
    if (written_ + event.size() + 2 + reserve > limit_) {
        full_ = true;
        const std::string note = "{\"name\":" +
                                 quoted("trace stopped: it reached its size limit of " +
                                        std::to_string(limit_) + " bytes") +
                                 ",\"ph\":\"i\",\"s\":\"g\",\"ts\":" + us(last_ts_ns_) +
                                 ",\"pid\":0,\"tid\":0}";
        held_ += ",\n" + note;
        flush(false);
        return;
    }
    if (!first_) held_ += ",\n";
    first_ = false;
    held_ += event;
    written_ += event.size() + 2;
    if (held_.size() >= piece_bytes) flush(false);
}

void Trace::name_cable(size_t cable, const std::string &name) {
    put("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(cable) +
        ",\"tid\":0,\"args\":{\"name\":" + quoted(name) + "}}");
}

void Trace::round_trip(size_t cable, uint64_t client, const std::string &node, bool selection,
                       uint32_t instruction, uint64_t bits, uint64_t start_ns,
                       uint64_t duration_ns) {
    const std::string ids =
        ",\"pid\":" + std::to_string(cable) + ",\"tid\":" + std::to_string(client);
    // Names a client once per cable, before its first event there. The cap bounds the set's
    // memory: after 4096 pairs, events of new clients are still traced, but without a name.
    if (named_.size() < 4096 && named_.emplace(cable, client).second)
        put("{\"name\":\"thread_name\",\"ph\":\"M\"" + ids + ",\"args\":{\"name\":\"client " +
            std::to_string(client) + "\"}}");
    // Set before put, so that if this event fills the trace, the closing note carries its start
    // time.
    last_ts_ns_ = start_ns;
    put(std::string("{\"name\":\"") + (selection ? "selection" : "scan") +
        "\",\"ph\":\"X\",\"ts\":" + us(start_ns) + ",\"dur\":" + us(duration_ns) + ids +
        ",\"args\":{\"node\":" + quoted(node) + ",\"instruction\":" + std::to_string(instruction) +
        ",\"bits\":" + std::to_string(bits) + "}}");
}

// An instant event, so the call's duration goes into the arguments as real_us and takes up no span
// on the client's row.
void Trace::peer_call(size_t cable, uint64_t client, const std::string &peer, bool ok,
                      uint64_t start_ns, uint64_t duration_ns) {
    put("{\"name\":\"peer call\",\"ph\":\"i\",\"s\":\"t\",\"ts\":" + us(start_ns) +
        ",\"pid\":" + std::to_string(cable) + ",\"tid\":" + std::to_string(client) +
        ",\"args\":{\"peer\":" + quoted(peer) + ",\"ok\":" + (ok ? "true" : "false") +
        ",\"real_us\":" + us(duration_ns) + "}}");
}

} // namespace vyk_sim
