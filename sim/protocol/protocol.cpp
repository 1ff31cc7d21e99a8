// SPDX-License-Identifier: Apache-2.0
// Encoding and decoding of the frames of the wire protocol.
#include "protocol.hpp"

#include <cstring>

namespace vyk_sim::protocol {
namespace {

// Turns the protocol's messages into length-prefixed little-endian frames and back. An encode
// function appends a frame through Writer, which reserves the length and fills it in at finish().
// A decode function takes a body without its length and pulls fields through Reader in the same
// order; after the first failure Reader yields zeros and nulls, so fields are read on without a
// check after each, and end() gives the verdict. The bits of requests and replies are not copied
// in decoding: they point into the body, which must outlive the message.
class Writer {
public:
    explicit Writer(std::vector<uint8_t> &out) : out_(out), start_(out.size()) {
        u32(0); // the frame length, set by finish()
    }
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void bytes(const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void text(const std::string &s) {
        // Longer text is cut without notice, because Reader::text() refuses anything over
        // max_text.
        const size_t n = std::min<size_t>(s.size(), max_text);
        u16(uint16_t(n));
        bytes(s.data(), n);
    }
    void optional_text(const std::optional<std::string> &s) {
        u8(s.has_value());
        if (s) text(*s);
    }
    // Sets the frame length: the body written, plus `more` bytes sent after.
    void finish(uint32_t more = 0) {
        // Counted from this frame's start, as `out_` may already hold others. With 30 body bytes
        // written and 100 to follow, the length says 130.
        const uint32_t n = uint32_t(out_.size() - start_ - 4) + more;
        for (int i = 0; i < 4; ++i) out_[start_ + i] = uint8_t(n >> (8 * i));
    }

private:
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(uint8_t(v >> (8 * i)));
    }
    std::vector<uint8_t> &out_;
    // An index, not a pointer, since the vector may move as it grows.
    size_t start_;
};

// Reads fields from a body; the first failure sticks and names the field.
class Reader {
public:
    Reader(const uint8_t *p, size_t n, std::string &why) : p_(p), n_(n), why_(why) {}
    bool ok() const { return ok_; }
    bool fail(const char *what) {
        // Later failures are mostly consequences of the first, so its name is kept. The result is
        // false so that a decoder can return it directly.
        if (ok_) why_ = what;
        ok_ = false;
        return false;
    }
    uint8_t u8(const char *f) { return uint8_t(get(1, f)); }
    uint16_t u16(const char *f) { return uint16_t(get(2, f)); }
    uint32_t u32(const char *f) { return uint32_t(get(4, f)); }
    uint64_t u64(const char *f) { return get(8, f); }
    const uint8_t *bytes(size_t n, const char *f) {
        // Compared with what is left rather than added to the position, so a huge length from the
        // wire cannot overflow.
        if (!ok_ || n > n_) {
            fail(f);
            return nullptr;
        }
        const uint8_t *b = p_;
        p_ += n;
        n_ -= n;
        return b;
    }
    std::string text(const char *f) {
        const uint16_t n = u16(f);
        if (n > max_text) {
            fail(f);
            return {};
        }
        const uint8_t *b = bytes(n, f);
        return b ? std::string(reinterpret_cast<const char *>(b), n) : std::string();
    }
    std::optional<std::string> optional_text(const char *f) {
        const uint8_t has = u8(f);
        if (has > 1) fail(f);
        // The flag is refused above 1, so a value has one encoding; a failed read gives no text
        // rather than an empty one.
        if (!ok_ || !has) return std::nullopt;
        return text(f);
    }
    // The whole body must have been read.
    bool end() {
        // Leftover bytes are an error, which also ensures that a proof read last really is the
        // body's end.
        if (ok_ && n_ != 0) fail("trailing bytes");
        return ok_;
    }

private:
    uint64_t get(int n, const char *f) {
        const uint8_t *b = bytes(size_t(n), f);
        uint64_t v = 0;
        // After a failure there are no bytes and the value is 0. Otherwise 2c 01 gives 0x2c +
        // 0x100 = 300.
        if (b)
            for (int i = 0; i < n; ++i) v |= uint64_t(b[i]) << (8 * i);
        return v;
    }
    const uint8_t *p_;
    size_t n_;
    std::string &why_;
    bool ok_ = true;
};

bool type_is(Reader &r, Type t) {
    if (r.u8("type") != uint8_t(t)) return r.fail("unexpected message type");
    return true;
}

} // namespace

uint32_t frame_length(const uint8_t *head) {
    return uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
           uint32_t(head[3]) << 24;
}

void encode(std::vector<uint8_t> &out, const ServerHello &m) {
    Writer w(out);
    w.u8(uint8_t(Type::server_hello));
    w.u32(server_magic);
    w.u16(m.version);
    // Bit 0 is sealed and bit 1 is aes, so both together make 3, the highest value the decoder
    // takes.
    w.u8(uint8_t(m.sealed | m.aes << 1));
    w.bytes(m.nonce.data(), m.nonce.size());
    w.finish();
}

bool decode(const uint8_t *body, size_t n, ServerHello &m, std::string &why) {
    Reader r(body, n, why);
    if (!type_is(r, Type::server_hello)) return false;
    if (r.u32("magic") != server_magic) return r.fail("not a vyk-jtag-server");
    m.version = r.u16("version");
    // Success on purpose: the caller compares the version and words the refusal. ok() keeps a body
    // cut short inside the version from passing as another version.
    if (r.ok() && m.version != version) return true;
    const uint8_t flags = r.u8("flags");
    if (flags > 3) return r.fail("flags");
    m.sealed = flags & 1;
    m.aes = flags & 2;
    if (const uint8_t *b = r.bytes(nonce_size, "nonce")) std::memcpy(m.nonce.data(), b, nonce_size);
    return r.end();
}

void encode(std::vector<uint8_t> &out, const ClientHello &m) {
    Writer w(out);
    w.u8(uint8_t(Type::client_hello));
    w.u32(client_magic);
    w.u16(m.version);
    w.u64(m.session);
    w.u32(m.pid);
    w.text(m.name);
    w.u8(m.sealed);
    if (m.sealed) {
        w.u8(m.cipher);
        w.bytes(m.nonce.data(), m.nonce.size());
        // Must stay the last field: the handshake writes the proof over the frame's last mac_size
        // bytes.
        w.bytes(m.mac.data(), m.mac.size());
    }
    w.finish();
}

bool decode(const uint8_t *body, size_t n, ClientHello &m, std::string &why) {
    Reader r(body, n, why);
    if (!type_is(r, Type::client_hello)) return false;
    if (r.u32("magic") != client_magic) return r.fail("not a vyk-jtag client");
    m.version = r.u16("version");
    // Past the version, the layout is this version's: a client of another
    // version is told so rather than misread.
    if (r.ok() && m.version != version) return true;
    m.session = r.u64("session");
    m.pid = r.u32("pid");
    m.name = r.text("name");
    const uint8_t sealed = r.u8("sealed");
    if (sealed > 1) return r.fail("sealed");
    m.sealed = sealed;
    if (sealed) {
        m.cipher = r.u8("cipher");
        if (m.cipher > 1) return r.fail("cipher");
        if (const uint8_t *b = r.bytes(nonce_size, "nonce"))
            std::memcpy(m.nonce.data(), b, nonce_size);
        if (const uint8_t *b = r.bytes(mac_size, "proof")) std::memcpy(m.mac.data(), b, mac_size);
    }
    // Once this holds, a sealed hello has its proof in the last mac_size bytes, so the server's
    // size - mac_size cannot go below zero.
    return r.end();
}

void encode(std::vector<uint8_t> &out, const Welcome &m) {
    Writer w(out);
    w.u8(uint8_t(Type::welcome));
    w.u32(uint32_t(m.code));
    w.u64(m.session);
    w.text(m.message);
    w.u8(m.has_mac);
    // Last for the same reason as in ClientHello: ServerHandshake::welcome() fills it in from the
    // end.
    if (m.has_mac) w.bytes(m.mac.data(), m.mac.size());
    w.finish();
}

bool decode(const uint8_t *body, size_t n, Welcome &m, std::string &why) {
    Reader r(body, n, why);
    if (!type_is(r, Type::welcome)) return false;
    m.code = int32_t(r.u32("code"));
    m.session = r.u64("session");
    m.message = r.text("message");
    const uint8_t has = r.u8("proof");
    if (has > 1) return r.fail("proof");
    m.has_mac = has;
    if (has)
        if (const uint8_t *b = r.bytes(mac_size, "proof")) std::memcpy(m.mac.data(), b, mac_size);
    return r.end();
}

namespace {

// The bytes of `bits` before its trailing zero bytes.
uint32_t without_trailing_zeros(const uint8_t *bits, uint32_t n) {
    if (bits == nullptr) return 0;
    // 64, then eight bytes at a time while the end is aligned to 8 (a
    // packed read's window is megabytes of zeros after its marker).
    while (n > 0 && (uintptr_t(bits + n) & 7) != 0 && bits[n - 1] == 0) --n;
    // With an aligned end, 200 bytes whose last nonzero one is at index 3 shrink to 136, 72 and 8
    // here; the next loop stops at once and the last one goes down to 4.
    while (n >= 64) {
        uint64_t w[8];
        // memcpy() because nothing aligns the start of the data for a uint64_t.
        std::memcpy(w, bits + n - 64, 64);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) break;
        n -= 64;
    }
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, bits + n - 8, 8);
        if (w != 0) break;
        n -= 8;
    }
    while (n > 0 && bits[n - 1] == 0) --n;
    return n;
}

} // namespace

Carried encode_head(std::vector<uint8_t> &out, const Request &m) {
    Writer w(out);
    w.u8(uint8_t(Type::request));
    w.u8(uint8_t(m.op));
    w.u64(m.target);
    for (uint32_t v : m.a) w.u32(v);
    w.u8(m.present);
    w.optional_text(m.text);
    // Held to the number the decoder accepts; claims past it are not sent.
    const size_t claims = std::min<size_t>(m.claims.size(), max_claims);
    w.u16(uint16_t(claims));
    for (size_t i = 0; i < claims; ++i) {
        w.u32(m.claims[i].kind);
        w.u32(m.claims[i].value);
    }
    // Trailing zeros travel as a count: a window of 01 and seven zero bytes carries 1 byte and
    // adds 7 to `zeros`.
    const uint32_t carried = without_trailing_zeros(m.bits, m.bits_size);
    w.u32(carried);
    w.u32(m.zeros + (m.bits_size - carried));
    // The length already counts the carried bits, which are not in `out`. The caller must send
    // them right after the head, from the request's own memory, which has to last until then.
    w.finish(carried);
    return {m.bits, carried};
}

void encode(std::vector<uint8_t> &out, const Request &m) {
    const Carried c = encode_head(out, m);
    if (c.size) out.insert(out.end(), c.bits, c.bits + c.size);
}

bool decode(const uint8_t *body, size_t n, Request &m, std::string &why) {
    Reader r(body, n, why);
    if (!type_is(r, Type::request)) return false;
    const uint8_t op = r.u8("op");
    // Refused before the cast, so that Op holds a known operation.
    if (r.ok() && op >= op_count) return r.fail("unknown operation");
    m.op = Op(op);
    m.target = r.u64("target");
    for (uint32_t &v : m.a) v = r.u32("arguments");
    m.present = r.u8("pointers");
    if (m.present & 0x80) return r.fail("pointers");
    m.text = r.optional_text("text");
    const uint16_t claims = r.u16("claims");
    if (claims > max_claims) return r.fail("too many claims");
    m.claims.clear();
    // Stops at the first failed read instead of adding zero claims up to the count.
    for (uint16_t i = 0; i < claims && r.ok(); ++i) {
        KJI_CLAIM c;
        c.kind = r.u32("claims");
        c.value = r.u32("claims");
        m.claims.push_back(c);
    }
    m.bits_size = r.u32("bits");
    m.zeros = r.u32("zeros");
    m.bits = r.bytes(m.bits_size, "bits");
    // Ends the parsing before the rules below, which would otherwise judge zeros left by a failed
    // read.
    if (!r.end()) return false;
    // The bits written by a scan and their zeros are exactly its write
    // window, which fits a frame, as must the window read back: the server
    // takes memory for both.
    if (m.op == Op::access_dr) {
        const auto scan = args<Op::access_dr>(m);
        const bool write = m.present & p_write;
        if (write && scan.write_length > max_window_bits)
            return r.fail("write window larger than a frame");
        // Without the write pointer the window counts as empty, so bits or zeros sent with it are
        // refused.
        const uint64_t want = write ? bytes_of(scan.write_length) : 0;
        // Added in 64 bits: in 32, 4 bytes and 0xffffffff zeros would wrap to 3 and could match a
        // small window.
        if (uint64_t(m.bits_size) + m.zeros != want)
            return r.fail("write bits do not match the write window");
        if ((m.present & p_read) && scan.read_length > max_window_bits)
            return r.fail("read window larger than a frame");
    } else if (m.bits_size != 0 || m.zeros != 0) {
        return r.fail("bits on an operation that scans none");
    }
    return true;
}

void encode_reply(std::vector<uint8_t> &out, const Reply &m, uint32_t bits_size) {
    Writer w(out);
    w.u8(uint8_t(Type::reply));
    w.u32(uint32_t(m.code));
    w.u64(m.value);
    w.u32(m.count);
    const size_t entries = std::min<size_t>(m.entries.size(), max_list);
    w.u8(uint8_t(entries));
    for (size_t i = 0; i < entries; ++i) {
        w.u64(m.entries[i].id);
        for (const auto &name : m.entries[i].names) w.optional_text(name);
    }
    w.u32(bits_size);
    // As in encode_head(), the bits are counted but not written: the caller sends `bits_size`
    // bytes straight after `out`.
    w.finish(bits_size);
}

bool decode(const uint8_t *body, size_t n, Reply &m, std::string &why) {
    Reader r(body, n, why);
    if (!type_is(r, Type::reply)) return false;
    m.code = int32_t(r.u32("code"));
    m.value = r.u64("value");
    m.count = r.u32("count");
    const uint8_t entries = r.u8("entries");
    // Checked before resize(), so the peer's count cannot ask for more than max_list entries.
    if (entries > max_list) return r.fail("too many entries");
    m.entries.resize(entries);
    for (auto &e : m.entries) {
        e.id = r.u64("entries");
        for (auto &name : e.names) name = r.optional_text("entries");
    }
    m.bits_size = r.u32("bits");
    m.bits = r.bytes(m.bits_size, "bits");
    return r.end();
}

} // namespace vyk_sim::protocol
