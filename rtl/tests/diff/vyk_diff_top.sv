// SPDX-License-Identifier: Apache-2.0
// The chains of the differential test, side by side, each with its own
// TMS, TDI and TRST (TCK is shared):
//   chain 0: the three-device chain of three_devices.json: a 6-bit IR
//            (0x10002ffd) nearest TDI, a 10-bit IR with a hub of 3 test
//            nodes (0x10001ffd), a 4-bit IR (0x10003ffd) nearest TDO
//   chain 1: one device, a 10-bit IR with a hub of 2 test nodes
//   chain 2: edge devices: a 2-bit IR whose id is no IDCODE (0x10004ffc),
//            a 32-bit IR (0x10005ffd)
/* verilator lint_off PINCONNECTEMPTY */
/* verilator lint_off UNUSEDSIGNAL */
module vyk_diff_top (
    input  logic       tck,
    input  logic [2:0] tms,
    input  logic [2:0] tdi,
    input  logic [2:0] trst_n,
    output logic [2:0] tdo
);
  // chain 0
  logic t00, e00, t01, e01, t02, e02;
  logic [3:0] st01;
  logic hd01, hs01, dv01, ht01;
  vyk_tap #(.IR_LENGTH(6), .IDCODE(32'h10002ffd)) d00 (
      .tck, .tms(tms[0]), .tdi(tdi[0]), .trst_n(trst_n[0]), .tdo(t00), .tdo_en(e00),
      .state(), .ir_hub_data(), .ir_hub_select(), .hub_data_valid(1'b0), .hub_tdo(1'b0));
  vyk_tap #(.IR_LENGTH(10), .IDCODE(32'h10001ffd), .HUB(1)) d01 (
      .tck, .tms(tms[0]), .tdi(t00), .trst_n(trst_n[0]), .tdo(t01), .tdo_en(e01),
      .state(st01), .ir_hub_data(hd01), .ir_hub_select(hs01), .hub_data_valid(dv01),
      .hub_tdo(ht01));
  vyk_hub_with_generic #(.NODES(3)) h01 (
      .tck, .tms(tms[0]), .tdi(t00), .trst_n(trst_n[0]), .state(st01), .ir_hub_data(hd01),
      .ir_hub_select(hs01), .data_valid(dv01), .hub_tdo(ht01));
  vyk_tap #(.IR_LENGTH(4), .IDCODE(32'h10003ffd)) d02 (
      .tck, .tms(tms[0]), .tdi(t01), .trst_n(trst_n[0]), .tdo(t02), .tdo_en(e02),
      .state(), .ir_hub_data(), .ir_hub_select(), .hub_data_valid(1'b0), .hub_tdo(1'b0));
  assign tdo[0] = e02 ? t02 : 1'b1;

  // chain 1
  logic t10, e10;
  logic [3:0] st10;
  logic hd10, hs10, dv10, ht10;
  vyk_tap #(.IR_LENGTH(10), .IDCODE(32'h10001ffd), .HUB(1)) d10 (
      .tck, .tms(tms[1]), .tdi(tdi[1]), .trst_n(trst_n[1]), .tdo(t10), .tdo_en(e10),
      .state(st10), .ir_hub_data(hd10), .ir_hub_select(hs10), .hub_data_valid(dv10),
      .hub_tdo(ht10));
  vyk_hub_with_generic #(.NODES(2)) h10 (
      .tck, .tms(tms[1]), .tdi(tdi[1]), .trst_n(trst_n[1]), .state(st10), .ir_hub_data(hd10),
      .ir_hub_select(hs10), .data_valid(dv10), .hub_tdo(ht10));
  assign tdo[1] = e10 ? t10 : 1'b1;

  // chain 2
  logic t20, e20, t21, e21;
  vyk_tap #(.IR_LENGTH(2), .IDCODE(32'h10004ffc)) d20 (
      .tck, .tms(tms[2]), .tdi(tdi[2]), .trst_n(trst_n[2]), .tdo(t20), .tdo_en(e20),
      .state(), .ir_hub_data(), .ir_hub_select(), .hub_data_valid(1'b0), .hub_tdo(1'b0));
  vyk_tap #(.IR_LENGTH(32), .IDCODE(32'h10005ffd)) d21 (
      .tck, .tms(tms[2]), .tdi(t20), .trst_n(trst_n[2]), .tdo(t21), .tdo_en(e21),
      .state(), .ir_hub_data(), .ir_hub_select(), .hub_data_valid(1'b0), .hub_tdo(1'b0));
  assign tdo[2] = e21 ? t21 : 1'b1;
endmodule
