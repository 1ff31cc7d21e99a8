// SPDX-License-Identifier: Apache-2.0
// The chains of the differential test with the nodes of the board files,
// side by side, each with its own TMS, TDI and TRST (TCK, the design clock
// and its reset are shared):
//   chain 0: bus_memory.json's device: a 10-bit IR, a hub of three bus
//            masters (version 0, 16-bit addresses and data, no mode;
//            version 1, 32/32, 4 mode bits, latency 3; version 2, 24-bit
//            addresses, 64-bit data, 1 mode bit), each with 4 KiB of RAM
//   chain 1: three_devices.json's chain (6-bit IR, a hub, 4-bit IR) whose hub
//            has a bus master (version 1, 32/32/4, latency 3, 4 KiB) and the
//            ports of pio_ports.json and demo.json: 8 outputs (0x3c) and 20
//            inputs; 2047 each way, looped back; 16 each way, looped back
//   chain 2: stream_loopback.json's device: a 10-bit IR, a hub of two byte
//            streams (version 1, slot 12 bits, offset 3, FIFOs of 16 and 8;
//            version 0, slot 10, FIFOs of 4), their design side stopped (it
//            takes and gives no character), so that what a scan sees is the
//            same however the design's clock runs
/* verilator lint_off PINCONNECTEMPTY */
/* verilator lint_off UNUSEDSIGNAL */
module vyk_diff_nodes_top (
    input  logic       tck,
    input  logic [2:0] tms,
    input  logic [2:0] tdi,
    input  logic [2:0] trst_n,
    output logic [2:0] tdo,
    input  logic       clk,
    input  logic       rst_n
);
  // ---------------- chain 0 ----------------
  logic t0, e0, hd0, hs0, dv0, ht0, tlr0, tv0, ntdi0;
  logic [3:0] st0;
  logic [23:0] vir0;
  logic [2:0] vl0, cap0, sh0, up0, ntdo0;
  vyk_tap #(.IR_LENGTH(10), .IDCODE(32'h10001ffd), .HUB(1)) d00 (
      .tck, .tms(tms[0]), .tdi(tdi[0]), .trst_n(trst_n[0]), .tdo(t0), .tdo_en(e0),
      .state(st0), .ir_hub_data(hd0), .ir_hub_select(hs0), .hub_data_valid(dv0), .hub_tdo(ht0));
  vyk_hub #(.NODES(3)) h0 (
      .tck, .tms(tms[0]), .tdi(tdi[0]), .trst_n(trst_n[0]), .state(st0), .ir_hub_data(hd0),
      .ir_hub_select(hs0), .data_valid(dv0), .hub_tdo(ht0), .node_tlr(tlr0), .node_vir(vir0),
      .node_vir_load(vl0), .node_capture(cap0), .node_shift(sh0), .node_tdi_valid(tv0),
      .node_tdi(ntdi0), .node_update(up0), .node_tdo(ntdo0));
  vyk_test_bus_node #(.VERSION(0), .ADDR_WIDTH(16), .DATA_WIDTH(16), .MODE_WIDTH(0)) b00 (
      .tck, .rst_n, .tlr(tlr0), .vir(vir0[7:0]), .vir_load(vl0[0]), .capture(cap0[0]),
      .shift(sh0[0]), .tdi_valid(tv0), .tdi(ntdi0), .update(up0[0]), .tdo(ntdo0[0]), .clk);
  vyk_test_bus_node #(.VERSION(1), .ADDR_WIDTH(32), .DATA_WIDTH(32), .MODE_WIDTH(4),
                      .LATENCY(3)) b01 (
      .tck, .rst_n, .tlr(tlr0), .vir(vir0[15:8]), .vir_load(vl0[1]), .capture(cap0[1]),
      .shift(sh0[1]), .tdi_valid(tv0), .tdi(ntdi0), .update(up0[1]), .tdo(ntdo0[1]), .clk);
  vyk_test_bus_node #(.VERSION(2), .ADDR_WIDTH(24), .DATA_WIDTH(64), .MODE_WIDTH(1)) b02 (
      .tck, .rst_n, .tlr(tlr0), .vir(vir0[23:16]), .vir_load(vl0[2]), .capture(cap0[2]),
      .shift(sh0[2]), .tdi_valid(tv0), .tdi(ntdi0), .update(up0[2]), .tdo(ntdo0[2]), .clk);
  assign tdo[0] = e0 ? t0 : 1'b1;

  // ---------------- chain 1 ----------------
  logic t10, e10, t11, e11, t12, e12, hd1, hs1, dv1, ht1, tlr1, tv1, ntdi1;
  logic [3:0] st1;
  logic [31:0] vir1;
  logic [3:0] vl1, cap1, sh1, up1, ntdo1;
  vyk_tap #(.IR_LENGTH(6), .IDCODE(32'h10002ffd)) d10 (
      .tck, .tms(tms[1]), .tdi(tdi[1]), .trst_n(trst_n[1]), .tdo(t10), .tdo_en(e10),
      .state(), .ir_hub_data(), .ir_hub_select(), .hub_data_valid(1'b0), .hub_tdo(1'b0));
  vyk_tap #(.IR_LENGTH(10), .IDCODE(32'h10001ffd), .HUB(1)) d11 (
      .tck, .tms(tms[1]), .tdi(t10), .trst_n(trst_n[1]), .tdo(t11), .tdo_en(e11),
      .state(st1), .ir_hub_data(hd1), .ir_hub_select(hs1), .hub_data_valid(dv1), .hub_tdo(ht1));
  vyk_hub #(.NODES(4)) h1 (
      .tck, .tms(tms[1]), .tdi(t10), .trst_n(trst_n[1]), .state(st1), .ir_hub_data(hd1),
      .ir_hub_select(hs1), .data_valid(dv1), .hub_tdo(ht1), .node_tlr(tlr1), .node_vir(vir1),
      .node_vir_load(vl1), .node_capture(cap1), .node_shift(sh1), .node_tdi_valid(tv1),
      .node_tdi(ntdi1), .node_update(up1), .node_tdo(ntdo1));
  vyk_test_bus_node #(.VERSION(1), .ADDR_WIDTH(32), .DATA_WIDTH(32), .MODE_WIDTH(4),
                      .LATENCY(3)) b10 (
      .tck, .rst_n, .tlr(tlr1), .vir(vir1[7:0]), .vir_load(vl1[0]), .capture(cap1[0]),
      .shift(sh1[0]), .tdi_valid(tv1), .tdi(ntdi1), .update(up1[0]), .tdo(ntdo1[0]), .clk);
  logic [19:0] in_20;
  vyk_pio #(.OUTPUTS_WIDTH(8), .INPUTS_WIDTH(20)) p11 (
      .tck, .rst_n, .tlr(tlr1), .vir(vir1[15:8]), .vir_load(vl1[1]), .capture(cap1[1]),
      .shift(sh1[1]), .tdi_valid(tv1), .tdi(ntdi1), .update(up1[1]), .tdo(ntdo1[1]), .clk,
      .outputs(8'h3c), .inputs(in_20));
  logic [2046:0] loop_2047;
  vyk_pio #(.OUTPUTS_WIDTH(2047), .INPUTS_WIDTH(2047)) p12 (
      .tck, .rst_n, .tlr(tlr1), .vir(vir1[23:16]), .vir_load(vl1[2]), .capture(cap1[2]),
      .shift(sh1[2]), .tdi_valid(tv1), .tdi(ntdi1), .update(up1[2]), .tdo(ntdo1[2]), .clk,
      .outputs(loop_2047), .inputs(loop_2047));
  logic [15:0] loop_16;
  vyk_pio #(.OUTPUTS_WIDTH(16), .INPUTS_WIDTH(16)) p13 (
      .tck, .rst_n, .tlr(tlr1), .vir(vir1[31:24]), .vir_load(vl1[3]), .capture(cap1[3]),
      .shift(sh1[3]), .tdi_valid(tv1), .tdi(ntdi1), .update(up1[3]), .tdo(ntdo1[3]), .clk,
      .outputs(loop_16), .inputs(loop_16));
  vyk_tap #(.IR_LENGTH(4), .IDCODE(32'h10003ffd)) d12 (
      .tck, .tms(tms[1]), .tdi(t11), .trst_n(trst_n[1]), .tdo(t12), .tdo_en(e12),
      .state(), .ir_hub_data(), .ir_hub_select(), .hub_data_valid(1'b0), .hub_tdo(1'b0));
  assign tdo[1] = e12 ? t12 : 1'b1;

  // ---------------- chain 2 ----------------
  logic t2, e2, hd2, hs2, dv2, ht2, tlr2, tv2, ntdi2;
  logic [3:0] st2;
  logic [15:0] vir2;
  logic [1:0] vl2, cap2, sh2, up2, ntdo2;
  vyk_tap #(.IR_LENGTH(10), .IDCODE(32'h10001ffd), .HUB(1)) d20 (
      .tck, .tms(tms[2]), .tdi(tdi[2]), .trst_n(trst_n[2]), .tdo(t2), .tdo_en(e2),
      .state(st2), .ir_hub_data(hd2), .ir_hub_select(hs2), .hub_data_valid(dv2), .hub_tdo(ht2));
  vyk_hub #(.NODES(2)) h2 (
      .tck, .tms(tms[2]), .tdi(tdi[2]), .trst_n(trst_n[2]), .state(st2), .ir_hub_data(hd2),
      .ir_hub_select(hs2), .data_valid(dv2), .hub_tdo(ht2), .node_tlr(tlr2), .node_vir(vir2),
      .node_vir_load(vl2), .node_capture(cap2), .node_shift(sh2), .node_tdi_valid(tv2),
      .node_tdi(ntdi2), .node_update(up2), .node_tdo(ntdo2));
  vyk_brennic #(.VERSION(1), .WIDTH(12), .OFFSET(3), .WRITE_DEPTH(16), .READ_DEPTH(8)) s20 (
      .tck, .rst_n, .tlr(tlr2), .vir(vir2[7:0]), .vir_load(vl2[0]), .capture(cap2[0]),
      .shift(sh2[0]), .tdi_valid(tv2), .tdi(ntdi2), .update(up2[0]), .tdo(ntdo2[0]), .clk,
      .h2d_data(), .h2d_valid(), .h2d_ready(1'b0), .d2h_data(8'd0), .d2h_valid(1'b0),
      .d2h_ready());
  vyk_brennic #(.VERSION(0), .WIDTH(10), .OFFSET(1), .WRITE_DEPTH(4), .READ_DEPTH(4)) s21 (
      .tck, .rst_n, .tlr(tlr2), .vir(vir2[15:8]), .vir_load(vl2[1]), .capture(cap2[1]),
      .shift(sh2[1]), .tdi_valid(tv2), .tdi(ntdi2), .update(up2[1]), .tdo(ntdo2[1]), .clk,
      .h2d_data(), .h2d_valid(), .h2d_ready(1'b0), .d2h_data(8'd0), .d2h_valid(1'b0),
      .d2h_ready());
  assign tdo[2] = e2 ? t2 : 1'b1;
endmodule
