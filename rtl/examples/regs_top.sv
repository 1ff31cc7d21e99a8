// SPDX-License-Identifier: Apache-2.0
// The example top: one device (IR 10 bits, IDCODE 0x10001ffd) whose hub
// serves three nodes, each in front of a piece of a small design clocked by
// clk (examples/regs_board.json lists them for the server):
//   node 0  byte stream (vyk_brennic, version 1, slot 10 bits, offset 2,
//           FIFOs of 64): the design loops every character back
//   node 1  bus master (vyk_tovera, version 1, 32-bit addresses and data,
//           4 mode bits, latency 3) on an AXI4-Lite bus with
//             0x00010000  the register block (12 bytes, little-endian words):
//                         +0 COUNTER  counts once for every read of it
//                         +4 SCRATCH  reads back what was written
//                         +8 STATUS   event flags, 0x5 after reset: writing 1
//                                     to a bit clears it, 0 leaves it
//                         (writes to the counter are ignored)
//             0x00100000  a block RAM of RAM_BYTES (1 MiB)
//           every other address reads 0 and ignores writes
//   node 2  parallel I/O (vyk_pio, 16 outputs, 16 inputs): the design drives
//           the outputs with the inputs (a port loopback)
// rst_n resets the design and the nodes (low for a few clk cycles at start).
module regs_top #(
    parameter int RAM_BYTES = 1 << 20  // a power of two, 4 or more
) (
    input  logic tck,
    input  logic tms,
    input  logic tdi,
    input  logic trst_n,
    output logic tdo,
    input  logic clk,
    input  logic rst_n
);
  localparam int NODES = 3;

  // ---------------- the TAP and the hub ----------------
  logic tap_tdo, tap_tdo_en, ir_hub_data, ir_hub_select, data_valid, hub_tdo;
  logic [3:0] state;
  vyk_tap #(.IR_LENGTH(10), .IDCODE(32'h10001ffd), .HUB(1)) tap (
      .tck, .tms, .tdi, .trst_n, .tdo(tap_tdo), .tdo_en(tap_tdo_en), .state, .ir_hub_data,
      .ir_hub_select, .hub_data_valid(data_valid), .hub_tdo);
  assign tdo = tap_tdo_en ? tap_tdo : 1'b1;

  logic tlr, tdi_valid, node_tdi;
  logic [8*NODES-1:0] vir;
  logic [NODES-1:0] vir_load, capture, shift, update, node_tdo;
  vyk_hub #(.NODES(NODES)) hub (
      .tck, .tms, .tdi, .trst_n, .state, .ir_hub_data, .ir_hub_select, .data_valid, .hub_tdo,
      .node_tlr(tlr), .node_vir(vir), .node_vir_load(vir_load), .node_capture(capture),
      .node_shift(shift), .node_tdi_valid(tdi_valid), .node_tdi(node_tdi), .node_update(update),
      .node_tdo(node_tdo));

  // ---------------- node 0: the stream loopback ----------------
  logic [7:0] h2d_data;
  logic h2d_valid, h2d_ready;
  vyk_brennic #(.VERSION(1), .WIDTH(10), .OFFSET(2), .WRITE_DEPTH(64), .READ_DEPTH(64)) stream (
      .tck, .rst_n, .tlr, .vir(vir[7:0]), .vir_load(vir_load[0]), .capture(capture[0]),
      .shift(shift[0]), .tdi_valid, .tdi(node_tdi), .update(update[0]), .tdo(node_tdo[0]),
      .clk, .h2d_data, .h2d_valid, .h2d_ready, .d2h_data(h2d_data), .d2h_valid(h2d_valid),
      .d2h_ready(h2d_ready));

  // ---------------- node 1: the bus master ----------------
  logic [31:0] awaddr, wdata, araddr, rdata;
  logic [2:0] awprot, arprot;
  logic [3:0] wstrb;
  logic awvalid, awready, wvalid, wready, bvalid, bready, arvalid, arready, rvalid, rready;
  vyk_tovera #(.VERSION(1), .ADDR_WIDTH(32), .DATA_WIDTH(32), .MODE_WIDTH(4), .LATENCY(3))
      bus (
      .tck, .rst_n, .tlr, .vir(vir[15:8]), .vir_load(vir_load[1]), .capture(capture[1]),
      .shift(shift[1]), .tdi_valid, .tdi(node_tdi), .update(update[1]), .tdo(node_tdo[1]),
      .clk, .m_axi_awaddr(awaddr), .m_axi_awprot(awprot), .m_axi_awvalid(awvalid),
      .m_axi_awready(awready), .m_axi_wdata(wdata), .m_axi_wstrb(wstrb), .m_axi_wvalid(wvalid),
      .m_axi_wready(wready), .m_axi_bresp(2'b00), .m_axi_bvalid(bvalid), .m_axi_bready(bready),
      .m_axi_araddr(araddr), .m_axi_arprot(arprot), .m_axi_arvalid(arvalid),
      .m_axi_arready(arready), .m_axi_rdata(rdata), .m_axi_rresp(2'b00), .m_axi_rvalid(rvalid),
      .m_axi_rready(rready));

  regs_top_bus #(.RAM_BYTES(RAM_BYTES)) memory (
      .clk, .rst_n, .awaddr, .awvalid, .awready, .wdata, .wstrb, .wvalid, .wready, .bvalid,
      .bready, .araddr, .arvalid, .arready, .rdata, .rvalid, .rready);

  // ---------------- node 2: the port loopback ----------------
  logic [15:0] port;
  vyk_pio #(.OUTPUTS_WIDTH(16), .INPUTS_WIDTH(16)) pio (
      .tck, .rst_n, .tlr, .vir(vir[23:16]), .vir_load(vir_load[2]), .capture(capture[2]),
      .shift(shift[2]), .tdi_valid, .tdi(node_tdi), .update(update[2]), .tdo(node_tdo[2]),
      .clk, .outputs(port), .inputs(port));

  // The protection bits say nothing to this design.
  logic unused;
  assign unused = ^{awprot, arprot};
endmodule
