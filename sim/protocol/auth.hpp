// The shared secret of TCP connections, proven by challenge and response:
// the server sends a random nonce, the client answers its MAC under a key
// derived from the secret. The secret itself never crosses the wire.
#ifndef VYK_SIM_PROTOCOL_AUTH_HPP
#define VYK_SIM_PROTOCOL_AUTH_HPP

#include <array>
#include <string>

#include "protocol.hpp"

namespace vyk_sim::protocol {

using Key = std::array<uint8_t, 32>;

// Reads a secret file (at most 4 KiB, not empty, trailing line ends dropped)
// and derives the key. The file must be the user's alone (no group or other
// permission bits). On failure `why` names the problem, never the content.
bool load_secret(const std::string &path, Key &key, std::string &why);
// A fresh random nonce.
std::array<uint8_t, nonce_size> make_nonce();
std::array<uint8_t, mac_size> prove(const std::array<uint8_t, nonce_size> &nonce, const Key &key);
bool verify(const std::array<uint8_t, mac_size> &mac, const std::array<uint8_t, nonce_size> &nonce,
            const Key &key);

} // namespace vyk_sim::protocol

#endif
