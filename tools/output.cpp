// SPDX-License-Identifier: Apache-2.0
#include "output.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "signals.hpp"
#include "status.hpp"
// The codes of the project's JTAG server client (the simulated server's).
#include "vyk_sim/codes.h"

namespace vyk_tool {

namespace {

int data_fd = 1;
bool wrote_data = false;
// Whether standard error stands at the start of a line. The library's
// messages begin with a line feed and never end with one.
bool at_line_start = true;
bool progress_shown = false;
bool capturing = false;
std::string captured;

// Writes all of it; false with errno set on failure. EINTR from a noted
// signal ends the write, since the process is about to stop.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR && caught_signal() == 0) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

void write_stderr(const char *p, size_t n) {
    if (n == 0) return;
    write_all(2, p, n);
    at_line_start = p[n - 1] == '\n';
}

// What the messages of the library and the client library said of a
// failure: the last "vyk_sim: " line of the client's (on the C stream
// stderr), and the client's code for a lost server (or a refused
// connection) in one of the library's "err=N" reports. The client may print
// from a thread of its own: under a mutex.
std::mutex cause_mutex;
std::string client_line; // of the client's, not yet ended
std::string last_cause;
int server_code = 0;

void note_library_text(const char *buf, size_t size) {
    static const int codes[] = {KJI_SIM_ERR_SERVER_LOST, KJI_SIM_ERR_SERVER_REFUSED};
    const std::string text(buf, size);
    for (const int code : codes) {
        const std::string mark = "err=" + std::to_string(code);
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t end = at + mark.size();
            if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) {
                const std::lock_guard<std::mutex> hold(cause_mutex);
                server_code = code;
            }
        }
    }
}

// The client library prints through the C stream stderr; this stream takes
// its place: the text goes to standard error as it came, and its lines are
// noted.
ssize_t client_write(void *, const char *buf, size_t size) {
    if (size == 0) return 0;
    {
        const std::lock_guard<std::mutex> hold(cause_mutex);
        client_line.append(buf, size);
        for (size_t end; (end = client_line.find('\n')) != std::string::npos;) {
            const std::string line = client_line.substr(0, end);
            client_line.erase(0, end + 1);
            static const std::string prefix = "vyk_sim: ";
            if (line.compare(0, prefix.size(), prefix) == 0)
                last_cause = line.substr(prefix.size());
        }
        if (client_line.size() > 4096) client_line.erase(0, client_line.size() - 4096);
    }
    if (progress_shown) end_progress();
    write_stderr(buf, size);
    return ssize_t(size);
}

// The library prints through the C stream stdout; this stream takes its
// place, so that its text reaches standard error (or a capture) and the
// line position is known.
ssize_t library_write(void *, const char *buf, size_t size) {
    note_library_text(buf, size);
    if (capturing) {
        captured.append(buf, size);
    } else if (size > 0) {
        if (progress_shown) end_progress();
        // A message's leading line feed ends the line before it; at the
        // start of a line it would only leave an empty one.
        const size_t skip = at_line_start && buf[0] == '\n' ? 1 : 0;
        write_stderr(buf + skip, size - skip);
    }
    return ssize_t(size);
}

} // namespace

void pass_library_output(const std::string &text) {
    std::fflush(stdout);
    library_write(nullptr, text.data(), text.size());
}

void route_library_output() {
    std::fflush(stdout);
    data_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (data_fd < 0)
        throw Failure(std::string("cannot duplicate standard output: ") + std::strerror(errno));
    // Anything written to descriptor 1 from now on lands on standard error.
    if (dup2(2, 1) < 0)
        throw Failure(std::string("cannot redirect standard output: ") + std::strerror(errno));
    cookie_io_functions_t io{};
    io.write = library_write;
    if (FILE *f = fopencookie(nullptr, "w", io)) stdout = f;
    // The client library's messages, unbuffered as standard error is.
    cookie_io_functions_t client{};
    client.write = client_write;
    if (FILE *f = fopencookie(nullptr, "w", client)) {
        setvbuf(f, nullptr, _IONBF, 0);
        stderr = f;
    }
}

std::string failure_cause() {
    const std::lock_guard<std::mutex> hold(cause_mutex);
    return last_cause;
}

const char *server_state() {
    const std::lock_guard<std::mutex> hold(cause_mutex);
    switch (server_code) {
    case KJI_SIM_ERR_SERVER_LOST:
        return "the JTAG server was lost";
    case KJI_SIM_ERR_SERVER_REFUSED:
        return "the JTAG server refused the connection";
    default:
        return nullptr;
    }
}

void end_open_line() {
    std::fflush(stdout);
    if (!at_line_start && !progress_shown) write_stderr("\n", 1);
}

bool data_written() { return wrote_data; }
bool data_is_terminal() { return isatty(data_fd) == 1; }

void write_data(const void *data, size_t size) {
    // Where both go to one terminal, data begin on a line of their own.
    end_open_line();
    wrote_data = wrote_data || size > 0;
    if (!write_all(data_fd, static_cast<const char *>(data), size)) {
        check_signal();
        throw Failure(std::string("standard output: ") + std::strerror(errno));
    }
}

void message(const std::string &line) {
    std::fflush(stdout);
    if (progress_shown) end_progress();
    if (!at_line_start) write_stderr("\n", 1);
    const std::string l = line + "\n";
    write_stderr(l.data(), l.size());
}

void progress(const std::string &text) {
    std::fflush(stdout);
    if (!at_line_start && !progress_shown) write_stderr("\n", 1);
    const std::string l = "\r" + text + "\033[K";
    write_all(2, l.data(), l.size());
    progress_shown = true;
    at_line_start = false;
}

void end_progress() {
    if (!progress_shown) return;
    progress_shown = false;
    write_all(2, "\r\033[K", 4);
    at_line_start = true;
}

CaptureLibraryOutput::CaptureLibraryOutput() {
    std::fflush(stdout);
    captured.clear();
    capturing = true;
}

CaptureLibraryOutput::~CaptureLibraryOutput() {
    if (!done_) take();
}

std::string CaptureLibraryOutput::take() {
    std::fflush(stdout);
    capturing = false;
    done_ = true;
    return std::move(captured);
}

} // namespace vyk_tool
