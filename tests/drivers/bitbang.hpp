// SPDX-License-Identifier: Apache-2.0
// The driver of raw remote_bitbang clients: a connection to an endpoint
// that sends bytes made with the protocol's own encoder
// (sim/protocol/remote_bitbang_codec.hpp) and reads the TDO answers.
//
// RawBitbang: connects on construction (a Unix socket's path, or
// RawBitbang::tcp(port) for 127.0.0.1:PORT; fd < 0 when it could not),
// send() and read() bytes, close() ends the session (the destructor too).
// read_idcodes(n) is the stock operation: from wherever the TAPs are, reset,
// Shift-DR, 32 n samples (each with TCK low, before the rising edge, as
// OpenOCD samples) and quit; an Outcome (ok: every answer came, `out`
// the bits in the order TDO gave them, first bit first; failed: fewer came,
// `code` how many; crashed: no connection).
#ifndef VYK_TESTS_DRIVERS_BITBANG_HPP
#define VYK_TESTS_DRIVERS_BITBANG_HPP

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "outcome.hpp"
#include "process.hpp"
#include "remote_bitbang_codec.hpp"
#include "socket.hpp"

namespace vyk_test::drivers {

namespace rbb = vyk_sim::protocol::rbb;

// One TCK cycle: TCK low, then high, with TMS and TDI.
inline std::string rbb_clock(int tms, int tdi) { return rbb::Encoder().clock(tms, tdi).take(); }

// One TCK cycle whose TDO is sampled as OpenOCD samples it: TCK low (TDO
// changes at the falling edge), 'R', then TCK high.
inline std::string rbb_sampled_clock(int tms, int tdi) {
    return rbb::Encoder().write(false, tms, tdi).sample().write(true, tms, tdi).take();
}

// Reset, then Shift-DR, then n cycles with TDO sampled (the IDCODEs after
// reset), the last one leaving for Exit1-DR.
inline std::string rbb_read_dr(int n) {
    rbb::Encoder e;
    for (int i = 0; i < 5; ++i) e.clock(1, 0);
    e.clock(0, 0).clock(1, 0).clock(0, 0).clock(0, 0);
    for (int i = 0; i < n; ++i) e.write(false, i + 1 == n, 0).sample().write(true, i + 1 == n, 0);
    return e.take();
}

// On a chain of one device with a hub (IR of `ir_length` bits): reset, node
// 0 selected with virtual instruction `vir` (pad 0), then a node scan of `n`
// cycles of TDI `tdi` cut by TRST (asserted, then released), ending in
// Test-Logic-Reset. No TDO is sampled.
inline std::string rbb_node_scan_cut_by_trst(unsigned ir_length, unsigned vir, int n, int tdi) {
    rbb::Encoder e;
    auto ir = [&](unsigned code) { // from Run-Test/Idle, back to it
        e.clock(1, 0).clock(1, 0).clock(0, 0).clock(0, 0);
        for (unsigned i = 0; i < ir_length; ++i) e.clock(i + 1 == ir_length, (code >> i) & 1);
        e.clock(1, 0).clock(0, 0);
    };
    for (int i = 0; i < 5; ++i) e.clock(1, 0);
    e.clock(0, 0);
    ir(2);                         // hub select
    const unsigned sel = vir << 4; // node 0, pad 0
    e.clock(1, 0).clock(0, 0).clock(0, 0);
    for (unsigned i = 0; i < 16; ++i) e.clock(i == 15, (sel >> i) & 1);
    e.clock(1, 0).clock(0, 0);
    ir(0);                                 // hub data
    e.clock(1, 0).clock(0, 0).clock(0, 0); // into Shift-DR
    for (int i = 0; i < n; ++i) e.clock(0, tdi);
    return e.reset(true).reset(false).take();
}

// The 32-bit word at bit `from` of a string of '0' and '1', bit 0 first.
inline uint32_t rbb_word(const std::string &bits, size_t from) {
    uint32_t v = 0;
    for (size_t i = 0; i < 32; ++i) v |= uint32_t(bits.at(from + i) == '1') << i;
    return v;
}

struct RawBitbang {
    int fd = -1;
    explicit RawBitbang(const std::string &path) : fd(vyk_sim::protocol::connect_unix(path)) {}
    static RawBitbang tcp(int port) {
        RawBitbang r("");
        r.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (r.fd >= 0 && ::connect(r.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            r.close();
        return r;
    }
    RawBitbang(RawBitbang &&o) noexcept : fd(o.fd) { o.fd = -1; }
    RawBitbang(const RawBitbang &) = delete;
    RawBitbang &operator=(const RawBitbang &) = delete;
    ~RawBitbang() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool send(const std::string &s) {
        return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // Up to n bytes, waiting at most `wait`; fewer when the server closes.
    std::string read(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char b[256];
            const ssize_t k = ::recv(fd, b, std::min(sizeof b, n - got.size()), 0);
            if (k <= 0) break;
            got.append(b, size_t(k));
        }
        return got;
    }
    Outcome read_idcodes(int words,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        const auto t0 = std::chrono::steady_clock::now();
        Outcome r;
        if (fd < 0 || !send(rbb_read_dr(32 * words) + rbb::Encoder().quit().take())) {
            r.err = "no connection";
            return r;
        }
        r.out = read(size_t(32 * words), wait);
        r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        r.status = r.out.size() == size_t(32 * words) ? Status::ok : Status::failed;
        r.code = r.status == Status::ok ? 0 : int(r.out.size());
        return r;
    }
};

} // namespace vyk_test::drivers

#endif
