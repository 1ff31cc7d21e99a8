// SPDX-License-Identifier: Apache-2.0
// Sealed records with libsodium's AEADs: the key's state is expanded once
// (AES-256-GCM), the nonce is the record's count, and the record's length
// field is its additional data.
#include "seal.hpp"

#include <sodium.h>

#include <cstring>

#include "auth.hpp"

namespace vyk_sim::protocol {

// Each Sealer holds one key and one running record count, and the two ends stay in step only by
// counting the same records. seal() and open() are the one-record case: they call seal_ahead() or
// open_ahead() with 0, then move the count. Batch callers use the ahead forms, which only read the
// state, and call advance() once the whole batch is done.
static_assert(crypto_aead_aes256gcm_ABYTES == record_tag &&
                  crypto_aead_xchacha20poly1305_ietf_ABYTES == record_tag,
              "AEAD tag sizes");
static_assert(crypto_aead_aes256gcm_KEYBYTES == 32 &&
                  crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32,
              "AEAD key sizes");

bool aes_available() {
    // libsodium detects CPU features during its initialisation, so this must come before the
    // query.
    sodium_ready();
    return crypto_aead_aes256gcm_is_available() != 0;
}

struct Sealer::State {
    crypto_aead_aes256gcm_state aes; // aligned by its declaration
    std::array<uint8_t, 32> key{};
    Cipher cipher;
    uint64_t count = 0;
    bool broken = false;

    // The nonce of the record `count`: the count, little-endian, then zeros.
    static void nonce(uint64_t count, uint8_t *n, size_t size) {
        // The 8 count bytes fit both nonce sizes, 12 for AES-GCM and 24 for XChaCha20. Count 258
        // gives 02 01, then zeros.
        std::memset(n, 0, size);
        for (int i = 0; i < 8; ++i) n[i] = uint8_t(count >> (8 * i));
    }
};

Sealer::Sealer(Cipher cipher, const std::array<uint8_t, 32> &key) : s_(new State) {
    sodium_ready();
    s_->cipher = cipher;
    s_->key = key;
    // The expanded state is filled for AES only; the other cipher works from the raw key.
    if (cipher == Cipher::aes256gcm) crypto_aead_aes256gcm_beforenm(&s_->aes, key.data());
}

// Wipes the key and its expanded form before the memory is freed.
Sealer::~Sealer() { sodium_memzero(s_.get(), sizeof *s_); }

size_t Sealer::seal(const uint8_t *plain, size_t n, uint8_t *out) {
    const size_t size = seal_ahead(0, plain, n, out);
    ++s_->count;
    return size;
}

bool Sealer::open(const uint8_t *sealed, size_t n, uint8_t *plain) {
    if (!open_ahead(0, sealed, n, plain)) {
        // The count stays where it was, and the flag makes every later open fail.
        s_->broken = true;
        return false;
    }
    ++s_->count;
    return true;
}

void Sealer::advance(uint64_t records) { s_->count += records; }

void Sealer::fail() { s_->broken = true; }

size_t Sealer::seal_ahead(uint64_t ahead, const uint8_t *plain, size_t n, uint8_t *out) const {
    // A count must seal one record only under a key, since a repeated nonce breaks both ciphers;
    // concurrent callers therefore need distinct `ahead` values.
    const uint64_t count = s_->count + ahead;
    const size_t body = n + record_tag;
    // Written before encrypting because these bytes are also the additional data. 100 plaintext
    // bytes give a length of 116 and a return value of 120.
    for (size_t i = 0; i < record_head; ++i) out[i] = uint8_t(body >> (8 * i));
    unsigned long long written = 0;
    if (s_->cipher == Cipher::aes256gcm) {
        uint8_t npub[crypto_aead_aes256gcm_NPUBBYTES];
        State::nonce(count, npub, sizeof npub);
        crypto_aead_aes256gcm_encrypt_afternm(out + record_head, &written, plain, n, out,
                                              record_head, nullptr, npub, &s_->aes);
    } else {
        uint8_t npub[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
        State::nonce(count, npub, sizeof npub);
        crypto_aead_xchacha20poly1305_ietf_encrypt(out + record_head, &written, plain, n, out,
                                                   record_head, nullptr, npub, s_->key.data());
    }
    return record_head + size_t(written);
}

bool Sealer::open_ahead(uint64_t ahead, const uint8_t *sealed, size_t n, uint8_t *plain) const {
    // A body of 16 bytes or fewer would carry no plaintext, and one above 65552 could overrun a
    // record_plain buffer.
    if (s_->broken || n <= record_tag || n > record_plain + record_tag) return false;
    const uint64_t count = s_->count + ahead;
    uint8_t head[record_head];
    // Rebuilds the length field from `n`, so a size other than the one sealed fails
    // authentication.
    for (size_t i = 0; i < record_head; ++i) head[i] = uint8_t(n >> (8 * i));
    unsigned long long got = 0;
    if (s_->cipher == Cipher::aes256gcm) {
        uint8_t npub[crypto_aead_aes256gcm_NPUBBYTES];
        State::nonce(count, npub, sizeof npub);
        return crypto_aead_aes256gcm_decrypt_afternm(plain, &got, nullptr, sealed, n, head,
                                                     record_head, npub, &s_->aes) == 0;
    }
    uint8_t npub[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    State::nonce(count, npub, sizeof npub);
    return crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &got, nullptr, sealed, n, head,
                                                      record_head, npub, s_->key.data()) == 0;
}

} // namespace vyk_sim::protocol
