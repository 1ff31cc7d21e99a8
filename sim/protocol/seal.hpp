// SPDX-License-Identifier: Apache-2.0
// The sealed records of a TCP connection after its hello exchange: the
// stream of frames of each direction is cut into records of at most
// record_plain bytes, each sealed with an AEAD (AES-256-GCM where both sides
// have it in hardware, else XChaCha20-Poly1305) under that direction's key
// and a nonce that counts the records. A record altered, dropped, replayed or
// moved does not open, and the connection ends there.
//
//   record   u32 length of what follows (little-endian, authenticated too)
//            the sealed bytes: ciphertext and a 16-byte tag
#ifndef VYK_SIM_PROTOCOL_SEAL_HPP
#define VYK_SIM_PROTOCOL_SEAL_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vyk_sim::protocol {

enum class Cipher : uint8_t { xchacha20poly1305 = 0, aes256gcm = 1 };

// Whether this machine's libsodium offers AES-256-GCM (it needs the CPU's AES
// instructions).
bool aes_available();

constexpr size_t record_plain = 64 * 1024; // the most plaintext in one record
constexpr size_t record_tag = 16;
constexpr size_t record_head = 4;
constexpr size_t record_max = record_head + record_plain + record_tag;

// One direction of a sealed connection.
class Sealer {
public:
    Sealer(Cipher cipher, const std::array<uint8_t, 32> &key);
    ~Sealer();
    Sealer(const Sealer &) = delete;
    Sealer &operator=(const Sealer &) = delete;

    // Seals `n` (1 to record_plain) bytes of `plain` as a whole record at
    // `out`, which has room for n + record_head + record_tag bytes; answers
    // the record's size.
    size_t seal(const uint8_t *plain, size_t n, uint8_t *out);
    // Opens a record whose body (after its length field) is `n` bytes at
    // `sealed`, putting n - record_tag bytes into `plain`. False when it does
    // not open; the direction is then of no further use.
    bool open(const uint8_t *sealed, size_t n, uint8_t *plain);

    // The same for the record `ahead` places after the next one, leaving the
    // count alone: threads may seal or open different records at once.
    // advance() then counts the records done.
    size_t seal_ahead(uint64_t ahead, const uint8_t *plain, size_t n, uint8_t *out) const;
    bool open_ahead(uint64_t ahead, const uint8_t *sealed, size_t n, uint8_t *plain) const;
    void advance(uint64_t records);
    // After a failed open_ahead: nothing opens any more.
    void fail();

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace vyk_sim::protocol

#endif
