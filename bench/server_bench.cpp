// SPDX-License-Identifier: Apache-2.0
// The cost of vyk-jtag-server: small calls through it beside a bare
// ping-pong of the very same frames on a Unix socket pair, and a 16 MiB
// packed bus read through it (on its Unix socket and over loopback TCP with
// a secret) beside the same read on the embedded board.
//
// Each side runs in a process of its own, as a tool would: this program
// measures the server side (VYK_JTAG_SERVER=unix:PATH) and runs itself again
// for the embedded side (VYK_JTAG_SERVER=embedded), which hands its figures
// back in a file. One process doing both would not do: the large buffers of
// one side leave the allocator's heap grown, and the other side's buffers then
// cost less than in any process of its own. The program starts its own server
// on a socket in a temporary folder and stops it by its process id on every
// way out (the server and the second run also end if this program dies). The
// ratios are printed after the tables.
//
// The bulk section (below) adds 16 MiB packed writes, the embedded read
// beside the same read in a process whose allocator keeps its pages, a plain
// 16 MiB transfer to a child process (Unix and TCP), the bytes a read puts on
// the wire and the CPU of `vyk-jtag mem read 0 64M` beside dd. Every process
// runs its cases once a round and the rounds alternate the processes; each
// ratio is of the medians.
#include <benchmark/benchmark.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jtag_client.h"
#include "protocol.hpp"
#include "socket.hpp"
#include "vyk_jtaglib.h"

namespace {

namespace protocol = vyk_sim::protocol;
using Clock = std::chrono::steady_clock;

constexpr int32_t block = 16 << 20;
constexpr int64_t memory_size = int64_t(64) << 20; // what `mem read 0 64M` reads
constexpr uint32_t block_address = 0x10;
constexpr uint32_t command_instruction = 0; // the bus node's address register
constexpr uint32_t command_length = 32;

// A board of one version 1 bus node (32-bit words) over 64 MiB and a page.
// Its entry names no server, so that each server's entries get its
// address as their server name (HOST:PORT, unix:PATH).
std::string board_json(const char *hardware_name) {
    std::ostringstream s;
    s << R"({ "hardware": [ { "hardware_name": ")" << hardware_name << R"(", "port_name": "sim-0",
      "devices": [ { "device_id": "0x10001ffd", "device_name": "SIMDEV", "nodes": [
        { "node_id": 0, "kind": "tovera", "version": 1, "instance": 0,
          "memory_size": )"
      << (memory_size + 4096)
      << R"(, "address_width": 32, "data_width": 32, "mode_width": 4, "latency": 3 } ] } ] } ] })";
    return s.str();
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    return bool(f.flush());
}

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool answers(const std::string &path) {
    const int fd = vyk_sim::protocol::connect_unix(path);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Waits for `pid` until `deadline`, then kills it; its exit status, or -1.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The temporary folder with the board files and the server on a socket in
// it, stopped (SIGTERM, then SIGKILL) and the folder removed on destruction.
class BenchServer {
public:
    ~BenchServer() {
        stop();
        for (const char *f :
             {"served.json", "embedded.json", "server.sock", "server.log", "secret"})
            ::unlink(file(f).c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }

    std::string file(const char *name) const { return dir_ + "/" + name; }

    bool start(std::string &why) {
        char tmpl[] = "/tmp/vyk-server-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            why = std::string("cannot make a temporary folder: ") + std::strerror(errno);
            return false;
        }
        dir_ = tmpl;
        if (!write_file(file("served.json"), board_json("Served")) ||
            !write_file(file("embedded.json"), board_json("Embedded")) ||
            !write_file(file("secret"), "server bench secret\n") ||
            ::chmod(file("secret").c_str(), 0600) != 0) {
            why = "cannot write the board and secret files in " + dir_;
            return false;
        }
        const std::string sock = file("server.sock"), log = file("server.log"),
                          board = file("served.json");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) {
            why = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            std::freopen(log.c_str(), "w", stderr);
            std::freopen("/dev/null", "w", stdout);
            ::execl(VYK_SERVER_PATH, VYK_SERVER_PATH, "--socket", sock.c_str(), "--board",
                    board.c_str(), "--listen", "127.0.0.1:0", "--secret-file",
                    file("secret").c_str(), static_cast<char *>(nullptr));
            std::fprintf(stderr, "cannot run %s: %s\n", VYK_SERVER_PATH, std::strerror(errno));
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!answers(sock)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why = "the server ended at start: " + read_text(log);
                return false;
            }
            if (Clock::now() > deadline) {
                why = "the server does not answer on " + sock + ": " + read_text(log);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The log names the TCP port it picked before the socket answers.
        const std::string text = read_text(log), mark = "listening on 127.0.0.1:";
        const size_t at = text.find(mark);
        if (at == std::string::npos) {
            why = "the server names no TCP port: " + text;
            return false;
        }
        tcp_ = "127.0.0.1:" + std::to_string(std::atoi(text.c_str() + at + mark.size()));
        return true;
    }

    const std::string &tcp() const { return tcp_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        reap(pid_, Clock::now() + std::chrono::seconds(3));
        pid_ = -1;
    }

private:
    std::string dir_, tcp_;
    pid_t pid_ = -1;
};

// One request frame and its reply frame, as the client and server send them.
struct Exchange {
    std::vector<uint8_t> request, reply;
};

Exchange exchange(const protocol::Request &rq, uint32_t reply_bits = 0) {
    Exchange e;
    protocol::encode(e.request, rq);
    protocol::encode_reply(e.reply, protocol::Reply{}, reply_bits);
    e.reply.resize(e.reply.size() + reply_bits);
    return e;
}

protocol::Request request(vyk_sim::Op op, std::array<uint32_t, 8> a = {}, uint8_t present = 0) {
    protocol::Request rq;
    rq.op = op;
    rq.target = 0x1000; // a handle: its value does not change the frame's size
    rq.a = a;
    rq.present = present;
    return rq;
}

// The frames of kji_lock and kji_unlock on a handle.
std::vector<Exchange> lock_pair_frames() {
    return {exchange(request(vyk_sim::Op::lock, {500, 1})), exchange(request(vyk_sim::Op::unlock))};
}

// The frames of one jtag_command scan of 32 bits, written and read.
std::vector<Exchange> command_frames() {
    static const uint8_t written[4] = {};
    protocol::Request scan =
        request(vyk_sim::Op::access_dr, {command_length, 15, 0, command_length, 0, command_length},
                protocol::p_write | protocol::p_read);
    scan.bits = written;
    scan.bits_size = uint32_t(protocol::bytes_of(command_length));
    return {exchange(request(vyk_sim::Op::lock, {500, 1})),
            exchange(request(vyk_sim::Op::access_overlay, {command_instruction})),
            exchange(scan, uint32_t(protocol::bytes_of(command_length))),
            exchange(request(vyk_sim::Op::unlock))};
}

bool send_all(int fd, const std::vector<uint8_t> &b) {
    for (size_t done = 0; done < b.size();) {
        const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool recv_all(int fd, std::vector<uint8_t> &b) {
    for (size_t done = 0; done < b.size();) {
        const ssize_t n = ::recv(fd, b.data() + done, b.size() - done, 0);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The bare server's side of a connection: takes each request of `frames` in
// turn and answers its reply, round after round, until the peer leaves;
// then closes `fd`.
void echo_frames(int fd, const std::vector<Exchange> &frames) {
    std::vector<uint8_t> in;
    for (bool on = true; on;)
        for (const Exchange &e : frames) {
            in.resize(e.request.size());
            if (!recv_all(fd, in) || !send_all(fd, e.reply)) {
                on = false;
                break;
            }
        }
    ::close(fd);
}

// The bare ping-pong: each request frame over a Unix socket pair to a thread
// that takes it whole and answers with the reply frame, nothing else done.
void ping_pong(benchmark::State &state, const std::vector<Exchange> &frames) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return state.SkipWithError("socketpair failed");
    std::thread echo([fd = fds[1], &frames] { echo_frames(fd, frames); });
    std::vector<uint8_t> in;
    bool ok = true;
    for (auto _ : state) {
        for (const Exchange &e : frames) {
            in.resize(e.reply.size());
            ok = ok && send_all(fds[0], e.request) && recv_all(fds[0], in);
        }
        if (!ok) break;
    }
    ::shutdown(fds[0], SHUT_RDWR);
    ::close(fds[0]);
    echo.join();
    if (!ok) state.SkipWithError("the echo thread went away");
    size_t bytes = 0;
    for (const Exchange &e : frames) bytes += e.request.size() + e.reply.size();
    state.counters["round_trips"] = double(frames.size());
    state.counters["frame_bytes"] = double(bytes);
}

// A bus node opened through jtag_init's hardware filter, with the 16 MiB
// pattern written to it.
struct Node {
    jtag_node node{};
    bool ready = false;
};

Node open_node(const char *hardware, const char *server, const std::vector<uint8_t> &pattern,
               std::string &why) {
    Node n;
    if (jtag_init(hardware, server, nullptr, nullptr, 2, -1, "server_bench", 0, &n.node) != 0 ||
        jtag_tovera_init(&n.node) != 0) {
        why = std::string("cannot open the bus node on ") + hardware;
        return n;
    }
    if (jtag_tovera_write(&n.node, block_address, pattern.data(), block) != 0) {
        why = std::string("cannot write the block on ") + hardware;
        return n;
    }
    n.ready = true;
    return n;
}

void lock_pair(benchmark::State &state, const Node &n) {
    for (auto _ : state)
        if (kji_lock(n.node.handle, 500, 1) != 0 || kji_unlock(n.node.handle) != 0)
            return state.SkipWithError("lock or unlock failed");
    state.counters["round_trips"] = 2;
}

void command(benchmark::State &state, jtag_node node) {
    uint32_t written = 0x12345678, captured = 0;
    for (auto _ : state) {
        if (jtag_command(&node, command_instruction, command_length, &written, &captured) != 0)
            return state.SkipWithError("jtag_command failed");
        benchmark::DoNotOptimize(captured);
    }
    state.counters["round_trips"] = 4;
}

void read_block(benchmark::State &state, jtag_node node, const std::vector<uint8_t> &pattern) {
    std::vector<uint8_t> back(pattern.size());
    for (auto _ : state) {
        if (jtag_tovera_read(&node, block_address, back.data(), block) != 0)
            return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back.data());
    }
    if (back != pattern) return state.SkipWithError("the block read back differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * block);
}

// The console table, and each benchmark's real time in nanoseconds kept for
// the ratios: one figure a round, their median stands for them.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(::isatty(1) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (!r.error_occurred &&
                (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
                ns[r.run_name.function_name].push_back(
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9);
    }
    bool has(const std::string &name) const { return ns.count(name) != 0; }
    double median(const std::string &name) const {
        std::vector<double> v = ns.at(name);
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    void ratio(const char *what, const std::string &num, const std::string &den, double target) {
        if (!has(num) || !has(den) || median(den) <= 0) return;
        const double r = median(num) / median(den);
        char line[160];
        std::snprintf(line, sizeof line, "%-12s %6.2f  (target at most %g: %s)\n", what, r, target,
                      r <= target ? "met" : "missed");
        GetOutputStream() << line;
    }
    // The figures as lines of a name and a time, for the run of the other side.
    bool save(const std::string &path) const {
        std::ofstream f(path);
        for (const auto &[name, times] : ns)
            for (double t : times) f << name << ' ' << t << '\n';
        return bool(f.flush());
    }
    void load(const std::string &path) {
        std::ifstream f(path);
        std::string name;
        double t;
        while (f >> name >> t) ns[name].push_back(t);
    }

    std::map<std::string, std::vector<double>> ns;
};

// The 16 MiB pattern that both boards hold.
std::vector<uint8_t> make_pattern() {
    std::vector<uint8_t> pattern(block);
    std::mt19937 gen(1);
    for (auto &b : pattern) b = uint8_t(gen());
    return pattern;
}

// Wall time throughout: the server's work is in another process.
template <class Fn>
void add(const char *name, Fn &&fn, benchmark::TimeUnit unit) {
    benchmark::RegisterBenchmark(name, std::forward<Fn>(fn))
        ->UseRealTime()
        ->Unit(unit)
        ->MinTime(0.1);
}

using benchmark::State;
constexpr auto us = benchmark::kMicrosecond, ms = benchmark::kMillisecond;

// ---------------------------------------------------------------------------
// Bulk transfers: 16 MiB packed writes and reads, each beside a reference
// measured out of process in the same run (the embedded board, the same read
// with the allocator keeping its pages, a plain 16 MiB transfer to a child
// process over a socket), the bytes one read puts on the wire, and the CPU
// of `vyk-jtag mem read` beside dd moving the same bytes.

void write_block(benchmark::State &state, jtag_node node, const std::vector<uint8_t> &pattern) {
    for (auto _ : state)
        if (jtag_tovera_write(&node, block_address, pattern.data(), block) != 0)
            return state.SkipWithError("write failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * block);
}

// The allocator of the "reused" embedded side never gives pages back (no
// trimming, no mapping of its own for a large block): every buffer taken
// from the heap is pages touched before. The library's large scratch buffers
// are mappings of their own (huge pages, given back after each call), which
// these settings leave alone: against them this side measures what the same
// read costs where everything else reuses its memory.
constexpr const char *reused_tunables =
    "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=1099511627776";

// A child process at the other end of a stream socket that, for each byte
// it receives, sends 16 MiB back ('i') or takes 16 MiB and answers one byte
// ('o'): the plain transfer that a 16 MiB call costs at least.
class PlainPeer {
public:
    // A Unix socket pair, or (tcp) a loopback TCP connection.
    bool start(bool tcp) {
        int fds[2] = {-1, -1};
        if (!tcp) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        } else if (!tcp_pair(fds)) {
            return false;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            serve(fds[1]);
            _exit(0);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        return true;
    }
    ~PlainPeer() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) reap(pid_, Clock::now() + std::chrono::seconds(3));
    }
    int fd() const { return fd_; }

private:
    static bool tcp_pair(int fds[2]) {
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bool ok = l >= 0 && ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  ::listen(l, 1) == 0 &&
                  ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        fds[0] = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        ok = ok && fds[0] >= 0 &&
             ::connect(fds[0], reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
             (fds[1] = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
        if (l >= 0) ::close(l);
        const int one = 1;
        for (int i = 0; ok && i < 2; ++i)
            ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ok;
    }
    static void serve(int fd) {
        std::vector<uint8_t> buf(block, 0x5a), one(1);
        while (recv_all(fd, one)) {
            if (one[0] == 'i' && !send_all(fd, buf)) break;
            if (one[0] == 'o' && (!recv_all(fd, buf) || !send_all(fd, one))) break;
        }
    }
    int fd_ = -1;
    pid_t pid_ = -1;
};

// 16 MiB out and one byte back ('o'), or one byte out and 16 MiB back ('i').
void plain_transfer(benchmark::State &state, int fd, char direction) {
    std::vector<uint8_t> buf(block, 0xa5), cmd(1, uint8_t(direction)), ack(1);
    bool ok = true;
    for (auto _ : state) {
        ok = direction == 'o' ? send_all(fd, cmd) && send_all(fd, buf) && recv_all(fd, ack)
                              : send_all(fd, cmd) && recv_all(fd, buf);
        if (!ok) return state.SkipWithError("the plain peer went away");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * block);
}

// The bytes this process's TCP connections to `port` have sent and
// received so far (every one of them: the library makes its own).
std::pair<uint64_t, uint64_t> tcp_bytes(int port) {
    std::pair<uint64_t, uint64_t> sum{0, 0};
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            a.sin_family != AF_INET || ntohs(a.sin_port) != port)
            continue;
        tcp_info info{};
        len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
        sum.first += info.tcpi_bytes_acked;
        sum.second += info.tcpi_bytes_received;
    }
    return sum;
}

// Runs `argv` with `env` added, its output dropped; its CPU time (user and
// system) in nanoseconds and its minor faults, or false when it failed.
bool cpu_of(const std::vector<std::string> &argv,
            const std::vector<std::pair<std::string, std::string>> &env, double &ns, long &faults) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const auto &[k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    ns = (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec) +
          double(ru.ru_stime.tv_usec)) *
         1e3;
    faults = ru.ru_minflt;
    return true;
}

// One round of `vyk-jtag mem read 0 64M -o /dev/null`, embedded and through
// the server's Unix socket (the tool's own CPU), and of dd moving 64 MiB in
// the tool's blocks of 1 MiB, in an order that alternates with the round.
bool tool_round(Reporter &reporter, const BenchServer &dir, int round, std::string &why) {
#ifdef VYK_TOOL_PATH
    const std::vector<std::string> tool = {VYK_TOOL_PATH, "mem", "read",      "0",
                                           "64M",         "-o",  "/dev/null", "-q"};
    const std::vector<std::string> dd = {"dd",    "if=/dev/zero", "of=/dev/null",
                                         "bs=1M", "count=64",     "status=none"};
    struct Case {
        const char *name;
        const std::vector<std::string> *argv;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Case cases[] = {
        {"memread64M/dd", &dd, {}},
        {"memread64M/tool_embedded",
         &tool,
         {{"VYK_JTAG_SERVER", "embedded"}, {"VYK_JTAG_SIM_BOARD", dir.file("embedded.json")}}},
        {"memread64M/tool_server", &tool, {{"VYK_JTAG_SERVER", "unix:" + dir.file("server.sock")}}},
    };
    for (size_t k = 0; k < 3; ++k) {
        const Case &c = cases[round % 2 ? 2 - k : k];
        double ns = 0;
        long faults = 0;
        if (!cpu_of(*c.argv, c.env, ns, faults)) {
            why = std::string("the run of ") + c.name + " failed";
            return false;
        }
        reporter.ns[c.name].push_back(ns);
        reporter.ns[std::string(c.name) + "_faults"].push_back(double(faults));
    }
#else
    (void)reporter, (void)dir, (void)round, (void)why;
#endif
    return true;
}

// The bytes one 16 MiB packed read puts on the sealed TCP connection, each
// way (records and their tags included), as two figures of the reporter.
bool count_read_bytes(Reporter &reporter, jtag_node node, int port) {
    std::vector<uint8_t> back(block);
    const auto before = tcp_bytes(port);
    if (jtag_tovera_read(&node, block_address, back.data(), block) != 0) return false;
    const auto after = tcp_bytes(port);
    reporter.ns["bytes16M/sent"].push_back(double(after.first - before.first));
    reporter.ns["bytes16M/received"].push_back(double(after.second - before.second));
    return true;
}

void bulk_ratios(Reporter &r) {
    std::ostream &out = r.GetOutputStream();
    out << "\nBulk transfers (medians of the rounds):\n";
    // Each ratio with its two medians.
    auto row = [&](const char *what, const std::string &num, const std::string &den,
                   double target) {
        if (!r.has(num) || !r.has(den)) return;
        const double a = r.median(num), b = r.median(den);
        char line[200];
        std::snprintf(line, sizeof line,
                      "%-14s %6.2f  (target at most %g: %s; %.2f ms / %.2f ms)\n", what, a / b,
                      target, a / b <= target ? "met" : "missed", a / 1e6, b / 1e6);
        out << line;
    };
    row("write16M", "write16M/server", "write16M/embedded", 2);
    row("write16M/tcp", "write16M/tcp", "write16M/embedded", 2);
    row("read16M/fresh", "read16M/embedded", "read16M/embedded_reused", 1.3);
    row("read16M/t/u", "read16M/tcp", "read16M/server", 1.3);
    if (r.has("bytes16M/sent") && r.has("bytes16M/received")) {
        const double sent = r.median("bytes16M/sent"), got = r.median("bytes16M/received");
        char line[200];
        std::snprintf(line, sizeof line,
                      "%-14s %6.2f  (target at most 1.1: %s; %.0f bytes out, %.0f back)\n",
                      "bytes16M", (sent + got) / block,
                      (sent + got) / block <= 1.1 ? "met" : "missed", sent, got);
        out << line;
    }
    for (const char *side : {"embedded", "server"}) {
        const std::string name = std::string("memread64M/tool_") + side;
        if (!r.has(name) || !r.has("memread64M/dd")) continue;
        row(side[0] == 'e' ? "memread/emb" : "memread/srv", name, "memread64M/dd", 3);
        char line[200];
        std::snprintf(line, sizeof line, "%-14s the tool's CPU with %.0f minor faults\n", "",
                      r.median(name + "_faults"));
        out << line;
    }
    out << "References (no target): through the server / a plain 16 MiB transfer\n";
    auto info = [&](const char *what, const char *num, const char *den) {
        if (!r.has(num) || !r.has(den)) return;
        char line[160];
        std::snprintf(line, sizeof line, "%-14s %6.2f  (%.2f ms / %.2f ms)\n", what,
                      r.median(num) / r.median(den), r.median(num) / 1e6, r.median(den) / 1e6);
        out << line;
    };
    info("write16M", "write16M/server", "transfer16M_out/unix");
    info("write16M/tcp", "write16M/tcp", "transfer16M_out/tcp");
    info("read16M", "read16M/server", "transfer16M_in/unix");
    info("read16M/tcp", "read16M/tcp", "transfer16M_in/tcp");
    info("read16M/emb", "read16M/embedded", "read16M/embedded_reused");
}

// The embedded side, in the process run for it: its figures go to `out`.
int embedded_side(const char *out, const std::string &suffix) {
    std::string why;
    const std::vector<uint8_t> pattern = make_pattern();
    Node embedded = open_node("Embedded", nullptr, pattern, why);
    if (!embedded.ready) {
        std::fprintf(stderr, "server_bench: %s\n", why.c_str());
        return 1;
    }
    const std::string command_name = "command32/embedded" + suffix,
                      read_name = "read16M/embedded" + suffix,
                      write_name = "write16M/embedded" + suffix;
    add(
        command_name.c_str(), [&](State &s) { command(s, embedded.node); }, us);
    add(
        read_name.c_str(), [&](State &s) { read_block(s, embedded.node, pattern); }, ms);
    add(
        write_name.c_str(), [&](State &s) { write_block(s, embedded.node, pattern); }, ms);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    jtag_close(&embedded.node);
    return reporter.save(out) ? 0 : 1;
}

// Runs this program again for the embedded side (reused: with an allocator
// that keeps its pages); answers whether it ended well, its figures in
// `reporter`.
bool run_embedded_side(char **argv, const BenchServer &dir, Reporter &reporter, bool reused) {
    const std::string out = dir.file("embedded.txt"), board = dir.file("embedded.json");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setenv("VYK_SERVER_BENCH_EMBEDDED", out.c_str(), 1);
        ::setenv("VYK_JTAG_SERVER", "embedded", 1);
        ::setenv("VYK_JTAG_SIM_BOARD", board.c_str(), 1);
        if (reused) {
            ::setenv("VYK_SERVER_BENCH_SUFFIX", "_reused", 1);
            ::setenv("GLIBC_TUNABLES", reused_tunables, 1);
        }
        ::execv("/proc/self/exe", argv);
        _exit(127);
    }
    if (reap(pid, Clock::now() + std::chrono::seconds(120)) != 0) return false;
    reporter.load(out);
    ::unlink(out.c_str());
    return true;
}

// ---- Many clients: processes, each on a chain of its own where the board has one ----
//
// N client processes (32, 128, 256) make jtag_command scans of 32 bits on a
// server whose board has as many chains as a board may have (16, the list
// capacity of a hardware list): client k works on chain k % 16, on a node of
// its own (instance k / 16), so that no two clients share a node and clients
// share a chain only beyond 16. The reference, measured in the same run and
// alternated with it: a bare ping-pong server (a thread per connection that
// takes each request whole and answers the reply frame) and as many client
// processes sending the very same frames. Each side is started once; the
// clients of each measurement start together, run a warm-up, then count the
// calls and time each in a window of their own clock. The server's RSS and
// thread count are read from /proc in the middle of the window.

constexpr size_t many_chains = 16, many_nodes = 16;
constexpr uint32_t many_node_memory = 4096;

// One measurement's options: --many_clients=on|off|only, --many_rounds=N,
// --many_seconds=S (the window of each measurement).
struct ManyOptions {
    enum { on, off, only } mode = on;
    int rounds = 5;
    double seconds = 1.0;
    std::vector<int> sizes{32, 128, 256};
};

// Takes this section's options out of the arguments left by benchmark::Initialize.
bool many_options(int &count, std::vector<char *> &args, ManyOptions &o) {
    int kept = 1;
    for (int i = 1; i < count; ++i) {
        const std::string a = args[size_t(i)];
        auto value = [&](const char *name) -> const char * {
            const std::string n = std::string("--") + name + "=";
            return a.compare(0, n.size(), n) == 0 ? args[size_t(i)] + n.size() : nullptr;
        };
        const char *mode = value("many_clients"), *rounds = value("many_rounds"),
                   *seconds = value("many_seconds"), *sizes = value("many_sizes");
        if (mode != nullptr) {
            const std::string m = mode;
            if (m == "on")
                o.mode = ManyOptions::on;
            else if (m == "off")
                o.mode = ManyOptions::off;
            else if (m == "only")
                o.mode = ManyOptions::only;
            else
                return false;
        } else if (rounds != nullptr) {
            o.rounds = std::atoi(rounds);
            if (o.rounds < 1) return false;
        } else if (seconds != nullptr) {
            o.seconds = std::atof(seconds);
            if (!(o.seconds > 0)) return false;
        } else if (sizes != nullptr) {
            o.sizes.clear();
            for (std::istringstream s(sizes); s.good();) {
                int n = 0;
                char comma;
                if (!(s >> n) || n < 1 || n > int(many_chains * many_nodes)) return false;
                o.sizes.push_back(n);
                s >> comma;
            }
        } else {
            args[size_t(kept++)] = args[size_t(i)];
            continue;
        }
    }
    count = kept;
    args[size_t(count)] = nullptr;
    return true;
}

std::string chain_name(size_t k) {
    char b[16];
    std::snprintf(b, sizeof b, "Many%02zu", k);
    return b;
}

// 16 chains, each of one device with 16 bus nodes (instances 0 to 15).
std::string many_board_json() {
    std::ostringstream s;
    s << R"({ "hardware": [)";
    for (size_t c = 0; c < many_chains; ++c) {
        s << (c ? "," : "") << R"( { "hardware_name": ")" << chain_name(c)
          << R"(", "port_name": "many-)" << c
          << R"(", "devices": [ { "device_id": "0x10001ffd", "device_name": "SIMDEV", "nodes": [)";
        for (size_t n = 0; n < many_nodes; ++n)
            s << (n ? "," : "") << R"( { "node_id": )" << n
              << R"(, "kind": "tovera", "version": 1, "instance": )" << n << R"(, "memory_size": )"
              << many_node_memory
              << R"(, "address_width": 32, "data_width": 32, "mode_width": 4, "latency": 3 })";
        s << " ] } ] }";
    }
    s << " ] }";
    return s.str();
}

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// What a client process is told, through its environment.
struct ManyClientArgs {
    std::string role;   // "library" or "ping_pong"
    std::string target; // the hardware name, or the ping-pong server's socket
    int instance = 0;
    std::string out;
    int ready_fd = -1, go_fd = -1;
    int64_t warm_ns = 0, window_ns = 0;
};

const char *env_or(const char *name, const char *absent = "") {
    const char *v = std::getenv(name);
    return v ? v : absent;
}

// A client process: sets up, says so, waits for the start, makes calls until
// the window's end and writes the number it completed in the window and the
// time of each begun in it (ns). `call()` makes one; `setup()` first.
template <class Setup, class Call>
int many_client_run(const ManyClientArgs &a, Setup &&setup, Call &&call) {
    const char ok = setup() ? '1' : '0';
    if (::write(a.ready_fd, &ok, 1) != 1 || ok != '1') return 1;
    int64_t start = 0;
    if (::read(a.go_fd, &start, sizeof start) != ssize_t(sizeof start)) return 1;
    ::close(a.go_fd);
    ::close(a.ready_fd);
    const int64_t t0 = start + a.warm_ns, t1 = t0 + a.window_ns;
    std::vector<uint32_t> times;
    times.reserve(1 << 16);
    uint64_t done = 0;
    for (int64_t begun = steady_ns(); begun < t1; begun = steady_ns()) {
        if (!call()) return 2;
        const int64_t ended = steady_ns();
        if (begun < t0) continue;
        times.push_back(uint32_t(std::min<int64_t>(ended - begun, UINT32_MAX)));
        if (ended <= t1) ++done;
    }
    std::ofstream f(a.out, std::ios::binary);
    f.write(reinterpret_cast<const char *>(&done), sizeof done);
    f.write(reinterpret_cast<const char *>(times.data()), std::streamsize(times.size() * 4));
    return f.flush() ? 0 : 3;
}

int many_library_client(const ManyClientArgs &a) {
    jtag_node node{};
    bool open = false;
    uint32_t written = 0x12345678, captured = 0;
    const int r = many_client_run(
        a,
        [&] {
            open = jtag_init(a.target.c_str(), nullptr, nullptr, nullptr, 2, a.instance,
                             "server_bench", 0, &node) == 0;
            return open;
        },
        [&] {
            return jtag_command(&node, command_instruction, command_length, &written, &captured) ==
                   0;
        });
    if (open) jtag_close(&node);
    return r;
}

int many_ping_pong_client(const ManyClientArgs &a) {
    const std::vector<Exchange> frames = command_frames();
    std::vector<uint8_t> in;
    int fd = -1;
    const int r = many_client_run(
        a,
        [&] {
            fd = protocol::connect_unix(a.target, 5000);
            return fd >= 0;
        },
        [&] {
            for (const Exchange &e : frames) {
                in.resize(e.reply.size());
                if (!send_all(fd, e.request) || !recv_all(fd, in)) return false;
            }
            return true;
        });
    if (fd >= 0) ::close(fd);
    return r;
}

// The bare ping-pong server: a thread per connection, until it is killed.
int many_ping_pong_server(const std::string &path) {
    const std::vector<Exchange> frames = command_frames();
    const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (l < 0 || path.size() >= sizeof a.sun_path) return 1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l, 512) != 0)
        return 1;
    for (;;) {
        const int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        std::thread([fd, &frames] { echo_frames(fd, frames); }).detach();
    }
}

// A process of this section (its role in VYK_SERVER_BENCH_ROLE), or -1 when
// this is none.
int many_role() {
    const std::string role = env_or("VYK_SERVER_BENCH_ROLE");
    if (role.empty()) return -1;
    if (role == "ping_pong_server") return many_ping_pong_server(env_or("VYK_SERVER_BENCH_SOCKET"));
    ManyClientArgs a;
    a.role = role;
    a.target = env_or("VYK_SERVER_BENCH_TARGET");
    a.instance = std::atoi(env_or("VYK_SERVER_BENCH_INSTANCE", "0"));
    a.out = env_or("VYK_SERVER_BENCH_OUT");
    if (std::sscanf(env_or("VYK_SERVER_BENCH_CLOCK"), "%d %d %" SCNd64 " %" SCNd64, &a.ready_fd,
                    &a.go_fd, &a.warm_ns, &a.window_ns) != 4)
        return 1;
    if (role == "library") return many_library_client(a);
    if (role == "ping_pong") return many_ping_pong_client(a);
    return 1;
}

// Starts this program again in `role` with `env` added; its pid, or -1.
pid_t spawn_self(const char *role, const std::vector<std::pair<std::string, std::string>> &env,
                 const char *log = nullptr) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (log != nullptr) std::freopen(log, "w", stderr);
    std::freopen("/dev/null", "w", stdout);
    ::setenv("VYK_SERVER_BENCH_ROLE", role, 1);
    for (const auto &[k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    char *argv[] = {const_cast<char *>("server_bench"), nullptr};
    ::execv("/proc/self/exe", argv);
    _exit(127);
}

// A server process of this section, stopped by its pid.
struct ManyServer {
    pid_t pid = -1;
    std::string socket;
    ~ManyServer() { stop(); }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        reap(pid, Clock::now() + std::chrono::seconds(3));
        pid = -1;
    }
    bool wait_ready(const std::string &log, std::string &why) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!answers(socket)) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                why = socket + ": the server ended at start: " + read_text(log);
                return false;
            }
            if (Clock::now() > deadline) {
                why = socket + ": no answer: " + read_text(log);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // VmRSS in KiB and Threads of /proc/PID/status.
    std::pair<double, double> rss_threads() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        double rss = 0, threads = 0;
        for (std::string line; std::getline(f, line);) {
            if (line.compare(0, 6, "VmRSS:") == 0) rss = std::atof(line.c_str() + 6);
            if (line.compare(0, 8, "Threads:") == 0) threads = std::atof(line.c_str() + 8);
        }
        return {rss, threads};
    }
};

struct ManyFigures {
    double calls_per_s = 0, p50_us = 0, p99_us = 0, rss_mib = 0, threads = 0;
};

// One measurement: `n` client processes of `role` against `server`.
bool many_measure(const std::string &dir, const char *role, int n, const ManyServer &server,
                  const ManyOptions &o, ManyFigures &f, std::string &why) {
    int ready[2], go[2];
    if (::pipe(ready) != 0) return why = "pipe", false;
    if (::pipe(go) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return why = "pipe", false;
    }
    const int64_t window_ns = int64_t(o.seconds * 1e9), warm_ns = 300000000;
    const std::string clock = std::to_string(ready[1]) + " " + std::to_string(go[0]) + " " +
                              std::to_string(warm_ns) + " " + std::to_string(window_ns);
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    std::fflush(nullptr);
    for (int k = 0; k < n; ++k) {
        outs.push_back(dir + "/out" + std::to_string(k));
        const bool library = std::string(role) == "library";
        const pid_t pid = spawn_self(
            role, {{"VYK_SERVER_BENCH_TARGET",
                    library ? chain_name(size_t(k) % many_chains) : server.socket},
                   {"VYK_SERVER_BENCH_INSTANCE", std::to_string(size_t(k) / many_chains)},
                   {"VYK_SERVER_BENCH_OUT", outs.back()},
                   {"VYK_SERVER_BENCH_CLOCK", clock},
                   {"VYK_JTAG_SERVER", "unix:" + server.socket}});
        if (pid < 0) break;
        pids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    // Every client set up, then all started at once.
    bool ok = int(pids.size()) == n;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int got = 0; ok && got < n;) {
        pollfd p{ready[0], POLLIN, 0};
        const int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        char c[512];
        ssize_t r = 0;
        if (left <= 0 || ::poll(&p, 1, left) <= 0 || (r = ::read(ready[0], c, sizeof c)) <= 0) {
            ok = false;
            why = std::string(role) + ": the clients did not all set up";
            break;
        }
        for (ssize_t i = 0; i < r; ++i)
            if (c[i] != '1') {
                ok = false;
                why = std::string(role) + ": a client failed to set up";
            }
        got += int(r);
    }
    const int64_t start = steady_ns() + 20000000;
    if (ok) {
        const std::vector<int64_t> starts(size_t(n), start);
        ok = ::write(go[1], starts.data(), starts.size() * sizeof start) ==
             ssize_t(starts.size() * sizeof start);
    }
    ::close(go[1]);
    ::close(ready[0]);
    if (ok) {
        std::this_thread::sleep_until(
            Clock::time_point(std::chrono::nanoseconds(start + warm_ns + window_ns / 2)));
        const auto [rss, threads] = server.rss_threads();
        f.rss_mib = rss / 1024;
        f.threads = threads;
    }
    const auto end =
        Clock::now() + std::chrono::nanoseconds(warm_ns + window_ns) + std::chrono::seconds(30);
    for (pid_t pid : pids)
        if (reap(pid, end) != 0 && ok) {
            ok = false;
            why = std::string(role) + ": a client failed";
        }
    std::vector<uint32_t> times;
    uint64_t done = 0;
    for (const std::string &out : outs) {
        std::ifstream in(out, std::ios::binary);
        uint64_t d = 0;
        if (ok && !in.read(reinterpret_cast<char *>(&d), sizeof d)) {
            ok = false;
            why = std::string(role) + ": a client wrote no figures";
        }
        done += d;
        for (uint32_t t; in.read(reinterpret_cast<char *>(&t), sizeof t);) times.push_back(t);
        ::unlink(out.c_str());
    }
    if (!ok) return false;
    if (times.empty()) return why = std::string(role) + ": no call in the window", false;
    auto at = [&](double q) {
        auto it = times.begin() + std::ptrdiff_t(q * double(times.size() - 1));
        std::nth_element(times.begin(), it, times.end());
        return double(*it) / 1e3;
    };
    f.calls_per_s = double(done) / o.seconds;
    f.p50_us = at(0.5);
    f.p99_us = at(0.99);
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The section: both servers started in the folder `dir`, made for them,
// every size measured `rounds` times on each side, the sides alternated;
// the medians printed, then each figure as a ratio to its reference.
bool many_clients(const std::string &dir, const ManyOptions &o, std::ostream &os) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
        std::fprintf(stderr, "server_bench: cannot make %s\n", dir.c_str());
        return false;
    }
    const std::string board = dir + "/board.json", log = dir + "/server.log",
                      pp_log = dir + "/ping_pong.log";
    bool ok = write_file(board, many_board_json());
    std::string why = ok ? "" : "cannot write " + board;
    std::map<std::pair<int, int>, std::vector<ManyFigures>> all; // (size, side)
    {
        ManyServer server, reference;
        server.socket = dir + "/server.sock";
        reference.socket = dir + "/ping_pong.sock";
        if (ok) {
            std::fflush(nullptr);
            server.pid = ::fork();
            if (server.pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                std::freopen(log.c_str(), "w", stderr);
                std::freopen("/dev/null", "w", stdout);
                ::execl(VYK_SERVER_PATH, VYK_SERVER_PATH, "--socket", server.socket.c_str(),
                        "--board", board.c_str(), "--max-clients", "1024",
                        static_cast<char *>(nullptr));
                _exit(127);
            }
            reference.pid =
                spawn_self("ping_pong_server", {{"VYK_SERVER_BENCH_SOCKET", reference.socket}},
                           pp_log.c_str());
            ok = server.pid > 0 && reference.pid > 0 && server.wait_ready(log, why) &&
                 reference.wait_ready(pp_log, why);
        }
        for (int r = 0; ok && r < o.rounds; ++r)
            for (int n : o.sizes)
                for (int i = 0; ok && i < 2; ++i) {
                    const int side = (r + i) % 2; // 0: the server, 1: the reference
                    ManyFigures f;
                    ok = many_measure(dir, side == 0 ? "library" : "ping_pong", n,
                                      side == 0 ? server : reference, o, f, why);
                    all[{n, side}].push_back(f);
                }
        server.stop();
        reference.stop();
    }
    for (const char *f :
         {"board.json", "server.log", "ping_pong.log", "server.sock", "ping_pong.sock"})
        ::unlink((dir + "/" + f).c_str());
    ::rmdir(dir.c_str());
    if (!ok) {
        std::fprintf(stderr, "server_bench: many clients: %s\n", why.c_str());
        return false;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "\nMany clients: processes of jtag_command (4 round trips) on a Unix socket, "
                  "client k on chain k %% %zu and a node of its own; %d rounds of %.1f s, "
                  "alternated, medians; %u cores\n",
                  many_chains, o.rounds, o.seconds, std::thread::hardware_concurrency());
    os << line;
    std::snprintf(line, sizeof line, "%-9s %-10s %10s %9s %9s %9s %8s\n", "clients", "side",
                  "calls/s", "p50 us", "p99 us", "RSS MiB", "threads");
    os << line;
    auto med = [&](int n, int side, double ManyFigures::*m) {
        std::vector<double> v;
        for (const ManyFigures &f : all[{n, side}]) v.push_back(f.*m);
        return median(v);
    };
    for (int n : o.sizes)
        for (int side = 0; side < 2; ++side) {
            std::snprintf(line, sizeof line, "%-9d %-10s %10.0f %9.1f %9.1f %9.1f %8.0f\n", n,
                          side == 0 ? "server" : "ping_pong",
                          med(n, side, &ManyFigures::calls_per_s),
                          med(n, side, &ManyFigures::p50_us), med(n, side, &ManyFigures::p99_us),
                          med(n, side, &ManyFigures::rss_mib), med(n, side, &ManyFigures::threads));
            os << line;
        }
    os << "\nMany clients, the server / the bare ping-pong with as many clients:\n";
    for (int n : o.sizes) {
        auto ratio = [&](double ManyFigures::*m) {
            const double ref = med(n, 1, m);
            return ref > 0 ? med(n, 0, m) / ref : 0;
        };
        const double tput = ratio(&ManyFigures::calls_per_s);
        const double p99_ms = med(n, 0, &ManyFigures::p99_us) / 1e3;
        std::snprintf(line, sizeof line,
                      "many%-4d throughput %5.3f (target at least 0.8: %s)  p50 %5.2f  p99 %5.2f",
                      n, tput, tput >= 0.8 ? "met" : "missed", ratio(&ManyFigures::p50_us),
                      ratio(&ManyFigures::p99_us));
        os << line;
        if (n == 256) {
            std::snprintf(line, sizeof line, " = %.3f ms (target at most 2 ms: %s)", p99_ms,
                          p99_ms <= 2 ? "met" : "missed");
            os << line;
        }
        std::snprintf(line, sizeof line, "  RSS %5.2f  threads %5.2f\n",
                      ratio(&ManyFigures::rss_mib), ratio(&ManyFigures::threads));
        os << line;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (const int role = many_role(); role >= 0) return role;
    // Each process runs every benchmark once a round, in random order, and
    // the rounds alternate the processes (this one, the embedded side, the
    // embedded side that reuses its memory), so that a change of the
    // machine's load touches both sides of a ratio alike; options given on
    // the command line come later and win. VYK_SERVER_BENCH_ROUNDS: how many
    // rounds (5).
    char repetitions[] = "--benchmark_repetitions=1";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> args{argv[0], repetitions, interleave};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    int count = int(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    ManyOptions many;
    if (!many_options(count, args, many)) {
        std::fprintf(stderr, "server_bench: --many_clients=on|off|only, --many_rounds=N, "
                             "--many_seconds=S, --many_sizes=N,N...\n");
        return 1;
    }
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (const char *out = std::getenv("VYK_SERVER_BENCH_EMBEDDED")) {
        const char *suffix = std::getenv("VYK_SERVER_BENCH_SUFFIX");
        return embedded_side(out, suffix ? suffix : "");
    }
    const char *rounds_text = std::getenv("VYK_SERVER_BENCH_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;

    BenchServer server;
    std::string why;
    if (!server.start(why)) {
        std::fprintf(stderr, "server_bench: %s\n", why.c_str());
        return 1;
    }
    if (many.mode == ManyOptions::only)
        return many_clients(server.file("many"), many, std::cout) ? 0 : 1;
    Reporter reporter;
    // The Unix socket first: a node found with no server filter is its.
    ::setenv("VYK_JTAG_SERVER", ("unix:" + server.file("server.sock") + "," + server.tcp()).c_str(),
             1);
    ::setenv("VYK_JTAG_SECRET_FILE", server.file("secret").c_str(), 1);
    const std::vector<uint8_t> pattern = make_pattern();
    Node served = open_node("Served", nullptr, pattern, why);
    Node tcp = open_node("Served", server.tcp().c_str(), pattern, why);
    if (!served.ready || !tcp.ready) {
        std::fprintf(stderr, "server_bench: %s\n", why.c_str());
        return 1;
    }
    PlainPeer plain_unix, plain_tcp;
    if (!plain_unix.start(false) || !plain_tcp.start(true)) {
        std::fprintf(stderr, "server_bench: cannot start the plain transfer's peers\n");
        return 1;
    }
    const auto lock_frames = lock_pair_frames(), scan_frames = command_frames();
    add(
        "lock_unlock/ping_pong", [&](State &s) { ping_pong(s, lock_frames); }, us);
    add(
        "lock_unlock/server", [&](State &s) { lock_pair(s, served); }, us);
    add(
        "command32/ping_pong", [&](State &s) { ping_pong(s, scan_frames); }, us);
    add(
        "command32/server", [&](State &s) { command(s, served.node); }, us);
    add(
        "read16M/server", [&](State &s) { read_block(s, served.node, pattern); }, ms);
    add(
        "read16M/tcp", [&](State &s) { read_block(s, tcp.node, pattern); }, ms);
    add(
        "write16M/server", [&](State &s) { write_block(s, served.node, pattern); }, ms);
    add(
        "write16M/tcp", [&](State &s) { write_block(s, tcp.node, pattern); }, ms);
    add(
        "transfer16M_out/unix", [&](State &s) { plain_transfer(s, plain_unix.fd(), 'o'); }, ms);
    add(
        "transfer16M_in/unix", [&](State &s) { plain_transfer(s, plain_unix.fd(), 'i'); }, ms);
    add(
        "transfer16M_out/tcp", [&](State &s) { plain_transfer(s, plain_tcp.fd(), 'o'); }, ms);
    add(
        "transfer16M_in/tcp", [&](State &s) { plain_transfer(s, plain_tcp.fd(), 'i'); }, ms);
    const int port = std::atoi(server.tcp().c_str() + server.tcp().rfind(':') + 1);
    for (int round = 0; round < rounds; ++round) {
        bool ok = true;
        auto sides = [&] {
            ok = ok && run_embedded_side(argv, server, reporter, round % 2 == 1) &&
                 run_embedded_side(argv, server, reporter, round % 2 == 0);
        };
        if (round % 2 == 0) sides();
        benchmark::RunSpecifiedBenchmarks(&reporter);
        if (round % 2 == 1) sides();
        if (!ok) {
            std::fprintf(stderr, "server_bench: the run of the embedded side failed\n");
            return 1;
        }
        if (!tool_round(reporter, server, round, why) ||
            !count_read_bytes(reporter, tcp.node, port)) {
            std::fprintf(stderr, "server_bench: %s\n", why.empty() ? "read failed" : why.c_str());
            return 1;
        }
    }
    reporter.GetOutputStream() << "\nTime through the server / bare ping-pong, or / embedded:\n";
    reporter.ratio("lock_unlock", "lock_unlock/server", "lock_unlock/ping_pong", 2);
    reporter.ratio("command32", "command32/server", "command32/ping_pong", 2);
    reporter.ratio("read16M", "read16M/server", "read16M/embedded", 3);
    reporter.ratio("read16M/tcp", "read16M/tcp", "read16M/embedded", 3);
    bulk_ratios(reporter);
    jtag_close(&served.node);
    jtag_close(&tcp.node);
    if (many.mode == ManyOptions::on &&
        !many_clients(server.file("many"), many, reporter.GetOutputStream()))
        return 1;
    benchmark::Shutdown();
    return 0;
}
