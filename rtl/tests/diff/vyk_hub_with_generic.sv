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
  logic [NODES-1:0] nb, ns, nsi, ntdo;
  logic ntdi;
  vyk_hub #(.NODES(NODES)) hub (
      .tck, .tms, .tdi, .trst_n, .state, .ir_hub_data, .ir_hub_select, .data_valid, .hub_tdo,
      .node_reset(), .node_vir(), .node_vir_load(), .node_vir_next(), .node_begin(nb),
      .node_shift(ns), .node_shift_in(nsi), .node_end(), .node_tdi(ntdi), .node_tdo(ntdo));
  for (genvar i = 0; i < NODES; i++) begin : g_node
    vyk_test_generic #(.WIDTH(24 + 8 * i), .CAPTURE(64'h5a0 + 64'(i))) node (
        .tck, .node_begin(nb[i]), .node_shift(ns[i]), .node_shift_in(nsi[i]), .node_tdi(ntdi),
        .node_tdo(ntdo[i]));
  end
endmodule
