// SPDX-License-Identifier: Apache-2.0
// An IEEE 1149.1 TAP controller: the 16-state controller, an instruction
// register of IR_LENGTH bits (2 to 32) that captures ...01, BYPASS (all
// ones, and every instruction not listed) and IDCODE (the instruction after
// Test-Logic-Reset). With HUB set, two more instructions lead to a hub
// (vyk_hub) beside it:
//   0  hub data    the selected node's data register (BYPASS while no node
//                  is in effect: hub_data_valid low)
//   1  IDCODE      32 bits
//   2  hub select  the hub's 16-bit select register
// An IDCODE whose bit 0 is clear is no IDCODE: the device then has none,
// and Test-Logic-Reset and instruction 1 select BYPASS.
//
// TMS and TDI are taken at the rising edge of TCK; TDO changes at the
// falling edge and is driven (tdo_en) only in Shift-IR and Shift-DR; a
// chain reads 1 where nothing drives it. trst_n is a level: while it is low
// the TAP stays in Test-Logic-Reset whatever TCK and TMS do.
//
// The state is exported (state, the codes below) so that the hub follows
// the same controller.
module vyk_tap #(
    parameter int          IR_LENGTH = 10,
    parameter logic [31:0] IDCODE    = 32'h10001ffd,
    parameter bit          HUB       = 1'b0
) (
    input  logic       tck,
    input  logic       tms,
    input  logic       tdi,
    input  logic       trst_n,
    output logic       tdo,
    output logic       tdo_en,
    // the controller and the instruction in effect, for the hub
    output logic [3:0] state,
    output logic       ir_hub_data,
    output logic       ir_hub_select,
    input  logic       hub_data_valid,  // a node is in effect on the hub
    input  logic       hub_tdo          // the hub's register, bit 0
);
  localparam logic [3:0] S_RESET = 4'd0, S_IDLE = 4'd1, S_SELECT_DR = 4'd2, S_CAPTURE_DR = 4'd3,
      S_SHIFT_DR = 4'd4, S_EXIT1_DR = 4'd5, S_PAUSE_DR = 4'd6, S_EXIT2_DR = 4'd7,
      S_UPDATE_DR = 4'd8, S_SELECT_IR = 4'd9, S_CAPTURE_IR = 4'd10, S_SHIFT_IR = 4'd11,
      S_EXIT1_IR = 4'd12, S_PAUSE_IR = 4'd13, S_EXIT2_IR = 4'd14, S_UPDATE_IR = 4'd15;

  localparam logic [IR_LENGTH-1:0] I_BYPASS = {IR_LENGTH{1'b1}};
  localparam logic [IR_LENGTH-1:0] I_HUB_DATA = IR_LENGTH'(0);
  localparam logic [IR_LENGTH-1:0] I_IDCODE = IR_LENGTH'(1);
  localparam logic [IR_LENGTH-1:0] I_HUB_SELECT = IR_LENGTH'(2);
  localparam bit HAS_IDCODE = IDCODE[0];
  localparam logic [IR_LENGTH-1:0] I_AFTER_RESET = HAS_IDCODE ? I_IDCODE : I_BYPASS;

  logic [3:0] next;
  always_comb begin
    unique case (state)
      S_RESET:      next = tms ? S_RESET : S_IDLE;
      S_IDLE:       next = tms ? S_SELECT_DR : S_IDLE;
      S_SELECT_DR:  next = tms ? S_SELECT_IR : S_CAPTURE_DR;
      S_CAPTURE_DR: next = tms ? S_EXIT1_DR : S_SHIFT_DR;
      S_SHIFT_DR:   next = tms ? S_EXIT1_DR : S_SHIFT_DR;
      S_EXIT1_DR:   next = tms ? S_UPDATE_DR : S_PAUSE_DR;
      S_PAUSE_DR:   next = tms ? S_EXIT2_DR : S_PAUSE_DR;
      S_EXIT2_DR:   next = tms ? S_UPDATE_DR : S_SHIFT_DR;
      S_UPDATE_DR:  next = tms ? S_SELECT_DR : S_IDLE;
      S_SELECT_IR:  next = tms ? S_RESET : S_CAPTURE_IR;
      S_CAPTURE_IR: next = tms ? S_EXIT1_IR : S_SHIFT_IR;
      S_SHIFT_IR:   next = tms ? S_EXIT1_IR : S_SHIFT_IR;
      S_EXIT1_IR:   next = tms ? S_UPDATE_IR : S_PAUSE_IR;
      S_PAUSE_IR:   next = tms ? S_EXIT2_IR : S_PAUSE_IR;
      S_EXIT2_IR:   next = tms ? S_UPDATE_IR : S_SHIFT_IR;
      default:      next = tms ? S_SELECT_DR : S_IDLE;  // S_UPDATE_IR
    endcase
  end

  logic [IR_LENGTH-1:0] ir, ir_shift;
  logic [31:0] dr_shift;  // IDCODE, or BYPASS in bit 0

  // The data register the instruction chooses.
  logic sel_idcode, sel_hub_select, sel_hub_data;
  assign sel_idcode = HAS_IDCODE && ir == I_IDCODE;
  assign sel_hub_select = HUB && ir == I_HUB_SELECT;
  assign sel_hub_data = HUB && ir == I_HUB_DATA && hub_data_valid;
  assign ir_hub_select = sel_hub_select;
  assign ir_hub_data = HUB && ir == I_HUB_DATA;

  always_ff @(posedge tck or negedge trst_n) begin
    if (!trst_n) begin
      state <= S_RESET;
      ir <= I_AFTER_RESET;
      ir_shift <= '0;
      dr_shift <= '0;
    end else begin
      state <= next;
      case (state)
        S_CAPTURE_IR: ir_shift <= IR_LENGTH'(1);
        S_SHIFT_IR:   ir_shift <= {tdi, ir_shift[IR_LENGTH-1:1]};
        S_CAPTURE_DR: dr_shift <= sel_idcode ? IDCODE : 32'd0;
        S_SHIFT_DR:   dr_shift <= sel_idcode ? {tdi, dr_shift[31:1]} : {31'd0, tdi};
        default:      ;
      endcase
      // In and into Test-Logic-Reset the instruction is IDCODE (or BYPASS).
      if (state == S_RESET || next == S_RESET) ir <= I_AFTER_RESET;
      else if (next == S_UPDATE_IR) ir <= ir_shift;
    end
  end

  logic out;
  always_comb begin
    if (state == S_SHIFT_IR) out = ir_shift[0];
    else if (sel_hub_select || sel_hub_data) out = hub_tdo;
    else out = dr_shift[0];
  end

  always_ff @(negedge tck or negedge trst_n) begin
    if (!trst_n) begin
      tdo <= 1'b1;
      tdo_en <= 1'b0;
    end else begin
      tdo <= out;
      tdo_en <= state == S_SHIFT_IR || state == S_SHIFT_DR;
    end
  end
endmodule
