// SPDX-License-Identifier: Apache-2.0
// Node models of the simulated JTAG server.
//
// A node model owns the data registers of one node and answers its scans
// bit by bit. The server serialises the scans of one node; the model guards
// its design-side state itself, since tests and other threads may drive the
// design side while the host scans.
#ifndef VYK_SIM_MODEL_HPP
#define VYK_SIM_MODEL_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyk_sim {

// One data-register scan as the node sees it: `length` bits shifted in and,
// at the same time, `length` bits shifted out (captured by the host).
//
// Shifted-in bit b is bit (b - write_offset) of the caller's write buffer
// when it lies in the write window [write_offset, write_offset + write_length),
// and 0 otherwise. Captured bit b is stored as bit (b - read_offset) of the
// caller's read buffer when it lies in the read window, and dropped
// otherwise; bits of the read buffer outside the window are never touched.
// Captured bits that the model does not set read 0.
//
// A node behind a hub with other devices on the chain shifts out more bits
// than it takes in: its output runs `pad` bits ahead of its input, so the
// bits it shifted out (shifted_out(), at least length()) go on past its own
// `length` bits with what it has next, on what came in so far. A model may
// set captured bits up to shifted_out(); those it leaves read 0.
class Scan {
public:
    Scan(uint32_t length, const uint8_t *in, uint32_t in_offset, uint32_t in_length, uint8_t *out,
         uint32_t out_offset, uint32_t out_length);

    uint32_t length() const { return length_; }
    uint64_t shifted_out() const { return shifted_out_; }
    // Set by the chain for a scan through the hub (bits >= length()).
    void set_shifted_out(uint64_t bits) { shifted_out_ = bits < length_ ? length_ : bits; }

    bool in(uint64_t bit) const;
    // n (0..64) shifted-in bits from `pos`, bit `pos` as bit 0 of the result.
    uint64_t in_bits(uint64_t pos, unsigned n) const;
    // nbytes bytes of shifted-in bits: dst[k] holds bits pos+8k .. pos+8k+7.
    void in_bytes(uint64_t pos, uint8_t *dst, size_t nbytes) const;

    void out(uint64_t bit, bool value);
    // The low n (0..64) bits of `value` as captured bits pos .. pos+n-1.
    void out_bits(uint64_t pos, unsigned n, uint64_t value);
    // nbytes bytes as captured bits: src[k] becomes bits pos+8k .. pos+8k+7.
    void out_bytes(uint64_t pos, const uint8_t *src, size_t nbytes);

    // Whether any captured bit reaches the caller (lets a model skip work).
    bool captures() const { return out_ != nullptr && out_length_ != 0; }

    // Called by the server once the model is done: clears the captured bits
    // that the model did not set.
    void finish();

private:
    // Captured bits are cleared lazily, so that a model that writes its
    // reply from front to back costs one pass over the caller's buffer:
    // window bits below `clean_` are known written or cleared.
    void reach(int64_t rel);
    void advance(int64_t rel_end);
    uint64_t clean_ = 0;

    uint32_t length_;
    uint64_t shifted_out_;
    const uint8_t *in_;
    uint64_t in_offset_, in_length_;
    uint8_t *out_;
    uint64_t out_offset_, out_length_;
};

class NodeModel {
public:
    virtual ~NodeModel() = default;
    // The virtual instruction register was loaded with `instruction`.
    virtual void select(uint32_t instruction) { (void)instruction; }
    // A data-register scan under the selected instruction.
    virtual void scan(uint32_t instruction, Scan &scan) = 0;
    // A scan that TRST cut: the TAP went to Test-Logic-Reset from Shift-DR,
    // so no Update-DR ends it. `scan` holds the bits shifted in so far; the
    // model answers them as it would in `scan` (they have left the node
    // already) and keeps what a node does while shifting, but nothing that
    // waits for Update-DR. Its shifted_out() counts every bit the node put
    // out (bit 0 at the capture, bit k at shift edge k): one more than the
    // edges, for the bit on TDO as TRST came. The default drops the scan: no
    // effect, and its captured bits read 0.
    virtual void abandon(uint32_t instruction, Scan &scan) {
        (void)instruction;
        (void)scan;
    }
};

// A board file names a problem with the line and the field it lies in.
class BoardError : public std::runtime_error {
public:
    BoardError(std::string field, const std::string &why)
        : std::runtime_error(why), field_(std::move(field)) {}
    const std::string &field() const { return field_; }

private:
    std::string field_;
};

// The parameters of one node in a board file, handed to a model factory.
// Numbers may be written as JSON numbers or as "0x..." text. Every getter
// throws BoardError naming the field when the value is missing (no default),
// of the wrong kind or out of range; a field that no getter asked for is
// reported as unknown after the factory returns.
class Params {
public:
    virtual ~Params() = default;
    virtual bool has(const std::string &key) const = 0;
    virtual uint64_t number(const std::string &key, uint64_t def, uint64_t min,
                            uint64_t max) const = 0;
    virtual uint64_t number(const std::string &key, uint64_t min, uint64_t max) const = 0;
    virtual bool flag(const std::string &key, bool def) const = 0;
    virtual std::string text(const std::string &key, const std::string &def) const = 0;
    // Bytes from a JSON string (its UTF-8 bytes) or an array of numbers 0..255.
    virtual std::vector<uint8_t> bytes(const std::string &key) const = 0;
    [[noreturn]] virtual void fail(const std::string &key, const std::string &why) const = 0;
    // Hands `each` the fields of an object field (answers false when it is
    // absent), or of every object of a list field (answers whether there was
    // one); fields that `each` does not ask for are reported as unknown.
    virtual bool object(const std::string &key,
                        const std::function<void(const Params &)> &each) const = 0;
    virtual bool objects(const std::string &key,
                         const std::function<void(const Params &)> &each) const = 0;
};

// A kind of node that board files can name ("kind": "...").
struct ModelKind {
    // Type number that the node's node_info carries unless the file says.
    uint8_t default_type = 0;
    std::function<std::shared_ptr<NodeModel>(const Params &)> make;
};

// Makes `kind` known to board files; model files call it at load time.
bool register_model_kind(const std::string &kind, ModelKind model_kind);

} // namespace vyk_sim

#endif
