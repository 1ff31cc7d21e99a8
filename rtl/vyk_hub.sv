// SPDX-License-Identifier: Apache-2.0
// The hub beside a TAP (vyk_tap with HUB set): its select register and the
// fan-out of the hub data register to up to 16 nodes.
//
// The select register (16 bits, bit 0 shifted first):
//   bits 0..3   node: the index of the node (0 .. NODES-1)
//   bits 4..11  virtual instruction
//   bits 12..15 pad: how many bypass bits the other devices add to a scan
// Capture-DR loads the selection in effect (zeros after Test-Logic-Reset);
// Update-DR makes the shifted one take effect and loads the named node's
// virtual instruction (node_vir_load, node_vir_next).
//
// Under hub data, with a node in effect (a selection made since reset, its
// index below NODES), every stretch of Shift-DR is one scan of that node:
// it begins on entering Shift-DR (from Capture-DR or from Exit2-DR after a
// pause), every Shift-DR clock shifts one of the node's captured bits out
// (node_shift; the node's bit b leaves at the scan's clock b), the first pad
// bits that reach the hub are the other devices' and go to no node, each
// later one is the node's next bit in (node_shift_in with node_tdi), and the
// scan ends with the clock that leaves Shift-DR (node_end, on the same clock
// as its last shift). All strobes are enables for the rising edge of TCK at
// which they are high.
module vyk_hub #(
    parameter int NODES = 1  // 1 to 16
) (
    input  logic             tck,
    input  logic             tms,
    input  logic             tdi,
    input  logic             trst_n,
    input  logic [3:0]       state,          // vyk_tap's
    input  logic             ir_hub_data,    // vyk_tap's
    input  logic             ir_hub_select,  // vyk_tap's
    output logic             data_valid,     // to vyk_tap: a node is in effect
    output logic             hub_tdo,        // to vyk_tap
    // the nodes
    output logic             node_reset,     // the TAP is in Test-Logic-Reset (a level)
    output logic [7:0]       node_vir,       // the virtual instruction in effect
    output logic [NODES-1:0] node_vir_load,  // Update-DR of a selection naming this node
    output logic [7:0]       node_vir_next,  // ... and its virtual instruction
    output logic [NODES-1:0] node_begin,
    output logic [NODES-1:0] node_shift,
    output logic [NODES-1:0] node_shift_in,
    output logic [NODES-1:0] node_end,
    output logic             node_tdi,
    input  logic [NODES-1:0] node_tdo
);
  localparam logic [3:0] S_RESET = 4'd0, S_CAPTURE_DR = 4'd3, S_SHIFT_DR = 4'd4,
      S_EXIT1_DR = 4'd5, S_EXIT2_DR = 4'd7, S_SELECT_IR = 4'd9;

  logic [15:0] sel, sel_shift;
  logic selected;  // a selection was made since reset
  logic [3:0] count;  // clocks of this scan so far, up to 15

  logic [3:0] node;
  logic [3:0] pad;
  assign node = sel[3:0];
  assign pad = sel[15:12];
  assign node_vir = sel[11:4];
  assign node_vir_next = sel_shift[11:4];
  assign data_valid = selected && 32'(node) < NODES;
  assign node_reset = state == S_RESET;
  assign node_tdi = tdi;

  logic go_update, go_reset, scanning, entering;
  assign go_update = (state == S_EXIT1_DR || state == S_EXIT2_DR) && tms;
  // in or into Test-Logic-Reset
  assign go_reset = state == S_RESET || (state == S_SELECT_IR && tms);
  assign scanning = ir_hub_data && data_valid && state == S_SHIFT_DR;
  assign entering = ir_hub_data && data_valid && (state == S_CAPTURE_DR || state == S_EXIT2_DR)
      && !tms;

  always_comb begin
    node_vir_load = '0;
    node_begin = '0;
    node_shift = '0;
    node_shift_in = '0;
    node_end = '0;
    for (int i = 0; i < NODES; i++) begin
      node_vir_load[i] = ir_hub_select && go_update && 32'(sel_shift[3:0]) == i;
      node_begin[i] = entering && 32'(node) == i;
      node_shift[i] = scanning && 32'(node) == i;
      node_shift_in[i] = scanning && count >= pad && 32'(node) == i;
      node_end[i] = scanning && tms && 32'(node) == i;
    end
  end

  always_comb begin
    hub_tdo = 1'b0;
    if (ir_hub_select) hub_tdo = sel_shift[0];
    else
      for (int i = 0; i < NODES; i++) if (32'(node) == i) hub_tdo = node_tdo[i];
  end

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
      // Test-Logic-Reset clears the selection.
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
