// Sealed records with libsodium's AEADs: the key's state is expanded once
// (AES-256-GCM), the nonce is the record's count, and the record's length
// field is its additional data.
#include "seal.hpp"

#include <sodium.h>

#include <cstring>

#include "auth.hpp"

namespace vyk_sim::protocol {

static_assert(crypto_aead_aes256gcm_ABYTES == record_tag &&
                  crypto_aead_xchacha20poly1305_ietf_ABYTES == record_tag,
              "AEAD tag sizes");
static_assert(crypto_aead_aes256gcm_KEYBYTES == 32 &&
                  crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32,
              "AEAD key sizes");

bool aes_available() {
    sodium_ready();
    return crypto_aead_aes256gcm_is_available() != 0;
}

struct Sealer::State {
    crypto_aead_aes256gcm_state aes; // aligned by its declaration
    std::array<uint8_t, 32> key{};
    Cipher cipher;
    uint64_t count = 0;
    bool broken = false;

    // The nonce of the next record: its count, little-endian, then zeros.
    void nonce(uint8_t *n, size_t size) const {
        std::memset(n, 0, size);
        for (int i = 0; i < 8; ++i) n[i] = uint8_t(count >> (8 * i));
    }
};

Sealer::Sealer(Cipher cipher, const std::array<uint8_t, 32> &key) : s_(new State) {
    sodium_ready();
    s_->cipher = cipher;
    s_->key = key;
    if (cipher == Cipher::aes256gcm) crypto_aead_aes256gcm_beforenm(&s_->aes, key.data());
}

Sealer::~Sealer() { sodium_memzero(s_.get(), sizeof *s_); }

size_t Sealer::seal(const uint8_t *plain, size_t n, uint8_t *out) {
    const size_t body = n + record_tag;
    for (size_t i = 0; i < record_head; ++i) out[i] = uint8_t(body >> (8 * i));
    unsigned long long written = 0;
    if (s_->cipher == Cipher::aes256gcm) {
        uint8_t npub[crypto_aead_aes256gcm_NPUBBYTES];
        s_->nonce(npub, sizeof npub);
        crypto_aead_aes256gcm_encrypt_afternm(out + record_head, &written, plain, n, out,
                                              record_head, nullptr, npub, &s_->aes);
    } else {
        uint8_t npub[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
        s_->nonce(npub, sizeof npub);
        crypto_aead_xchacha20poly1305_ietf_encrypt(out + record_head, &written, plain, n, out,
                                                   record_head, nullptr, npub, s_->key.data());
    }
    ++s_->count;
    return record_head + size_t(written);
}

bool Sealer::open(const uint8_t *sealed, size_t n, uint8_t *plain) {
    if (s_->broken || n <= record_tag || n > record_plain + record_tag) {
        s_->broken = true;
        return false;
    }
    uint8_t head[record_head];
    for (size_t i = 0; i < record_head; ++i) head[i] = uint8_t(n >> (8 * i));
    unsigned long long got = 0;
    int r;
    if (s_->cipher == Cipher::aes256gcm) {
        uint8_t npub[crypto_aead_aes256gcm_NPUBBYTES];
        s_->nonce(npub, sizeof npub);
        r = crypto_aead_aes256gcm_decrypt_afternm(plain, &got, nullptr, sealed, n, head,
                                                  record_head, npub, &s_->aes);
    } else {
        uint8_t npub[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
        s_->nonce(npub, sizeof npub);
        r = crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &got, nullptr, sealed, n, head,
                                                       record_head, npub, s_->key.data());
    }
    if (r != 0) {
        s_->broken = true;
        return false;
    }
    ++s_->count;
    return true;
}

} // namespace vyk_sim::protocol
