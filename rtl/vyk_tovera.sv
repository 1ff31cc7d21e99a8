// SPDX-License-Identifier: Apache-2.0
// The bus-master node: address, data and mode registers in front of an
// AXI4-Lite manager port in the design's clock domain.
//
// Virtual instructions (scan length n counts the node's input bits):
//   0  address register, ADDR_WIDTH bits: captures the width word (bits 7..0
//      ADDR_WIDTH, 15..8 DATA_WIDTH, 19..16 MODE_WIDTH, 0 after them) and
//      loads like a JTAG shift register: after n >= ADDR_WIDTH bits it holds
//      input bits n - ADDR_WIDTH .. n - 1; a shorter scan shifts n bits in
//      from the top. Taken at Update-DR.
//   1  write data, 2  read data (below).
//   3  mode register, MODE_WIDTH bits: captures the mode (0 after it) and
//      loads like the address register. Mode bit 0 (hold) keeps the address.
//   other: captured bits read 0, nothing changes.
//
// The address register holds a byte address; each bus word is DATA_WIDTH / 8
// bytes and the address steps by that many after each word, wrapping within
// ADDR_WIDTH bits, unless hold is set.
//   Version 0: a write scan writes one word of input bits 0 .. DATA_WIDTH - 1
//   (0 past the scan) at Update-DR; a read scan captures one word in bits
//   0 .. DATA_WIDTH - 1. Either steps the address once, whatever n.
//   Version 1 and above: a write scan that begins with a marker bit 1 writes
//   input bits from 1 on as (n - 1) / DATA_WIDTH whole words, each as soon
//   as its last bit is in. A read scan sends words back to back from captured
//   bit F, as many as begin inside the scan: F = 0 on version 2 and above;
//   on version 1 the node answers the marker (input bit 0) with a 1 at
//   captured bit LATENCY and F = LATENCY + 1; without the marker a version 1
//   read captures zeros and moves nothing.
//
// Bus side. Every word is one command to the design's clock domain, at most
// one at a time, in order (a read after a write sees it). A word at an
// address that is not a multiple of AXI_DATA_WIDTH / 8 bytes, or that
// crosses such a multiple, is one or two AXI4-Lite accesses with byte
// strobes; the second address wraps within ADDR_WIDTH bits. A read answered
// with a response other than OKAY reads as 0 (as bytes outside the model's
// memory do). Reads are fetched one word ahead: the first word of a read
// scan is fetched while instruction 2 is selected and no scan runs (again
// after each selection, each address load and each write), the next one
// while the current word shifts out. So a read may fetch one word more than
// the scan takes, and a read is served from data fetched up to a selection
// earlier: targets whose reads have side effects see that.
//
// What the design clock must give: a command's round trip (two flops into
// the design domain, the AXI access or accesses, two flops back) within
// DATA_WIDTH TCK cycles, and the first word of a read within the TCK cycles
// between a selection (or the end of the previous read scan) and Capture-DR.
// When it is too slow: a read word that is not there when its first bit goes
// out reads 0, with every bit after it, and the address register ends at
// that word; a write word that comes while the previous command is still
// running is not written, nor any after it in that scan, and the address
// register ends at that word. The host sees the difference in a verify.
module vyk_tovera #(
    parameter int VERSION        = 1,
    parameter int ADDR_WIDTH     = 32,
    parameter int DATA_WIDTH     = 32,
    parameter int MODE_WIDTH     = 4,
    parameter int LATENCY        = 3,
    parameter int MODE_INIT      = 0,
    parameter int AXI_DATA_WIDTH = 32
) (
    input  logic                        tck,
    input  logic                        rst_n,
    input  logic                        tlr,
    input  logic [7:0]                  vir,
    input  logic                        vir_load,
    input  logic                        capture,
    input  logic                        shift,
    input  logic                        tdi_valid,
    input  logic                        tdi,
    input  logic                        update,
    output logic                        tdo,
    input  logic                        clk,
    output logic [ADDR_WIDTH-1:0]       m_axi_awaddr,
    output logic [2:0]                  m_axi_awprot,
    output logic                        m_axi_awvalid,
    input  logic                        m_axi_awready,
    output logic [AXI_DATA_WIDTH-1:0]   m_axi_wdata,
    output logic [AXI_DATA_WIDTH/8-1:0] m_axi_wstrb,
    output logic                        m_axi_wvalid,
    input  logic                        m_axi_wready,
    input  logic [1:0]                  m_axi_bresp,
    input  logic                        m_axi_bvalid,
    output logic                        m_axi_bready,
    output logic [ADDR_WIDTH-1:0]       m_axi_araddr,
    output logic [2:0]                  m_axi_arprot,
    output logic                        m_axi_arvalid,
    input  logic                        m_axi_arready,
    input  logic [AXI_DATA_WIDTH-1:0]   m_axi_rdata,
    input  logic [1:0]                  m_axi_rresp,
    input  logic                        m_axi_rvalid,
    output logic                        m_axi_rready
);
    localparam int AW = ADDR_WIDTH;
    localparam int DW = DATA_WIDTH;
    localparam int XW = AXI_DATA_WIDTH;
    localparam int XB = XW / 8;
    localparam int NB = DW / 8;
    localparam int LB = $clog2(XB);
    localparam int MW = MODE_WIDTH > 0 ? MODE_WIDTH : 1;
    localparam int SH = DW > 20 ? (DW > MW ? DW : MW) : (MW > 20 ? MW : 20);
    localparam int BC = $clog2(DW + 1);         // bit counter of one word
    localparam int FIRST = VERSION == 1 ? LATENCY + 1 : 0;
    localparam int PC = $clog2(FIRST + 2);       // counter of the bits before the words
    localparam logic [19:0] WIDTHS = {4'(MODE_WIDTH), 8'(DW), 8'(AW)};
    localparam logic [AW-1:0] STEP = AW'(NB);

    initial begin
        if (DW != 8 && DW != 16 && DW != 32 && DW != 64) $error("DATA_WIDTH must be 8, 16, 32 or 64");
        if (XW != 32 && XW != 64) $error("AXI_DATA_WIDTH must be 32 or 64");
        if (DW > XW) $error("DATA_WIDTH must not exceed AXI_DATA_WIDTH");
        if (AW < 1 || AW > 64) $error("ADDR_WIDTH must be from 1 to 64");
        if (MODE_WIDTH < 0 || MODE_WIDTH > 15) $error("MODE_WIDTH must be from 0 to 15");
        if (VERSION == 1 && (LATENCY < 1 || LATENCY > 31)) $error("LATENCY must be from 1 to 31");
    end

    // ================= TCK domain =================
    logic [AW-1:0] addr, addr_sh, addr_run;
    logic [MW-1:0] mode, mode_sh;
    logic          hold;
    assign hold = MODE_WIDTH > 0 && mode[0];

    logic [SH-1:0] osh;                  // captured bits, bit 0 on tdo
    logic          scanning;
    logic          got_first, marker;    // input bit 0 arrived, and its value
    logic          armed;                // a read that sends words / a write that takes them
    logic          dead;                 // too slow: nothing more moves in this scan
    logic [PC-1:0] pre;                  // version 1 read: output bits before the answer
    logic          answering;            // version 1 read: the answer is on tdo
    logic          streaming;            // read: words go out
    logic [BC-1:0] oleft;                // read: output bits left in the current word
    logic [BC-1:0] ileft;                // input bits until the next word begins / ends
    logic          in_words;             // version 1+: past the bits before the words
    logic [2:0]    credit;               // read words loaded but not yet counted in
    logic [PC-1:0] rpre;                 // read: input bits before word 0
    logic [DW-1:0] wsh;                  // write word being shifted in

    // the command channel to the design domain
    logic          c_req, c_write;
    logic [AW-1:0] c_addr;
    logic [DW-1:0] c_data;
    logic          c_busy;
    (* ASYNC_REG = "TRUE" *) logic [1:0] c_ack_sync;
    logic          d_ack;
    logic [DW-1:0] d_rdata;

    // the read-ahead buffer
    logic [AW-1:0] want;                 // address of the next word to send
    logic          buf_ok;
    logic [AW-1:0] buf_tag;
    logic [DW-1:0] buf_data;
    logic          drop_next;            // the fetch in flight was overtaken
    logic          c_fetch;              // the command in flight is a fetch

    wire reading = vir == 8'd2;
    wire writing = vir == 8'd1;
    wire have_next = buf_ok && buf_tag == want;
    wire running = c_ack_sync[1] != c_req;  // the command has not come back yet
    wire fetching = c_busy && running && c_fetch;  // a fetch that has not come back
    wire idle_cmd = !c_busy;
    wire [AW-1:0] want_next = hold ? want : want + STEP;

    // Write words complete on input bits; the word and whether it is taken.
    logic          post_now;
    logic [DW-1:0] post_data;

    always_comb begin
        post_now = 1'b0;
        post_data = {tdi, wsh[DW-1:1]};
        if (scanning && shift && tdi_valid && writing && VERSION != 0 && in_words && armed &&
            ileft == BC'(1))
            post_now = 1'b1;
    end

    // Read: the output bit on tdo moves on; what comes next.
    logic          load_word;            // this shift edge puts a new word on tdo
    always_comb begin
        load_word = 1'b0;
        if (scanning && shift && reading && VERSION != 0) begin
            if (answering) load_word = 1'b1;
            else if (streaming && oleft == BC'(1)) load_word = 1'b1;
        end
    end

    // Read words: loaded on output bits, counted in on input bits (a word
    // counts when its first input bit lies inside the scan).
    wire load_ok = load_word && !dead && armed && have_next;
    wire count_now = scanning && shift && tdi_valid && reading && VERSION != 0 &&
                     (in_words ? ileft == '0 : rpre == '0);
    wire credit_left = credit != '0 || load_ok;

    // The marker as known at this edge (input bit 0 may arrive right now).
    wire marker_now = got_first ? marker : (tdi_valid && shift && tdi);

    always_ff @(posedge tck or negedge rst_n)
        if (!rst_n) begin
            addr <= '0;
            addr_sh <= '0;
            addr_run <= '0;
            mode <= MW'(MODE_INIT);
            mode_sh <= '0;
            osh <= '0;
            scanning <= 1'b0;
            got_first <= 1'b0;
            marker <= 1'b0;
            armed <= 1'b0;
            dead <= 1'b0;
            pre <= '0;
            answering <= 1'b0;
            streaming <= 1'b0;
            oleft <= '0;
            ileft <= '0;
            in_words <= 1'b0;
            credit <= '0;
            rpre <= '0;
            wsh <= '0;
            c_req <= 1'b0;
            c_write <= 1'b0;
            c_addr <= '0;
            c_data <= '0;
            c_busy <= 1'b0;
            c_ack_sync <= 2'b00;
            want <= '0;
            buf_ok <= 1'b0;
            buf_tag <= '0;
            buf_data <= '0;
            drop_next <= 1'b0;
            c_fetch <= 1'b0;
        end else begin
            c_ack_sync <= {c_ack_sync[0], d_ack};

            // A command came back.
            if (c_busy && !running) begin
                c_busy <= 1'b0;
                if (c_fetch) begin
                    if (drop_next) begin
                        drop_next <= 1'b0;
                    end else begin
                        buf_ok <= 1'b1;
                        buf_data <= d_rdata;
                    end
                end
            end

            if (!scanning) want <= addr;

            if (vir_load) begin
                // A fresh selection reads fresh data.
                buf_ok <= 1'b0;
                if (fetching) drop_next <= 1'b1;
            end

            if (tlr) begin
                scanning <= 1'b0;
            end else if (capture) begin
                scanning <= 1'b1;
                got_first <= 1'b0;
                marker <= 1'b0;
                armed <= 1'b0;
                dead <= 1'b0;
                answering <= 1'b0;
                streaming <= 1'b0;
                in_words <= 1'b0;
                credit <= '0;
                rpre <= PC'(FIRST);
                wsh <= '0;
                addr_sh <= addr;
                mode_sh <= mode;
                addr_run <= addr;
                want <= addr;
                ileft <= BC'(DW);
                osh <= '0;
                case (vir)
                    8'd0: osh <= SH'(WIDTHS);
                    8'd3: osh <= MODE_WIDTH > 0 ? SH'(mode) : '0;
                    8'd2: begin
                        if (VERSION == 1) begin
                            pre <= PC'(LATENCY);
                        end else if (have_next) begin
                            // Version 0 and 2+: the first word from bit 0.
                            osh <= SH'(buf_data);
                            buf_ok <= 1'b0;
                            want <= want_next;
                            streaming <= 1'b1;
                            oleft <= BC'(DW);
                            armed <= 1'b1;
                            credit <= VERSION == 0 ? 3'd0 : 3'd1;
                        end else begin
                            dead <= 1'b1;
                        end
                    end
                    default: ;
                endcase
            end else if (scanning && shift) begin
                if (tdi_valid) begin
                    got_first <= 1'b1;
                    if (!got_first) marker <= tdi;
                    addr_sh <= (addr_sh >> 1) | (AW'(tdi) << (AW - 1));
                    mode_sh <= (mode_sh >> 1) | (MW'(tdi) << (MW - 1));
                end
                // ---- output side
                if (vir == 8'd2 && VERSION == 1 && !streaming && !answering && !dead &&
                    pre != '0) begin
                    osh <= osh >> 1;
                    pre <= pre - 1'b1;
                    if (pre == PC'(1)) begin
                        // The answer to the marker goes out next.
                        answering <= 1'b1;
                        armed <= marker_now;
                        osh <= SH'(marker_now);
                        if (!marker_now) dead <= 1'b1;
                    end
                end else if (load_word) begin
                    answering <= 1'b0;
                    if (!dead && armed && have_next) begin
                        osh <= SH'(buf_data);
                        buf_ok <= 1'b0;
                        want <= want_next;
                        streaming <= 1'b1;
                        oleft <= BC'(DW);
                    end else begin
                        osh <= '0;
                        streaming <= 1'b0;
                        dead <= 1'b1;
                    end
                end else begin
                    osh <= osh >> 1;
                    if (streaming) oleft <= oleft - 1'b1;
                end
                // ---- input side, version 1 and above
                if (tdi_valid && VERSION != 0 && writing) begin
                    if (!got_first) begin
                        armed <= tdi;  // the marker
                        in_words <= 1'b1;
                    end else if (armed) begin
                        wsh <= post_data;
                        ileft <= ileft == BC'(1) ? BC'(DW) : ileft - 1'b1;
                    end
                end
                if (tdi_valid && VERSION != 0 && reading) begin
                    // Input bit FIRST + j * DW counts word j in.
                    if (!in_words) begin
                        if (rpre == '0) begin
                            in_words <= 1'b1;
                            ileft <= BC'(DW - 1);
                        end else begin
                            rpre <= rpre - 1'b1;
                        end
                    end else begin
                        ileft <= ileft == '0 ? BC'(DW - 1) : ileft - 1'b1;
                    end
                end
                if (count_now && credit_left) addr_run <= hold ? addr_run : addr_run + STEP;
                credit <= credit + (load_ok ? 3'd1 : 3'd0) - (count_now && credit_left ? 3'd1 : 3'd0);
                if (post_now) begin
                    if (!dead && idle_cmd) begin
                        c_write <= 1'b1;
                        c_fetch <= 1'b0;
                        c_addr <= addr_run;
                        c_data <= post_data;
                        c_req <= ~c_req;
                        c_busy <= 1'b1;
                        buf_ok <= 1'b0;
                        addr_run <= hold ? addr_run : addr_run + STEP;
                    end else begin
                        dead <= 1'b1;
                    end
                end
                // version 0 write: the word collects from input bit 0
                if (tdi_valid && VERSION == 0 && writing && ileft != '0) begin
                    wsh[DW - 32'(ileft)] <= tdi;
                    ileft <= ileft - 1'b1;
                end
            end else if (scanning && update) begin
                scanning <= 1'b0;
                case (vir)
                    8'd0: begin
                        addr <= addr_sh;
                        buf_ok <= 1'b0;
                        if (fetching) drop_next <= 1'b1;
                    end
                    8'd3: if (MODE_WIDTH > 0) mode <= mode_sh;
                    8'd1: begin
                        if (VERSION == 0) begin
                            if (idle_cmd) begin
                                c_write <= 1'b1;
                                c_fetch <= 1'b0;
                                c_addr <= addr;
                                c_data <= wsh;
                                c_req <= ~c_req;
                                c_busy <= 1'b1;
                                buf_ok <= 1'b0;
                                addr <= hold ? addr : addr + STEP;
                            end
                        end else begin
                            addr <= addr_run;
                        end
                    end
                    8'd2: begin
                        if (VERSION == 0) begin
                            if (!dead) addr <= hold ? addr : addr + STEP;
                        end else begin
                            addr <= addr_run;
                        end
                    end
                    default: ;
                endcase
            end

            // Fetch ahead while reading.
            if (reading && !c_busy && !have_next && !(scanning && dead) && !tlr && !post_now &&
                !(update && scanning)) begin
                c_write <= 1'b0;
                c_fetch <= 1'b1;
                c_addr <= want;
                c_req <= ~c_req;
                c_busy <= 1'b1;
                buf_tag <= want;
                buf_ok <= 1'b0;
            end
        end

    assign tdo = osh[0];

    // ================= design domain =================
    (* ASYNC_REG = "TRUE" *) logic [1:0] d_req_sync;
    typedef enum logic [2:0] {D_IDLE, D_AW, D_B, D_AR, D_R, D_DONE} dstate_t;
    dstate_t       dst;
    logic          beat2, second;        // two accesses; this is the second
    logic [AW-1:0] base;                 // bus-word address of the first access
    logic [LB-1:0] lane;
    logic [2*XW-1:0] wide;               // write data placed on the lanes / read data gathered
    logic [XB-1:0] strb_hi;               // byte strobes of the second access
    logic          aw_done, w_done;

    wire [AW-1:0] lane_mask = AW'((1 << LB) - 1);

    always_ff @(posedge clk or negedge rst_n)
        if (!rst_n) begin
            d_req_sync <= 2'b00;
            d_ack <= 1'b0;
            d_rdata <= '0;
            dst <= D_IDLE;
            beat2 <= 1'b0;
            second <= 1'b0;
            base <= '0;
            lane <= '0;
            wide <= '0;
            strb_hi <= '0;
            aw_done <= 1'b0;
            w_done <= 1'b0;
            m_axi_awvalid <= 1'b0;
            m_axi_wvalid <= 1'b0;
            m_axi_arvalid <= 1'b0;
            m_axi_awaddr <= '0;
            m_axi_araddr <= '0;
            m_axi_wdata <= '0;
            m_axi_wstrb <= '0;
        end else begin
            d_req_sync <= {d_req_sync[0], c_req};
            case (dst)
                D_IDLE:
                    if (d_req_sync[1] != d_ack) begin
                        // The command registers are stable until d_ack answers.
                        lane <= LB'(c_addr);
                        base <= c_addr & ~lane_mask;
                        beat2 <= (32'(LB'(c_addr)) + NB) > XB;
                        second <= 1'b0;
                        wide <= (2 * XW)'(c_data) << (8 * 32'(LB'(c_addr)));
                        strb_hi <= XB'(((2 * XB)'((1 << NB) - 1) << 32'(LB'(c_addr))) >> XB);
                        aw_done <= 1'b0;
                        w_done <= 1'b0;
                        if (c_write) begin
                            m_axi_awaddr <= c_addr & ~lane_mask;
                            m_axi_wdata <= XW'((2 * XW)'(c_data) << (8 * 32'(LB'(c_addr))));
                            m_axi_wstrb <= XB'((2 * XB)'((1 << NB) - 1) << 32'(LB'(c_addr)));
                            m_axi_awvalid <= 1'b1;
                            m_axi_wvalid <= 1'b1;
                            dst <= D_AW;
                        end else begin
                            m_axi_araddr <= c_addr & ~lane_mask;
                            m_axi_arvalid <= 1'b1;
                            wide <= '0;
                            dst <= D_AR;
                        end
                    end
                D_AW: begin
                    if (m_axi_awvalid && m_axi_awready) begin
                        m_axi_awvalid <= 1'b0;
                        aw_done <= 1'b1;
                    end
                    if (m_axi_wvalid && m_axi_wready) begin
                        m_axi_wvalid <= 1'b0;
                        w_done <= 1'b1;
                    end
                    if ((aw_done || (m_axi_awvalid && m_axi_awready)) &&
                        (w_done || (m_axi_wvalid && m_axi_wready)))
                        dst <= D_B;
                end
                D_B:
                    if (m_axi_bvalid) begin
                        if (beat2 && !second) begin
                            second <= 1'b1;
                            aw_done <= 1'b0;
                            w_done <= 1'b0;
                            m_axi_awaddr <= base + AW'(XB);
                            m_axi_wdata <= wide[2*XW-1:XW];
                            m_axi_wstrb <= strb_hi;
                            m_axi_awvalid <= 1'b1;
                            m_axi_wvalid <= 1'b1;
                            dst <= D_AW;
                        end else begin
                            dst <= D_DONE;
                        end
                    end
                D_AR:
                    if (m_axi_arready) begin
                        m_axi_arvalid <= 1'b0;
                        dst <= D_R;
                    end
                D_R:
                    if (m_axi_rvalid) begin
                        if (!second) wide[XW-1:0] <= m_axi_rresp == 2'b00 ? m_axi_rdata : '0;
                        else wide[2*XW-1:XW] <= m_axi_rresp == 2'b00 ? m_axi_rdata : '0;
                        if (beat2 && !second) begin
                            second <= 1'b1;
                            m_axi_araddr <= base + AW'(XB);
                            m_axi_arvalid <= 1'b1;
                            dst <= D_AR;
                        end else begin
                            dst <= D_DONE;
                        end
                    end
                D_DONE: begin
                    d_rdata <= DW'(wide >> (8 * 32'(lane)));
                    d_ack <= ~d_ack;
                    dst <= D_IDLE;
                end
                default: dst <= D_IDLE;
            endcase
        end

    assign m_axi_awprot = 3'b000;
    assign m_axi_arprot = 3'b000;
    assign m_axi_bready = dst == D_B;
    assign m_axi_rready = dst == D_R;

    logic unused;
    assign unused = ^m_axi_bresp;
endmodule
