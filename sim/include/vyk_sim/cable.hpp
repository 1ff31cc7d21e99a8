// SPDX-License-Identifier: Apache-2.0
// The cable of a hardware entry: what the simulated server charges for each
// scan in modeled cable time, and the figures it keeps.
//
// Cost of a call: the TCK cycles that the chain (sim/chain/chain.hpp)
// clocked for it, TMS walks, the instruction registers of every device and
// the bypass bits of the others included, in one round trip:
//   kji_access_overlay  the hub's selection of the node and its virtual
//                       instruction (an IR scan where the instructions in
//                       effect are others, and a scan of the select register).
//   kji_access_dr       the data scan of the node (with the selection and the
//                       IR scan first where another one is in effect).
//   every other call    nothing: locks, lists and chain walks are the
//                       server's own work.
// A TAP-level client (remote_bitbang) is charged the cycles it clocks, and
// a round trip for each time it waits for TDO.
// Only a selection or scan that reaches the node is charged: one refused
// (no lock, busy, bad arguments, an injected fault) costs nothing, and so
// does a call that clocks nothing (a selection already in effect: the same
// node and instruction as the chain's last selection, since no reset).
// A round trip takes latency_us; each TCK bit 1 / tck_hz seconds.
//
// One cable serves its chain: the scans of every client queue on it one
// after another. A scan starts when the cable is free, and not before it was
// asked for (time on the cable is counted from the board's creation), so a
// tool that waits shows gaps and one that scans back to back shows none.
// Without "pace" the calls return at once and the modeled clock runs ahead;
// with it each call returns when its scan has ended in modeled time.
#ifndef VYK_SIM_CABLE_HPP
#define VYK_SIM_CABLE_HPP

#include <cstdint>
#include <optional>
#include <string>

namespace vyk_sim {

struct Cable {
    std::string name;        // the preset's name, or "" for explicit figures
    uint64_t tck_hz = 0;     // 1 to max_tck_hz
    uint64_t latency_us = 0; // 0 to max_latency_us, per round trip
    bool pace = false;       // wait the modeled time out
};

constexpr uint64_t max_tck_hz = 1000000000;  // 1 GHz
constexpr uint64_t max_latency_us = 1000000; // 1 s

// "usb-hs": 24 MHz, 125 us per round trip; "usb-fs": 6 MHz, 1 ms. Otherwise
// nullopt.
std::optional<Cable> cable_preset(const std::string &name);

struct CableCost {
    uint64_t round_trips = 0;
    uint64_t tck_bits = 0;
};
// Modeled nanoseconds of `cost` on `cable` (bits rounded up to whole ns).
uint64_t modeled_ns(const Cable &cable, const CableCost &cost);

// What went over a cable, or what one client sent over the cables.
struct CableFigures {
    uint64_t round_trips = 0;
    uint64_t tck_bits = 0;
    uint64_t modeled_ns = 0; // busy time of the cable: the sum of the scans' durations
    CableFigures &operator+=(const CableFigures &o) {
        round_trips += o.round_trips;
        tck_bits += o.tck_bits;
        modeled_ns += o.modeled_ns;
        return *this;
    }
};
// "12 round trips, 3456 TCK bits, 1.625 ms modeled"
std::string figures_text(const CableFigures &f);

// The names these types had before: kept for code written against them.
using WireCost = CableCost;
using WireFigures = CableFigures;

} // namespace vyk_sim

#endif
