// SPDX-License-Identifier: Apache-2.0
// The byte-stream node: characters in both directions through one data
// register, a FIFO each way, and a byte stream each way (valid/ready) in the
// design's clock domain.
//
// Virtual instructions:
//   0  data: one character a scan (VERSION 0) or packed scans (any other).
//   1  status: a register of WIDTH + OFFSET - 1 bits: bits 3..0 log2 of
//      WRITE_DEPTH, bits 7..4 log2 of READ_DEPTH, 0 above; behind it the bits
//      shifted in come out again, delayed by its length (as seen by the host
//      whatever the pad, which the node counts before the first input bit).
//   other: captured bits read 0.
//
// Version 0, scans of WIDTH bits. Shifted in: bits 7..0 character, bit 8 read
// request, bit 9 write valid (taken at Update-DR). The reply, captured at
// Capture-DR: bit 0 valid (a character waits), bit 1 flag (stalled or write
// FIFO full: a write now is refused), bits 9..2 the waiting character (0 when
// none). At Update-DR: a control word (no request bit, character not 0)
// clears the stall; else the read request takes the character that the reply
// showed, and write valid gives the character to the write FIFO unless the
// flag was set, which stalls the node.
//
// Packed (version 1 and above). Bit 0 shifted in is the marker: without it
// the scan is answered with zeros and changes nothing. Slot i at input bit
// 1 + i*W: bit 0 read request, bit 1 write valid, bits 9..2 character. The
// reply: the node's marker at bit OFFSET - 1, reply slot i at bit
// OFFSET + i*W: valid (a character waits), flag, the character (taken when
// the slot asked for it and one waited; 0 otherwise). The flag of reply slot
// 0 is the stall or a full write FIFO; that of reply slot i > 0 is the stall
// after slot i - 1. A slot's write, once its ten fields are in: refused
// while stalled; slot 0's refused when the FIFO was full (it stalls); taken
// when the FIFO holds fewer than WRITE_DEPTH; otherwise held back until the
// flag of the next reply slot: taken there if the design took a character
// meanwhile, else refused (flagged, and stalled once the scan is seen to
// reach that flag bit); taken into the one place beyond the depth when the
// scan ends before. A control slot clears the stall. A slot cut short by the
// end of the scan counts with the bits it has (0 after them). These are the
// rules of the C++ model, bit for bit.
//
// Clock domains. Each FIFO is an asynchronous FIFO with Gray-coded pointers
// crossing through two flops; the write FIFO has 2 * WRITE_DEPTH places
// (WRITE_DEPTH + 1 used), the read FIFO READ_DEPTH. The TCK side sees the
// design's pointer as it stood two TCK edges before (TCK runs only while the
// host scans), so it may see fewer characters or less room than there are,
// never more. What the node needs of `clk`: none for correctness; the host
// sees the design's progress with the delay of the two flops each way.
// When the design is too slow (FIFOs full or empty), a scan reports exactly
// what the model reports: valid 0 on empty, refusals with the flag and the
// stall on full.
//
// Supported here: VERSION 0 with OFFSET 1 and WIDTH 10..32; packed with
// OFFSET 2..5 and WIDTH 10..64 - OFFSET + 1; the hub's pad at most
// OFFSET - 2 (the marker must be in before the reply's marker goes out).
module vyk_brennic #(
    parameter int VERSION     = 1,
    parameter int WIDTH       = 10,
    parameter int OFFSET      = 2,
    parameter int WRITE_DEPTH = 64,
    parameter int READ_DEPTH  = 64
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
    input  logic       clk,
    output logic [7:0] h2d_data,
    output logic       h2d_valid,
    input  logic       h2d_ready,
    input  logic [7:0] d2h_data,
    input  logic       d2h_valid,
    output logic       d2h_ready
);
    localparam int W = WIDTH;
    localparam int N = WIDTH + OFFSET - 1;          // status register
    localparam int WP = 2 * WRITE_DEPTH;            // write FIFO places
    localparam int WA = $clog2(WP);                  // its index bits
    localparam int RA = READ_DEPTH > 1 ? $clog2(READ_DEPTH) : 0;
    localparam int WB = WA + 1;                      // pointer bits
    localparam int RB = RA + 1;
    localparam int KB = $clog2(W + 1);               // slot position
    localparam int PB = $clog2(N + 1);               // pad count
    localparam logic [7:0] STATUS = {4'($clog2(READ_DEPTH)), 4'($clog2(WRITE_DEPTH))};

    initial begin
        if (VERSION == 0 && (OFFSET != 1 || W < 10 || W > 32))
            $error("version 0: OFFSET 1 and WIDTH 10..32");
        if (VERSION != 0 && (OFFSET < 2 || OFFSET > 5 || W < 10 || N > 64))
            $error("packed: OFFSET 2..5 and WIDTH 10..64 - OFFSET + 1");
        if (WRITE_DEPTH < 1 || WRITE_DEPTH > 32768 || (WRITE_DEPTH & (WRITE_DEPTH - 1)) != 0)
            $error("WRITE_DEPTH must be a power of two from 1 to 32768");
        if (READ_DEPTH < 1 || READ_DEPTH > 32768 || (READ_DEPTH & (READ_DEPTH - 1)) != 0)
            $error("READ_DEPTH must be a power of two from 1 to 32768");
    end

    function automatic logic [WB-1:0] wgray(input logic [WB-1:0] b);
        wgray = b ^ (b >> 1);
    endfunction
    function automatic logic [WB-1:0] wbin(input logic [WB-1:0] g);
        wbin[WB-1] = g[WB-1];
        for (int i = WB - 2; i >= 0; i--) wbin[i] = wbin[i+1] ^ g[i];
    endfunction
    function automatic logic [RB-1:0] rgray(input logic [RB-1:0] b);
        rgray = b ^ (b >> 1);
    endfunction
    function automatic logic [RB-1:0] rbin(input logic [RB-1:0] g);
        rbin[RB-1] = g[RB-1];
        for (int i = RB - 2; i >= 0; i--) rbin[i] = rbin[i+1] ^ g[i];
    endfunction

    // ================= the FIFOs =================
    logic [7:0] wmem[WP];
    logic [7:0] rmem[READ_DEPTH];

    // write FIFO, TCK side
    logic [WB-1:0] w_wptr, w_wgray;
    (* ASYNC_REG = "TRUE" *) logic [WB-1:0] w_rgray_s1, w_rgray_s2;
    wire  [WB-1:0] w_count = w_wptr - wbin(w_rgray_s2);
    // write FIFO, design side
    logic [WB-1:0] d_rptr, d_rgray;
    (* ASYNC_REG = "TRUE" *) logic [WB-1:0] d_wgray_s1, d_wgray_s2;
    // read FIFO, design side
    logic [RB-1:0] d_wptr, d_wgray_r;
    (* ASYNC_REG = "TRUE" *) logic [RB-1:0] d_rgray_s1, d_rgray_s2;
    // read FIFO, TCK side
    logic [RB-1:0] r_rptr, r_rgray;
    (* ASYNC_REG = "TRUE" *) logic [RB-1:0] r_wgray_s1, r_wgray_s2;
    wire           r_empty = r_rptr == rbin(r_wgray_s2);
    wire  [7:0]    r_head = rmem[32'(r_rptr) % READ_DEPTH];

    // ---- design side
    assign h2d_valid = d_rptr != wbin(d_wgray_s2);
    assign h2d_data = wmem[32'(d_rptr) % WP];
    assign d2h_ready = (d_wptr - rbin(d_rgray_s2)) != RB'(READ_DEPTH);

    always_ff @(posedge clk or negedge rst_n)
        if (!rst_n) begin
            d_rptr <= '0;
            d_rgray <= '0;
            d_wgray_s1 <= '0;
            d_wgray_s2 <= '0;
            d_wptr <= '0;
            d_wgray_r <= '0;
            d_rgray_s1 <= '0;
            d_rgray_s2 <= '0;
        end else begin
            d_wgray_s1 <= w_wgray;
            d_wgray_s2 <= d_wgray_s1;
            d_rgray_s1 <= r_rgray;
            d_rgray_s2 <= d_rgray_s1;
            if (h2d_valid && h2d_ready) begin
                d_rptr <= d_rptr + 1'b1;
                d_rgray <= wgray(d_rptr + 1'b1);
            end
            if (d2h_valid && d2h_ready) begin
                d_wptr <= d_wptr + 1'b1;
                d_wgray_r <= rgray(d_wptr + 1'b1);
            end
        end

    always_ff @(posedge clk)
        if (d2h_valid && d2h_ready) rmem[32'(d_wptr) % READ_DEPTH] <= d2h_data;

    // ================= TCK side =================
    logic          scanning;
    logic          stalled;
    logic [N-1:0]  sr;          // status register / version 0 reply
    logic [PB-1:0] pad;         // shift cycles before the first input bit
    logic          got_in;      // an input bit has come
    logic [31:0]   ipos;        // input bits so far
    logic [31:0]   opos;        // output bit on tdo
    logic          tdo_r;
    // version 0
    logic [9:0]    word;
    logic          cap_valid, cap_flag;
    // packed
    logic          marker;
    logic          full0;       // the write FIFO was full as the scan began
    logic [KB-1:0] ik;          // input: position in the current slot
    logic          in_slot;     // input: a slot has begun
    logic          first_slot;  // input: the current slot is slot 0
    logic [9:0]    sacc;        // input: the current slot's fields
    logic [KB-1:0] ok;          // output: position in the current reply slot
    logic          out_slots;   // output: reply slots have begun
    logic          out_first;   // output: reply slot 0
    logic          rd_req;      // the read request of the slot being answered
    logic          rd_pending;  // ... not answered yet
    logic          valid_i;     // valid bit of the reply slot
    logic [7:0]    chr;         // the reply slot's character, shifting out
    logic          held, tent;  // a character held back; refused unless the scan ends
    logic [31:0]   conf_pos;    // the input bit that confirms the refusal
    logic          w_push;      // the write FIFO takes wmem[w_wptr]

    wire data_v0 = VERSION == 0 && vir == 8'd0;
    wire packed_data = VERSION != 0 && vir == 8'd0;
    wire status = vir == 8'd1;
    wire in_now = scanning && shift && tdi_valid;
    wire marker_now = got_in ? marker : (in_now && tdi);
    wire [31:0] nxt = opos + 1;  // the output bit a shift edge puts on tdo
    // its place in its reply slot (from bit OFFSET on)
    wire [31:0] opos_k = out_slots ? (32'(ok) == W - 1 ? 0 : 32'(ok) + 1) : 0;

    // The slot's write, once its fields are in (or the scan ends):
    // {push, hold back, stall, clear the stall}.
    function automatic logic [3:0] slot_write(input logic [9:0] f, input logic first,
                                              input logic [WB-1:0] count, input logic stalled_now);
        slot_write = 4'b0000;
        if (f[1]) begin
            if (stalled_now || (first && count >= WB'(WRITE_DEPTH)) || count > WB'(WRITE_DEPTH))
                slot_write = 4'b0010;
            else if (count == WB'(WRITE_DEPTH))
                slot_write = 4'b0100;
            else
                slot_write = 4'b1000;
        end else if (!f[0] && f[9:2] != 8'd0) begin
            slot_write = 4'b0001;
        end
    endfunction

    // Input side of a packed scan at this edge.
    logic [9:0] f_now;
    logic       s_push, s_hold, s_stall, s_unstall;
    always_comb begin
        f_now = sacc;
        if (32'(ik) < 10) f_now[4'(ik)] = tdi;
        {s_push, s_hold, s_stall, s_unstall} = slot_write(f_now, first_slot, w_count, stalled);
    end
    wire slot_done = in_now && packed_data && marker && in_slot && 32'(ik) == 9 && got_in;

    // At the end of a packed scan: the held character, then a slot cut short.
    logic       e_push, e_hold, e_stall, e_unstall;
    wire [WB-1:0] end_count = w_count + (held ? WB'(1) : WB'(0));
    assign {e_push, e_hold, e_stall, e_unstall} = slot_write(sacc, first_slot, end_count, stalled);
    // A slot that began and whose write fields are not all in.
    wire end_partial = in_slot && 32'(ik) >= 1 && 32'(ik) <= 9;

    // The write FIFO takes wmem[w_wptr] at this edge.
    wire reply_edge = !tlr && !capture && scanning && shift && packed_data &&
                      nxt >= 32'(OFFSET) && marker && nxt != 32'(OFFSET - 1);
    wire v0_control = !word[8] && !word[9] && word[7:0] != 8'd0;
    always_comb begin
        w_push = 1'b0;
        if (!tlr && !capture && scanning && shift) begin
            if (slot_done && s_push) w_push = 1'b1;
            if (reply_edge && opos_k == 1 && held && !tent && !out_first &&
                w_count < WB'(WRITE_DEPTH))
                w_push = 1'b1;
        end else if (!tlr && !capture && scanning && update) begin
            if (data_v0 && !v0_control && word[9] && !cap_flag) w_push = 1'b1;
            if (packed_data && marker && (held || (end_partial && (e_push || e_hold))))
                w_push = 1'b1;
        end
    end

    always_ff @(posedge tck)
        if (slot_done && s_hold) wmem[32'(w_wptr) % WP] <= f_now[9:2];
        else if (slot_done && s_push) wmem[32'(w_wptr) % WP] <= f_now[9:2];
        else if (VERSION == 0 && scanning && update && data_v0 && !(!word[8] && !word[9] && word[7:0] != 0) && word[9] && !cap_flag)
            wmem[32'(w_wptr) % WP] <= word[7:0];
        else if (VERSION != 0 && scanning && update && packed_data && marker && end_partial && !held &&
                 (e_push || e_hold))
            wmem[32'(w_wptr) % WP] <= sacc[9:2];

    always_ff @(posedge tck or negedge rst_n)
        if (!rst_n) begin
            scanning <= 1'b0;
            stalled <= 1'b0;
            sr <= '0;
            pad <= '0;
            got_in <= 1'b0;
            ipos <= '0;
            opos <= '0;
            tdo_r <= 1'b0;
            word <= '0;
            cap_valid <= 1'b0;
            cap_flag <= 1'b0;
            marker <= 1'b0;
            full0 <= 1'b0;
            ik <= '0;
            in_slot <= 1'b0;
            first_slot <= 1'b0;
            sacc <= '0;
            ok <= '0;
            out_slots <= 1'b0;
            out_first <= 1'b0;
            rd_req <= 1'b0;
            rd_pending <= 1'b0;
            valid_i <= 1'b0;
            chr <= '0;
            held <= 1'b0;
            tent <= 1'b0;
            conf_pos <= '0;
            w_wptr <= '0;
            w_wgray <= '0;
            w_rgray_s1 <= '0;
            w_rgray_s2 <= '0;
            r_rptr <= '0;
            r_rgray <= '0;
            r_wgray_s1 <= '0;
            r_wgray_s2 <= '0;
        end else begin
            w_rgray_s1 <= d_rgray;
            w_rgray_s2 <= w_rgray_s1;
            r_wgray_s1 <= d_wgray_r;
            r_wgray_s2 <= r_wgray_s1;
            if (tlr) begin
                scanning <= 1'b0;
                held <= 1'b0;
                tent <= 1'b0;
            end else if (capture) begin
                scanning <= 1'b1;
                pad <= '0;
                got_in <= 1'b0;
                ipos <= '0;
                opos <= '0;
                tdo_r <= 1'b0;
                word <= '0;
                marker <= 1'b0;
                full0 <= stalled || w_count >= WB'(WRITE_DEPTH);
                ik <= '0;
                in_slot <= 1'b0;
                first_slot <= 1'b1;
                sacc <= '0;
                ok <= '0;
                out_slots <= 1'b0;
                out_first <= 1'b1;
                rd_req <= 1'b0;
                rd_pending <= 1'b0;
                held <= 1'b0;
                tent <= 1'b0;
                sr <= '0;
                if (status) sr <= N'(STATUS);
                if (data_v0) begin
                    cap_valid <= !r_empty;
                    cap_flag <= stalled || w_count >= WB'(WRITE_DEPTH);
                    sr <= N'({r_empty ? 8'd0 : r_head, stalled || w_count >= WB'(WRITE_DEPTH),
                              !r_empty});
                end
            end else if (scanning && shift) begin
                opos <= nxt;
                if (tdi_valid) begin
                    got_in <= 1'b1;
                    ipos <= ipos + 1'b1;
                end else if (!got_in) begin
                    pad <= pad + 1'b1;
                end
                // ---- status register: input bits enter N - 1 - pad places
                // from the bottom, so each comes out N bits after it went in.
                if (status) begin
                    for (int i = 0; i < N; i++) begin
                        if (tdi_valid && i == N - 1 - 32'(pad)) sr[i] <= tdi;
                        else if (i == N - 1) sr[i] <= 1'b0;
                        else if (tdi_valid && i > N - 1 - 32'(pad)) sr[i] <= 1'b0;
                        else sr[i] <= sr[i+1];
                    end
                end
                // ---- version 0: the reply shifts out, the word comes in
                if (data_v0) begin
                    sr <= sr >> 1;
                    if (tdi_valid && ipos < 32'(W) && ipos < 32'd10) word[ipos[3:0]] <= tdi;
                end
                // ---- packed: input side
                if (packed_data && tdi_valid) begin
                    if (!got_in) begin
                        marker <= tdi;
                        in_slot <= 1'b1;
                        ik <= '0;
                        sacc <= '0;
                    end else if (marker) begin
                        if (32'(ik) < 10) sacc[4'(ik)] <= tdi;
                        if (32'(ik) == 0) begin
                            rd_req <= tdi;
                            rd_pending <= 1'b1;
                        end
                        if (32'(ik) == 9) begin
                            if (s_hold) held <= 1'b1;
                            if (s_stall) stalled <= 1'b1;
                            if (s_unstall) stalled <= 1'b0;
                        end
                        if (32'(ik) == W - 1) begin
                            ik <= '0;
                            sacc <= '0;
                            first_slot <= 1'b0;
                        end else begin
                            ik <= ik + 1'b1;
                        end
                        // the refusal of the held character is seen
                        if (tent && ipos == conf_pos) begin
                            stalled <= 1'b1;
                            held <= 1'b0;
                            tent <= 1'b0;
                        end
                    end
                end
                // ---- packed: output side
                if (packed_data) begin
                    tdo_r <= 1'b0;
                    if (nxt == 32'(OFFSET - 1)) begin
                        tdo_r <= marker_now;
                    end else if (nxt >= 32'(OFFSET) && marker) begin
                        out_slots <= 1'b1;
                        if (out_slots) begin
                            ok <= 32'(ok) == W - 1 ? '0 : ok + 1'b1;
                            if (32'(ok) == W - 1) out_first <= 1'b0;
                        end
                        case (opos_k)
                            0: begin
                                valid_i <= !r_empty;
                                tdo_r <= !r_empty;
                            end
                            1: begin
                                // the flag; a character held back by the slot
                                // before is taken or refused here
                                if (held && !tent && !out_first) begin
                                    if (w_count < WB'(WRITE_DEPTH)) begin
                                        held <= 1'b0;
                                        tdo_r <= stalled;
                                    end else begin
                                        tent <= 1'b1;
                                        conf_pos <= nxt;
                                        tdo_r <= 1'b1;
                                    end
                                end else begin
                                    tdo_r <= stalled || tent || (out_first && full0);
                                end
                            end
                            2: begin
                                chr <= 8'd0;
                                if (rd_pending) begin
                                    rd_pending <= 1'b0;
                                    if (rd_req && valid_i) begin
                                        chr <= r_head >> 1;
                                        tdo_r <= r_head[0];
                                        r_rptr <= r_rptr + 1'b1;
                                        r_rgray <= rgray(r_rptr + 1'b1);
                                    end
                                end
                            end
                            3, 4, 5, 6, 7, 8, 9: begin
                                tdo_r <= chr[0];
                                chr <= chr >> 1;
                            end
                            default: ;
                        endcase
                    end
                end
            end else if (scanning && update) begin
                scanning <= 1'b0;
                if (data_v0) begin
                    if (!word[8] && !word[9] && word[7:0] != 8'd0) begin
                        stalled <= 1'b0;
                    end else begin
                        if (word[8] && cap_valid) begin
                            r_rptr <= r_rptr + 1'b1;
                            r_rgray <= rgray(r_rptr + 1'b1);
                        end
                        if (word[9]) begin
                            if (cap_flag) stalled <= 1'b1;
                        end
                    end
                end
                if (packed_data && marker) begin
                    // a read request not answered yet takes its character
                    if (rd_pending && rd_req && !r_empty) begin
                        r_rptr <= r_rptr + 1'b1;
                        r_rgray <= rgray(r_rptr + 1'b1);
                    end
                    // a held character: no reply slot showed its refusal
                    held <= 1'b0;
                    tent <= 1'b0;
                    if (end_partial) begin
                        if (e_stall) stalled <= 1'b1;
                        if (e_unstall) stalled <= 1'b0;
                    end
                end
            end

            if (w_push) begin
                w_wptr <= w_wptr + 1'b1;
                w_wgray <= wgray(w_wptr + 1'b1);
            end
        end

    assign tdo = packed_data ? tdo_r : sr[0];

    logic unused;
    assign unused = vir_load;
endmodule
