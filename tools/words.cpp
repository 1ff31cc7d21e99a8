// SPDX-License-Identifier: Apache-2.0
#include "words.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "numbers.hpp"

namespace vyk_tool {

// Converts between bytes in memory and words of a chosen width and byte order. For reading,
// WordDump gathers the incoming pieces into 16-byte lines through add(), and finish() must follow
// the last piece to hand on the short remainder and, in JSON mode, the document. For writing,
// word_bytes() goes the other way, from number texts to bytes. Both take width and order from the
// same WordOptions that the command line fills in.
void add_word_options(CLI::App *cmd, WordOptions &o) {
    o.width_opt = cmd->add_option("--width", o.width, "Words of this many bits: 8, 16, 32 or 64")
                      ->check(CLI::IsMember({8u, 16u, 32u, 64u}));
    cmd->add_flag("--big-endian", o.big_endian,
                  "Words with their most significant byte first in memory (default: last)")
        ->needs(o.width_opt);
}

void check_word_range(const WordOptions &o, const std::string &address, const std::string &length) {
    // Without a width, bytes() is 0 and the remainders below would divide by zero.
    if (o.width == 0) return;
    if (parse_size(address, ~uint64_t(0)) % o.bytes() != 0 ||
        parse_size(length, ~uint64_t(0)) % o.bytes() != 0)
        throw CLI::ValidationError("ADDR and LENGTH must be multiples of the word size (" +
                                   std::to_string(o.bytes()) + " bytes)");
}

// The floor of 1 keeps bytes_ usable as a loop step and divisor when no width is set. start_ stays
// fixed for the JSON document while address_ moves on with each line.
WordDump::WordDump(uint64_t address, const WordOptions &words, bool json, Sink sink)
    : start_(address), address_(address), bytes_(std::max(words.bytes(), 1u)),
      big_endian_(words.big_endian), json_(json), sink_(std::move(sink)) {}

std::string WordDump::word(const uint8_t *data) const {
    static const char digit[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < bytes_; ++i) {
        // Picks the most significant byte first: memory 01 02 03 04 as a 32-bit word gives
        // 04030201, or 01020304 when big-endian.
        const uint8_t b = data[big_endian_ ? i : bytes_ - 1 - i];
        out += digit[b >> 4];
        out += digit[b & 15];
    }
    return out;
}

// `size` is a multiple of the word size, at most a line.
void WordDump::line(const uint8_t *data, size_t size) {
    if (json_) {
        for (size_t i = 0; i < size; i += bytes_) words_.push_back("0x" + word(data + i));
    } else {
        char addr[24];
        std::snprintf(addr, sizeof addr, "%08" PRIx64 " ", address_);
        std::string out = addr;
        for (size_t i = 0; i < size; i += bytes_) out += " " + word(data + i);
        sink_(out + "\n");
    }
    address_ += size;
}

void WordDump::add(const uint8_t *data, size_t size) {
    // Lines go out a line at a time: output of a few hundred bytes per call
    // is no cost beside a bus transfer.
    while (size > 0) {
        // With 10 bytes held and 20 arriving, 6 complete the line and the other 14 wait for the
        // next call or finish().
        const size_t take = std::min(size, sizeof line_ - held_);
        std::memcpy(line_ + held_, data, take);
        held_ += take;
        data += take;
        size -= take;
        if (held_ == sizeof line_) {
            line(line_, held_);
            held_ = 0;
        }
    }
}

void WordDump::finish() {
    // A short last line holds whole words (the range is); a byte left over
    // from a range that is not would be shown as a word of its own.
    const size_t whole = held_ - held_ % bytes_;
    // With nothing held, no line goes out, so a range ending on a full line gets no bare address
    // after it.
    if (whole > 0) line(line_, whole);
    held_ = 0;
    if (json_) {
        const nlohmann::json doc = {{"address", start_},
                                    {"address_hex", format_address(start_)},
                                    {"width", bytes_ * 8},
                                    {"words", words_}};
        sink_(doc.dump(2) + "\n");
    }
}

std::vector<uint8_t> word_bytes(const std::vector<std::string> &values, const WordOptions &o) {
    std::vector<uint8_t> out;
    for (const std::string &v : values) {
        uint64_t value = 0;
        try {
            value = parse_size(v, ~uint64_t(0));
        } catch (const std::invalid_argument &e) {
            throw std::invalid_argument("VALUE " + v + ": " + e.what());
        }
        // Shifting a 64-bit value by 64 is undefined, hence the width test first. At width 8, 255
        // passes and 256 leaves 1 and is refused.
        if (o.width < 64 && value >> o.width != 0)
            throw std::invalid_argument("VALUE " + v + ": must fit in " + std::to_string(o.width) +
                                        " bits");
        std::vector<uint8_t> w(o.bytes());
        // Lowest byte first whatever the host's own order: 0x1234 at 16 bits becomes 34 12, and
        // the reversal below makes it 12 34.
        for (unsigned i = 0; i < o.bytes(); ++i) w[i] = uint8_t(value >> (8 * i));
        if (o.big_endian) std::reverse(w.begin(), w.end());
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

} // namespace vyk_tool
