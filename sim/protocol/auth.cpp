// SPDX-License-Identifier: Apache-2.0
// The handshake's primitives with libsodium: the key is the BLAKE2b hash of
// the secret; proofs and session keys are BLAKE2b keyed by it.
#include "auth.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace vyk_sim::protocol {
// Turns the secret file into a 32-byte key and derives from it what the handshake proves and seals
// with. load_secret() hashes the file's text into the key; both proofs and the session keys then
// come from digest(), kept apart by their labels, and the two ends agree only if they pass the
// same bodies in the same order. load_secret(), make_nonce() and digest() first call
// sodium_ready(), whose static result means one attempt at initialising: after a failure, later
// calls throw too.
void sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium could not be initialised");
}

namespace {

struct Part {
    const uint8_t *p;
    size_t n;
};

// The keyed hash of `label` and then each part, each preceded by its length
// (so that no two sequences of parts hash alike).
template <size_t N>
std::array<uint8_t, N> digest(const Key &key, const char *label,
                              std::initializer_list<Part> parts) {
    sodium_ready();
    crypto_generichash_state st;
    // The output length is one of BLAKE2b's parameters, so another N gives an unrelated hash, not
    // a shorter cut of this one. libsodium allows up to 64 bytes, which session_keys() uses in
    // full.
    crypto_generichash_init(&st, key.data(), key.size(), N);
    // The + 1 hashes the label's NUL too, which marks where the label ends.
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t *>(label),
                              std::strlen(label) + 1);
    for (const Part &part : parts) {
        uint8_t len[8];
        // Low byte first on any machine: 300 becomes 2c 01 and six zeros. With lengths in, the
        // parts "ab", "c" and "a", "bc" hash differently.
        for (int i = 0; i < 8; ++i) len[i] = uint8_t(uint64_t(part.n) >> (8 * i));
        crypto_generichash_update(&st, len, sizeof len);
        crypto_generichash_update(&st, part.p, part.n);
    }
    std::array<uint8_t, N> out{};
    crypto_generichash_final(&st, out.data(), N);
    sodium_memzero(&st, sizeof st);
    return out;
}

} // namespace

bool load_secret(const std::string &path, Key &key, std::string &why) {
    sodium_ready();
    // Without waiting, so that a FIFO with no writer is refused by the checks
    // below rather than blocking the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot read the secret file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    // Asked of the descriptor, not the path, so the file checked is the file read.
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_mode & 077) != 0) {
        why = "the secret file " + path + " is open to other users (chmod 600 it)";
        ok = false;
    } else if (ok && (!S_ISREG(st.st_mode) || st.st_size > 4096)) {
        why = "the secret file " + path + " is not a regular file of at most 4 KiB";
        ok = false;
    } else if (ok) {
        // One byte over the limit, to notice a file that grew after fstat(). Once the buffer is
        // full, read() is asked for 0 bytes and the loop ends.
        char buf[4097];
        ssize_t n = 0, got;
        while ((got = ::read(fd, buf + n, sizeof buf - size_t(n))) > 0) n += got;
        text.assign(buf, size_t(std::max<ssize_t>(n, 0)));
        sodium_memzero(buf, sizeof buf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty() || text.size() > 4096) {
            why = "the secret file " + path + " is empty";
            ok = false;
        }
    }
    ::close(fd);
    // Line ends are gone by now, so "abc" and "abc\n" give the same key. On failure `key` is left
    // as it was.
    if (ok)
        crypto_generichash(key.data(), key.size(), reinterpret_cast<const uint8_t *>(text.data()),
                           text.size(), nullptr, 0);
    sodium_memzero(text.data(), text.size());
    return ok;
}

std::array<uint8_t, nonce_size> make_nonce() {
    sodium_ready();
    std::array<uint8_t, nonce_size> n{};
    randombytes_buf(n.data(), n.size());
    return n;
}

Mac client_proof(const Key &key, const Body &server_hello, const uint8_t *client_hello, size_t n) {
    return digest<mac_size>(key, "vyk-jtag client proof",
                            {{server_hello.data(), server_hello.size()}, {client_hello, n}});
}

Mac server_proof(const Key &key, const Body &server_hello, const Body &client_hello,
                 const uint8_t *welcome, size_t n) {
    // The client's hello goes in whole, its proof included, so this answers that very hello.
    return digest<mac_size>(key, "vyk-jtag server proof",
                            {{server_hello.data(), server_hello.size()},
                             {client_hello.data(), client_hello.size()},
                             {welcome, n}});
}

bool same_proof(const Mac &a, const Mac &b) {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SessionKeys session_keys(const Key &key, const Body &server_hello, const Body &client_hello) {
    auto both = digest<64>(
        key, "vyk-jtag session keys",
        {{server_hello.data(), server_hello.size()}, {client_hello.data(), client_hello.size()}});
    // One 64-byte digest makes both keys: bytes 0 to 31 for client to server, 32 to 63 for the
    // other way.
    SessionKeys k;
    std::memcpy(k.client_to_server.data(), both.data(), 32);
    std::memcpy(k.server_to_client.data(), both.data() + 32, 32);
    sodium_memzero(both.data(), both.size());
    return k;
}

} // namespace vyk_sim::protocol
