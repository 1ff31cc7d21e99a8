// SPDX-License-Identifier: Apache-2.0
// Text made safe for one line of the server's log: whatever a peer sends
// (program and application names, addresses) can neither start a line of
// its own nor reach the terminal as an escape sequence.
#ifndef VYK_SIM_PROTOCOL_LOG_TEXT_HPP
#define VYK_SIM_PROTOCOL_LOG_TEXT_HPP

#include <cstddef>
#include <cstdint>

namespace vyk_sim::log {

// Hands `put` each character of `s` (n bytes), with every control character
// (C0, DEL and the C1 range), every byte that is not part of valid UTF-8 and
// the backslash itself written as an escape ("\x0a", "\\"). Valid UTF-8 of
// printable characters passes unchanged. Takes no memory of its own.
template <class Put>
void escape_log_text(const char *s, size_t n, Put &&put) {
    static const char hex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    auto escape_byte = [&](unsigned char c) {
        put('\\');
        put('x');
        put(hex[c >> 4]);
        put(hex[c & 15]);
    };
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '\\') {
            put('\\');
            put('\\');
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                escape_byte(c);
            else
                put(char(c));
            ++i;
            continue;
        }
        // The length of the sequence that `c` starts, and the smallest code
        // point of that length (shorter forms are overlong).
        size_t len = 0;
        uint32_t cp = 0, least = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2, cp = c & 0x1f, least = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3, cp = c & 0x0f, least = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4, cp = c & 0x07, least = 0x10000;
        }
        bool valid = len != 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            valid = (p[i + k] & 0xc0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        valid = valid && cp >= least && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        if (!valid) { // one byte at a time, so that what follows is read afresh
            escape_byte(c);
            ++i;
            continue;
        }
        const bool c1_control = cp >= 0x80 && cp <= 0x9f;
        for (size_t k = 0; k < len; ++k) {
            if (c1_control)
                escape_byte(p[i + k]);
            else
                put(char(p[i + k]));
        }
        i += len;
    }
}

} // namespace vyk_sim::log

#endif
