// SPDX-License-Identifier: Apache-2.0
// The design side of a node played by something outside the model: a user's
// model behind a socket (a peer), or a pseudo-terminal. The models reach it
// through these interfaces only; sim/peers/ holds the implementations.
//
// A call that cannot be served throws DesignFailure: the scan that made it
// fails (kji_access_dr answers KJI_SIM_ERR_PEER) and nothing else does.
#ifndef VYK_SIM_PEER_HPP
#define VYK_SIM_PEER_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyk_sim {

class DesignFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bus window: absolute byte addresses.
class BusTarget {
public:
    virtual ~BusTarget() = default;
    virtual void read(uint64_t address, uint8_t *dst, size_t n) = 0;
    virtual void write(uint64_t address, const uint8_t *src, size_t n) = 0;
};

// The far end of a byte stream.
class StreamTarget {
public:
    virtual ~StreamTarget() = default;
    // Hands over bytes from the host (erasing from the front of `to_design`
    // those taken) and appends at most `most` bytes for the host to `to_host`.
    virtual void exchange(std::vector<uint8_t> &to_design, size_t most,
                          std::vector<uint8_t> &to_host) = 0;
};

// The design behind a parallel I/O node. Port bit i is bit i % 8 of byte i / 8.
class PortTarget {
public:
    virtual ~PortTarget() = default;
    // The value that the host wrote, `width` bits.
    virtual void written(const std::vector<uint8_t> &bits, unsigned width) = 0;
    // The value that the host reads, (width + 7) / 8 bytes.
    virtual std::vector<uint8_t> read(unsigned width) = 0;
};

namespace peers {

constexpr uint32_t default_timeout_ms = 1000;
constexpr uint32_t max_timeout_ms = 60000;

// "" when `address` names a peer that can be reached ("unix:PATH"), else why not.
std::string check_address(const std::string &address);

// Peers at `address`, connected on first use and again after a loss; each
// call waits at most timeout_ms. `what` names the node's part in messages.
std::shared_ptr<BusTarget> bus_peer(const std::string &address, uint32_t timeout_ms,
                                    const std::string &what);
std::shared_ptr<StreamTarget> stream_peer(const std::string &address, uint32_t timeout_ms,
                                          const std::string &what);
std::shared_ptr<PortTarget> port_peer(const std::string &address, uint32_t timeout_ms,
                                      const std::string &what);

// A pseudo-terminal whose device `link` points to, until the target ends or
// the process exits (std::exit or a return from main: see remove_pty_links).
// Throws std::runtime_error when it cannot be made, or when `link` exists and
// is not a symbolic link.
std::shared_ptr<StreamTarget> pty_target(const std::string &link);

// Removes the link of every pseudo-terminal this process still serves (each
// link that still points to its own terminal). For a process that ends with
// _exit, so that no target's destructor runs: call it just before. The exit
// handlers call it too. The terminals themselves stay open.
void remove_pty_links() noexcept;

// Where a failing peer is also reported, one line (no line feed) a call,
// beside the stand-in's own log (none by default).
void set_log(std::function<void(const std::string &)> log);

// The peer calls that this thread makes while `sink` is set (for the trace).
struct Call {
    std::string peer;
    uint64_t duration_ns;
    bool ok;
};
void record_calls(std::vector<Call> *sink);

} // namespace peers
} // namespace vyk_sim

#endif
