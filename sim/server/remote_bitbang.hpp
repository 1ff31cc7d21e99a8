// SPDX-License-Identifier: Apache-2.0
// A remote_bitbang endpoint of vyk-jtag-server: standard JTAG host software
// drives one hardware entry's chain TCK by TCK over a socket.
//
// The protocol, one byte per command: '0'..'7' set TCK, TMS and TDI (bits
// 2, 1, 0; the chain clocks on a rising TCK edge), 'R' asks for TDO (answered
// '0' or '1': TDO changes at the falling edge, as a TAP drives it, so while
// TCK is high after a rising edge it is the TDO from before that edge, and
// the new one once TCK is low), 'r' 's' 't' 'u' set TRST and SRST (bit 1
// TRST: the chain goes to Test-Logic-Reset and TDO is undriven, reading 1;
// SRST does nothing here), 'B' 'b' blink, 'Z' 'z' sleep (both ignored), 'Q'
// ends the session. Any other byte closes the connection
// with a log line.
//
// One client at a time per chain: while connected it holds the chain lock
// (the library's clients see a locked chain); when it leaves, or its
// connection breaks, the chain is reset to Test-Logic-Reset and
// Run-Test/Idle and the lock is released. A TDO bit of a scan through a
// hub's data register is answered when the scan leaves Shift-DR (see
// sim/chain/chain.hpp); a client that stops sending while it waits for
// such a bit is cut off after two seconds, and so is one whose node scan
// passes 2^24 bits or that asks for more than 2^20 of its bits.
//
// There is no authentication: a Unix socket has the server socket's rules
// (mode 0600, a peer of the same user) and a TCP address must be loopback.
#ifndef VYK_SIM_REMOTE_BITBANG_HPP
#define VYK_SIM_REMOTE_BITBANG_HPP

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vyk_sim/board.hpp"

namespace vyk_sim::server {

class RemoteBitbang {
public:
    // `arg` is "[ENTRY=]ADDRESS", ADDRESS "unix:PATH" or a loopback
    // "HOST:PORT" (port 0: any free one). `client` is the id its figures
    // are kept under. Answers nullptr and why when it cannot listen.
    static std::unique_ptr<RemoteBitbang> open(const std::string &arg, std::shared_ptr<Board> board,
                                               uint64_t client, std::string &why);
    ~RemoteBitbang();
    RemoteBitbang(const RemoteBitbang &) = delete;
    RemoteBitbang &operator=(const RemoteBitbang &) = delete;

    // "unix:PATH" or "HOST:PORT" as bound, and the hardware entry.
    const std::string &name() const { return name_; }
    size_t entry() const { return entry_; }
    // Serves on a thread of its own until stop() (or the destructor), which
    // also closes the endpoint (and removes its Unix socket).
    void start();
    void stop();

    // For the server's status: the client now (empty: none), whether it
    // holds the chain yet (false: it waits for the library's clients), and
    // the sessions served and clients refused since the start.
    struct State {
        std::string peer;
        bool holding = false;
        uint64_t sessions = 0, refused = 0;
    };
    State state() const;

private:
    RemoteBitbang() = default;
    void run();
    void serve(int fd, const std::string &peer);
    void refuse(const std::string &why);

    std::shared_ptr<Board> board_;
    size_t entry_ = 0;
    uint64_t client_ = 0;
    std::string name_, path_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;

    mutable std::mutex state_mutex_; // guards state_
    State state_;
    void set_state(const std::function<void(State &)> &change);
};

} // namespace vyk_sim::server

#endif
