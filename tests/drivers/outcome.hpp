// SPDX-License-Identifier: Apache-2.0
// What a driver reports about one operation of its client, in a form the
// caller judges:
//   ok         the operation did what it was asked (code 0)
//   failed     it ran and reported a failure: `code` is the client's own
//              answer (an exit status of the tool, a step of a library
//              client's body, an ABI status); `err` says more where it can
//   skipped    the client cannot run here (openocd or python3 missing): not
//              a finding
//   timed_out  it did not end within the driver's bound and was killed
//   crashed    it ended by a signal the driver did not send (`code` is
//              128 + the signal), or could not be started
#ifndef VYK_TESTS_DRIVERS_OUTCOME_HPP
#define VYK_TESTS_DRIVERS_OUTCOME_HPP

#include <chrono>
#include <ostream>
#include <string>

#include "process.hpp"

namespace vyk_test::drivers {

enum class Status { ok, failed, skipped, timed_out, crashed };

inline const char *status_name(Status s) {
    switch (s) {
    case Status::ok:
        return "ok";
    case Status::failed:
        return "failed";
    case Status::skipped:
        return "skipped";
    case Status::timed_out:
        return "timed out";
    case Status::crashed:
        return "crashed";
    }
    return "?";
}

struct Outcome {
    Status status = Status::crashed;
    int code = -1;
    std::string out, err;              // what the client printed, where it prints
    std::chrono::milliseconds took{0}; // from the start to the end of the operation
    bool ok() const { return status == Status::ok; }
};

inline std::ostream &operator<<(std::ostream &o, const Outcome &r) {
    o << status_name(r.status) << " (code " << r.code << ", " << r.took.count() << " ms)";
    if (!r.err.empty()) o << ": " << r.err;
    return o;
}

// The outcome of a child's exit status (-1: not ended in time, and killed).
// 126 and 127 are a child that could not start its program.
inline Outcome outcome_of_exit(int status, std::chrono::milliseconds took) {
    Outcome r;
    r.code = status;
    r.took = took;
    if (status < 0)
        r.status = Status::timed_out;
    else if (status == 0)
        r.status = Status::ok;
    else if (status >= 126)
        r.status = Status::crashed;
    else
        r.status = Status::failed;
    return r;
}

// The outcome of a program started at `start`: waited for at most `bound`
// (killed when it is late), with what it wrote to its two files.
inline Outcome finish_process(Process &p, std::chrono::milliseconds bound,
                              std::chrono::steady_clock::time_point start,
                              const std::string &out_file, const std::string &err_file) {
    const int st = p.wait(bound);
    if (st < 0) p.kill_now();
    Outcome r = outcome_of_exit(st, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start));
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    return r;
}

} // namespace vyk_test::drivers

#endif
