// SPDX-License-Identifier: Apache-2.0
// A bus-master node (vyk_tovera) with a test RAM of its own behind it.
/* verilator lint_off UNUSEDSIGNAL */
module vyk_test_bus_node #(
    parameter int VERSION    = 1,
    parameter int ADDR_WIDTH = 32,
    parameter int DATA_WIDTH = 32,
    parameter int MODE_WIDTH = 4,
    parameter int LATENCY    = 3,
    parameter int BYTES      = 4096
) (
    input  logic       tck,
    input  logic       rst_n,
    input  logic       tlr,
    input  logic [7:0] vir,
    input  logic       vir_load,
    input  logic       capture,
    input  logic       shift,
    input  logic       tdi_valid,
    input  logic       tdi,
    input  logic       update,
    output logic       tdo,
    input  logic       clk
);
  localparam int XW = DATA_WIDTH == 64 ? 64 : 32;
  logic [ADDR_WIDTH-1:0] awaddr, araddr;
  logic [2:0] awprot, arprot;
  logic [XW-1:0] wdata, rdata;
  logic [XW/8-1:0] wstrb;
  logic awvalid, awready, wvalid, wready, bvalid, bready, arvalid, arready, rvalid, rready;
  vyk_tovera #(.VERSION(VERSION), .ADDR_WIDTH(ADDR_WIDTH), .DATA_WIDTH(DATA_WIDTH),
               .MODE_WIDTH(MODE_WIDTH), .LATENCY(LATENCY), .AXI_DATA_WIDTH(XW)) node (
      .tck, .rst_n, .tlr, .vir, .vir_load, .capture, .shift, .tdi_valid, .tdi, .update, .tdo,
      .clk, .m_axi_awaddr(awaddr), .m_axi_awprot(awprot), .m_axi_awvalid(awvalid),
      .m_axi_awready(awready), .m_axi_wdata(wdata), .m_axi_wstrb(wstrb), .m_axi_wvalid(wvalid),
      .m_axi_wready(wready), .m_axi_bresp(2'b00), .m_axi_bvalid(bvalid), .m_axi_bready(bready),
      .m_axi_araddr(araddr), .m_axi_arprot(arprot), .m_axi_arvalid(arvalid),
      .m_axi_arready(arready), .m_axi_rdata(rdata), .m_axi_rresp(2'b00), .m_axi_rvalid(rvalid),
      .m_axi_rready(rready));
  vyk_test_axi_ram #(.ADDR_WIDTH(ADDR_WIDTH), .DATA_WIDTH(XW), .BYTES(BYTES)) memory (
      .clk, .rst_n, .awaddr, .awvalid, .awready, .wdata, .wstrb, .wvalid, .wready, .bvalid,
      .bready, .araddr, .arvalid, .arready, .rdata, .rvalid, .rready);
endmodule
