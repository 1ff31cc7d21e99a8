// SPDX-License-Identifier: Apache-2.0
// The parallel I/O node: a port of outputs that the design drives and the
// host reads, and a port of inputs that the host writes and the design sees.
#ifndef VYK_SIM_PIO_HPP
#define VYK_SIM_PIO_HPP

#include <mutex>

#include "vyk_sim/model.hpp"
#include "vyk_sim/peer.hpp"

namespace vyk_sim {

// Port bit i is bit (i % 8) of byte (i / 8) of every buffer below. Each port
// is 0 to 2047 bits wide. Instructions and their scans, over any length n:
//
//   0  read the outputs: captured bit i is output bit i for i below the
//      output width, 0 after it. The bits shifted in are ignored.
//   1  write the inputs: shifted-in bit i becomes input bit i for i below
//      both n and the input width. A scan shorter than the input port leaves
//      the input bits from n on as they were; the bits of a longer scan past
//      the port are dropped. Captured bits read 0.
//   2  the output width in captured bits 0..10, 0 after them.
//   3  the input width in captured bits 0..10, 0 after them.
//   any other: captured bits read 0, nothing changes.
//
// Loopback (off unless asked for): after every write of the inputs, output
// bits 0 .. min(widths) - 1 take the values of the same input bits, so a
// host reads back what it wrote. The design side may still set the outputs
// in between.
//
// Board file: "kind": "pio" (type 3 unless "type" says otherwise),
//   "outputs_width"  0..2047, default 32
//   "inputs_width"   0..2047, default 32
//   "outputs"        initial outputs as hexadecimal text ("0x" optional,
//                    '_' may separate digits), default all 0; the value must
//                    fit in outputs_width bits
//   "loopback"       true or false, default false
//   "peer"           "unix:PATH": the design behind the ports (see attach())
//   "timeout_ms"     how long the peer may take to answer, default 1000
class PioNode : public NodeModel {
public:
    static constexpr unsigned max_width = 2047;

    // Outputs and inputs start at 0. Throws std::invalid_argument for a
    // width above max_width.
    PioNode(unsigned outputs_width, unsigned inputs_width, bool loopback = false);

    unsigned outputs_width() const { return outputs_width_; }
    unsigned inputs_width() const { return inputs_width_; }

    // ---- design side ----
    // Drives the outputs: bit i of `bits` for i below the output width;
    // missing bits are 0, bits past the port are ignored.
    void set_outputs(const std::vector<uint8_t> &bits);
    // The same from the low 64 bits of `word`.
    void set_outputs_word(uint64_t word);
    // The outputs, (outputs_width + 7) / 8 bytes, bits past the port 0.
    std::vector<uint8_t> outputs() const;
    // What the host last wrote: (inputs_width + 7) / 8 bytes, bits past the
    // port 0.
    std::vector<uint8_t> inputs() const;
    // Input bits 0..63 (those below the input width).
    uint64_t inputs_word() const;
    void set_loopback(bool on);
    bool loopback() const;
    // The design behind the ports: told every value that the host writes
    // (before the inputs change), asked for the outputs on every read. A
    // target that fails fails the scan (DesignFailure) and changes nothing.
    void attach(std::shared_ptr<PortTarget> target);

    void scan(uint32_t instruction, Scan &scan) override;
    // A cut scan answers as any other, but a write (which takes effect at
    // Update-DR) leaves the inputs as they were and tells the target nothing.
    void abandon(uint32_t instruction, Scan &scan) override;

private:
    const unsigned outputs_width_, inputs_width_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> outputs_, inputs_;
    std::shared_ptr<PortTarget> target_;
    bool loopback_;
};

} // namespace vyk_sim

#endif
