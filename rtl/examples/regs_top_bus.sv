// SPDX-License-Identifier: Apache-2.0
// The example's AXI4-Lite subordinate (regs_top): the register block at
// 0x00010000 and the block RAM at 0x00100000, one access at a time, every
// response OKAY.
module regs_top_bus #(
    parameter int RAM_BYTES = 1 << 20
) (
    input  logic        clk,
    input  logic        rst_n,
    input  logic [31:0] awaddr,
    input  logic        awvalid,
    output logic        awready,
    input  logic [31:0] wdata,
    input  logic [3:0]  wstrb,
    input  logic        wvalid,
    output logic        wready,
    output logic        bvalid,
    input  logic        bready,
    input  logic [31:0] araddr,
    input  logic        arvalid,
    output logic        arready,
    output logic [31:0] rdata,
    output logic        rvalid,
    input  logic        rready
);
  localparam int WORDS = RAM_BYTES / 4;
  localparam int AW = $clog2(WORDS);
  localparam logic [31:0] REGS = 32'h0001_0000, RAM = 32'h0010_0000;

  logic [31:0] ram [WORDS];
  logic [31:0] counter, scratch, status;

  function automatic logic in_ram(input logic [31:0] a);
    in_ram = a >= RAM && a < RAM + 32'(RAM_BYTES);
  endfunction
  // RAM is aligned to more than RAM_BYTES: the word index is the low bits.
  /* verilator lint_off UNUSEDSIGNAL */
  function automatic logic [AW-1:0] ram_word(input logic [31:0] a);
    ram_word = a[AW+1:2];
  endfunction
  /* verilator lint_on UNUSEDSIGNAL */
  function automatic logic [31:0] merged(input logic [31:0] old, input logic [31:0] data,
                                         input logic [3:0] strb);
    merged = old;
    for (int b = 0; b < 4; b++) if (strb[b]) merged[8*b+:8] = data[8*b+:8];
  endfunction

  // Writes: address and data taken together, then the response.
  assign awready = awvalid && wvalid && !bvalid;
  assign wready = awready;
  always_ff @(posedge clk or negedge rst_n) begin
    if (!rst_n) begin
      bvalid <= 1'b0;
      scratch <= '0;
      status <= 32'h5;
    end else begin
      if (bvalid && bready) bvalid <= 1'b0;
      if (awready) begin
        bvalid <= 1'b1;
        if (awaddr[31:2] == REGS[31:2] + 30'd1) scratch <= merged(scratch, wdata, wstrb);
        if (awaddr[31:2] == REGS[31:2] + 30'd2) status <= status & ~merged(32'd0, wdata, wstrb);
      end
    end
  end
  always_ff @(posedge clk) begin
    if (awready && in_ram(awaddr)) ram[ram_word(awaddr)] <= merged(ram[ram_word(awaddr)], wdata, wstrb);
  end

  // Reads: one at a time, answered the cycle after the address.
  assign arready = arvalid && !rvalid;
  logic [31:0] ram_q;
  logic from_ram;
  logic [31:0] reg_q;
  always_ff @(posedge clk) begin
    if (arready) ram_q <= ram[ram_word(araddr)];
  end
  always_ff @(posedge clk or negedge rst_n) begin
    if (!rst_n) begin
      rvalid <= 1'b0;
      counter <= '0;
      from_ram <= 1'b0;
      reg_q <= '0;
    end else begin
      if (rvalid && rready) rvalid <= 1'b0;
      if (arready) begin
        rvalid <= 1'b1;
        from_ram <= in_ram(araddr);
        unique case (araddr[31:2])
          REGS[31:2]: begin
            reg_q <= counter;
            counter <= counter + 32'd1;
          end
          REGS[31:2] + 30'd1: reg_q <= scratch;
          REGS[31:2] + 30'd2: reg_q <= status;
          default: reg_q <= '0;
        endcase
      end
    end
  end
  assign rdata = from_ram ? ram_q : reg_q;
endmodule
