// SPDX-License-Identifier: Apache-2.0
// A hub whose nodes are test generic nodes: node i of width 24 + 8 i,
// capturing 0x5a0 + i.
/* verilator lint_off PINCONNECTEMPTY */
module vyk_hub_with_generic #(
    parameter int NODES = 2
) (
    input  logic       tck,
    input  logic       tms,
    input  logic       tdi,
    input  logic       trst_n,
    input  logic [3:0] state,
    input  logic       ir_hub_data,
    input  logic       ir_hub_select,
    output logic       data_valid,
    output logic       hub_tdo
);
  logic [NODES-1:0] capture, shift, tdo;
  logic tdi_valid, node_tdi;
  vyk_hub #(.NODES(NODES)) hub (
      .tck, .tms, .tdi, .trst_n, .state, .ir_hub_data, .ir_hub_select, .data_valid, .hub_tdo,
      .node_tlr(), .node_vir(), .node_vir_load(), .node_capture(capture), .node_shift(shift),
      .node_tdi_valid(tdi_valid), .node_tdi(node_tdi), .node_update(), .node_tdo(tdo));
  for (genvar i = 0; i < NODES; i++) begin : g_node
    vyk_test_generic #(.WIDTH(24 + 8 * i), .CAPTURE(64'h5a0 + 64'(i))) node (
        .tck, .capture(capture[i]), .shift(shift[i]), .tdi_valid, .tdi(node_tdi),
        .tdo(tdo[i]));
  end
endmodule
