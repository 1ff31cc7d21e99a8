// SPDX-License-Identifier: Apache-2.0
// The Verilator harness: serves a simulated design's JTAG pins (TCK, TMS,
// TDI, TDO, TRST) to one remote_bitbang client at a time on a Unix socket,
// and advances the design's clock at a set ratio to TCK.
//
// The protocol, one byte per command: '0'..'7' set TCK, TMS and TDI (bits 2,
// 1, 0); 'R' samples TDO (answered '0' or '1'); 'r'..'u' set TRST and SRST
// ('r' + (TRST << 1 | SRST); TRST asserted holds every TAP in
// Test-Logic-Reset, SRST is not wired); 'B' 'b' 'Z' 'z' do nothing; 'Q' ends
// the client's session. Any other byte ends it too, with a line on stderr.
//
// TDO changes at the falling edge of TCK (as 1149.1 has it): sample it with
// TCK low, as OpenOCD and the server's external chain do. Where no TAP
// drives it, TDO reads 1.
//
// Time: the design clock runs only as TCK does: every rising edge of TCK is
// followed by design clock cycles at the ratio CLK:TCK (--clock-ratio; 8:1
// gives 8 design cycles per TCK cycle, 1:4 one every fourth TCK cycle), so a
// run is the same whatever the host's speed and the socket's timing.
//
// The harness ends cleanly on SIGINT or SIGTERM: the client is dropped and
// the socket removed.
//
// A top is served through Pins. VerilatedPins<Top> adapts a Verilated top
// with the ports tck, tms, tdi, trst_n, tdo (and optionally clk, the design
// clock, and rst_n, the design's reset, held low for its first 8 cycles),
// and run<Top>(argc, argv) is a whole main():
//
//     #include "Vregs_top.h"
//     #include "vyk_rtl_harness.hpp"
//     int main(int argc, char **argv) { return vyk_rtl::run<Vregs_top>(argc, argv); }
#ifndef VYK_RTL_HARNESS_HPP
#define VYK_RTL_HARNESS_HPP

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vyk_rtl {

// What the harness drives. set_jtag() only sets the pins; edge() evaluates
// the design after TCK or TRST changed.
class Pins {
public:
    virtual ~Pins() = default;
    virtual void set_jtag(bool tck, bool tms, bool tdi) = 0;
    virtual void set_trst(bool asserted) = 0;
    virtual void eval() = 0;
    virtual bool tdo() = 0;
    // One cycle of the design clock (high, then low), nothing if it has none.
    virtual void design_cycle() = 0;
    virtual bool has_design_clock() const { return true; }
};

struct Options {
    std::string socket;        // a path (unix:PATH or PATH)
    uint32_t clock_design = 1; // design clock cycles ...
    uint32_t clock_tck = 1;    // ... per this many TCK cycles
    bool quiet = false;
};

// What a run did (for the log line at the end and for tests).
struct Figures {
    uint64_t tck = 0, design_cycles = 0, samples = 0, clients = 0;
};

// Parses --socket unix:PATH (or the path alone as the one argument),
// --clock-ratio CLK[:TCK], --quiet. Returns false with `why` on a bad line.
bool parse_options(int argc, char **argv, Options &opt, std::string &why);

// Listens on opt.socket and serves clients one after another until SIGINT
// or SIGTERM (or stop_after_clients clients, when non-zero: for tests).
// Returns 0, or 1 after a message on stderr when the socket cannot be made.
int serve(Pins &pins, const Options &opt, Figures *figures = nullptr,
          uint64_t stop_after_clients = 0);

namespace detail {
template <class T, class = void>
struct has_clk : std::false_type {};
template <class T>
struct has_clk<T, std::void_t<decltype(std::declval<T &>().clk)>> : std::true_type {};
template <class T, class = void>
struct has_rst_n : std::false_type {};
template <class T>
struct has_rst_n<T, std::void_t<decltype(std::declval<T &>().rst_n)>> : std::true_type {};
} // namespace detail

template <class Top>
class VerilatedPins final : public Pins {
public:
    explicit VerilatedPins(Top &top) : top_(top) {
        top_.tck = 0;
        top_.tms = 1;
        top_.tdi = 0;
        top_.trst_n = 1;
        top_.eval();
        top_.trst_n = 0; // a power-on reset of the TAPs (a falling edge)
        if constexpr (detail::has_clk<Top>::value) top_.clk = 0;
        if constexpr (detail::has_rst_n<Top>::value) top_.rst_n = 0;
        top_.eval();
        top_.trst_n = 1;
        top_.eval();
        for (int i = 0; i < 8; ++i) design_cycle();
        if constexpr (detail::has_rst_n<Top>::value) {
            top_.rst_n = 1;
            top_.eval();
        }
    }
    void set_jtag(bool tck, bool tms, bool tdi) override {
        top_.tck = tck;
        top_.tms = tms;
        top_.tdi = tdi;
    }
    void set_trst(bool asserted) override { top_.trst_n = !asserted; }
    void eval() override { top_.eval(); }
    bool tdo() override { return top_.tdo; }
    bool has_design_clock() const override { return detail::has_clk<Top>::value; }
    void design_cycle() override {
        if constexpr (detail::has_clk<Top>::value) {
            top_.clk = 1;
            top_.eval();
            top_.clk = 0;
            top_.eval();
        }
    }

private:
    Top &top_;
};

// A whole main() for a Verilated top.
template <class Top>
int run(int argc, char **argv) {
    Options opt;
    std::string why;
    if (!parse_options(argc, argv, opt, why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    // One thread: a context left at its default starts a thread pool as
    // wide as the machine, which this model never uses.
    using Context = std::remove_pointer_t<decltype(std::declval<Top &>().contextp())>;
    auto context = std::make_unique<Context>();
    context->threads(1);
    auto top = std::make_unique<Top>(context.get(), "TOP");
    VerilatedPins<Top> pins(*top);
    const int rc = serve(pins, opt);
    top->final();
    return rc;
}

} // namespace vyk_rtl

#endif
