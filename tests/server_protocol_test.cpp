// SPDX-License-Identifier: Apache-2.0
// The wire protocol's parts on their own: decoders at their limits, the
// secret file's rules, the handshake's proofs, sealed records, and the frame
// socket's memory and deadlines on a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "auth.hpp"
#include "protocol.hpp"
#include "seal.hpp"
#include "socket.hpp"
#include "tool_run.hpp"

namespace protocol = vyk_sim::protocol;
using vyk_sim::Op;
using vyk_test::TempDir;

namespace {

// The body of an encoded frame.
std::vector<uint8_t> body_of(const std::vector<uint8_t> &frame) {
    // Drops the four length bytes, leaving what the decoders take. The frame must hold at least
    // those four.
    return std::vector<uint8_t>(frame.begin() + 4, frame.end());
}

// Builds a frame without the encoder, so a test can put anything in the body. The length is
// little-endian and counts the body alone: a body of 300 bytes starts with 2c 01 00 00.
std::vector<uint8_t> frame_of(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> f(4 + body.size());
    const uint32_t n = uint32_t(body.size());
    for (int i = 0; i < 4; ++i) f[i] = uint8_t(n >> (8 * i));
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

bool decodes(const std::vector<uint8_t> &body, protocol::Request &rq, std::string &why) {
    return protocol::decode(body.data(), body.size(), rq, why);
}

TEST(WireProtocol, RequestsAtTheirLimits) {
    // 64 claims pass; a 65th (written by hand: the encoder stops at 64) does not.
    protocol::Request open;
    open.op = Op::open_node;
    open.present = protocol::p_claims | protocol::p_handle;
    open.claims.assign(protocol::max_claims, KJI_CLAIM{1, 2});
    std::vector<uint8_t> f;
    protocol::encode(f, open);
    std::vector<uint8_t> body = body_of(f);
    protocol::Request rq;
    std::string why;
    EXPECT_TRUE(decodes(body, rq, why)) << why;
    EXPECT_EQ(rq.claims.size(), protocol::max_claims);
    // The claim count sits before the claims and the u32s of the bits and
    // their zeros.
    const size_t count_at = body.size() - 8 - 8 * protocol::max_claims - 2;
    ASSERT_EQ(body[count_at], protocol::max_claims);
    body[count_at] = protocol::max_claims + 1;
    body.insert(body.end() - 8, {1, 0, 0, 0, 2, 0, 0, 0});
    EXPECT_FALSE(decodes(body, rq, why));
    EXPECT_EQ(why, "too many claims");

    // Bits of 0x5a (none of them zero) and a count of zero bytes after them.
    struct Case {
        const char *what;
        uint8_t present;
        uint32_t write_length, read_length, bits_size, zeros;
        bool ok;
    } cases[] = {
        {"write bits as long as the window", protocol::p_write, 64, 0, 8, 0, true},
        {"write bits shorter than the window", protocol::p_write, 64, 0, 4, 0, false},
        {"write bits longer than the window", protocol::p_write, 64, 0, 9, 0, false},
        {"bits without a write window", protocol::p_read, 0, 64, 1, 0, false},
        {"bits and zeros as long as the window", protocol::p_write, 64, 0, 3, 5, true},
        {"only zeros", protocol::p_write, 64, 0, 0, 8, true},
        {"zeros past the window", protocol::p_write, 64, 0, 3, 6, false},
        {"zeros short of the window", protocol::p_write, 64, 0, 3, 4, false},
        {"zeros without a write window", protocol::p_read, 0, 64, 0, 1, false},
        {"a zero window of a frame", protocol::p_write, uint32_t(protocol::max_window_bits), 0, 0,
         uint32_t(protocol::bytes_of(protocol::max_window_bits)), true},
        {"a zero window of 2^32 bits", protocol::p_write, 0xffffffffu, 0, 0, 0x20000000u, false},
        {"a read window of a frame", protocol::p_read, 0, uint32_t(protocol::max_window_bits), 0, 0,
         true},
        {"a read-only window of 2^32 bits", protocol::p_read, 0, 0xffffffffu, 0, 0, false},
        {"a read window beside a write", protocol::p_read | protocol::p_write, 8, 0xffffffffu, 1, 0,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        protocol::Request scan;
        scan.op = Op::access_dr;
        scan.present = c.present;
        scan.a = {64, 0, 0, c.write_length, 0, c.read_length};
        const std::vector<uint8_t> bits(c.bits_size, 0x5a);
        scan.bits = bits.data();
        scan.bits_size = c.bits_size;
        scan.zeros = c.zeros;
        f.clear();
        protocol::encode(f, scan);
        EXPECT_EQ(decodes(body_of(f), rq, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(rq.bits_size, c.bits_size);
            EXPECT_EQ(rq.zeros, c.zeros);
        }
    }
    // An operation that scans nothing carries no zeros either.
    protocol::Request unlock;
    unlock.op = Op::unlock;
    unlock.zeros = 1;
    f.clear();
    protocol::encode(f, unlock);
    EXPECT_FALSE(decodes(body_of(f), rq, why));
    EXPECT_EQ(why, "bits on an operation that scans none");
}

// A write window's trailing zero bytes travel as a count: the frame carries
// the bytes up to the last nonzero one (wherever the window ends against an
// 8-byte boundary), and those bytes and the count make the window again.
TEST(WireProtocol, TrailingZeroBytesTravelAsACount) {
    struct Case {
        const char *what;
        std::vector<uint8_t> window;
        uint32_t carried;
    };
    std::vector<Case> cases = {
        {"a marker bit and zeros",
         [] {
             std::vector<uint8_t> w(1000);
             w[0] = 1;
             return w;
         }(),
         1},
        {"zeros only", std::vector<uint8_t>(37), 0},
        {"no zero at the end", {0, 0, 7, 0, 9}, 5},
        {"zeros inside are carried", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 11},
        {"a nonzero byte just before eight zeros",
         {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0},
         7},
        {"nothing", {}, 0},
    };
    // One nonzero byte in 300, around each stride of the search for it.
    for (size_t at : {0, 1, 7, 8, 55, 63, 64, 65, 127, 128, 129, 200, 235, 236, 237, 299}) {
        std::vector<uint8_t> w(300);
        w[at] = 5;
        cases.push_back({"one nonzero byte in 300", w, uint32_t(at + 1)});
    }
    cases.push_back({"300 zeros", std::vector<uint8_t>(300), 0});
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.carried) + " carried");
        // At every alignment of the window's end.
        for (size_t shift = 0; shift < 8; ++shift) {
            std::vector<uint8_t> room(c.window.size() + 8, 0xee);
            std::copy(c.window.begin(), c.window.end(), room.begin() + shift);
            protocol::Request scan;
            scan.op = Op::access_dr;
            scan.present = protocol::p_write;
            scan.a = {uint32_t(8 * c.window.size()), 0, 0, uint32_t(8 * c.window.size())};
            scan.bits = room.data() + shift;
            scan.bits_size = uint32_t(c.window.size());
            std::vector<uint8_t> f;
            protocol::encode(f, scan);
            protocol::Request rq;
            std::string why;
            const std::vector<uint8_t> body = body_of(f); // the decoded bits view it
            ASSERT_TRUE(decodes(body, rq, why)) << why;
            EXPECT_EQ(rq.bits_size, c.carried);
            EXPECT_EQ(uint64_t(rq.bits_size) + rq.zeros, c.window.size());
            std::vector<uint8_t> back(rq.bits, rq.bits + rq.bits_size);
            back.resize(back.size() + rq.zeros, 0);
            EXPECT_EQ(back, c.window);
            // The head alone, with the carried bits following it, is the
            // same frame.
            std::vector<uint8_t> head;
            const protocol::Carried carried = protocol::encode_head(head, scan);
            ASSERT_EQ(carried.size, c.carried);
            EXPECT_EQ(carried.bits, scan.bits);
            head.insert(head.end(), carried.bits, carried.bits + carried.size);
            EXPECT_EQ(head, f);
        }
    }
}

TEST(WireProtocol, AHelloOfAnotherVersionIsReadUpToItsVersion) {
    // A hello of version 1 that ends after a few bytes of its own layout.
    std::vector<uint8_t> client = {
        uint8_t(protocol::Type::client_hello), 0x56, 0x59, 0x4b, 0x43, 1, 0, 7, 7};
    protocol::ClientHello ch;
    std::string why;
    ASSERT_TRUE(protocol::decode(client.data(), client.size(), ch, why)) << why;
    EXPECT_EQ(ch.version, 1);
    std::vector<uint8_t> server = {
        uint8_t(protocol::Type::server_hello), 0x56, 0x59, 0x4b, 0x53, 9, 0};
    protocol::ServerHello sh;
    ASSERT_TRUE(protocol::decode(server.data(), server.size(), sh, why)) << why;
    EXPECT_EQ(sh.version, 9);
    // This version's own hellos are read whole, and cut ones are not.
    protocol::ClientHello mine;
    mine.sealed = true;
    mine.cipher = 1;
    mine.nonce[0] = 3;
    mine.mac[31] = 4;
    std::vector<uint8_t> f;
    protocol::encode(f, mine);
    std::vector<uint8_t> body = body_of(f);
    ASSERT_TRUE(protocol::decode(body.data(), body.size(), ch, why)) << why;
    EXPECT_TRUE(ch.sealed);
    EXPECT_EQ(ch.nonce, mine.nonce);
    EXPECT_EQ(ch.mac, mine.mac);
    EXPECT_FALSE(protocol::decode(body.data(), body.size() - 1, ch, why));
}

TEST(WireProtocol, SecretFilesMustBeTheUsersAlone) {
    TempDir dir;
    const std::string file = dir.file("secret");
    vyk_test::write_file(file, "a secret\n");
    struct Case {
        mode_t mode;
        bool ok;
    } cases[] = {{0600, true},  {0400, true},  {0640, false},
                 {0604, false}, {0644, false}, {0660, false}};
    protocol::Key first{}, key{};
    std::string why;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        EXPECT_EQ(protocol::load_secret(file, key, why), c.ok) << why;
        if (c.ok) {
            if (first == protocol::Key{}) first = key;
            EXPECT_EQ(key, first);
        } else {
            EXPECT_NE(why.find("open to other users"), std::string::npos) << why;
        }
    }
    // The trailing line end (of any system) is not part of the secret; the
    // text is.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    for (const char *text : {"a secret", "a secret\r\n", "a secret\n\n"}) {
        SCOPED_TRACE(text);
        vyk_test::write_file(file, text);
        ASSERT_TRUE(protocol::load_secret(file, key, why));
        EXPECT_EQ(key, first);
    }
    vyk_test::write_file(file, "another secret");
    ASSERT_TRUE(protocol::load_secret(file, key, why));
    EXPECT_NE(key, first);
}

// load_secret in a child, so that a call that blocks fails the test in
// time: whether it ended within five seconds, its answer and its reason.
struct Loaded {
    bool ended = false, ok = false;
    std::string why;
};
Loaded load_in_child(const std::string &path) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    vyk_test::Child child([&] {
        close(out[0]);
        protocol::Key key{};
        std::string why;
        const bool ok = protocol::load_secret(path, key, why);
        const std::string said = (ok ? "1" : "0") + why;
        return write(out[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 1;
    });
    close(out[1]);
    Loaded r;
    std::string said;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            r.ended = true;
            break;
        }
        said.append(buf, size_t(n));
    }
    close(out[0]);
    child.kill_now();
    r.ended = r.ended && !said.empty();
    r.ok = said.rfind("1", 0) == 0;
    if (!said.empty()) r.why = said.substr(1);
    return r;
}

TEST(WireProtocol, TheSecretFileIsARegularFile) {
    TempDir dir;
    // A FIFO of the user's alone, with no writer (opening it would wait for
    // one) and with a writer that offers a secret; and a folder.
    const std::string fifo = dir.file("fifo"), folder = dir.file("folder");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string &path : {fifo, folder}) {
        SCOPED_TRACE(path);
        const Loaded r = load_in_child(path);
        ASSERT_TRUE(r.ended) << "load_secret blocked";
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.why.find("is not a regular file"), std::string::npos) << r.why;
    }
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "a secret\n", 9), 9);
    const Loaded r = load_in_child(fifo);
    close(writer);
    ASSERT_TRUE(r.ended) << "load_secret blocked";
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.why.find("is not a regular file"), std::string::npos) << r.why;
}

TEST(WireProtocol, ProofsAndKeysCoverBothHellos) {
    protocol::Key key{}, other{};
    key[0] = 1;
    other[0] = 2;
    const protocol::Body server(40, 0x11), client(80, 0x22), welcome(20, 0x33);
    const auto proof = protocol::client_proof(key, server, client.data(), client.size());
    EXPECT_FALSE(protocol::same_proof(
        proof, protocol::client_proof(other, server, client.data(), client.size())));
    // Any byte of either hello changes it, and so do the roles.
    for (size_t at : {size_t(0), size_t(39)}) {
        protocol::Body s = server;
        s[at] ^= 1;
        EXPECT_FALSE(protocol::same_proof(
            proof, protocol::client_proof(key, s, client.data(), client.size())));
    }
    protocol::Body c = client;
    c[79] ^= 0x80;
    EXPECT_FALSE(
        protocol::same_proof(proof, protocol::client_proof(key, server, c.data(), c.size())));
    const auto theirs = protocol::server_proof(key, server, client, welcome.data(), welcome.size());
    EXPECT_FALSE(protocol::same_proof(proof, theirs));
    EXPECT_TRUE(protocol::same_proof(
        theirs, protocol::server_proof(key, server, client, welcome.data(), welcome.size())));
    EXPECT_FALSE(protocol::same_proof(
        theirs, protocol::server_proof(key, server, client, welcome.data(), welcome.size() - 1)));
    const auto keys = protocol::session_keys(key, server, client);
    EXPECT_NE(keys.client_to_server, keys.server_to_client);
    EXPECT_NE(keys.client_to_server, protocol::session_keys(key, server, c).client_to_server);
}

class Ciphers : public ::testing::TestWithParam<protocol::Cipher> {};

TEST_P(Ciphers, ARecordOpensOnceInItsPlaceOnly) {
    if (GetParam() == protocol::Cipher::aes256gcm && !protocol::aes_available())
        GTEST_SKIP() << "no AES-256-GCM on this machine";
    std::array<uint8_t, 32> key{}, wrong{};
    key[5] = 9;
    wrong[5] = 8;
    std::vector<uint8_t> plain(protocol::record_plain);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
    protocol::Sealer tx(GetParam(), key);
    std::vector<std::vector<uint8_t>> records;
    for (size_t n : {size_t(1), size_t(300), protocol::record_plain}) {
        std::vector<uint8_t> r(protocol::record_max);
        r.resize(tx.seal(plain.data(), n, r.data()));
        EXPECT_EQ(r.size(), protocol::record_head + n + protocol::record_tag);
        EXPECT_EQ(protocol::frame_length(r.data()), n + protocol::record_tag);
        records.push_back(r);
    }
    std::vector<uint8_t> out(protocol::record_plain);
    auto opens = [&](protocol::Sealer &rx, const std::vector<uint8_t> &r) {
        return rx.open(r.data() + 4, r.size() - 4, out.data());
    };
    {
        protocol::Sealer rx(GetParam(), key);
        for (const auto &r : records) {
            ASSERT_TRUE(opens(rx, r));
            EXPECT_EQ(0,
                      std::memcmp(out.data(), plain.data(), r.size() - 4 - protocol::record_tag));
        }
        // The first again: a replay.
        EXPECT_FALSE(opens(rx, records[0]));
    }
    struct Case {
        const char *what;
        std::function<bool(protocol::Sealer &)> try_it;
    } cases[] = {
        {"out of order", [&](protocol::Sealer &rx) { return opens(rx, records[1]); }},
        {"a flipped bit",
         [&](protocol::Sealer &rx) {
             auto r = records[0];
             r[4] ^= 1;
             return opens(rx, r);
         }},
        {"a flipped tag bit",
         [&](protocol::Sealer &rx) {
             auto r = records[1];
             r.back() ^= 0x40;
             return opens(rx, r);
         }},
        {"cut short",
         [&](protocol::Sealer &rx) {
             return rx.open(records[1].data() + 4, records[1].size() - 5, out.data());
         }},
        {"no more than a tag",
         [&](protocol::Sealer &rx) {
             return rx.open(records[1].data() + 4, protocol::record_tag, out.data());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        protocol::Sealer rx(GetParam(), key);
        EXPECT_FALSE(c.try_it(rx));
        // Once broken, the direction opens nothing more, even a good record.
        EXPECT_FALSE(opens(rx, records[0]));
    }
    protocol::Sealer stranger(GetParam(), wrong);
    EXPECT_FALSE(opens(stranger, records[0]));
}

INSTANTIATE_TEST_SUITE_P(WireProtocol, Ciphers,
                         ::testing::Values(protocol::Cipher::xchacha20poly1305,
                                           protocol::Cipher::aes256gcm));

// Two frame sockets on a socket pair.
struct Pair {
    protocol::FrameSocket a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    // The keys are passed crosswise: the first key of one end is the second of the other, so what
    // one side seals the other can open, and the two directions never share a key.
    void seal(protocol::Cipher c) {
        std::array<uint8_t, 32> k1{}, k2{};
        k1[0] = 1;
        k2[0] = 2;
        a.seal(c, k1, k2);
        b.seal(c, k2, k1);
    }
    void raw_to_b(const std::vector<uint8_t> &bytes) {
        // Writes past the frame socket, so the bytes arrive as given, unframed and unsealed. The
        // call can block when the socket's buffer is full, so large input needs a thread of its
        // own.
        ASSERT_EQ(::send(a.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
};

TEST(WireProtocol, SealedFramesOfAnySizeArriveWhole) {
    for (auto cipher : {protocol::Cipher::xchacha20poly1305, protocol::Cipher::aes256gcm}) {
        if (cipher == protocol::Cipher::aes256gcm && !protocol::aes_available()) continue;
        Pair p;
        p.seal(cipher);
        // A frame with its bits after it, across record bounds; small ones;
        // and large ones, sealed and opened in batches on several threads.
        const std::vector<size_t> sizes = {3 * protocol::record_plain + 17,
                                           1,
                                           100,
                                           protocol::record_plain - 4,
                                           (5u << 20) + 123,
                                           (1u << 20) - 5,
                                           2 * 32 * protocol::record_plain};
        std::thread sender([&] {
            for (size_t n : sizes) {
                std::vector<uint8_t> head = frame_of({0xee});
                std::vector<uint8_t> extra(n);
                for (size_t i = 0; i < n; ++i) extra[i] = uint8_t(i ^ (i >> 8));
                const uint32_t len = uint32_t(1 + n);
                for (int i = 0; i < 4; ++i) head[i] = uint8_t(len >> (8 * i));
                if (!p.a.send(head, extra.data(), n)) return;
            }
        });
        for (size_t n : sizes) {
            const uint8_t *body;
            uint32_t size;
            std::string why;
            if (!p.b.read(protocol::max_frame, 5000, body, size, why)) {
                ADD_FAILURE() << n << ": " << why;
                break;
            }
            EXPECT_EQ(size, 1 + n);
            EXPECT_EQ(body[0], 0xee);
            bool same = size == 1 + n;
            for (size_t i = 0; i < n && same; ++i) same &= body[1 + i] == uint8_t(i ^ (i >> 8));
            EXPECT_TRUE(same) << n;
        }
        p.b.close(); // a sender still sending (after a failure) then stops
        sender.join();
    }
}

// A peer may cut its stream into records anywhere: a record that ends a
// large frame may hold the start of the next one, and the large frame's
// records open into it whole (on other threads, while more arrive) with the
// next frame's bytes kept for it. A record altered inside a large frame
// ends the stream with the reason.
TEST(WireProtocol, LargeSealedFramesOpenWhateverTheRecordsCut) {
    const auto cipher = protocol::Cipher::xchacha20poly1305;
    std::array<uint8_t, 32> k1{}, k2{};
    k1[0] = 1;
    k2[0] = 2;
    // Frames of 3 MiB + 5, 17 and 2 MiB bytes, as one stream.
    std::vector<uint8_t> stream;
    const std::vector<size_t> sizes = {(3u << 20) + 5, 17, 2u << 20};
    for (size_t k = 0; k < sizes.size(); ++k) {
        std::vector<uint8_t> body(sizes[k]);
        for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + k);
        const std::vector<uint8_t> f = frame_of(body);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (const bool flip : {false, true}) {
        SCOPED_TRACE(flip ? "a record altered" : "as sealed");
        // Records of 40000 bytes: none ends where a frame does.
        protocol::Sealer tx(cipher, k1);
        std::vector<uint8_t> wire;
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(40000, stream.size() - at);
            const size_t start = wire.size();
            wire.resize(start + n + protocol::record_head + protocol::record_tag);
            tx.seal(stream.data() + at, n, wire.data() + start);
            at += n;
        }
        if (flip) wire[wire.size() / 3] ^= 0x10; // inside the first frame
        Pair p;
        p.b.seal(cipher, k2, k1);
        std::thread sender([&] {
            for (size_t at = 0; at < wire.size();) {
                const ssize_t n = ::send(p.a.fd(), wire.data() + at,
                                         std::min<size_t>(100000, wire.size() - at), MSG_NOSIGNAL);
                if (n <= 0) return;
                at += size_t(n);
            }
        });
        for (size_t k = 0; k < sizes.size(); ++k) {
            const uint8_t *body;
            uint32_t size;
            std::string why;
            const bool ok = p.b.read(protocol::max_frame, 5000, body, size, why);
            if (flip) {
                EXPECT_FALSE(ok);
                EXPECT_NE(why.find("does not open"), std::string::npos) << why;
                break;
            }
            ASSERT_TRUE(ok) << k << ": " << why;
            ASSERT_EQ(size, sizes[k]);
            bool same = true;
            for (size_t i = 0; i < size && same; ++i) same = body[i] == uint8_t(i * 7 + k);
            EXPECT_TRUE(same) << k;
        }
        p.b.close(); // a sender still sending (after the altered record) then stops
        sender.join();
    }
}

TEST(WireProtocol, AFrameBufferGrowsOnlyAsItsBytesArrive) {
    // Declared before the pair and so destroyed after it: the socket is given a pointer to this
    // object.
    protocol::FrameMemory memory(64u << 20);
    Pair p;
    p.b.set_memory(&memory);
    p.b.set_frame_timeout(200);
    // A claim of 64 MiB and a kilobyte of it: the buffer holds what came.
    std::vector<uint8_t> claim = {0, 0, 0, 4};
    // The four bytes above read as 4 << 24, which is 64 MiB; only 1024 bytes of body follow.
    claim.resize(4 + 1024, 0x77);
    p.raw_to_b(claim);
    const uint8_t *body;
    uint32_t size;
    std::string why;
    const int64_t start = protocol::now_ms();
    // No time-out of its own: the frame's, once begun, ends it.
    EXPECT_FALSE(p.b.read(protocol::max_frame, -1, body, size, why));
    EXPECT_EQ(why, "no answer in time");
    EXPECT_LT(protocol::now_ms() - start, 3000);
    // The bound leaves room for growing in steps, yet stays far below the 64 MiB claimed.
    EXPECT_LE(memory.used(), 256u * 1024);
    // A failed read does not give the buffer back; closing the socket does.
    EXPECT_GT(memory.used(), 0u);
    p.b.close();
    EXPECT_EQ(memory.used(), 0u);
}

TEST(WireProtocol, FrameMemoryGrantsOnlyWhatFitsItsBound) {
    constexpr size_t limit = 1u << 20;
    protocol::FrameMemory memory(limit);
    // More than the whole bound is never granted, however empty it is.
    for (size_t n : {limit + 1, size_t(3) << 30, SIZE_MAX}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(memory.take(n, -1));
        EXPECT_EQ(memory.used(), 0u);
    }
    EXPECT_TRUE(memory.take(limit, -1));
    memory.give(limit);
    // And beside what is taken, only the rest.
    EXPECT_TRUE(memory.take(1000, -1));
    EXPECT_FALSE(memory.take(limit - 999, -1));
    EXPECT_TRUE(memory.take(limit - 1000, -1));
    EXPECT_EQ(memory.used(), limit);
    memory.give(limit);
    EXPECT_EQ(memory.used(), 0u);
}

// A connection waiting for frame memory has it as soon as another gives its
// own back, not at its deadline.
TEST(WireProtocol, FrameMemoryWaitersWakeWhenItIsGivenBack) {
    constexpr size_t limit = 1u << 20;
    protocol::FrameMemory memory(limit);
    ASSERT_TRUE(memory.take(limit, -1));
    std::atomic<pid_t> waiter{0};
    std::atomic<int64_t> granted_ms{-1};
    std::thread t([&] {
        waiter = pid_t(syscall(SYS_gettid));
        if (memory.take(4096, protocol::now_ms() + 8000)) granted_ms = protocol::now_ms();
    });
    // Once it sleeps in its wait (a futex, the first number of its system
    // call), the memory is given back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool sleeping = false;
    while (!sleeping && std::chrono::steady_clock::now() < until) {
        const pid_t tid = waiter;
        if (tid != 0) {
            std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
            long nr = -1;
            sleeping = (f >> nr) && nr == SYS_futex;
        }
        if (!sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(sleeping);
    const int64_t given = protocol::now_ms();
    memory.give(limit);
    t.join();
    ASSERT_GE(granted_ms.load(), 0);
    EXPECT_LT(granted_ms - given, 2000);
    memory.give(4096);
}

TEST(WireProtocol, FrameMemoryIsShared) {
    // Either frame below fits into this 1 MiB alone, but 900 and 600 KiB together do not.
    protocol::FrameMemory memory(1u << 20);
    Pair p, q;
    p.b.set_memory(&memory);
    q.b.set_memory(&memory);
    p.b.set_frame_timeout(300);
    q.b.set_frame_timeout(300);
    // One connection's frame of 900 KiB, most of it here.
    std::vector<uint8_t> big = frame_of(std::vector<uint8_t>(900 << 10, 1));
    // With its last 1000 bytes missing the frame never completes, so the read ends by the frame's
    // time-out with the buffer already grown.
    big.resize(big.size() - 1000);
    std::thread first([&] { p.raw_to_b(big); });
    const uint8_t *body;
    uint32_t size;
    std::string why;
    EXPECT_FALSE(p.b.read(protocol::max_frame, -1, body, size, why));
    EXPECT_EQ(why, "no answer in time");
    first.join();
    // Its buffer is held until it closes: another's frame of 600 KiB is refused.
    std::thread sender([&] { q.a.send(frame_of(std::vector<uint8_t>(600 << 10, 2))); });
    EXPECT_FALSE(q.b.read(protocol::max_frame, -1, body, size, why));
    EXPECT_NE(why.find("--frame-memory"), std::string::npos) << why;
    EXPECT_NE(why.find("1 MiB"), std::string::npos) << why;
    // Closing comes before the join: a sender blocked on a full socket fails then and its thread
    // can end.
    q.b.close();
    sender.join();
    p.b.close();
    EXPECT_EQ(memory.used(), 0u);
}

TEST(WireProtocol, ASendEndsByItsDeadline) {
    for (bool sealed : {false, true}) {
        Pair p;
        if (sealed) p.seal(protocol::Cipher::xchacha20poly1305);
        // The peer never reads: the socket's buffers fill, and the time runs out.
        p.a.set_send_timeout(200);
        const std::vector<uint8_t> big = frame_of(std::vector<uint8_t>(8u << 20, 3));
        const int64_t start = protocol::now_ms();
        // Cleared so that a value left by an earlier call cannot pass for the time-out expected
        // below.
        errno = 0;
        EXPECT_FALSE(p.a.send(big)) << sealed;
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_LT(protocol::now_ms() - start, 3000);
    }
}

TEST(WireProtocol, SealedStreamsRefuseWhatIsNotARecord) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *why;
    } cases[] = {
        {"a length beyond a record", {0xff, 0xff, 0x01, 0x00}, "a sealed record of"},
        {"a length of no more than a tag", {16, 0, 0, 0}, "a sealed record of"},
        {"a record that is not sealed",
         [] {
             std::vector<uint8_t> r = {40, 0, 0, 0};
             r.resize(44, 0x33);
             return r;
         }(),
         "does not open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.seal(protocol::Cipher::xchacha20poly1305);
        p.raw_to_b(c.bytes);
        const uint8_t *body;
        uint32_t size;
        std::string why;
        EXPECT_FALSE(p.b.read(protocol::max_frame, 2000, body, size, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

} // namespace
