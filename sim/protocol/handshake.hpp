// SPDX-License-Identifier: Apache-2.0
// The hello exchange of a connection, both sides of it.
//
//   server -> client  ServerHello (version, sealed over TCP, a nonce)
//   client -> server  ClientHello (its session to join or 0, pid, name;
//                     over TCP a nonce, its cipher and its proof)
//   server -> client  Welcome (0 and the session key, or a refusal and why;
//                     over TCP the server's proof)
//
// Over TCP both sides prove the secret (auth.hpp) and the connection is
// sealed after the welcome. The whole exchange has one deadline on each
// side. Between the client's hello and the welcome the server decides
// whether to let the connection in (its admission, not done here).
#ifndef VYK_SIM_PROTOCOL_HANDSHAKE_HPP
#define VYK_SIM_PROTOCOL_HANDSHAKE_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "protocol.hpp"
#include "socket.hpp"
#include "vyk_sim/codes.h"

namespace vyk_sim::protocol {

// ---- the client's side ----
// Makes the exchange on `sock` (connected), joining `session` (0: a new
// one) as process `pid` named `name`. Over TCP `secret` gives the key (or
// false with why). Answers 0 with `session` set, or a stand-in code with why.
KJI_ERROR client_handshake(FrameSocket &sock, bool tcp, int64_t deadline_ms, uint64_t &session,
                           uint32_t pid, const std::string &name,
                           const std::function<bool(Key &, std::string &)> &secret,
                           std::string &why);

// ---- the server's side ----
class ServerHandshake {
public:
    // `key`: the secret's, for TCP (null on a Unix socket).
    ServerHandshake(FrameSocket &sock, bool tcp, const Key *key, int64_t deadline_ms);

    enum class Heard {
        hello,   // `ch` holds the client's hello: admit it or refuse it
        closed,  // the peer closed before it said anything
        failed,  // nothing sensible came (why): nothing more is sent
        refused, // a hello that cannot be served (why): refuse(why) tells it
    };
    // Sends the greeting and reads the client's hello, checking its version,
    // its seal and proof.
    Heard hear(ClientHello &ch, std::string &why);
    // Sends a welcome that refuses with `message`.
    void refuse(const std::string &message);
    // Sends the welcome into `session` (with the proof over TCP) and seals
    // the connection; false when it could not be sent.
    bool welcome(uint64_t session);

private:
    FrameSocket &sock_;
    bool tcp_;
    const Key *key_;
    int64_t deadline_;
    ServerHello hello_;
    Body server_hello_, client_hello_;
    uint8_t cipher_ = 0;
    std::vector<uint8_t> out_;
};

// The greeting and a refusing welcome at once, for a peer refused before
// its handshake (they fit an empty socket buffer). A TCP client takes only
// a greeting that asks for its proof; it reads the refusal before it would
// check the server's.
void encode_refusal(std::vector<uint8_t> &out, bool tcp, const std::string &why);

} // namespace vyk_sim::protocol

#endif
