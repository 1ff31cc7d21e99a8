// Challenge and response with libsodium: the key is the BLAKE2b hash of the
// secret, the proof crypto_auth (HMAC-SHA-512-256) of the server's nonce.
#include "auth.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vyk_sim::protocol {
namespace {

void init() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium could not be initialised");
}

} // namespace

bool load_secret(const std::string &path, Key &key, std::string &why) {
    init();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot read the secret file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_mode & 077) != 0) {
        why = "the secret file " + path + " is open to other users (chmod 600 it)";
        ok = false;
    } else if (ok && (!S_ISREG(st.st_mode) || st.st_size > 4096)) {
        why = "the secret file " + path + " is not a regular file of at most 4 KiB";
        ok = false;
    } else if (ok) {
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
    if (ok)
        crypto_generichash(key.data(), key.size(), reinterpret_cast<const uint8_t *>(text.data()),
                           text.size(), nullptr, 0);
    sodium_memzero(text.data(), text.size());
    return ok;
}

std::array<uint8_t, nonce_size> make_nonce() {
    init();
    std::array<uint8_t, nonce_size> n{};
    randombytes_buf(n.data(), n.size());
    return n;
}

std::array<uint8_t, mac_size> prove(const std::array<uint8_t, nonce_size> &nonce, const Key &key) {
    static_assert(crypto_auth_BYTES == mac_size && crypto_auth_KEYBYTES == sizeof(Key),
                  "crypto_auth sizes");
    init();
    std::array<uint8_t, mac_size> mac{};
    crypto_auth(mac.data(), nonce.data(), nonce.size(), key.data());
    return mac;
}

bool verify(const std::array<uint8_t, mac_size> &mac, const std::array<uint8_t, nonce_size> &nonce,
            const Key &key) {
    init();
    return crypto_auth_verify(mac.data(), nonce.data(), nonce.size(), key.data()) == 0;
}

} // namespace vyk_sim::protocol
