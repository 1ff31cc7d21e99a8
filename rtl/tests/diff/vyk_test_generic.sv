// SPDX-License-Identifier: Apache-2.0
// A test node behind vyk_hub: the plain shift register of the generic model
// (WIDTH bits that load CAPTURE at the start of every scan, then the bits
// shifted in, WIDTH later; the same under every instruction). A pad of
// WIDTH or more would need a bit before it arrives: keep pad < WIDTH.
module vyk_test_generic #(
    parameter int          WIDTH   = 32,  // 1 to 64
    parameter logic [63:0] CAPTURE = 64'h0
) (
    input  logic tck,
    input  logic capture,
    input  logic shift,
    input  logic tdi_valid,
    input  logic tdi,
    output logic tdo
);
  logic [127:0] buffer;
  logic [6:0] out_at, in_at;
  assign tdo = buffer[out_at];
  always_ff @(posedge tck) begin
    if (capture) begin
      buffer[63:0] <= CAPTURE & (64'hffff_ffff_ffff_ffff >> (64 - WIDTH));
      out_at <= '0;
      in_at <= 7'(WIDTH);
    end else begin
      if (shift) out_at <= out_at + 7'd1;
      if (shift && tdi_valid) begin
        buffer[in_at] <= tdi;
        in_at <= in_at + 7'd1;
      end
    end
  end
endmodule
