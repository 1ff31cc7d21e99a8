// SPDX-License-Identifier: Apache-2.0
// The hub beside a TAP (vyk_tap with HUB set): its select register and the
// fan-out of the hub data register to up to 16 nodes (the node port of
// node_port.md).
//
// The select register (16 bits, bit 0 shifted first):
//   bits 0..3   node: the index of the node (0 .. NODES-1)
//   bits 4..11  virtual instruction
//   bits 12..15 pad: how many bypass bits the other devices add to a scan
// Capture-DR loads the selection in effect (zeros after Test-Logic-Reset);
// Update-DR makes the shifted one take effect: in that Update-DR cycle the
// named node's virtual instruction is on its vir, with vir_load high.
//
// Under hub data, with a node in effect (a selection made since reset, its
// index below NODES), every stretch of Shift-DR is one scan of that node:
//   capture  the cycle that enters Shift-DR (Capture-DR, or Exit2-DR after a
//            pause, with TMS low): the node loads its captured bits, bit 0
//            on its tdo after this edge;
//   shift    every Shift-DR cycle: the node moves to its next output bit (its
//            bit b leaves the hub at the stretch's cycle b);
//   tdi_valid with shift: the first pad bits that reach the hub are the
//            other devices' and go to no node; each later one is the node's
//            next bit in;
//   update   the cycle after the stretch (Exit1-DR): the scan ends. It is
//            owed from the edge that leaves Shift-DR: TRST after that edge
//            (in Exit1-DR) does not cut the scan, whose update goes out at
//            the next edge of TCK with `tlr` held low for it, as the C++
//            chain ends a node scan as the TAP leaves Shift-DR. A node's
//            virtual instruction therefore outlives Test-Logic-Reset (it
//            changes only with the next selection of that node).
// So a pause in the middle of a DR scan (Exit1, Pause, Exit2, Shift again)
// makes two node scans, each with its pad, as the C++ chain has it. With no
// node in effect the register is one bit that captures 0 (the TAP's BYPASS).
module vyk_hub #(
    parameter int NODES = 1  // 1 to 16
) (
    input  logic                 tck,
    input  logic                 tms,
    input  logic                 tdi,
    input  logic                 trst_n,
    input  logic [3:0]           state,          // vyk_tap's
    input  logic                 ir_hub_data,    // vyk_tap's
    input  logic                 ir_hub_select,  // vyk_tap's
    output logic                 data_valid,     // to vyk_tap: a node is in effect
    output logic                 hub_tdo,        // to vyk_tap
    // the node port, node i on bit i (vir: bits 8 i .. 8 i + 7)
    output logic                 node_tlr,       // in Test-Logic-Reset (a level)
    output logic [8*NODES-1:0]   node_vir,
    output logic [NODES-1:0]     node_vir_load,
    output logic [NODES-1:0]     node_capture,
    output logic [NODES-1:0]     node_shift,
    output logic                 node_tdi_valid,
    output logic                 node_tdi,
    output logic [NODES-1:0]     node_update,
    input  logic [NODES-1:0]     node_tdo
);
  localparam logic [3:0] S_RESET = 4'd0, S_CAPTURE_DR = 4'd3, S_SHIFT_DR = 4'd4,
      S_EXIT1_DR = 4'd5, S_EXIT2_DR = 4'd7, S_UPDATE_DR = 4'd8, S_SELECT_IR = 4'd9;

  logic [15:0] sel, sel_shift;
  logic selected;  // a selection was made since reset
  logic [3:0] count;  // shift cycles of this scan so far, up to 15

  logic [3:0] node, pad;
  assign node = sel[3:0];
  assign pad = sel[15:12];
  assign data_valid = selected && 32'(node) < NODES;
  assign node_tlr = state == S_RESET && !owed;
  assign node_tdi = tdi;
  assign node_tdi_valid = count >= pad;

  // The update owed to the node whose scan the last edge ended: no reset,
  // so that TRST cannot take it back (0 at power-on).
  logic owed = 1'b0;
  logic [3:0] owed_node = 4'd0;
  logic go_update, go_reset, scanning, entering;
  assign go_update = (state == S_EXIT1_DR || state == S_EXIT2_DR) && tms;
  // in Test-Logic-Reset, or entering it
  assign go_reset = state == S_RESET || (state == S_SELECT_IR && tms);
  assign scanning = ir_hub_data && data_valid && state == S_SHIFT_DR;
  assign entering = ir_hub_data && data_valid && (state == S_CAPTURE_DR || state == S_EXIT2_DR)
      && !tms;

  logic [8*NODES-1:0] vir;  // node i's at bits 8 i .. 8 i + 7
  assign node_vir = vir;
  always_comb begin
    for (int i = 0; i < NODES; i++) begin
      node_vir_load[i] = ir_hub_select && selected && state == S_UPDATE_DR && 32'(node) == i;
      node_capture[i] = entering && 32'(node) == i;
      node_shift[i] = scanning && 32'(node) == i;
      node_update[i] = owed && 32'(owed_node) == i;
    end
  end

  always_comb begin
    hub_tdo = 1'b0;
    if (ir_hub_select) hub_tdo = sel_shift[0];
    else
      for (int i = 0; i < NODES; i++) if (32'(node) == i) hub_tdo = node_tdo[i];
  end

  always_ff @(posedge tck) begin
    owed <= scanning && tms;
    if (scanning && tms) owed_node <= node;
  end

  // The virtual instructions are the nodes' own: no reset (0 at power-on).
  initial vir = '0;
  always_ff @(posedge tck)
    if (!go_reset && ir_hub_select && go_update)
      for (int i = 0; i < NODES; i++) if (32'(sel_shift[3:0]) == i) vir[8*i+:8] <= sel_shift[11:4];

  always_ff @(posedge tck or negedge trst_n) begin
    if (!trst_n) begin
      sel <= '0;
      sel_shift <= '0;
      selected <= 1'b0;
      count <= '0;
    end else begin
      if (ir_hub_select && state == S_CAPTURE_DR) sel_shift <= sel;
      if (ir_hub_select && state == S_SHIFT_DR) sel_shift <= {tdi, sel_shift[15:1]};
      if (entering) count <= '0;
      else if (scanning && count != 4'hf) count <= count + 4'd1;
      if (go_reset) begin
        sel <= '0;
        selected <= 1'b0;
      end else if (ir_hub_select && go_update) begin
        sel <= sel_shift;
        selected <= 1'b1;
      end
    end
  end
endmodule
