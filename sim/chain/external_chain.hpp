// SPDX-License-Identifier: Apache-2.0
// A chain outside the server: a TAP port (port.hpp) whose bits cross a Unix
// socket to a remote_bitbang target (an RTL simulation, another server's
// endpoint), the server being the target's client. It knows nothing of the
// registers behind it (instruction_in_effect and selection_in_effect answer
// unknown, so the operations clock every instruction and selection anew), has
// no fast path and never holds TDO: the target answers every sampled bit.
//
// Pipelined: clock_bits sends all the cycles of a call before it reads their
// answers (one send of many bytes, then the reads), and cycles whose TDO nobody
// asked for wait in the port until the next call that needs an answer, or a
// flush(): one round trip per scan, whatever the number of its bits. Sending
// and reading go on together (poll), so that a target that answers as it
// reads never blocks on its answers while the port still sends.
//
// Each cycle is two write bytes, TCK low then high with its TMS and TDI, and
// a sampled one has 'R' between them (TDO as it stands after the falling edge,
// before the rising one): 2 bytes a cycle, 3 with its TDO.
//
// Trusted for nothing: an answer other than '0' or '1', a byte that no 'R'
// asked for, a closed connection, or no progress at all (neither a byte sent
// nor an answer read) for `timeout_ms` fails the chain. From then on it sends
// nothing, every TDO bit reads 0 and each call that wanted TDO counts in
// failed_scans() (so that a node scan answers as a failed peer makes it);
// the failure is logged once (attach() answers its own failure instead). It does not reconnect: a
// target that came back may have lost its registers in the middle of a transfer (a bus node's
// address), so the chain stays failed until the server is started again.
#ifndef VYK_SIM_EXTERNAL_CHAIN_HPP
#define VYK_SIM_EXTERNAL_CHAIN_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port.hpp"

namespace vyk_sim {

class ExternalChain final : public TapPort {
public:
    struct Device {
        uint32_t idcode = 0;    // bit 0 clear: the device has no IDCODE (BYPASS after reset)
        uint32_t ir_length = 0; // 2 to 32
        size_t nodes = 0;
        std::optional<std::string> name;
    };
    // Bytes and round trips over the socket since it was made.
    struct Figures {
        uint64_t bytes_sent = 0;  // remote_bitbang bytes written
        uint64_t sends = 0;       // send calls
        uint64_t answers = 0;     // TDO answers read
        uint64_t round_trips = 0; // exchanges that waited for answers
    };
    static constexpr int default_timeout_ms = 5000;

    // `label` names the chain in messages ("hardware entry 0"); `path` is the
    // target's Unix socket. Connects nothing yet.
    ExternalChain(std::string label, std::string path, std::vector<Device> devices,
                  int timeout_ms = default_timeout_ms);
    ~ExternalChain() override;
    ExternalChain(const ExternalChain &) = delete;
    ExternalChain &operator=(const ExternalChain &) = delete;

    // Connects (the target must run as this user), resets the chain, reads
    // every IDCODE and the instruction registers' capture, and checks them
    // against the devices: "" when they agree, else why not (the device, what
    // was expected and what was read), the chain then failed. Leaves the TAP
    // in Run-Test/Idle. Once only: a second call answers the first's result.
    std::string attach();
    bool attached() const { return attached_; }
    bool failed() const { return !why_.empty(); }
    const std::string &why() const { return why_; }
    const Figures &figures() const { return figures_; }
    const std::string &path() const { return path_; }

    size_t size() const override { return devices_.size(); }
    uint32_t ir_length(size_t device) const override { return devices_.at(device).ir_length; }
    size_t node_count(size_t device) const override { return devices_.at(device).nodes; }

    void clock(bool tms, bool tdi) override;
    // A round trip of its own (what the server's remote_bitbang endpoint asks
    // of a port, bit by bit); 0 on a failed chain.
    int tdo() const override;
    void trst(bool asserted) override;
    uint64_t tck() const override { return tck_; }
    TapState state() const override { return state_; }
    uint64_t failed_scans() const override { return failed_scans_; }

    void clock_bits(const uint8_t *tms, const uint8_t *tdi, uint64_t n, uint8_t *tdo,
                    std::vector<HeldBit> *held, uint64_t tdo_from = 0) override;
    void flush() override;

private:
    void queue(bool tms, bool tdi, bool sample);
    // Sends what is queued, reading the answers that come meanwhile; with
    // `all`, until every answer owed has come too. Answer k of those owed
    // goes to bit sink_at_ + k of sink_ (nowhere while it is null). False
    // when the chain failed (now or before).
    bool pump(bool all);
    void fail(const std::string &why);

    std::string label_, path_;
    std::vector<Device> devices_;
    int timeout_ms_;
    int fd_ = -1;
    bool attached_ = false, attaching_ = false;
    std::string attach_result_;
    std::string why_;     // non-empty: failed
    std::string pending_; // queued, not yet sent
    uint64_t due_ = 0;    // answers asked for ('R' queued or sent), not yet read
    uint8_t *sink_ = nullptr;
    uint64_t sink_at_ = 0;
    uint64_t tck_ = 0;
    TapState state_ = TapState::reset;
    bool trst_ = false;
    bool last_tms_ = false, last_tdi_ = false;
    uint64_t failed_scans_ = 0;
    Figures figures_;
};

} // namespace vyk_sim

#endif
