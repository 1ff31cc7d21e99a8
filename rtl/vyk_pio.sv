// SPDX-License-Identifier: Apache-2.0
// The parallel I/O node: a port of outputs that the design drives and the
// host reads, and a port of inputs that the host writes and the design sees.
//
// Virtual instructions, over a scan of any length n:
//   0  read the outputs: captured bit i is output bit i for i below
//      OUTPUTS_WIDTH, 0 after it; the bits shifted in are ignored.
//   1  write the inputs: shifted-in bit i becomes input bit i for i below
//      both n and INPUTS_WIDTH, the input bits from n on keep their value;
//      taken at Update-DR. Captured bits read 0.
//   2  OUTPUTS_WIDTH in captured bits 0..10, 0 after them.
//   3  INPUTS_WIDTH in captured bits 0..10, 0 after them.
//   any other: captured bits read 0, nothing changes.
//
// Clock domains. The outputs come to TCK through a request/acknowledge loop
// that runs while TCK runs: the design side takes a snapshot of `outputs`
// and raises a toggle; the TCK side, two flops later, copies the snapshot
// and answers with a toggle of its own; the next snapshot follows that
// answer. A read captures the last snapshot copied. The inputs go to the
// design the same way: at Update-DR the new value is held in a TCK register
// and a toggle raised; the design copies the held value two flops after the
// toggle and answers; a write that comes before that answer waits in the TCK
// domain and goes at the first TCK edge after it.
module vyk_pio #(
    parameter int OUTPUTS_WIDTH = 32,
    parameter int INPUTS_WIDTH  = 32
) (
    input  logic                     tck,
    input  logic                     rst_n,
    input  logic                     tlr,
    input  logic [7:0]               vir,
    input  logic                     vir_load,
    input  logic                     capture,
    input  logic                     shift,
    input  logic                     tdi_valid,
    input  logic                     tdi,
    input  logic                     update,
    output logic                     tdo,
    input  logic                     clk,
    input  logic [OUTPUTS_WIDTH-1:0] outputs,
    output logic [INPUTS_WIDTH-1:0]  inputs
);
    localparam int SW = OUTPUTS_WIDTH > 11 ? OUTPUTS_WIDTH : 11;
    localparam int CW = $clog2(INPUTS_WIDTH + 1);
    localparam int IX = INPUTS_WIDTH > 1 ? $clog2(INPUTS_WIDTH) : 1;
    localparam logic [10:0] OW11 = 11'(OUTPUTS_WIDTH);
    localparam logic [10:0] IW11 = 11'(INPUTS_WIDTH);

    // ---------------- outputs: design -> TCK ----------------
    logic [OUTPUTS_WIDTH-1:0] d_snap;   // held while d_req != ack seen
    logic                     d_req;
    (* ASYNC_REG = "TRUE" *) logic [1:0] d_ack_sync;
    logic                     t_ack;
    (* ASYNC_REG = "TRUE" *) logic [1:0] t_req_sync;
    logic [OUTPUTS_WIDTH-1:0] t_outputs;

    always_ff @(posedge clk or negedge rst_n)
        if (!rst_n) begin
            d_snap <= '0;
            d_req <= 1'b0;
            d_ack_sync <= 2'b00;
        end else begin
            d_ack_sync <= {d_ack_sync[0], t_ack};
            if (d_ack_sync[1] == d_req) begin
                d_snap <= outputs;
                d_req <= ~d_req;
            end
        end

    always_ff @(posedge tck or negedge rst_n)
        if (!rst_n) begin
            t_req_sync <= 2'b00;
            t_ack <= 1'b0;
            t_outputs <= '0;
        end else begin
            t_req_sync <= {t_req_sync[0], d_req};
            if (t_req_sync[1] != t_ack) begin
                t_outputs <= d_snap;
                t_ack <= ~t_ack;
            end
        end

    // ---------------- the data register ----------------
    logic [SW-1:0]           sh;        // captured bits, shifted out from bit 0
    logic [INPUTS_WIDTH-1:0] t_inputs;  // what the host last wrote
    logic [INPUTS_WIDTH-1:0] in_new;    // the write being shifted in
    logic [CW-1:0]           in_pos;    // input bits taken so far
    logic                    scanning;  // between capture and update

    always_ff @(posedge tck or negedge rst_n)
        if (!rst_n) begin
            sh <= '0;
            t_inputs <= '0;
            in_new <= '0;
            in_pos <= '0;
            scanning <= 1'b0;
        end else begin
            if (tlr) begin
                scanning <= 1'b0;
            end else if (capture) begin
                scanning <= 1'b1;
                in_new <= t_inputs;
                in_pos <= '0;
                case (vir)
                    8'd0: sh <= SW'(t_outputs);
                    8'd2: sh <= SW'(OW11);
                    8'd3: sh <= SW'(IW11);
                    default: sh <= '0;
                endcase
            end else if (shift && scanning) begin
                sh <= sh >> 1;
                if (tdi_valid && vir == 8'd1 && in_pos != CW'(INPUTS_WIDTH)) begin
                    in_new[IX'(in_pos)] <= tdi;
                    in_pos <= in_pos + 1'b1;
                end
            end else if (update && scanning) begin
                scanning <= 1'b0;
                if (vir == 8'd1) t_inputs <= in_new;
            end
        end

    assign tdo = sh[0];

    // ---------------- inputs: TCK -> design ----------------
    logic [INPUTS_WIDTH-1:0] t_held;    // stable while t_in_req != ack seen
    logic                    t_in_req, t_pending;
    (* ASYNC_REG = "TRUE" *) logic [1:0] t_in_ack_sync;
    logic                    d_in_ack;
    (* ASYNC_REG = "TRUE" *) logic [1:0] d_in_req_sync;

    always_ff @(posedge tck or negedge rst_n)
        if (!rst_n) begin
            t_held <= '0;
            t_in_req <= 1'b0;
            t_pending <= 1'b0;
            t_in_ack_sync <= 2'b00;
        end else begin
            t_in_ack_sync <= {t_in_ack_sync[0], d_in_ack};
            if (update && scanning && vir == 8'd1 && t_in_ack_sync[1] == t_in_req) begin
                t_held <= in_new;
                t_in_req <= ~t_in_req;
                t_pending <= 1'b0;
            end else if (update && scanning && vir == 8'd1) begin
                t_pending <= 1'b1;
            end else if (t_pending && t_in_ack_sync[1] == t_in_req) begin
                t_held <= t_inputs;
                t_in_req <= ~t_in_req;
                t_pending <= 1'b0;
            end
        end

    always_ff @(posedge clk or negedge rst_n)
        if (!rst_n) begin
            inputs <= '0;
            d_in_ack <= 1'b0;
            d_in_req_sync <= 2'b00;
        end else begin
            d_in_req_sync <= {d_in_req_sync[0], t_in_req};
            if (d_in_req_sync[1] != d_in_ack) begin
                inputs <= t_held;
                d_in_ack <= ~d_in_ack;
            end
        end

    // The node needs nothing of the selection beyond `vir`.
    logic unused;
    assign unused = vir_load;
endmodule
