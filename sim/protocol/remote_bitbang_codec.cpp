// SPDX-License-Identifier: Apache-2.0
#include "remote_bitbang_codec.hpp"

namespace vyk_sim::protocol::rbb {

// Commands built here get their byte from encode_byte, the inverse of decode_byte.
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

// TCK goes low first, so the second byte is a rising edge whatever the level before: clock(true,
// false) appends "26".
Encoder &Encoder::clock(bool tms, bool tdi) { return write(false, tms, tdi).write(true, tms, tdi); }

Encoder &Encoder::sample() {
    Command c;
    c.kind = Kind::sample;
    return put(c);
}

// TRST is bit 1 and SRST bit 0: reset(true, false) gives 'r' + 2, which is 't'.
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

// Bypasses the table, so it can also send unknown bytes, or the sleeps, which have no method here.
Encoder &Encoder::raw(uint8_t byte) {
    out_.push_back(char(byte));
    return *this;
}

Encoder &Encoder::append(const std::string &bytes) {
    out_ += bytes;
    return *this;
}

} // namespace vyk_sim::protocol::rbb
