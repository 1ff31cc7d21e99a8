// SPDX-License-Identifier: Apache-2.0
// The JTAG chain of one hardware entry at the TAP level: every device is a
// TAP (the 16-state controller, an instruction register, BYPASS and IDCODE),
// and a device with nodes has a hub behind two instructions of its own that
// selects a node and its virtual instruction and scans that node's data
// register. Every TCK cycle is counted.
//
// devices[0] is nearest TDI, the last device drives TDO.
//
// Instructions (any IR length of 2 to 32 bits; BYPASS is all ones, an
// instruction not listed selects BYPASS):
//   ir_hub_data    0  the selected node's data register (devices with nodes)
//   ir_idcode      1  IDCODE, 32 bits (the instruction after Test-Logic-Reset)
//   ir_hub_select  2  the hub's select register (devices with nodes)
// Capture-IR loads ...01. A device whose id has bit 0 clear has no IDCODE
// register (1149.1 marks an IDCODE by bit 0 set): Test-Logic-Reset and the
// IDCODE instruction select BYPASS on it.
//
// The select register (select_bits wide, bit 0 shifted first):
//   bits 0..3   node: the index of the node on its device (in board order)
//   bits 4..11  virtual instruction
//   bits 12..15 pad: how many bypass bits the other devices add to a scan
// Capture-DR loads the selection in effect (all zeros after reset); Update-DR
// makes the new one take effect and tells the node its virtual instruction.
//
// The hub's data register: a scan of M clocks hands the selected node a scan
// of L = M - pad bits, the node's bit b being the (pad + b)-th bit that
// reaches the hub, and the hub shifts the node's captured bits out first
// (its output bit b is the node's bit b for b < L, 0 after). A host
// therefore scans a node as any register of its device: with k devices
// between it and TDO, the node's bits are bits k .. k+L-1 of what goes in
// at TDI and of what comes out at TDO. With no node selected (or an index
// past the last node) the register is one bit that captures 0.
//
// A node's scan needs all of its bits, so the chain holds TDO while any
// device shifts its hub's data register, and hands the node its scan when
// the TAP leaves Shift-DR: tdo() is then unknown (-1) until that moment, and
// held_tdo() tells the bits afterwards. A node whose design side fails that
// scan (DesignFailure: a peer absent, refusing or late) answers 0 for each of
// its bits; the failure is counted and the chain goes on.
//
// TRST is a level: while it is asserted every TAP is held in
// Test-Logic-Reset whatever TCK and TMS do (the cycles are still counted).
#ifndef VYK_SIM_CHAIN_HPP
#define VYK_SIM_CHAIN_HPP

#include <cstdint>
#include <memory>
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

constexpr uint32_t ir_hub_data = 0;
constexpr uint32_t ir_idcode = 1;
constexpr uint32_t ir_hub_select = 2;
constexpr unsigned select_bits = 16;

struct HubSelect {
    uint32_t node = 0, vir = 0, pad = 0;
    bool operator==(const HubSelect &o) const { return node == o.node && vir == o.vir && pad == o.pad; }
};
constexpr uint32_t pack_select(const HubSelect &s) {
    return (s.node & 0xfu) | ((s.vir & 0xffu) << 4) | ((s.pad & 0xfu) << 12);
}
constexpr HubSelect unpack_select(uint32_t v) { return {v & 0xfu, (v >> 4) & 0xffu, (v >> 12) & 0xfu}; }

class Chain {
public:
    struct Device {
        uint32_t idcode = 0;
        uint32_t ir_length = 0; // 2 to 32
        std::vector<std::shared_ptr<NodeModel>> nodes;
    };
    // Starts in Test-Logic-Reset. Throws std::invalid_argument for an IR
    // length outside 2..32 or more than 16 nodes on a device. A chain with
    // no devices reads 1 at TDO.
    explicit Chain(std::vector<Device> devices);

    size_t size() const { return devs_.size(); }
    TapState state() const { return state_; }
    uint64_t tck() const { return tck_; }
    uint32_t instruction(size_t device) const { return devs_.at(device).ir; }
    HubSelect selection(size_t device) const { return devs_.at(device).sel; }
    static constexpr uint32_t bypass(uint32_t ir_length) {
        return ir_length >= 32 ? 0xffffffffu : (1u << ir_length) - 1;
    }

    // ---- bit level: what a cable drives ----
    // One TCK cycle; TMS and TDI are taken at its rising edge.
    void clock(bool tms, bool tdi);
    // TRST asserted: straight to Test-Logic-Reset, no clock (a held scan is
    // dropped), and held there until it is released.
    void trst(bool asserted);
    bool trst_asserted() const { return trst_; }
    // TDO as a host samples it before the next rising edge: 0 or 1, or -1
    // while a node scan holds it (outside the shift states it reads 1).
    int tdo() const;
    // While TDO is held: how many bits of the held scan have been shifted.
    uint64_t held_position() const { return held_in_.size(); }
    // How many held scans have ended, and bit i of the last one's TDO.
    uint64_t held_scans() const { return held_scans_; }
    bool held_tdo(uint64_t i) const;
    // Held node scans whose node's design side failed (their node bits read 0).
    uint64_t failed_scans() const { return failed_scans_; }

    // ---- whole operations, as a JTAG server makes them: from
    // Run-Test/Idle (reached first through Test-Logic-Reset when the TAP is
    // elsewhere) back to Run-Test/Idle ----
    // Five clocks of TMS high and one low.
    void reset();
    // Loads `codes` (one per device) with one IR scan; answers what each
    // device's instruction register captured.
    std::vector<uint32_t> scan_ir(const std::vector<uint32_t> &codes);
    // Selects node `node` of `device` with virtual instruction `vir` (0 to
    // 255): an IR scan that puts the device in ir_hub_select and the others
    // in BYPASS (left out when they are so already), and a scan of the
    // select register carrying the bypass bits. A selection already in
    // effect (the same node, instruction and bypass bits, made since the
    // last reset) clocks nothing. Throws std::out_of_range for a device or
    // node that the chain does not have.
    void select(size_t device, uint32_t node, uint32_t vir);
    // A data-register scan of the node: its selection and the ir_hub_data
    // instruction are made first where they are not in effect; the node
    // sees `scan` itself, shifted in bulk. Throws as select() does.
    void scan(size_t device, uint32_t node, uint32_t vir, Scan &scan);
    // The same scan clocked on the chain (selection, IR, the walk and the
    // bits), without the node: answers the node, whose scan of `length` bits
    // the caller then makes, outside whatever guards the chain.
    std::shared_ptr<NodeModel> clock_scan(size_t device, uint32_t node, uint32_t vir,
                                          uint32_t length);

private:
    struct Dev {
        Device layout;
        uint32_t ir = 0;
        uint64_t ir_shift = 0;
        bool has_idcode = false;
        bool hub_selected = false; // a selection was made since reset
        HubSelect sel;
        // The data register chosen at Capture-DR: its length and content,
        // or the hub's data register (held).
        unsigned dr_length = 1;
        uint64_t dr_shift = 0;
        bool dr_hub = false;
    };
    void enter(TapState next);
    void capture_dr();
    void update_dr();
    void start_held();
    void finish_held();
    // Clocks TMS bits (first in bit 0), TDI low.
    void walk(uint32_t tms_bits, unsigned n);
    void to_idle();
    void ensure_ir(size_t device, uint32_t code);
    // A shift of n plain bits from `in`; returns what came out.
    std::vector<uint8_t> shift_plain(const std::vector<uint8_t> &in, uint64_t n, bool dr);
    bool hub_in_effect(const Dev &d) const;

    std::vector<Dev> devs_;
    TapState state_ = TapState::reset;
    uint64_t tck_ = 0;
    bool held_ = false;
    std::vector<bool> held_in_;
    std::vector<uint64_t> held_start_; // each device's register when the held scan began
    std::vector<uint8_t> held_out_;
    uint64_t held_out_bits_ = 0;
    uint64_t held_scans_ = 0;
    uint64_t failed_scans_ = 0;
    bool trst_ = false;
};

} // namespace vyk_sim

#endif
