// SPDX-License-Identifier: Apache-2.0
#include "remote_bitbang_codec.hpp"

namespace vyk_sim::protocol::rbb {

Command decode_byte(uint8_t byte) {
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

uint8_t encode_byte(const Command &c) {
    switch (c.kind) {
    case Kind::write: return uint8_t('0' + (c.tck << 2 | c.tms << 1 | c.tdi));
    case Kind::sample: return 'R';
    case Kind::reset: return uint8_t('r' + (c.trst << 1 | c.srst));
    case Kind::blink: return c.on ? 'B' : 'b';
    case Kind::sleep: return c.on ? 'Z' : 'z';
    case Kind::quit: return 'Q';
    case Kind::unknown: break;
    }
    return c.byte;
}

Encoder &Encoder::put(const Command &c) {
    out_.push_back(char(encode_byte(c)));
    return *this;
}

Encoder &Encoder::write(bool tck, bool tms, bool tdi) {
    Command c;
    c.kind = Kind::write;
    c.tck = tck;
    c.tms = tms;
    c.tdi = tdi;
    return put(c);
}

Encoder &Encoder::clock(bool tms, bool tdi) { return write(false, tms, tdi).write(true, tms, tdi); }

Encoder &Encoder::sample() {
    Command c;
    c.kind = Kind::sample;
    return put(c);
}

Encoder &Encoder::reset(bool trst, bool srst) {
    Command c;
    c.kind = Kind::reset;
    c.trst = trst;
    c.srst = srst;
    return put(c);
}

Encoder &Encoder::blink(bool on) {
    Command c;
    c.kind = Kind::blink;
    c.on = on;
    return put(c);
}

Encoder &Encoder::quit() {
    Command c;
    c.kind = Kind::quit;
    return put(c);
}

Encoder &Encoder::raw(uint8_t byte) {
    out_.push_back(char(byte));
    return *this;
}

Encoder &Encoder::append(const std::string &bytes) {
    out_ += bytes;
    return *this;
}

} // namespace vyk_sim::protocol::rbb
