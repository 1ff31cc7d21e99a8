// SPDX-License-Identifier: Apache-2.0
// The TCK rate of a remote_bitbang target: clocks N cycles through it as a
// pipelined client does (every byte of a stretch sent before its answers are
// read, a writer and a reader at once), every cycle's TDO sampled, and
// prints cycles per second.
//
//     vyk-rtl-rate unix:PATH [CYCLES]
//
// The cycles walk Run-Test/Idle, Select-DR, Capture-DR, then Shift-DR for
// the rest (whatever the chain's instructions, a DR scan), ending with a
// Test-Logic-Reset walk; the answers are checked to be '0' or '1' only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s unix:PATH [CYCLES]\n", argv[0]);
        return 2;
    }
    std::string path = argv[1];
    if (path.rfind("unix:", 0) == 0) path = path.substr(5);
    const uint64_t cycles = argc == 3 ? std::strtoull(argv[2], nullptr, 0) : 20000000;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return 2;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // One cycle: TCK low with TMS and TDI, sample, TCK high.
    auto cycle = [](std::string &s, bool tms, bool tdi) {
        const char low = char('0' + (tms << 1 | tdi));
        s.push_back(low);
        s.push_back('R');
        s.push_back(char(low + 4));
    };
    uint64_t answers = 0, bad = 0;
    std::thread reader([&] {
        char buf[1 << 16];
        const uint64_t want = cycles + 8;
        while (answers < want) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) bad += buf[i] != '0' && buf[i] != '1';
            answers += uint64_t(n);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::string chunk;
    uint64_t sent = 0;
    for (bool t : {true, true, true, true, true, false, true, false}) { // to Capture-DR
        cycle(chunk, t, false);
        ++sent;
    }
    std::string body;
    for (int i = 0; i < 8192; ++i) cycle(body, false, i & 1); // Shift-DR
    while (sent < cycles + 8) {
        const uint64_t n = std::min<uint64_t>(8192, cycles + 8 - sent);
        chunk.append(body, 0, n * 3);
        sent += n;
        if (chunk.size() >= (1 << 16) || sent == cycles + 8) {
            size_t off = 0;
            while (off < chunk.size()) {
                const ssize_t w = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
                if (w <= 0) {
                    std::fprintf(stderr, "send: %s\n", std::strerror(errno));
                    return 1;
                }
                off += size_t(w);
            }
            chunk.clear();
        }
    }
    reader.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string bye = "2626262626Q"; // to Test-Logic-Reset, quit
    [[maybe_unused]] ssize_t w = ::send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
    ::close(fd);
    if (answers != cycles + 8 || bad != 0) {
        std::fprintf(stderr, "%llu answers of %llu, %llu not 0 or 1\n", (unsigned long long)answers,
                     (unsigned long long)(cycles + 8), (unsigned long long)bad);
        return 1;
    }
    std::printf("%llu TCK cycles (each sampled) in %.3f s: %.2f M TCK/s\n",
                (unsigned long long)(cycles + 8), s, double(cycles + 8) / s / 1e6);
    return 0;
}
