// SPDX-License-Identifier: Apache-2.0
// A top for the harness's tests: the chain of three_devices.json (a 6-bit IR
// 0x10002ffd nearest TDI, a 10-bit IR 0x10001ffd with a hub of one generic
// test node, a 4-bit IR 0x10003ffd nearest TDO), and no design clock.
/* verilator lint_off PINCONNECTEMPTY */
/* verilator lint_off UNUSEDSIGNAL */
module vyk_three_top (
    input  logic tck,
    input  logic tms,
    input  logic tdi,
    input  logic trst_n,
    output logic tdo
);
  logic t0, e0, t1, e1, t2, e2;
  logic [3:0] st1;
  logic hd1, hs1, dv1, ht1;
  vyk_tap #(.IR_LENGTH(6), .IDCODE(32'h10002ffd)) d0 (
      .tck, .tms, .tdi, .trst_n, .tdo(t0), .tdo_en(e0), .state(), .ir_hub_data(),
      .ir_hub_select(), .hub_data_valid(1'b0), .hub_tdo(1'b0));
  vyk_tap #(.IR_LENGTH(10), .IDCODE(32'h10001ffd), .HUB(1)) d1 (
      .tck, .tms, .tdi(t0), .trst_n, .tdo(t1), .tdo_en(e1), .state(st1), .ir_hub_data(hd1),
      .ir_hub_select(hs1), .hub_data_valid(dv1), .hub_tdo(ht1));
  vyk_hub_with_generic #(.NODES(1)) h1 (
      .tck, .tms, .tdi(t0), .trst_n, .state(st1), .ir_hub_data(hd1), .ir_hub_select(hs1),
      .data_valid(dv1), .hub_tdo(ht1));
  vyk_tap #(.IR_LENGTH(4), .IDCODE(32'h10003ffd)) d2 (
      .tck, .tms, .tdi(t1), .trst_n, .tdo(t2), .tdo_en(e2), .state(), .ir_hub_data(),
      .ir_hub_select(), .hub_data_valid(1'b0), .hub_tdo(1'b0));
  assign tdo = e2 ? t2 : 1'b1;
endmodule
