// SPDX-License-Identifier: Apache-2.0
// The byte-stream node: characters in both directions through one data
// register, with a FIFO on each side and a design side for tests and boards.
//
// Instructions:
//   0  data: character scans (version 0) or packed scans (any other version).
//   1  status: a register of W + offset - 1 bits: bits 3..0 hold log2 of the
//      write depth, bits 7..4 log2 of the read depth, every other bit is 0.
//      Behind it the bits shifted in come out again, delayed by its length,
//      so that the calibration finds W and offset exactly.
// Any other instruction scans as zeros.
//
// Version 0, one character per scan of W bits. The word shifted in: bits 7..0
// character, bit 8 read request, bit 9 write valid. The reply goes out before
// the word comes in, so it tells the state as the scan begins: bit 0 valid (a
// character waits), bit 1 flag (a write now is refused: stalled or the write
// FIFO full), bits 9..2 the waiting character (0 when none), every other bit
// 0. The word is then handled by that state: with the read request the
// waiting character is taken; with write valid the character is taken unless
// the flag said otherwise. (So the calibration's marker word is answered as
// any other: its reply shows bit 0 only while a character waits.)
//
// Versions 1 and above, packed scans. Bit 0 shifted in is the marker (a scan
// without it is ignored and answered with zeros); slot i follows at bit
// 1 + i*W: bit 0 read request, bit 1 write valid, bits 9..2 the character.
// The reply has the node's own marker at bit offset - 1 (offset 2 at least:
// the marker comes in as bit 0 goes out) and reply slot i at bit
// offset + i*W: valid, flag, character. (With W above 10 the library stores
// (W + 5) / 8 bytes per received character: the character, then the bits
// after it.)
//
// The FIFOs. The write FIFO (write_depth) holds characters from the host for
// the design; the read FIFO (read_depth) holds characters from the design for
// the host. Depths are powers of two from 1 to 32768.
//
// Valid bit: the read FIFO is not empty as the slot is answered. With the read
// request the slot takes its head character, which the reply carries; without
// it nothing is taken and the character bits are 0. A character leaves the
// read FIFO only in a reply that carries it, so none is lost or repeated.
//
// Write valid, stall and flag. A slot with write valid hands its character to
// the node. The node takes it when the write FIFO has room and the node is not
// stalled. Otherwise it does not take it and stalls: from then on it takes no
// character at all until the stall is cleared. So the characters taken are
// always the first ones of what the host sent, never a later one after a gap.
// A control slot (neither request bit, a character other than 0: the stall
// clears of both methods) clears the stall.
// The flag bit reports the stall:
//   version 0: the state as the scan begins (see above);
//   packed: reply slot i carries the stall as slot i begins, that is after
//     slot i - 1; reply slot 0 is also flagged when the write FIFO is full
//     (slot 0's character will not be taken). The library reports a flag
//     first seen in reply slot i as index i - 1 (0 for slots 0 and 1): that
//     is exactly the first character not taken.
// A packed write has no reply slot after its last character, and the node
// cannot know which character is the last while it comes in. So the write
// FIFO has one place beyond its depth: a packed character that finds the
// FIFO holding `write_depth` characters (other than slot 0's) is held back
// until its flag would go out in the next reply slot. If the scan reaches
// that flag bit, the character is refused there (flagged, stalled) unless
// the design took one in the meantime; if the scan ends first, no reply
// could show a refusal, and the character takes the extra place. Slot 0's
// character never takes it: reply slot 0's flag refuses it.
//
// The protocol that loses and repeats nothing:
//   - write: flag_index -1 means every character was taken. flag_index f >= 0
//     means exactly the first f were taken and the node is stalled: call
//     jtag_brennic_clearstall and send the rest again later.
//   - read: `received` characters were taken, in order; nothing else was.
//   - transfer: the characters sent are taken as for a write. A per-character
//     transfer that stops early has sent the characters of the scans it made;
//     with read_count 0 its `received` cannot tell how many, so write with
//     jtag_brennic_write instead.
//
// The design side runs between slots and between scans: before each slot it
// moves at most one character from the write FIFO (into the read FIFO when
// looping back, else to the characters the design has collected) and at most
// one fed character into the read FIFO; after each scan, and after each call
// of this API, it moves all it can. pause() stops it.
//
// Board file: "kind": "brennic" (type 1 by default); the version is the
// node's. Fields: "width" (10), "offset" (1), "write_depth" (64),
// "read_depth" (64), "loopback" (true), "feed" (text or bytes queued for the
// host, none by default), "target" (none by default): { "pty": PATH } or
// { "peer": "unix:PATH", "timeout_ms": N (1000) }, see attach().
#ifndef VYK_SIM_BRENNIC_HPP
#define VYK_SIM_BRENNIC_HPP

#include <mutex>
#include <string>
#include <vector>

#include "vyk_sim/model.hpp"
#include "vyk_sim/peer.hpp"

namespace vyk_sim {

struct BrennicConfig {
    unsigned version = 1;
    // Slot width W, 10 or more, with W + offset at most 65 (version 0: at
    // most 32, the width of the library's character word).
    unsigned width = 10;
    // Reply offset (latency): 2 to 32 for a packed node (its reply's marker
    // at bit offset - 1 answers the marker shifted in at bit 0, so cannot be
    // bit 0); always 1 for version 0, whose reply starts at bit 0 of the scan.
    // 0 takes the version's default: 1 for version 0, 2 for a packed node.
    unsigned offset = 0;
    unsigned write_depth = 64;
    unsigned read_depth = 64;
    bool loopback = true;
};

class BrennicNode : public NodeModel {
public:
    // Throws std::invalid_argument for a configuration out of range.
    explicit BrennicNode(const BrennicConfig &config = {});

    // ---- design side ----
    // Queues characters for the host; they enter the read FIFO as it has room.
    void feed(const void *data, size_t size);
    void feed(const std::string &text) { feed(text.data(), text.size()); }
    // The characters that the design took from the host, in order, and forgets
    // them (loopback off; with loopback on they go back to the host instead).
    std::vector<uint8_t> take_sent();
    // The same into `into`, whose old storage (cleared) takes the next ones:
    // for long runs without an allocation per call.
    void take_sent(std::vector<uint8_t> &into);
    void set_loopback(bool on);
    // The design's characters go to `target` and come from it, in place of
    // loopback (turned off): before each data scan the characters sent so
    // far go out and as many come in as the read FIFO has room for; after
    // it the characters of the scan go out. A target that fails before the
    // scan fails it (DesignFailure); one that fails after it keeps its
    // characters for the next scan, which then fails if it still cannot
    // take them. While `target_backlog` characters wait for it, the design
    // takes no more from the write FIFO, so the host sees the node stall.
    static constexpr size_t target_backlog = 65536;
    void attach(std::shared_ptr<StreamTarget> target);
    // While paused the design side moves nothing, so the FIFOs fill up.
    void pause(bool paused);
    // Packed scans are served several slots at a time where the outcome is
    // the same as slot by slot; off, every slot takes the general path (for
    // tests that compare the two).
    void set_fast_paths(bool on);

    // ---- inspection ----
    const BrennicConfig &config() const { return config_; }
    size_t write_fifo_count() const;
    size_t read_fifo_count() const;
    size_t pending_feed() const;
    bool stalled() const;

    void scan(uint32_t instruction, Scan &scan) override;
    // A cut scan (TRST, no Update-DR) keeps what the node does while the
    // bits shift and nothing it does at Update-DR. Version 0: the reply
    // goes out, the word is not handled. Packed: every slot whose ten fields
    // came in is handled; of the slot that the cut shortens, the read
    // request takes its character when the reply slot's character began to
    // go out (scan.shifted_out(): the output runs ahead of the input), and a
    // character held back by the slot before is taken when its flag went
    // out with room in the FIFO, refused (stalling) when the flag went out
    // without room and the scan reached the flag's bit; otherwise, and for
    // a character held back at the cut, it is not taken. The status
    // register answers as in any scan.
    void abandon(uint32_t instruction, Scan &scan) override;

private:
    struct Fifo {
        std::vector<uint8_t> buf;
        size_t head = 0, count = 0;
        bool full() const { return count == buf.size(); }
        bool empty() const { return count == 0; }
        void push(uint8_t c) {
            buf[(head + count) & (buf.size() - 1)] = c;
            ++count;
        }
        uint8_t pop() {
            const uint8_t c = buf[head];
            head = (head + 1) & (buf.size() - 1);
            --count;
            return c;
        }
    };

// Hidden: called per slot, so they must not go through the symbol table.
#define VYK_SIM_LOCAL __attribute__((visibility("hidden")))
    VYK_SIM_LOCAL bool design_step();
    VYK_SIM_LOCAL void catch_up();
    VYK_SIM_LOCAL void status_scan(Scan &scan) const;
    VYK_SIM_LOCAL void any_scan(uint32_t instruction, Scan &scan, bool cut);
    VYK_SIM_LOCAL void data_scan(Scan &scan, bool cut, uint64_t shifted_out);
    VYK_SIM_LOCAL void char_scan(Scan &scan, bool cut);
    VYK_SIM_LOCAL void packed_scan(Scan &scan, bool cut, uint64_t shifted_out);
    VYK_SIM_LOCAL uint64_t slot(uint64_t fields, bool first, bool flag_seen);
    VYK_SIM_LOCAL uint64_t cut_slot(uint64_t fields, bool first, uint64_t at, uint64_t in_bits,
                                    uint64_t out_bits);
    VYK_SIM_LOCAL uint64_t free_slot(uint64_t fields, uint8_t *&sent);
    VYK_SIM_LOCAL size_t waiting() const;
    VYK_SIM_LOCAL uint8_t take_waiting();
#undef VYK_SIM_LOCAL

    const BrennicConfig config_;
    mutable std::mutex mutex_;
    Fifo write_fifo_, read_fifo_;
    std::vector<uint8_t> feed_;
    size_t feed_pos_ = 0;
    std::vector<uint8_t> sent_;
    std::shared_ptr<StreamTarget> target_;
    size_t backlog_ = SIZE_MAX; // the most characters that sent_ holds before the design stops
    bool loopback_;
    bool paused_ = false;
    bool stalled_ = false;
    bool held_ = false; // a packed write's character waits for its flag
    uint8_t held_char_ = 0;
    bool fast_ = true;
    std::vector<uint8_t> in_, out_; // a chunk of a packed scan, kept between scans
};

} // namespace vyk_sim

#endif
