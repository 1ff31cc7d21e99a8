// SPDX-License-Identifier: Apache-2.0
// A test AXI4-Lite subordinate: BYTES bytes of RAM from address 0 (zeros at
// the start), every other address reading 0 and ignoring writes, as the
// bus-master model's memory; one access at a time, every response OKAY.
module vyk_test_axi_ram #(
    parameter int ADDR_WIDTH = 32,
    parameter int DATA_WIDTH = 32,  // 32 or 64
    parameter int BYTES      = 4096  // a power of two, a multiple of DATA_WIDTH / 8
) (
    input  logic                    clk,
    input  logic                    rst_n,
    input  logic [ADDR_WIDTH-1:0]   awaddr,
    input  logic                    awvalid,
    output logic                    awready,
    input  logic [DATA_WIDTH-1:0]   wdata,
    input  logic [DATA_WIDTH/8-1:0] wstrb,
    input  logic                    wvalid,
    output logic                    wready,
    output logic                    bvalid,
    input  logic                    bready,
    input  logic [ADDR_WIDTH-1:0]   araddr,
    input  logic                    arvalid,
    output logic                    arready,
    output logic [DATA_WIDTH-1:0]   rdata,
    output logic                    rvalid,
    input  logic                    rready
);
  localparam int NB = DATA_WIDTH / 8;
  localparam int WORDS = BYTES / NB;
  localparam int LB = $clog2(NB);
  localparam int AW = $clog2(WORDS);
  logic [DATA_WIDTH-1:0] ram [WORDS];
  initial for (int i = 0; i < WORDS; i++) ram[i] = '0;

  logic aw_in, ar_in;
  assign aw_in = 64'(awaddr) < 64'(BYTES);
  assign ar_in = 64'(araddr) < 64'(BYTES);
  logic [AW-1:0] aw_word, ar_word;
  assign aw_word = awaddr[LB+AW-1:LB];
  assign ar_word = araddr[LB+AW-1:LB];

  assign awready = awvalid && wvalid && !bvalid;
  assign wready = awready;
  assign arready = arvalid && !rvalid;
  always_ff @(posedge clk) begin
    if (awready && aw_in)
      for (int b = 0; b < NB; b++) if (wstrb[b]) ram[aw_word][8*b+:8] <= wdata[8*b+:8];
    if (arready) rdata <= ar_in ? ram[ar_word] : '0;
  end
  always_ff @(posedge clk or negedge rst_n) begin
    if (!rst_n) begin
      bvalid <= 1'b0;
      rvalid <= 1'b0;
    end else begin
      if (bvalid && bready) bvalid <= 1'b0;
      if (awready) bvalid <= 1'b1;
      if (rvalid && rready) rvalid <= 1'b0;
      if (arready) rvalid <= 1'b1;
    end
  end
endmodule
