// SPDX-License-Identifier: Apache-2.0
// The shared secret of TCP connections and the handshake that proves it.
//
// Both sides prove the secret: the client's hello ends with a proof over the
// server's hello and its own (so over both nonces), the welcome with the
// server's proof over all three. Each proof, and the two keys that seal the
// connection afterwards, is a BLAKE2b hash keyed by a hash of the secret,
// over a label of its own and those bodies. The secret never crosses the
// wire.
#ifndef VYK_SIM_PROTOCOL_AUTH_HPP
#define VYK_SIM_PROTOCOL_AUTH_HPP

#include <array>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace vyk_sim::protocol {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, mac_size>;

// Initialises libsodium once; throws when it cannot be.
void sodium_ready();

// Reads a secret file (at most 4 KiB, not empty, trailing line ends dropped)
// and derives the key. The file must be the user's alone (no group or other
// permission bits). On failure `why` names the problem, never the content.
bool load_secret(const std::string &path, Key &key, std::string &why);
// A fresh random nonce.
std::array<uint8_t, nonce_size> make_nonce();

// A frame body as it was sent or received.
using Body = std::vector<uint8_t>;

// The client's proof: over the server's hello and the client's hello up to
// its proof (the body's last mac_size bytes).
Mac client_proof(const Key &key, const Body &server_hello, const uint8_t *client_hello, size_t n);
// The server's proof: over both hellos (whole) and the welcome up to its
// proof.
Mac server_proof(const Key &key, const Body &server_hello, const Body &client_hello,
                 const uint8_t *welcome, size_t n);
// Whether two proofs are the same (in constant time).
bool same_proof(const Mac &a, const Mac &b);

struct SessionKeys {
    Key client_to_server{}, server_to_client{};
};
SessionKeys session_keys(const Key &key, const Body &server_hello, const Body &client_hello);

} // namespace vyk_sim::protocol

#endif
