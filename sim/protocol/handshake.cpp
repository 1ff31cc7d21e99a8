// SPDX-License-Identifier: Apache-2.0
#include "handshake.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vyk_sim::protocol {

// Runs the exchange that opens a connection, from either end. The client reads the greeting, sends
// its hello and checks the welcome; on the server, hear() must come first, since it stores the two
// hello bodies and the cipher that welcome() needs, and then either welcome() or refuse() ends the
// exchange. Both ends keep the hello bodies byte for byte, without the 4-byte frame length,
// because the proofs and session keys are hashes over them. Sealing starts after the welcome,
// which itself travels unsealed.
KJI_ERROR client_handshake(FrameSocket &sock, bool tcp, int64_t deadline, uint64_t &session,
                           uint32_t pid, const std::string &name,
                           const std::function<bool(Key &, std::string &)> &secret,
                           std::string &why) {
    const uint8_t *body = nullptr;
    uint32_t size = 0;
    ServerHello hello;
    if (!sock.read_until(max_hello, deadline, body, size, why)) {
        why = "no greeting: " + why;
        return KJI_SIM_ERR_SERVER_LOST;
    }
    // Copied because `body` is set anew when the welcome is read, while the proofs and keys still
    // need the greeting's bytes.
    const Body server_hello(body, body + size);
    if (!decode(body, size, hello, why)) return KJI_SIM_ERR_PROTOCOL;
    // Checked before the other fields: for another version decode() stops after the version and
    // leaves the rest unread.
    if (hello.version != version) {
        why = "it speaks protocol version " + std::to_string(hello.version) + ", this client " +
              std::to_string(version);
        return KJI_SIM_ERR_SERVER_REFUSED;
    }
    if (hello.sealed != tcp) {
        why = tcp ? "it proves no secret over TCP (a server needs --secret-file for TCP)"
                  : "it asks for a secret on a Unix socket";
        return KJI_SIM_ERR_SERVER_REFUSED;
    }
    ClientHello me;
    me.session = session;
    me.pid = pid;
    me.name = name;
    Key key{};
    std::vector<uint8_t> out;
    if (tcp) {
        if (!secret(key, why)) return KJI_SIM_ERR_SERVER_REFUSED;
        me.sealed = true;
        // AES-256-GCM needs both ends to have it; otherwise XChaCha20-Poly1305 is used.
        me.cipher =
            uint8_t(hello.aes && aes_available() ? Cipher::aes256gcm : Cipher::xchacha20poly1305);
        me.nonce = make_nonce();
        // Encoded before the proof is known, so that the bytes it covers are final. The proof
        // leaves out the 4-byte length and its own field, then is copied over the last mac_size
        // bytes.
        encode(out, me);
        me.mac = client_proof(key, server_hello, out.data() + 4, out.size() - 4 - mac_size);
        std::copy(me.mac.begin(), me.mac.end(), out.end() - mac_size);
    } else {
        encode(out, me);
    }
    if (!sock.send_until(deadline, out)) {
        why = std::string("cannot send: ") + std::strerror(errno);
        return KJI_SIM_ERR_SERVER_LOST;
    }
    Welcome welcome;
    if (!sock.read_until(max_hello, deadline, body, size, why)) {
        why = "no welcome: " + why;
        return KJI_SIM_ERR_SERVER_LOST;
    }
    if (!decode(body, size, welcome, why)) return KJI_SIM_ERR_PROTOCOL;
    // Looked at before the proof, since refuse() and encode_refusal() compute none.
    if (welcome.code != 0) {
        why = welcome.message;
        return KJI_SIM_ERR_SERVER_REFUSED;
    }
    if (tcp) {
        // A welcome with a proof ends with it (the decoder saw to that).
        const Body client_hello(out.begin() + 4, out.end());
        if (!welcome.has_mac ||
            !same_proof(server_proof(key, server_hello, client_hello, body, size - mac_size),
                        welcome.mac)) {
            why = "it did not prove the secret";
            return KJI_SIM_ERR_SERVER_REFUSED;
        }
        const SessionKeys keys = session_keys(key, server_hello, client_hello);
        // This end's sending key comes first; the server passes the same two keys the other way
        // round.
        sock.seal(Cipher(me.cipher), keys.client_to_server, keys.server_to_client);
    }
    // Set on success alone, so a failed attempt leaves the caller's session as it was.
    session = welcome.session;
    return 0;
}

ServerHandshake::ServerHandshake(FrameSocket &sock, bool tcp, const Key *key, int64_t deadline_ms)
    : sock_(sock), tcp_(tcp), key_(key), deadline_(deadline_ms) {}

ServerHandshake::Heard ServerHandshake::hear(ClientHello &ch, std::string &why) {
    hello_.sealed = tcp_;
    hello_.aes = aes_available();
    hello_.nonce = make_nonce();
    out_.clear();
    encode(out_, hello_);
    server_hello_.assign(out_.begin() + 4, out_.end());
    if (!sock_.send_until(deadline_, out_)) return Heard::closed;
    const uint8_t *body = nullptr;
    uint32_t size = 0;
    // The text "closed" from the read tells a peer that left from a bad frame; the decoder has no
    // such message.
    if (!sock_.read_until(max_hello, deadline_, body, size, why) || !decode(body, size, ch, why))
        return why == "closed" ? Heard::closed : Heard::failed;
    client_hello_.assign(body, body + size);
    cipher_ = ch.cipher;
    // Must precede the seal checks, as a hello of another version is decoded no further than its
    // version.
    if (ch.version != version) {
        why = "protocol version " + std::to_string(ch.version) + ", this server speaks " +
              std::to_string(version);
        return Heard::refused;
    }
    if (tcp_) {
        // A sealed hello ends with its proof (the decoder saw to that).
        if (!ch.sealed ||
            !same_proof(ch.mac, client_proof(*key_, server_hello_, body, size - mac_size))) {
            why = "wrong secret";
            return Heard::refused;
        }
        // Comes after the proof, so a client without the secret is told "wrong secret" first.
        if (ch.cipher == uint8_t(Cipher::aes256gcm) && !hello_.aes) {
            why = "AES-256-GCM asked for, which this server's machine does not have";
            return Heard::refused;
        }
    } else if (ch.sealed) {
        why = "a secret on a Unix socket";
        return Heard::refused;
    }
    return Heard::hello;
}

void ServerHandshake::refuse(const std::string &message) {
    Welcome w;
    w.code = KJI_SIM_ERR_SERVER_REFUSED;
    w.message = message;
    out_.clear();
    encode(out_, w);
    // The result is dropped: the peer is refused whether or not it hears why.
    sock_.send_until(deadline_, out_);
}

bool ServerHandshake::welcome(uint64_t session) {
    Welcome w;
    w.session = session;
    w.has_mac = tcp_;
    out_.clear();
    encode(out_, w);
    if (tcp_) {
        // As in client_handshake(), the proof's field is encoded first and filled in afterwards,
        // and the proof covers the bytes before it.
        w.mac = server_proof(*key_, server_hello_, client_hello_, out_.data() + 4,
                             out_.size() - 4 - mac_size);
        std::copy(w.mac.begin(), w.mac.end(), out_.end() - mac_size);
    }
    // Sent before seal(), because the client seals its end only after it has read and checked this
    // frame.
    if (!sock_.send_until(deadline_, out_)) return false;
    if (tcp_) {
        const SessionKeys keys = session_keys(*key_, server_hello_, client_hello_);
        sock_.seal(Cipher(cipher_), keys.server_to_client, keys.client_to_server);
    }
    return true;
}

void encode_refusal(std::vector<uint8_t> &out, bool tcp, const std::string &why) {
    ServerHello hello;
    hello.sealed = tcp;
    if (tcp) hello.nonce = make_nonce();
    // encode() appends, so the greeting and the welcome lie back to back in `out`, after anything
    // already there.
    encode(out, hello);
    Welcome w;
    w.code = KJI_SIM_ERR_SERVER_REFUSED;
    w.message = why;
    encode(out, w);
}

} // namespace vyk_sim::protocol
