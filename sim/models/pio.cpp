// SPDX-License-Identifier: Apache-2.0
// The parallel I/O node model.
#include <algorithm>
#include <cctype>
#include <string>

#include "vyk_sim/pio.hpp"

namespace vyk_sim {
namespace {

// Instruction values that scan() switches on. read_outputs sends outputs_ to the host,
// write_inputs stores shifted-in bits in inputs_, and the other two report the port widths.
enum : uint32_t { read_outputs = 0, write_inputs = 1, outputs_width_of = 2, inputs_width_of = 3 };
// Eleven bits are enough for the largest width that checked_width accepts: 2047 is 2^11 - 1.
constexpr unsigned width_bits = 11;

// Rounds up to whole bytes: 0 bits need 0 bytes, 8 bits need 1 and 9 bits need 2.
size_t bytes_for(unsigned bits) { return (size_t(bits) + 7) / 8; }

// Sets bits [0, n) of dst to those of src and leaves the others of dst alone.
void store_low_bits(std::vector<uint8_t> &dst, const uint8_t *src, unsigned n) {
    // Both buffers must hold at least bytes_for(n) bytes; nothing here checks it. With n = 0
    // neither is touched.
    std::copy(src, src + n / 8, dst.begin());
    if (n % 8) {
        // The last byte is merged, not copied. For n = 11, byte 0 is copied whole, the mask is
        // 0x07, and bits 3 to 7 of dst[1] stay as they were.
        const uint8_t mask = uint8_t((1u << (n % 8)) - 1);
        dst[n / 8] = uint8_t((dst[n / 8] & ~mask) | (src[n / 8] & mask));
    }
}

// Returns the width so that the constructor can check it inside its initializer list.
unsigned checked_width(unsigned width) {
    if (width > PioNode::max_width)
        throw std::invalid_argument("a port width must be from 0 to 2047");
    return width;
}

// Hexadecimal text, most significant digit first, as a bit buffer of `width`
// bits; "0x" optional, '_' separates digits.
std::vector<uint8_t> parse_hex(const Params &p, const std::string &key, unsigned width) {
    std::string text = p.text(key, "");
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    std::vector<uint8_t> bits(bytes_for(width));
    uint64_t pos = 0; // bit position of the current digit, counted from the end
    bool any = false;
    // Walking from the last digit puts it at bit 0, so "1f" sets bits 0 to 3 from the f and bit 4
    // from the 1. A skipped '_' does not advance pos.
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        if (*it == '_') continue;
        if (!std::isxdigit(static_cast<unsigned char>(*it)))
            p.fail(key, "must be hexadecimal text such as \"0x1f\"");
        any = true;
        const int c = std::tolower(static_cast<unsigned char>(*it));
        const unsigned digit = unsigned(std::isdigit(c) ? c - '0' : c - 'a' + 10);
        for (unsigned b = 0; b < 4; ++b, ++pos) {
            if (!((digit >> b) & 1)) continue;
            // Only set bits are held against the width, so leading zeros are accepted: "0x01f"
            // fits in 5 bits, while "0x3f" fails at bit 5.
            if (pos >= width) p.fail(key, "does not fit in " + std::to_string(width) + " bits");
            bits[pos / 8] = uint8_t(bits[pos / 8] | (1u << (pos % 8)));
        }
    }
    // Catches text without a single digit, such as an empty string, "0x" or "_".
    if (!any) p.fail(key, "must be hexadecimal text such as \"0x1f\"");
    return bits;
}

} // namespace

// Both ports start at 0. From here on each buffer keeps its size, and bits past the port's width
// in its last byte stay 0; the read_outputs scan relies on that.
PioNode::PioNode(unsigned outputs_width, unsigned inputs_width, bool loopback)
    : outputs_width_(checked_width(outputs_width)), inputs_width_(checked_width(inputs_width)),
      outputs_(bytes_for(outputs_width)), inputs_(bytes_for(inputs_width)), loopback_(loopback) {}

// Accepts any length: missing bytes count as 0 and surplus bytes or bits are dropped. The new
// value is built before the lock is taken and then moved in whole, so a concurrent scan sees
// either the old or the new port.
void PioNode::set_outputs(const std::vector<uint8_t> &bits) {
    std::vector<uint8_t> padded(bytes_for(outputs_width_));
    std::copy_n(bits.begin(), std::min(bits.size(), padded.size()), padded.begin());
    std::vector<uint8_t> fresh(padded.size());
    store_low_bits(fresh, padded.data(), outputs_width_);
    std::lock_guard<std::mutex> g(mutex_);
    outputs_ = std::move(fresh);
}

// Byte 0 takes the lowest eight bits. A port wider than 64 bits gets 0 above them. The lock is
// left to set_outputs, since mutex_ cannot be taken twice by one thread.
void PioNode::set_outputs_word(uint64_t word) {
    std::vector<uint8_t> bits(8);
    for (size_t i = 0; i < 8; ++i) bits[i] = uint8_t(word >> (8 * i));
    set_outputs(bits);
}

std::vector<uint8_t> PioNode::outputs() const {
    std::lock_guard<std::mutex> g(mutex_);
    return outputs_;
}

std::vector<uint8_t> PioNode::inputs() const {
    std::lock_guard<std::mutex> g(mutex_);
    return inputs_;
}

// Only the first 64 bits of a wider port fit; a narrower port leaves the high bits 0.
uint64_t PioNode::inputs_word() const {
    std::lock_guard<std::mutex> g(mutex_);
    uint64_t word = 0;
    for (size_t i = 0; i < inputs_.size() && i < 8; ++i) word |= uint64_t(inputs_[i]) << (8 * i);
    return word;
}

void PioNode::set_loopback(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    loopback_ = on;
}

bool PioNode::loopback() const {
    std::lock_guard<std::mutex> g(mutex_);
    return loopback_;
}

void PioNode::attach(std::shared_ptr<PortTarget> target) {
    std::lock_guard<std::mutex> g(mutex_);
    target_ = std::move(target);
}

// mutex_ stays held while the target is called, so the accessors wait until it has answered.
void PioNode::scan(uint32_t instruction, Scan &scan) {
    std::lock_guard<std::mutex> g(mutex_);
    switch (instruction) {
    case read_outputs:
        if (target_) {
            std::vector<uint8_t> bits = target_->read(outputs_width_);
            // The target's answer may have another length or carry bits past the port; resizing
            // and masking restore the rule that those bits are 0.
            bits.resize(outputs_.size());
            std::vector<uint8_t> fresh(outputs_.size());
            if (!fresh.empty()) store_low_bits(fresh, bits.data(), outputs_width_);
            outputs_ = std::move(fresh);
        }
        // Bits past the port are 0 in outputs_; the scan clips to its window.
        scan.out_bytes(0, outputs_.data(), outputs_.size());
        break;
    case write_inputs: {
        // A scan shorter than the port changes only the low bits: 4 bits into a 16-bit port leave
        // bits 4 to 15 as they were.
        const unsigned n = std::min<unsigned>(scan.length(), inputs_width_);
        std::vector<uint8_t> shifted(bytes_for(n));
        scan.in_bytes(0, shifted.data(), shifted.size());
        if (target_) {
            // The target is given the whole port with the new bits merged in. It is called on a
            // copy before inputs_ changes, so if it throws, inputs_ and outputs_ keep their old
            // values.
            std::vector<uint8_t> fresh(inputs_);
            store_low_bits(fresh, shifted.data(), n);
            target_->written(fresh, inputs_width_);
        }
        store_low_bits(inputs_, shifted.data(), n);
        if (loopback_)
            store_low_bits(outputs_, inputs_.data(), std::min(inputs_width_, outputs_width_));
        break;
    }
    case outputs_width_of:
        scan.out_bits(0, width_bits, outputs_width_);
        break;
    case inputs_width_of:
        scan.out_bits(0, width_bits, inputs_width_);
        break;
    default:
        break;
    }
}

void PioNode::abandon(uint32_t instruction, Scan &scan) {
    // An unfinished write changes nothing and does not reach the target; the other instructions
    // reply as in a full scan. No lock is taken here because scan() takes it.
    if (instruction != write_inputs) this->scan(instruction, scan);
}

static const bool registered = register_model_kind(
    "pio", ModelKind{3, [](const Params &p) -> std::shared_ptr<NodeModel> {
                         const unsigned outputs_width =
                             unsigned(p.number("outputs_width", 32, 0, PioNode::max_width));
                         const unsigned inputs_width =
                             unsigned(p.number("inputs_width", 32, 0, PioNode::max_width));
                         auto node = std::make_shared<PioNode>(outputs_width, inputs_width,
                                                               p.flag("loopback", false));
                         // Parsed against the configured width, so text with a set bit past the
                         // port is reported instead of being cut off.
                         if (p.has("outputs"))
                             node->set_outputs(parse_hex(p, "outputs", outputs_width));
                         if (p.has("peer")) {
                             const std::string address = p.text("peer", "");
                             const std::string bad = peers::check_address(address);
                             if (!bad.empty()) p.fail("peer", bad);
                             node->attach(peers::port_peer(
                                 address,
                                 uint32_t(p.number("timeout_ms", peers::default_timeout_ms, 1,
                                                   peers::max_timeout_ms)),
                                 "parallel I/O ports"));
                         } else if (p.has("timeout_ms")) {
                             p.fail("timeout_ms", "applies to a node with a peer");
                         }
                         return node;
                     }});

} // namespace vyk_sim
