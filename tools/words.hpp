// SPDX-License-Identifier: Apache-2.0
// Memory as words of 8 to 64 bits: mem read --width and mem write --width.
#ifndef VYK_TOOL_WORDS_HPP
#define VYK_TOOL_WORDS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace vyk_tool {

// --width (0 when not given) and --big-endian.
struct WordOptions {
    unsigned width = 0;
    bool big_endian = false;
    CLI::Option *width_opt = nullptr;
    unsigned bytes() const { return width / 8; }
};
void add_word_options(CLI::App *cmd, WordOptions &o);
// With --width, ADDR and LENGTH (checked numbers) must be multiples of the
// word size: throws CLI::ValidationError otherwise.
void check_word_range(const WordOptions &o, const std::string &address, const std::string &length);

// The words of a range that arrives in pieces of any size, 16 bytes a line
// after the address of the line's first byte, each word in hexadecimal with
// its most significant digit first:
//
//   00000100  04030201 08070605 0c0b0a09 100f0e0d
//
// With `json`, the words are kept and finish() hands on one document:
// {"address": ..., "width": ..., "words": ["0x04030201", ...]}.
class WordDump {
public:
    using Sink = std::function<void(const std::string &text)>;
    WordDump(uint64_t address, const WordOptions &words, bool json, Sink sink);
    void add(const uint8_t *data, size_t size);
    void finish();

private:
    void line(const uint8_t *data, size_t size);
    std::string word(const uint8_t *data) const;

    uint64_t start_, address_; // of the range, of the first byte not yet shown
    unsigned bytes_;
    bool big_endian_, json_;
    Sink sink_;
    nlohmann::json words_ = nlohmann::json::array();
    uint8_t line_[16];
    size_t held_ = 0;
};

// The bytes of VALUE... (numbers as addresses are written: decimal, or
// hexadecimal with 0x) as words of `o.width` bits in memory order; throws
// std::invalid_argument naming a value that is no number or does not fit.
std::vector<uint8_t> word_bytes(const std::vector<std::string> &values, const WordOptions &o);

} // namespace vyk_tool

#endif
