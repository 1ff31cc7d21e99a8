// SPDX-License-Identifier: Apache-2.0
// The simulated JTAG chain of one hardware entry, a TAP port (port.hpp):
// every device is a TAP (the 16-state controller, an instruction register,
// BYPASS and IDCODE), and a device with nodes has a hub behind two
// instructions of its own that selects a node and its virtual instruction
// and scans that node's data register. Every TCK cycle is counted. It knows
// its registers, holds TDO for a node scan, and offers the fast path: the
// chain's operations (operations.hpp) then scan a node in bulk.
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
// reaches the hub, and the hub shifts the node's captured bits out first:
// its output bit b is the node's output bit b for every b < M, the node's
// own L bits and then the pad bits it shifts out next (Scan::shifted_out;
// a node's output runs ahead of its input by the pad). A host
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
// A node scan it cuts ends there, without Update-DR (NodeModel::abandon).
#ifndef VYK_SIM_CHAIN_HPP
#define VYK_SIM_CHAIN_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "port.hpp"
#include "vyk_sim/model.hpp"

namespace vyk_sim {

class Chain final : public TapPort, private FastPath {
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

    size_t size() const override { return devs_.size(); }
    uint32_t ir_length(size_t device) const override { return devs_.at(device).layout.ir_length; }
    size_t node_count(size_t device) const override { return devs_.at(device).layout.nodes.size(); }
    TapState state() const override { return state_; }
    uint64_t tck() const override { return tck_; }
    uint32_t instruction(size_t device) const { return devs_.at(device).ir; }
    HubSelect selection(size_t device) const { return devs_.at(device).sel; }
    static constexpr uint32_t bypass(uint32_t ir_length) { return bypass_code(ir_length); }

    // ---- bit level: what a cable drives ----
    // One TCK cycle; TMS and TDI are taken at its rising edge.
    void clock(bool tms, bool tdi) override;
    // TRST asserted: straight to Test-Logic-Reset, no clock, and held there
    // until it is released. A held scan ends there without Update-DR: its
    // node is handed the bits shifted so far (NodeModel::abandon), and
    // held_tdo() tells what they carried out.
    void trst(bool asserted) override;
    bool trst_asserted() const { return trst_; }
    // TDO as a host samples it before the next rising edge: 0 or 1, or -1
    // while a node scan holds it (outside the shift states it reads 1).
    int tdo() const override;
    // While TDO is held: how many bits of the held scan have been shifted.
    uint64_t held_position() const override { return held_in_.size(); }
    // How many held scans have ended, and bit i of the last one's TDO.
    uint64_t held_scans() const override { return held_scans_; }
    bool held_tdo(uint64_t i) const override;
    // Held node scans whose node's design side failed (their node bits read 0).
    uint64_t failed_scans() const override { return failed_scans_; }

    // ---- what the operations read: every register is known ----
    std::optional<uint32_t> instruction_in_effect(size_t device) const override {
        return devs_.at(device).ir;
    }
    std::optional<HubSelect> selection_in_effect(size_t device) const override;
    FastPath *fast_path() override { return this; }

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
    std::shared_ptr<NodeModel> skip_node_scan(size_t device, uint64_t clocks) override;
    void enter(TapState next);
    void capture_dr();
    void update_dr();
    void start_held();
    void finish_held(bool abandoned = false);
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
