// SPDX-License-Identifier: Apache-2.0
// The chain behind a remote_bitbang target: the bytes, the exchange and the
// check at attach.
#include "external_chain.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.hpp"
#include "peer_user.hpp"
#include "socket.hpp"

namespace vyk_sim {
namespace {

// Queued bytes are sent once this many wait, answers or not.
constexpr size_t send_at = size_t(1) << 16;
// The IDCODE scan at attach reads this many bits beyond the board's: enough
// for a whole IDCODE past the end (the ones shifted in show where it ends).
constexpr uint64_t id_margin = 32;
// The devices of a chain that the check counts; more are "more than" these.
constexpr size_t max_devices = 16;

bool bit_of(const std::vector<uint8_t> &v, uint64_t i) { return (v[i / 8] >> (i % 8)) & 1; }

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::string bits_text(const std::vector<uint8_t> &v, uint64_t from, uint64_t n) {
    std::string s;
    for (uint64_t i = 0; i < n; ++i) s.push_back(bit_of(v, from + i) ? '1' : '0');
    return s;
}

} // namespace

ExternalChain::ExternalChain(std::string label, std::string path, std::vector<Device> devices,
                             int timeout_ms)
    : label_(std::move(label)), path_(std::move(path)), devices_(std::move(devices)),
      timeout_ms_(std::max(timeout_ms, 1)) {}

ExternalChain::~ExternalChain() {
    if (fd_ >= 0) ::close(fd_);
}

void ExternalChain::fail(const std::string &why) {
    if (!why_.empty()) return;
    why_ = why;
    pending_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (attaching_) return; // attach() answers its own failure
    log::line(log::Level::warning,
              "%s: the remote_bitbang target at unix:%s %s; the chain's scans fail from now on "
              "(no reconnection: start the server again once the target is back)",
              label_.c_str(), path_.c_str(), why.c_str());
}

void ExternalChain::queue(bool tms, bool tdi, bool sample) {
    const char low = char('0' + (tms << 1 | tdi));
    pending_.push_back(low);
    if (sample) {
        pending_.push_back('R');
        ++due_;
    }
    pending_.push_back(char(low + 4));
    last_tms_ = tms;
    last_tdi_ = tdi;
    ++tck_;
    state_ = trst_ ? TapState::reset : tap_next(state_, tms);
}

void ExternalChain::clock(bool tms, bool tdi) {
    if (failed()) return;
    queue(tms, tdi, false);
    if (pending_.size() >= send_at) pump(false);
}

int ExternalChain::tdo() const {
    // The port's own state changes (bytes go out, answers come in), not what
    // it stands for: the TAP is where it was.
    auto *self = const_cast<ExternalChain *>(this);
    if (self->failed()) return 0;
    // TDO after the falling edge: TCK low with the last TMS and TDI, then 'R'.
    self->pending_.push_back(char('0' + (last_tms_ << 1 | last_tdi_)));
    self->pending_.push_back('R');
    ++self->due_;
    uint8_t bit = 0;
    self->sink_ = &bit;
    self->sink_at_ = 0;
    const bool ok = self->pump(true);
    self->sink_ = nullptr;
    return ok ? bit & 1 : 0;
}

void ExternalChain::trst(bool asserted) {
    if (failed()) return;
    trst_ = asserted;
    pending_.push_back(asserted ? 't' : 'r');
    if (asserted) state_ = TapState::reset;
    pump(false);
}

void ExternalChain::clock_bits(const uint8_t *tms, const uint8_t *tdi, uint64_t n, uint8_t *tdo,
                               std::vector<HeldBit> *, uint64_t tdo_from) {
    if (tdo != nullptr) std::fill(tdo, tdo + (n + 7) / 8, uint8_t(0));
    const bool answers = tdo != nullptr && tdo_from < n;
    if (failed()) {
        if (answers) ++failed_scans_;
        return;
    }
    // Sent as it is queued, a block at a time, so that a long scan takes no
    // more memory than a block; the answers are read as they come, and
    // waited for once every cycle is out.
    sink_ = answers ? tdo : nullptr;
    sink_at_ = tdo_from;
    for (uint64_t i = 0; i < n; ++i) {
        queue((tms[i / 8] >> (i % 8)) & 1, (tdi[i / 8] >> (i % 8)) & 1, answers && i >= tdo_from);
        if (pending_.size() >= send_at && !pump(false)) break;
    }
    const bool ok = !failed() && (!answers || pump(true));
    sink_ = nullptr;
    if (answers && !ok) {
        std::fill(tdo, tdo + (n + 7) / 8, uint8_t(0));
        ++failed_scans_;
    }
}

void ExternalChain::flush() {
    if (!failed() && !pending_.empty()) pump(false);
}

bool ExternalChain::pump(bool all) {
    if (failed()) return false;
    if (fd_ < 0) {
        fail("is not connected");
        return false;
    }
    // With no answer owed, a byte waiting is none of the target's answers.
    if (due_ == 0) {
        char c;
        const ssize_t got = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0) {
            fail("closed the connection");
            return false;
        }
        if (got > 0) {
            char b[8];
            std::snprintf(b, sizeof b, "0x%02x", unsigned(uint8_t(c)));
            fail(std::string("sent the byte ") + b + " that no TDO sample asked for");
            return false;
        }
    }
    if (all && due_ > 0) ++figures_.round_trips;
    size_t sent = 0;
    char in[65536];
    int64_t last_progress = protocol::now_ms();
    while (sent < pending_.size() || (all && due_ > 0)) {
        pollfd p{fd_, short((sent < pending_.size() ? POLLOUT : 0) | POLLIN), 0};
        const int64_t left = last_progress + timeout_ms_ - protocol::now_ms();
        if (left <= 0) {
            fail(sent == pending_.size()
                     ? "gave none of the " + std::to_string(due_) + " TDO answers still due for " +
                           std::to_string(timeout_ms_) + " ms"
                     : "took none of the bytes sent for " + std::to_string(timeout_ms_) + " ms");
            return false;
        }
        const int r = ::poll(&p, 1, int(std::min<int64_t>(left, 1000)));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(std::string("could not be polled: ") + std::strerror(errno));
            return false;
        }
        if (r == 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(fd_, in, sizeof in, MSG_DONTWAIT);
            if (got == 0) {
                fail("closed the connection");
                return false;
            }
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                fail(std::string("broke the connection: ") + std::strerror(errno));
                return false;
            }
            if (got > 0) {
                last_progress = protocol::now_ms();
                if (uint64_t(got) > due_) {
                    fail("sent " + std::to_string(uint64_t(got) - due_) +
                         " bytes more than the TDO answers asked for");
                    return false;
                }
                for (ssize_t i = 0; i < got; ++i) {
                    const char c = in[i];
                    if (c != '0' && c != '1') {
                        char b[8];
                        std::snprintf(b, sizeof b, "0x%02x", unsigned(uint8_t(c)));
                        fail(std::string("answered the byte ") + b +
                             " where a TDO answer ('0' or '1') was due");
                        return false;
                    }
                    const uint64_t at = sink_at_++;
                    if (c == '1' && sink_ != nullptr) sink_[at / 8] |= uint8_t(1u << (at % 8));
                }
                due_ -= uint64_t(got);
                figures_.answers += uint64_t(got);
            }
        }
        if (sent < pending_.size() && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd_, pending_.data() + sent, pending_.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                fail(errno == EPIPE ? std::string("closed the connection")
                                    : std::string("broke the connection: ") + std::strerror(errno));
                return false;
            }
            if (n > 0) {
                sent += size_t(n);
                figures_.bytes_sent += uint64_t(n);
                ++figures_.sends;
                last_progress = protocol::now_ms();
            }
        }
    }
    pending_.clear();
    return true;
}

std::string ExternalChain::attach() {
    if (attached_) return attach_result_;
    attached_ = true;
    attaching_ = true;
    struct Done {
        bool &b;
        ~Done() { b = false; }
    } done{attaching_};
    fd_ = protocol::connect_unix(path_, timeout_ms_);
    if (fd_ < 0) {
        fail(std::string("cannot be reached: ") + std::strerror(errno));
        return attach_result_ = why_;
    }
    const protocol::PeerUser peer = protocol::peer_user(fd_);
    if (!peer.same()) {
        fail(peer.known ? "runs as another user (uid " + std::to_string(peer.uid) + ")"
                        : "does not say which user it runs as");
        return attach_result_ = why_;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

    const size_t n = devices_.size();
    uint64_t id_bits = id_margin, ir_bits = id_margin;
    for (const Device &d : devices_) {
        id_bits += (d.idcode & 1) ? 32 : 1;
        ir_bits += d.ir_length;
    }
    // Room for more devices than the board's, so that the message can say
    // how many the chain has.
    id_bits = std::max<uint64_t>(id_bits, 32 * (max_devices + 1) + id_margin);
    // TRST released, a reset, the DR path after it (IDCODE or BYPASS), then
    // the instruction registers' capture; ones shifted in throughout (every
    // device in BYPASS afterwards), and a reset to end with: one round trip.
    pending_.push_back('r');
    auto walk = [&](uint32_t bits, unsigned k) {
        for (unsigned i = 0; i < k; ++i) queue((bits >> i) & 1, false, false);
    };
    auto shift = [&](uint64_t k) {
        for (uint64_t i = 0; i < k; ++i) queue(i + 1 == k, true, true);
    };
    walk(0x1f, 6);  // Test-Logic-Reset, Run-Test/Idle
    walk(0x1, 3);   // Shift-DR
    shift(id_bits); // to Exit1-DR
    walk(0x1, 2);   // Run-Test/Idle
    walk(0x3, 4);   // Shift-IR
    shift(ir_bits);
    walk(0x1, 2);
    walk(0x1f, 6);
    std::vector<uint8_t> out((id_bits + ir_bits + 7) / 8);
    sink_ = out.data();
    sink_at_ = 0;
    const bool ok = pump(true);
    sink_ = nullptr;
    if (!ok) return attach_result_ = why_;
    // The chain's TCK count starts after attach: the check is not a client's.
    tck_ = 0;

    auto device_name = [&](size_t i) {
        return "device " + std::to_string(i) + " (" +
               (devices_[i].name ? *devices_[i].name : std::string("unnamed")) + ")";
    };
    // The DR path, TDO first: a 1 starts a 32-bit IDCODE, a 0 is a BYPASS
    // bit; the ones shifted in (an "IDCODE" of all ones, which none is) end it.
    std::vector<std::optional<uint32_t>> read;
    bool ended = false;
    for (uint64_t pos = 0; pos < id_bits && read.size() <= max_devices;) {
        if (!bit_of(out, pos)) {
            read.push_back(std::nullopt);
            ++pos;
            continue;
        }
        if (pos + 32 > id_bits) break;
        uint32_t v = 0;
        for (unsigned b = 0; b < 32; ++b) v |= uint32_t(bit_of(out, pos + b)) << b;
        pos += 32;
        if (v == 0xffffffffu) {
            ended = true;
            break;
        }
        read.push_back(v);
    }
    auto id_text = [](const std::optional<uint32_t> &v) {
        return v ? hex(*v) : std::string("no IDCODE (BYPASS after reset)");
    };
    auto expected_id = [&](size_t i) -> std::optional<uint32_t> {
        if (devices_[i].idcode & 1) return devices_[i].idcode;
        return std::nullopt;
    };
    // read[k] is device n-1-k.
    if (!ended || read.size() != n) {
        std::string list;
        for (size_t k = read.size(); k-- > 0;)
            list += (list.empty() ? "" : ", ") + id_text(read[k]);
        fail("has a chain unlike the board file's: it reads " +
             (ended ? std::to_string(read.size()) : "more than " + std::to_string(max_devices)) +
             " device" + (read.size() == 1 && ended ? "" : "s") +
             (list.empty() ? std::string() : " (nearest TDI first: " + list + ")") +
             ", the board file lists " + std::to_string(n));
        return attach_result_ = why_;
    }
    for (size_t i = 0; i < n; ++i) {
        const std::optional<uint32_t> want = expected_id(i), got = read[n - 1 - i];
        if (want != got) {
            fail("has a chain unlike the board file's: " + device_name(i) + ": IDCODE expected " +
                 id_text(want) + ", read " + id_text(got));
            return attach_result_ = why_;
        }
    }
    // The instruction registers, TDO first: each captures ...01 (bit 0 a 1,
    // bit 1 a 0), then come the ones shifted in.
    const uint64_t ir0 = id_bits;
    uint64_t total = 0;
    std::string lengths;
    for (const Device &d : devices_) {
        total += d.ir_length;
        lengths += (lengths.empty() ? "" : ", ") + std::to_string(d.ir_length);
    }
    auto ir_unlike = [&](const std::string &where) {
        fail("has a chain unlike the board file's: the IR lengths of the board file (nearest TDI "
             "first: " +
             lengths + ") do not fit the chain's instruction registers: " + where +
             " (their capture read at TDO, first bit first: " +
             bits_text(out, ir0, total + id_margin) + ")");
        return attach_result_ = why_;
    };
    uint64_t pos = 0;
    for (size_t i = n; i-- > 0;) {
        if (!bit_of(out, ir0 + pos) || bit_of(out, ir0 + pos + 1))
            return ir_unlike("no capture of ...01 where " + device_name(i) + " begins, " +
                             std::to_string(pos) + " bits from TDO");
        pos += devices_[i].ir_length;
    }
    for (uint64_t b = 0; b < id_margin; ++b)
        if (!bit_of(out, ir0 + total + b))
            return ir_unlike("they hold more than " + std::to_string(total) + " bits");
    return attach_result_ = "";
}

} // namespace vyk_sim
