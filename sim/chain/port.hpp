// SPDX-License-Identifier: Apache-2.0
// A TAP port: what a cable drives on one JTAG chain, bit by bit (TMS and TDI
// at each rising TCK edge, TDO before it, TRST as a level, the count of TCK
// cycles), and what the port knows of its devices. The chain's operations
// (operations.hpp) are written over any port; the simulated chain
// (chain.hpp) is one.
//
// Besides the bits, a port may offer:
//   - held TDO: a device that needs a whole scan before it answers (a hub
//     whose node is scanned at once) leaves tdo() unknown (-1) while the scan
//     shifts, and tells the bits by their position once the TAP leaves
//     Shift-DR (held_position, held_scans, held_tdo);
//   - knowledge of the registers: the instruction and the hub selection in
//     effect on a device, when the port can tell them (unknown makes the
//     operations clock them anew, which costs TCK and nothing else);
//   - a fast path (FastPath): a node scan counted as clocked without
//     clocking its bits, the node's own scan then made by the caller;
//   - many cycles at once (clock_bits, flush): a port whose bits cross a
//     wire (an external chain over remote_bitbang) sends all the cycles of a
//     scan before it reads their TDO, and may keep cycles whose TDO nobody
//     asked for until the next that needs an answer or a flush.
#ifndef VYK_SIM_PORT_HPP
#define VYK_SIM_PORT_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vyk_sim/model.hpp"

namespace vyk_sim {

enum class TapState : uint8_t {
    reset,
    idle,
    select_dr,
    capture_dr,
    shift_dr,
    exit1_dr,
    pause_dr,
    exit2_dr,
    update_dr,
    select_ir,
    capture_ir,
    shift_ir,
    exit1_ir,
    pause_ir,
    exit2_ir,
    update_ir,
};
// The state after a rising TCK edge with `tms`.
TapState tap_next(TapState s, bool tms);
// "Test-Logic-Reset", "Run-Test/Idle", "Shift-DR" ...
const char *tap_state_name(TapState s);

// The instructions of a device with nodes, and its hub's select register
// (see chain.hpp for the registers they choose).
constexpr uint32_t ir_hub_data = 0;
constexpr uint32_t ir_idcode = 1;
constexpr uint32_t ir_hub_select = 2;
constexpr unsigned select_bits = 16;

struct HubSelect {
    uint32_t node = 0, vir = 0, pad = 0;
    bool operator==(const HubSelect &o) const {
        return node == o.node && vir == o.vir && pad == o.pad;
    }
};
constexpr uint32_t pack_select(const HubSelect &s) {
    return (s.node & 0xfu) | ((s.vir & 0xffu) << 4) | ((s.pad & 0xfu) << 12);
}
constexpr HubSelect unpack_select(uint32_t v) {
    return {v & 0xfu, (v >> 4) & 0xffu, (v >> 12) & 0xfu};
}

constexpr uint32_t bypass_code(uint32_t ir_length) {
    return ir_length >= 32 ? 0xffffffffu : (1u << ir_length) - 1;
}

class FastPath;

class TapPort {
public:
    virtual ~TapPort() = default;

    // ---- the devices, devices[0] nearest TDI ----
    virtual size_t size() const = 0;
    virtual uint32_t ir_length(size_t device) const = 0;
    // The nodes behind the device's hub (0: no hub).
    virtual size_t node_count(size_t device) const = 0;

    // ---- the bits ----
    // One TCK cycle; TMS and TDI are taken at its rising edge.
    virtual void clock(bool tms, bool tdi) = 0;
    // TDO as a host samples it before the next rising edge: 0 or 1, or -1
    // while a held scan holds it.
    virtual int tdo() const = 0;
    // TRST asserted: every TAP to Test-Logic-Reset and held there.
    virtual void trst(bool asserted) = 0;
    virtual uint64_t tck() const = 0;
    // The TAP state (every TAP of a chain follows the same TMS).
    virtual TapState state() const = 0;

    // ---- held TDO: while it is held, how many bits of the held scan have
    // been shifted; how many held scans have ended, and bit i of the last
    // one's TDO. A port that never holds TDO keeps the defaults. ----
    virtual uint64_t held_position() const { return 0; }
    virtual uint64_t held_scans() const { return 0; }
    virtual bool held_tdo(uint64_t) const { return false; }
    // Node scans whose design side failed on the port (their node bits read 0).
    virtual uint64_t failed_scans() const { return 0; }

    // ---- what the port knows: nullopt when it cannot tell ----
    virtual std::optional<uint32_t> instruction_in_effect(size_t) const { return std::nullopt; }
    // The hub's selection when one was made since the last reset.
    virtual std::optional<HubSelect> selection_in_effect(size_t) const { return std::nullopt; }

    // ---- the fast path, where the port offers one ----
    virtual FastPath *fast_path() { return nullptr; }

    // ---- many cycles at once ----
    // A TDO bit of clock_bits that a held scan holds: its cycle, and its
    // held_position() then.
    struct HeldBit {
        uint64_t cycle, position;
    };
    // Clocks `n` cycles, TMS and TDI of cycle i being bit i of `tms` and
    // `tdi` (bit 0 of byte 0 first). With `tdo`, bit i of it is set to TDO as
    // sampled before cycle i's rising edge for every cycle from `tdo_from` on
    // (its bytes are cleared first, and the bits before `tdo_from` stay 0); a
    // bit that a held scan holds is left 0 and listed in `held` when given.
    // The default clocks one cycle after another through clock() and tdo(); a
    // port whose bits cross a wire sends them in bulk.
    virtual void clock_bits(const uint8_t *tms, const uint8_t *tdi, uint64_t n, uint8_t *tdo,
                            std::vector<HeldBit> *held, uint64_t tdo_from = 0);
    // Sends what clock_bits kept back (nothing for a port that keeps nothing).
    virtual void flush() {}
};

class FastPath {
public:
    // Called in Shift-DR with TDO held for a scan of the node selected on
    // `device`: the scan's `clocks` bits are counted as clocked and the TAP
    // is left in Exit1-DR, the other devices' registers holding zeros, but
    // no bit reaches the node: answers the node, whose scan of the node's
    // bits the caller makes (outside whatever guards the port). With
    // `clocks` 0 (one device, no bits) the TAP is in Exit1-DR already and
    // the node is only answered.
    virtual std::shared_ptr<NodeModel> skip_node_scan(size_t device, uint64_t clocks) = 0;

protected:
    ~FastPath() = default;
};

} // namespace vyk_sim

#endif
