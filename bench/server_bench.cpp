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
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The bare ping-pong: each request frame over a Unix socket pair to a thread
// that takes it whole and answers with the reply frame, nothing else done.
void ping_pong(benchmark::State &state, const std::vector<Exchange> &frames) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return state.SkipWithError("socketpair failed");
    std::thread echo([fd = fds[1], &frames] {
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
    });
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

} // namespace

int main(int argc, char **argv) {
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
    benchmark::Shutdown();
    return 0;
}
