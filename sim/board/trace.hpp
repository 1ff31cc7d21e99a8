// SPDX-License-Identifier: Apache-2.0
// A trace of the cable's round trips in the trace-event JSON format (as the
// trace viewers of web browsers and Perfetto open it): one complete event
// ("ph": "X") per round trip, ts and dur in microseconds of modeled time,
// pid the cable (hardware entry), tid the client. The file is bounded: an
// event that would take it past its limit is not written; an instant event
// saying so ends the trace instead.
//
// The file is made as a new file beside the name (mode 0600) and renamed
// into place at once: a symbolic link there is replaced, never followed, and
// an existing file is replaced, not cut short. A FIFO or a device is written
// in place. Events are written in pieces, each time with the end of the
// document after them (written over by the next piece), so that a regular
// file is a whole JSON document at any moment, up to the last piece even
// when the process dies. The first failed write is reported on standard
// error and ends the trace.
#ifndef VYK_SIM_TRACE_HPP
#define VYK_SIM_TRACE_HPP

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace vyk_sim {

class Trace {
public:
    // Throws std::runtime_error when the file cannot be made. `max_bytes`
    // is raised to a floor that leaves room for the names and the note.
    Trace(const std::string &path, uint64_t max_bytes);
    // Ends the file: it is then a complete JSON document.
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Names a cable's row of the picture.
    void name_cable(size_t cable, const std::string &name);
    void round_trip(size_t cable, uint64_t client, const std::string &node, bool selection,
                    uint32_t instruction, uint64_t bits, uint64_t start_ns, uint64_t duration_ns);
    // A call to the peer that plays a node's design side, made by the scan
    // that began at `start_ns`: an instant event with its real duration.
    void peer_call(size_t cable, uint64_t client, const std::string &peer, bool ok,
                   uint64_t start_ns, uint64_t duration_ns);

    static constexpr uint64_t min_bytes = 4096;

    // Bytes of events held before they are written.
    static constexpr size_t piece_bytes = 64 * 1024;

private:
    void put(const std::string &event);
    // Writes the held events and the end of the document (at once for a
    // regular file, for other files only with `last`).
    void flush(bool last);
    void failed(int err);

    int fd_ = -1;
    bool seekable_ = false, broken_ = false;
    uint64_t at_ = 0; // file offset where the next events go
    std::string held_;
    std::string path_;
    uint64_t limit_, written_ = 0;
    bool full_ = false, first_ = true;
    uint64_t last_ts_ns_ = 0;
    std::set<std::pair<size_t, uint64_t>> named_; // (cable, client) rows already named
};

} // namespace vyk_sim

#endif
