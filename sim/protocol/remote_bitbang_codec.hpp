// SPDX-License-Identifier: Apache-2.0
// The remote_bitbang byte protocol, both ways: the endpoint decodes what a
// client sends into commands, and a client (the tests' raw one) encodes its
// commands into bytes with the same table.
//
// One byte per command:
//   '0'..'7'  TCK, TMS, TDI (bits 2, 1, 0); the chain clocks on a rising TCK
//   'R'       sample TDO (answered '0' or '1')
//   'r'..'u'  TRST and SRST levels ('r' + (TRST << 1 | SRST))
//   'B' 'b'   blink on, off
//   'Z' 'z'   sleep, the long and the short one (no TAP effect)
//   'Q'       quit
// Any other byte is an unknown command.
#ifndef VYK_SIM_REMOTE_BITBANG_CODEC_HPP
#define VYK_SIM_REMOTE_BITBANG_CODEC_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyk_sim::protocol::rbb {

enum class Kind : uint8_t { write, sample, reset, blink, sleep, quit, unknown };

struct Command {
    Kind kind = Kind::unknown;
    bool tck = false, tms = false, tdi = false; // write
    bool rising = false;                        // write: TCK went from low to high
    bool trst = false, srst = false;            // reset
    bool on = false;                            // blink: on ('B'); sleep: 'Z'
    uint8_t byte = 0;                           // the byte it came from
};

// The command of one byte, without the TCK history (`rising` is false).
// Inline: the endpoint decodes every byte a client sends.
inline Command decode_byte(uint8_t byte) {
    Command c;
    c.byte = byte;
    if (byte >= '0' && byte <= '7') {
        const int v = byte - '0';
        c.kind = Kind::write;
        c.tck = v & 4;
        c.tms = v & 2;
        c.tdi = v & 1;
    } else if (byte == 'R') {
        c.kind = Kind::sample;
    } else if (byte >= 'r' && byte <= 'u') {
        const int v = byte - 'r';
        c.kind = Kind::reset;
        c.trst = v & 2;
        c.srst = v & 1;
    } else if (byte == 'B' || byte == 'b') {
        c.kind = Kind::blink;
        c.on = byte == 'B';
    } else if (byte == 'Z' || byte == 'z') {
        c.kind = Kind::sleep;
        c.on = byte == 'Z';
    } else if (byte == 'Q') {
        c.kind = Kind::quit;
    }
    return c;
}

// The byte of a command (an unknown one gives its `byte`).
inline uint8_t encode_byte(const Command &c) {
    switch (c.kind) {
    case Kind::write:
        return uint8_t('0' + (c.tck << 2 | c.tms << 1 | c.tdi));
    case Kind::sample:
        return 'R';
    case Kind::reset:
        return uint8_t('r' + (c.trst << 1 | c.srst));
    case Kind::blink:
        return c.on ? 'B' : 'b';
    case Kind::sleep:
        return c.on ? 'Z' : 'z';
    case Kind::quit:
        return 'Q';
    case Kind::unknown:
        break;
    }
    return c.byte;
}

// Decodes a stream: keeps the TCK level between bytes (low at the start of a
// session), so that a write tells whether it is a rising edge, the one thing
// that clocks the chain; a TCK-high byte after another clocks nothing.
class Decoder {
public:
    Command next(uint8_t byte) {
        Command c = decode_byte(byte);
        if (c.kind == Kind::write) {
            c.rising = !tck_ && c.tck;
            tck_ = c.tck;
        }
        return c;
    }
    bool tck() const { return tck_; }

private:
    bool tck_ = false;
};

// Builds a client's byte stream.
class Encoder {
public:
    // One TCK cycle with TMS and TDI: TCK low, then high.
    Encoder &clock(bool tms, bool tdi);
    // One write byte as it is (TCK level given).
    Encoder &write(bool tck, bool tms, bool tdi);
    Encoder &sample();
    Encoder &reset(bool trst, bool srst = false);
    Encoder &blink(bool on);
    Encoder &quit();
    Encoder &raw(uint8_t byte);
    Encoder &append(const std::string &bytes);
    const std::string &bytes() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    Encoder &put(const Command &c);
    std::string out_;
};

} // namespace vyk_sim::protocol::rbb

#endif
