// SPDX-License-Identifier: Apache-2.0
// vyk-soak: every kind of client of one vyk-jtag-server at once, with
// hostile parties, for a bounded time, and a checker of what they saw.
//
//   vyk-soak [--seconds S] [--seed N] [--clients N] [--quiet]
//
// One seed chooses everything (who runs when, which range, which data, which
// fault): it is printed first, and again with the tail of the event log when
// a check fails, so that `--seed N` replays the same schedule (as far as the
// OS's scheduling allows). The last line is "N passed, M failed"; the exit
// status is 0 when every check passed.
//
// The scheduler is this process's one thread: every client runs in a child
// (forked, or a program), so that a client can be killed mid-call, stopped
// and resumed, and so that fork never copies a process with threads. The
// peers run in children of their own, started before anything else.
//
// Every client owns its ranges: the soak keeps the data each range must
// hold, the child checks every read against the copy it inherited and says
// how it ended in its exit status; every failure must be explained by what
// the soak did at the time (a refusing or garbled peer, a peer it killed, a
// remote_bitbang session holding the chain, a lock held by a stopped tool),
// and a success with wrong bits is always a finding.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "drivers/bitbang.hpp"
#include "drivers/library.hpp"
#include "drivers/openocd.hpp"
#include "drivers/python.hpp"
#include "drivers/tool.hpp"
#include "peer_support.hpp"
#include "server_support.hpp"
#include "tool_run.hpp"

namespace {

// SIGINT, SIGTERM or SIGHUP: the run ends early and stops everything it
// started, as at its time (a second such signal ends the soak at once).
volatile std::sig_atomic_t stop_signal = 0;
void note_stop(int sig) { stop_signal = sig; }

using namespace std::chrono_literals;
using namespace vyk_test;
using namespace vyk_test::drivers;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// ---- the run's options, clock, randomness and event log ------------------

struct Options {
    int seconds = 20;
    uint64_t seed = 0;
    int clients = 4; // library clients, each on a bus node of its own
    bool quiet = false;
    std::string log_copy; // --log FILE: the server's log is copied there at the end
};

Clock::time_point t0;
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// One stream of choices per slot, each from the seed: a slot's k-th
// operation (its data, its range, its gap before it) is the same in every
// run of a seed, whenever the others' operations end.
std::mt19937_64 slot_rng[32];
std::mt19937_64 *rng_now = &slot_rng[0];
void use(int slot) { rng_now = &slot_rng[slot]; }
uint64_t next_random() { return (*rng_now)(); }
uint64_t pick(uint64_t n) { return n == 0 ? 0 : next_random() % n; }
bool chance(int percent) { return int(pick(100)) < percent; }
long long now_ms();
// Whether the slot's next operation is due: the gap after the last one is
// drawn once from the slot's stream (uniform, a mean of 200 / percent ms).
long long due_at[32];
bool due(int slot, int percent) {
    use(slot);
    if (due_at[slot] == 0) due_at[slot] = now_ms() + 1 + long(pick(uint64_t(400 / percent)));
    if (now_ms() < due_at[slot]) return false;
    due_at[slot] = 0;
    return true;
}
std::vector<uint8_t> random_data(size_t n) {
    std::vector<uint8_t> d(n);
    for (auto &b : d) b = uint8_t(next_random());
    return d;
}
std::string hex(const std::vector<uint8_t> &d, const char *sep = " ") {
    std::string s;
    char b[4];
    for (size_t i = 0; i < d.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        if (i) s += sep;
        s += b;
    }
    return s;
}

std::deque<std::string> events;
bool quiet = false;
void event(const std::string &what) {
    std::ostringstream s;
    s << "[" << now_ms() << " ms] " << what;
    events.push_back(s.str());
    if (events.size() > 400) events.pop_front();
}

// Findings: what a check saw that must never be.
std::map<std::string, std::vector<std::string>> findings;
void finding(const std::string &check, const std::string &what) {
    findings[check].push_back(what);
    event("FINDING " + check + ": " + what);
    std::fprintf(stderr, "vyk-soak: finding (%s) at %lld ms: %s\n", check.c_str(), now_ms(),
                 what.c_str());
}

// ---- the child's answer ---------------------------------------------------
// A library child's exit status: 0 ok; else step * 8 + class, the class of
// the library's status (or of a check of the child's own).
enum Class {
    ok_class = 0,
    wrong_data = 1,
    scan_error = 2,
    lock_error = 3,
    node_error = 4,
    other_error = 5,
    short_stream = 6
};
int answer(int step, int rc) {
    const int c = rc == JTAG_ERR_SCAN   ? scan_error
                  : rc == JTAG_ERR_LOCK ? lock_error
                  : rc == JTAG_ERR_NODE ? node_error
                                        : other_error;
    return step * 8 + c;
}
int wrong(int step) { return step * 8 + wrong_data; }
const char *class_name(int c) {
    static const char *n[] = {"ok",
                              "wrong data",
                              "JTAG_ERR_SCAN",
                              "JTAG_ERR_LOCK",
                              "JTAG_ERR_NODE",
                              "another status",
                              "stream lost bytes"};
    return c >= 0 && c <= 6 ? n[c] : "?";
}

// ---- what each range must hold ---------------------------------------------

struct Range {
    uint32_t address = 0;
    std::vector<uint8_t> data; // what it holds when `known`
    bool known = false;
};

// A bus node and the ranges of its one owner.
struct BusNode {
    int instance = 0;
    std::vector<Range> ranges;
};

BusNode make_node(int instance, uint32_t base, int ranges, size_t size) {
    BusNode n;
    n.instance = instance;
    for (int i = 0; i < ranges; ++i)
        n.ranges.push_back({base + uint32_t(i) * 0x100, std::vector<uint8_t>(size), true});
    return n; // unwritten memory reads 0
}

// Library bodies, run in the child. Each opens its node, does its work and
// closes it; the answer as above.
int open_bus(jtag_node &node, int instance, const char *name) {
    const int rc = jtag_init(nullptr, nullptr, nullptr, nullptr, library_ops::tovera_type, instance,
                             name, 0, &node);
    if (rc != 0) return answer(1, rc);
    const int s = jtag_tovera_init(&node);
    if (s != 0) {
        jtag_close(&node);
        return answer(2, s);
    }
    return 0;
}
// Writes `data` at the range (when `write`), then reads every range in
// `check` and compares it with its copy, `rounds` times.
int bus_body(int instance, const char *name, const Range *target, const std::vector<uint8_t> &data,
             const std::vector<Range> &check, int rounds) {
    jtag_node node{};
    if (int r = open_bus(node, instance, name)) return r;
    int result = 0;
    if (target) {
        const int rc = jtag_tovera_write(&node, target->address, data.data(), int32_t(data.size()));
        if (rc != 0) result = answer(3, rc);
    }
    for (int k = 0; k < rounds && result == 0; ++k) {
        for (const Range &r : check) {
            std::vector<uint8_t> back(r.data.size());
            const int rc = jtag_tovera_read(&node, r.address, back.data(), int32_t(back.size()));
            if (rc != 0) {
                result = answer(4, rc);
                break;
            }
            if (back != r.data) {
                result = wrong(5);
                break;
            }
        }
    }
    const int rc = jtag_close(&node);
    if (rc != 0 && result == 0) result = answer(6, rc);
    return result;
}

// The loopback stream: every byte sent comes back, in order.
int stream_body(int instance, const std::vector<uint8_t> &data) {
    jtag_node node{};
    int rc = jtag_init(nullptr, nullptr, nullptr, nullptr, library_ops::brennic_type, instance,
                       "soak-stream", 0, &node);
    if (rc != 0) return answer(1, rc);
    int result = 0;
    if ((rc = jtag_brennic_init(&node)) != 0) result = answer(2, rc);
    std::vector<uint8_t> got;
    size_t sent = 0;
    for (int tries = 0; result == 0 && got.size() < data.size() && tries < 2000; ++tries) {
        const int32_t n = int32_t(std::min<size_t>(data.size() - sent, 16));
        uint8_t in[64];
        int32_t received = 0, flag = -1;
        rc = jtag_brennic_transfer(&node, n > 0 ? data.data() + sent : nullptr, n, in, 32,
                                   &received, &flag);
        if (rc != 0) {
            result = answer(3, rc);
            break;
        }
        got.insert(got.end(), in, in + received);
        if (n > 0 && flag >= 0) {
            sent += size_t(flag);
            if ((rc = jtag_brennic_clearstall(&node)) != 0) result = answer(4, rc);
        } else {
            sent += size_t(std::max(n, 0));
        }
    }
    if (result == 0) {
        if (got.size() < data.size())
            result = 5 * 8 + short_stream;
        else if (std::vector<uint8_t>(got.begin(), got.begin() + long(data.size())) != data)
            result = wrong(5);
    }
    rc = jtag_close(&node);
    if (rc != 0 && result == 0) result = answer(6, rc);
    return result;
}

// A parallel I/O node with a port peer: a write of the inputs and a read of
// the outputs succeed.
int pio_body(int instance) {
    jtag_node node{};
    int rc = jtag_init(nullptr, nullptr, nullptr, nullptr, library_ops::pio_type, instance,
                       "soak-pio", 0, &node);
    if (rc != 0) return answer(1, rc);
    int result = 0;
    uint8_t v[8] = {1, 2, 3, 4, 0, 0, 0, 0}, out[8] = {};
    if ((rc = jtag_pio_init(&node)) != 0)
        result = answer(2, rc);
    else if ((rc = jtag_pio_write_inputs(&node, v)) != 0)
        result = answer(3, rc);
    else if ((rc = jtag_pio_read_outputs(&node, out)) != 0)
        result = answer(4, rc);
    rc = jtag_close(&node);
    if (rc != 0 && result == 0) result = answer(6, rc);
    return result;
}

// The library's own diagnostics of a child (a failed scan's line) go to
// dir/library.err, not among the soak's lines.
std::string library_err = "/dev/null";
std::function<int()> quietly(std::function<int()> body) {
    return [body] {
        const int fd = ::open(library_err.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            ::close(fd);
        }
        return body();
    };
}

// ---- /proc figures of the server ---------------------------------------------

long rss_kib(pid_t pid) {
    const std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}
int open_fds(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// ---- the job of a slot: one client operation in a child --------------------

struct Job {
    std::string what;
    long long start = 0;
    bool stopped = false;
    std::unique_ptr<LibraryClient> lib;
    std::unique_ptr<ToolClient> tool;
    std::unique_ptr<PythonClient> py;
    std::unique_ptr<OpenOcdSession> ocd;
    bool done() {
        return lib ? lib->done() : tool ? tool->done() : py ? py->done() : ocd ? ocd->done() : true;
    }
    pid_t pid() const {
        return lib ? lib->pid() : tool ? tool->pid() : py ? py->pid() : ocd ? ocd->pid() : -1;
    }
    Outcome finish(std::chrono::milliseconds bound) {
        return lib    ? lib->finish(bound)
               : tool ? tool->finish(bound)
               : py   ? py->finish(bound)
               : ocd  ? ocd->finish(bound)
                      : Outcome{};
    }
    void stop() {
        if (lib) lib->stop();
        if (tool) tool->stop();
        if (py) py->stop();
        if (ocd) ocd->stop();
    }
};

// An interval of something that explains failures (a session on a chain,
// a peer down, a tool stopped).
struct Interval {
    long long from, to; // to: -1 while it lasts
    bool overlaps(long long a, long long b) const { return from <= b && (to < 0 || to >= a); }
};
bool any_overlap(const std::vector<Interval> &v, long long a, long long b) {
    for (const auto &i : v)
        if (i.overlaps(a, b)) return true;
    return false;
}

struct Kind {
    long ok = 0, explained = 0, unexplained = 0;
};

class Soak {
public:
    explicit Soak(const Options &o) : opt_(o) {}
    int run();

private:
    // setup
    void start_peers();
    std::string board_json();
    bool start_server();
    json status();
    // the slots
    void schedule();
    void poll_status();
    void start_lib(size_t i);
    void end_lib(size_t i, const Outcome &o, Job &j);
    void judge_library(const std::string &kind, const Outcome &o, const Job &j,
                       const std::function<bool(int cls)> &explained);
    void finish_all();
    void final_checks();
    // counters
    Kind &kind(const std::string &k) { return kinds_[k]; }

    Options opt_;
    std::unique_ptr<TempDir> dir_;
    std::string secret_, rbb_b_, rbb_c_;
    uint64_t raw_sessions_ = 0;
    std::unique_ptr<Process> server_;
    std::string status_path_, log_path_;
    int tcp_port_ = -1;
    std::vector<std::unique_ptr<Child>> peers_;
    std::unique_ptr<Child> dying_peer_;
    long long dying_back_at_ = -1, dying_last_scan_ = 0;
    std::vector<Interval> dying_down_, session_b_, session_c_, tool_stopped_, silent_;
    std::map<std::string, Kind> kinds_;

    // library clients on bus nodes of their own (chain A)
    std::vector<BusNode> lib_nodes_;
    std::vector<std::unique_ptr<Job>> lib_jobs_;
    std::vector<int> lib_target_; // the range a job writes, -1 none
    std::vector<std::vector<uint8_t>> lib_data_;
    // the others
    BusNode tool_node_, py_node_, tcp_node_, visitor_node_, victim_node_;
    std::unique_ptr<Job> tool_job_, waiter_job_, term_job_, py_job_, tcp_job_, visitor_job_,
        victim_job_, ocd_job_, raw_job_, peerlib_job_, stream_job_, pio_job_, hostile_job_;
    int tool_target_ = -1, py_target_ = -1, tcp_target_ = -1, visitor_target_ = -1;
    std::vector<uint8_t> tool_data_, py_data_, tcp_data_, visitor_data_, term_input_;
    std::string tool_op_;
    bool draining_ = false; // the run is over: judge what ends, start nothing
    long long stop_until_ = -1, victim_kill_at_ = -1;
    pid_t victim_pid_ = 0;
    long long interrupted_at_ = -1; // ms, when a signal ended the run early
    long long victim_gone_by_ = -1;
    uint32_t ocd_value_ = 0;
    int peer_window_ = 0;
    uint64_t refused_c_ = 0, refused_b_ = 0;
    // server figures
    long rss_start_ = 0, rss_max_ = 0, rss_end_ = 0, rss_warm_ = 0;
    int fds_start_ = 0, fds_max_ = 0, fds_end_ = 0;
    long long last_status_ = 0;
    long checks_passed_ = 0, checks_failed_ = 0;
    std::vector<std::string> check_lines_;
};

// ---- peers -------------------------------------------------------------------

// A peer in a child of its own, which serves until it is killed.
std::unique_ptr<Child> peer_child(const std::string &path, TestPeer::Mode mode, int late_ms = 0) {
    auto c = std::make_unique<Child>([path, mode, late_ms] {
        TestPeer peer(path, mode);
        peer.late_ms = late_ms;
        peer.port_value = 0x5a5a;
        sigset_t none;
        sigemptyset(&none);
        for (;;) sigsuspend(&none); // until SIGKILL
        return 0;
    });
    eventually([&] { return ::access(path.c_str(), F_OK) == 0; }, 5000ms);
    return c;
}

enum Window { good_window, late_window, refusing_window, garbage_window, dying_window, windows };
const uint32_t window_base[windows] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000};
const char *window_name[windows] = {"good", "late", "refusing", "garbage", "dying"};

void Soak::start_peers() {
    peers_.push_back(peer_child(dir_->file("good.peer"), TestPeer::Mode::good));
    peers_.push_back(peer_child(dir_->file("late.peer"), TestPeer::Mode::late, 150));
    peers_.push_back(peer_child(dir_->file("refusing.peer"), TestPeer::Mode::refuse));
    peers_.push_back(peer_child(dir_->file("garbage.peer"), TestPeer::Mode::wrong_length));
    peers_.push_back(peer_child(dir_->file("ocd.peer"), TestPeer::Mode::refuse));
    peers_.push_back(peer_child(dir_->file("port.peer"), TestPeer::Mode::good));
    dying_peer_ = peer_child(dir_->file("dying.peer"), TestPeer::Mode::good);
}

// The board: chain A (library clients, tool, Python, peers, streams, ports),
// chain B (the TCP client, and raw remote_bitbang clients), chain C (OpenOCD
// sessions on a bus node whose low range is theirs, a library client that
// visits its own range now and then, and a window whose peer refuses).
std::string Soak::board_json() {
    auto bus = [](int instance, json extra = json::object()) {
        json n = {{"kind", "tovera"},     {"type", 2},
                  {"version", 1},         {"instance", instance},
                  {"memory_size", 65536}, {"address_width", 32},
                  {"data_width", 32},     {"mode_width", 4},
                  {"latency", 3}};
        n.update(extra);
        return n;
    };
    json a = json::array();
    for (int i = 0; i < opt_.clients; ++i) a.push_back(bus(i));
    a.push_back(bus(10));
    a.push_back(bus(11));
    a.push_back(bus(12));
    json wins = json::array();
    const char *peer_file[windows] = {"good.peer", "late.peer", "refusing.peer", "garbage.peer",
                                      "dying.peer"};
    for (int w = 0; w < windows; ++w)
        wins.push_back({{"base", window_base[w]},
                        {"size", 0x100},
                        {"peer", "unix:" + dir_->file(peer_file[w])},
                        {"timeout_ms", 1000}});
    a.push_back(bus(13, {{"windows", wins}, {"memory_size", 0x100000}}));
    a.push_back(bus(14));
    a.push_back({{"kind", "brennic"}, {"type", 1}, {"version", 1}, {"instance", 0}});
    a.push_back({{"kind", "brennic"}, {"type", 1}, {"version", 1}, {"instance", 1}});
    a.push_back({{"kind", "pio"},
                 {"type", 3},
                 {"instance", 0},
                 {"outputs_width", 16},
                 {"inputs_width", 16},
                 {"loopback", true}});
    a.push_back({{"kind", "pio"},
                 {"type", 3},
                 {"instance", 1},
                 {"outputs_width", 16},
                 {"inputs_width", 16},
                 {"peer", "unix:" + dir_->file("port.peer")},
                 {"timeout_ms", 1000}});
    json c_window = json::array({{{"base", 0x1000},
                                  {"size", 0x100},
                                  {"peer", "unix:" + dir_->file("ocd.peer")},
                                  {"timeout_ms", 1000}}});
    json board = {
        {"hardware",
         {{{"hardware_name", "SoakA"},
           {"port_name", "soak-0"},
           {"server_name", "localhost"},
           {"devices", {{{"device_id", "0x10001ffd"}, {"device_name", "SIMDEV"}, {"nodes", a}}}}},
          {{"hardware_name", "SoakB"},
           {"port_name", "soak-1"},
           {"server_name", "localhost"},
           {"devices",
            {{{"device_id", "0x10004ffd"}, {"device_name", "SIMDEVB"}, {"nodes", {bus(20)}}}}}},
          {{"hardware_name", "SoakC"},
           {"port_name", "soak-2"},
           {"server_name", "localhost"},
           {"devices",
            {{{"device_id", "0x10005ffd"},
              {"device_name", "SIMDEVC"},
              {"nodes", {bus(30, {{"windows", c_window}})}}}}}}}}};
    return board.dump(2);
}

bool Soak::start_server() {
    const std::string board = dir_->file("board.json");
    write_file(board, board_json());
    secret_ = secret_file(*dir_, "secret", "soak-" + std::to_string(opt_.seed));
    rbb_b_ = dir_->file("rbb-b.sock");
    rbb_c_ = dir_->file("rbb-c.sock");
    status_path_ = dir_->file("status.json");
    log_path_ = dir_->file("server.log");
    const std::string sock = dir_->file("server.sock");
    server_ = std::make_unique<Process>(
        std::vector<std::string>{server_path, "--socket", sock, "--board", board, "--status-file",
                                 status_path_, "--listen", "127.0.0.1:0", "--secret-file", secret_,
                                 "--remote-bitbang", "1=unix:" + rbb_b_, "--remote-bitbang",
                                 "2=unix:" + rbb_c_, "--max-clients", "24"},
        std::vector<std::string>{}, dir_->file("server.out"), log_path_);
    if (!eventually([&] { return socket_answers(sock); }, 20000ms)) return false;
    eventually(
        [&] {
            std::smatch m;
            const std::string text = read_file(log_path_);
            static const std::regex re("listening on [0-9.]+:([0-9]+)");
            if (std::regex_search(text, m, re)) tcp_port_ = std::stoi(m[1]);
            return tcp_port_ > 0;
        },
        10000ms);
    set_env("VYK_JTAG_SERVER=unix:" + sock);
    set_env("VYK_JTAG_LOCK_WAIT=30");
    return tcp_port_ > 0;
}

json Soak::status() {
    auto read = [&] {
        json j = json::parse(read_file(status_path_), nullptr, false);
        return j.is_object() ? j : json();
    };
    const json before = read();
    const uint64_t seen = before.is_null() ? 0 : before.value("sequence", uint64_t(0));
    if (server_->poll() >= 0) return json();
    kill(server_->pid(), SIGUSR1);
    json now;
    eventually(
        [&] {
            now = read();
            return !now.is_null() && now.value("sequence", uint64_t(0)) > seen;
        },
        5000ms);
    return now.is_null() || now.value("sequence", uint64_t(0)) <= seen ? json() : now;
}

// ---- judging a library child -----------------------------------------------------

void Soak::judge_library(const std::string &k, const Outcome &o, const Job &j,
                         const std::function<bool(int)> &explained) {
    const int cls = o.status == Status::failed ? o.code % 8 : -1;
    std::ostringstream s;
    s << k << " " << j.what << ": " << status_name(o.status);
    if (o.status == Status::failed) s << " at step " << o.code / 8 << " with " << class_name(cls);
    event(s.str());
    if (o.ok()) {
        ++kind(k).ok;
    } else if (o.status == Status::failed && cls != wrong_data && cls != short_stream &&
               explained(cls)) {
        ++kind(k).explained;
    } else {
        ++kind(k).unexplained;
        finding(cls == wrong_data     ? "no wrong data"
                : cls == short_stream ? "nothing lost"
                                      : "every failure explained",
                s.str());
    }
}

// ---- the schedule ----------------------------------------------------------------

void Soak::start_lib(size_t i) {
    auto j = std::make_unique<Job>();
    BusNode &n = lib_nodes_[i];
    j->start = now_ms();
    const Range *target = nullptr;
    std::vector<Range> check;
    lib_target_[i] = -1;
    const int r = int(pick(n.ranges.size()));
    if (!n.ranges[size_t(r)].known || chance(50)) {
        lib_target_[i] = r;
        lib_data_[i] = random_data(n.ranges[size_t(r)].data.size());
        target = &n.ranges[size_t(r)];
        Range written = *target;
        written.data = lib_data_[i];
        check.push_back(written);
    }
    for (const auto &q : n.ranges)
        if (q.known && (target == nullptr || &q != target) && chance(40)) check.push_back(q);
    const int rounds = 1 + int(pick(3));
    j->what = "node " + std::to_string(n.instance) + (target ? " write 0x" : " read") +
              (target ? std::to_string(target->address) : "") + " checks " +
              std::to_string(check.size());
    const int instance = n.instance;
    const std::vector<uint8_t> data = lib_data_[i];
    const bool writes = target != nullptr;
    const Range t = writes ? *target : Range{};
    j->lib = std::make_unique<LibraryClient>();
    j->lib->start({}, quietly([instance, writes, t, data, check, rounds] {
                      return bus_body(instance, "soak-lib", writes ? &t : nullptr, data, check,
                                      rounds);
                  }));
    lib_jobs_[i] = std::move(j);
}

void Soak::end_lib(size_t i, const Outcome &o, Job &j) {
    BusNode &n = lib_nodes_[i];
    judge_library("library", o, j,
                  [](int) { return false; }); // nothing on chain A excuses a library client
    if (lib_target_[i] >= 0) {
        Range &r = n.ranges[size_t(lib_target_[i])];
        if (o.ok()) {
            r.data = lib_data_[i];
            r.known = true;
        } else {
            r.known = false;
        }
    }
}

// The tool's operations on its node; a stopped dump and a waiter.
std::vector<std::string> node_args(int type, int instance) {
    return {"--type", std::to_string(type), "--instance", std::to_string(instance)};
}

void Soak::schedule() {
    const long long now = now_ms();
    const std::string tool_node = std::to_string(tool_node_.instance);
    auto args_with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    // Library clients.
    for (size_t i = 0; i < lib_nodes_.size(); ++i) {
        if (lib_jobs_[i] && lib_jobs_[i]->done()) {
            Outcome o = lib_jobs_[i]->finish(0ms);
            end_lib(i, o, *lib_jobs_[i]);
            lib_jobs_[i].reset();
        }
        if (!draining_ && !lib_jobs_[i]) {
            use(int(i));
            start_lib(i);
        }
    }

    // The peers' client: the windows of each peer.
    if (peerlib_job_ && peerlib_job_->done()) {
        Outcome o = peerlib_job_->finish(0ms);
        const int w = peer_window_;
        const long long a = peerlib_job_->start, b = now;
        const bool must_fail = w == refusing_window || w == garbage_window;
        (void)a;
        if (must_fail && o.ok()) {
            ++kind("peer windows").unexplained;
            finding("every failure explained",
                    std::string("a read of the ") + window_name[w] + " peer's window succeeded");
        } else {
            judge_library("peer windows", o, *peerlib_job_, [&](int cls) {
                // The dying peer: down during the scan, or down since the
                // window's last scan (the board finds the old connection
                // lost at the first scan after the peer came back).
                return cls == scan_error &&
                       (must_fail ||
                        (w == dying_window && any_overlap(dying_down_, dying_last_scan_, b)));
            });
        }
        if (w == dying_window) dying_last_scan_ = a;
        peerlib_job_.reset();
    }
    if (!draining_ && !peerlib_job_) {
        use(10);
        peer_window_ = int(pick(windows));
        auto j = std::make_unique<Job>();
        j->start = now;
        j->what = std::string("window ") + window_name[peer_window_];
        Range r{window_base[peer_window_] + uint32_t(pick(8)) * 16, random_data(16), true};
        j->lib = std::make_unique<LibraryClient>();
        j->lib->start({}, quietly([r] { return bus_body(13, "soak-peers", &r, r.data, {r}, 1); }));
        peerlib_job_ = std::move(j);
    }

    // The stream loopback and the port peer.
    if (stream_job_ && stream_job_->done()) {
        Outcome o = stream_job_->finish(0ms);
        judge_library("stream", o, *stream_job_, [](int) { return false; });
        stream_job_.reset();
    }
    if (!draining_ && !stream_job_) {
        use(11);
        auto j = std::make_unique<Job>();
        j->start = now;
        const auto d = random_data(1 + pick(200));
        j->what = "loopback of " + std::to_string(d.size()) + " bytes";
        j->lib = std::make_unique<LibraryClient>();
        j->lib->start({}, quietly([d] { return stream_body(0, d); }));
        stream_job_ = std::move(j);
    }
    if (pio_job_ && pio_job_->done()) {
        Outcome o = pio_job_->finish(0ms);
        judge_library("pio", o, *pio_job_, [](int) { return false; });
        pio_job_.reset();
    }
    if (!draining_ && !pio_job_ && due(12, 20)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        j->what = "port peer write and read";
        j->lib = std::make_unique<LibraryClient>();
        j->lib->start({}, quietly([] { return pio_body(1); }));
        pio_job_ = std::move(j);
    }

    // The TCP client on chain B, which raw remote_bitbang sessions share.
    if (tcp_job_ && tcp_job_->done()) {
        Outcome o = tcp_job_->finish(0ms);
        const long long a = tcp_job_->start;
        judge_library("tcp", o, *tcp_job_, [&](int cls) {
            // A session on the chain, or the handshake bound full of silent peers.
            return ((cls == lock_error || cls == node_error) && any_overlap(session_b_, a, now)) ||
                   (cls == other_error && any_overlap(silent_, a, now));
        });
        if (tcp_target_ >= 0) {
            Range &r = tcp_node_.ranges[size_t(tcp_target_)];
            r.known = o.ok();
            if (o.ok()) r.data = tcp_data_;
        }
        tcp_job_.reset();
    }
    if (!draining_ && !tcp_job_ && due(13, 30)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        tcp_target_ = int(pick(tcp_node_.ranges.size()));
        tcp_data_ = random_data(32);
        Range w = tcp_node_.ranges[size_t(tcp_target_)];
        w.data = tcp_data_;
        std::vector<Range> check{w};
        for (const auto &q : tcp_node_.ranges)
            if (q.known && q.address != w.address) check.push_back(q);
        j->what = "node 20 write and check " + std::to_string(check.size());
        auto c = std::make_unique<TcpClient>();
        c->start(tcp_port_, secret_,
                 [w, check] { return bus_body(20, "soak-tcp", &w, w.data, check, 1); });
        j->lib = std::move(c);
        tcp_job_ = std::move(j);
    }

    // Raw remote_bitbang sessions on chain B: IDCODE scans, every other one
    // after a node read that TRST cuts.
    if (raw_job_ && raw_job_->done()) {
        Outcome o = raw_job_->finish(0ms);
        session_b_.back().to = now;
        event("raw remote_bitbang " + raw_job_->what + ": " + status_name(o.status) + " code " +
              std::to_string(o.code));
        if (o.ok()) {
            ++kind("remote_bitbang").ok;
        } else {
            // Refused after waiting for the library's clients, or closed as a
            // second client of the endpoint: the server counts the refusals.
            const json st = status();
            const uint64_t refused =
                st.is_null() ? 0 : st["remote_bitbang"][0].value("refused", uint64_t(0));
            if (o.code == 2 && refused > refused_b_) {
                ++kind("remote_bitbang").explained;
            } else {
                ++kind("remote_bitbang").unexplained;
                finding(o.code == 1 ? "no wrong data" : "every failure explained",
                        "raw remote_bitbang IDCODE scan: code " + std::to_string(o.code));
            }
            if (!st.is_null()) refused_b_ = refused;
        }
        raw_job_.reset();
    }
    if (!draining_ && !raw_job_ && due(14, 10)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        // Every other session first cuts a read of the bus node by TRST
        // (a read: the node's memory is the TCP client's).
        const bool cut = ++raw_sessions_ % 2 == 0;
        j->what = cut ? "IDCODE scan after a node read cut by TRST" : "IDCODE scan";
        const std::string path = rbb_b_;
        j->lib = std::make_unique<LibraryClient>();
        j->lib->start({}, quietly([path, cut] {
                          RawBitbang raw(path);
                          if (cut && !raw.send(rbb_node_scan_cut_by_trst(10, 2, 45, 1))) return 2;
                          const Outcome o = raw.read_idcodes(2, 15000ms);
                          if (o.status == Status::ok)
                              return rbb_word(o.out, 0) == 0x10004ffdu && rbb_word(o.out, 32) == 0u
                                         ? 0
                                         : 1;
                          return 2;
                      }));
        session_b_.push_back({now, -1});
        raw_job_ = std::move(j);
    }

    // OpenOCD on chain C: IDCODEs, the node recipe on its own range, and a
    // read of the window whose peer refuses.
    if (ocd_job_ && ocd_job_->done()) {
        Outcome o = ocd_job_->finish(0ms);
        session_c_.back().to = now;
        const json st = status();
        const uint64_t refused =
            st.is_null() ? refused_c_ : st["remote_bitbang"][1].value("refused", uint64_t(0));
        char want[64];
        std::snprintf(want, sizeof want, "READ 08 %08x", ocd_value_);
        const bool found = o.out.find("tap/device found: 0x10005ffd") != std::string::npos;
        const bool read_back = o.out.find(want) != std::string::npos;
        const bool failed_scan = o.out.find("FAILED 00 00000000") != std::string::npos;
        event("openocd " + ocd_job_->what + ": " + status_name(o.status));
        if (o.status == Status::skipped) {
            ++kind("openocd").explained;
        } else if (o.ok() && found && read_back && failed_scan) {
            ++kind("openocd").ok;
        } else if (!o.ok() && refused > refused_c_) {
            ++kind("openocd").explained;
        } else {
            ++kind("openocd").unexplained;
            std::string tail = o.out.size() > 600 ? o.out.substr(o.out.size() - 600) : o.out;
            finding(o.ok() ? "no wrong data" : "every failure explained",
                    std::string("openocd session: ") + status_name(o.status) +
                        (found ? "" : ", no IDCODE") + (read_back ? "" : ", read back wrong") +
                        (failed_scan ? "" : ", failed scan not 0") + ": " + tail);
        }
        refused_c_ = refused;
        ocd_job_.reset();
    }
    if (!draining_ && !ocd_job_ && have_openocd() && due(15, 10)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        ocd_value_ = uint32_t(next_random());
        const uint32_t address = 0x40 + 4 * uint32_t(pick(16));
        char body[1200];
        std::snprintf(body, sizeof body,
                      "jtag newtap sim tap -irlen 10 -expected-id 0x10005ffd\n"
                      "init\n"
                      "proc node {vir} { irscan sim.tap 2; drscan sim.tap 16 [expr {$vir << 4}]; "
                      "irscan sim.tap 0 }\n"
                      "proc address {a} { node 0; drscan sim.tap 32 $a }\n"
                      "address 0x%x; node 1; drscan sim.tap 1 1 32 0x%08x\n"
                      "address 0x%x; node 2; echo \"READ [drscan sim.tap 4 1 32 0]\"\n"
                      "address 0x1000; node 2; echo \"FAILED [drscan sim.tap 4 1 32 0]\"\n",
                      address, ocd_value_, address);
        j->what = "recipe at 0x" + std::to_string(address);
        j->ocd = std::make_unique<OpenOcdSession>(*dir_, "ocd");
        j->ocd->start(rbb_c_, body);
        session_c_.push_back({now, -1});
        ocd_job_ = std::move(j);
    }

    // The visitor: a library client of chain C, now and then, on its range.
    if (visitor_job_ && visitor_job_->done()) {
        Outcome o = visitor_job_->finish(0ms);
        const long long a = visitor_job_->start;
        judge_library("visitor", o, *visitor_job_, [&](int cls) {
            return (cls == lock_error || cls == node_error) && any_overlap(session_c_, a, now);
        });
        Range &r = visitor_node_.ranges[size_t(visitor_target_)];
        r.known = o.ok();
        if (o.ok()) r.data = visitor_data_;
        visitor_job_.reset();
    }
    if (!draining_ && !visitor_job_ && due(16, 15)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        visitor_target_ = int(pick(visitor_node_.ranges.size()));
        visitor_data_ = random_data(32);
        Range w = visitor_node_.ranges[size_t(visitor_target_)];
        w.data = visitor_data_;
        std::vector<Range> check{w};
        for (const auto &q : visitor_node_.ranges)
            if (q.known && q.address != w.address) check.push_back(q);
        const int rounds = 2 + int(pick(20));
        j->what = "node 30 write and check " + std::to_string(check.size()) + " x" +
                  std::to_string(rounds);
        j->lib = std::make_unique<LibraryClient>();
        j->lib->start({}, quietly([w, check, rounds] {
                          return bus_body(30, "soak-visitor", &w, w.data, check, rounds);
                      }));
        visitor_job_ = std::move(j);
    }

    // The tool on its node: write, verify, load, dump (checked against the
    // copy), pio on the loopback port; now and then a dump stopped for a
    // while, and a waiter for the node's lock meanwhile.
    if (tool_job_ && tool_job_->done() && stop_until_ < 0) {
        Outcome o = tool_job_->finish(0ms);
        event("tool " + tool_job_->what + ": " + status_name(o.status) + " " +
              o.err.substr(0, 200));
        if (tool_job_->stopped) tool_job_->what += " (stopped and resumed)";
        bool good = o.ok();
        if (good && tool_op_ == "dump") {
            const std::string got = read_file(dir_->file("dump.bin"));
            const Range &r = tool_node_.ranges[size_t(tool_target_)];
            if (std::vector<uint8_t>(got.begin(), got.end()) != r.data) {
                ++kind("tool").unexplained;
                finding("no wrong data", "tool dump of 0x" + std::to_string(r.address) + " read " +
                                             hex(std::vector<uint8_t>(got.begin(), got.end())) +
                                             ", expected " + hex(r.data));
                good = false;
                tool_job_.reset();
                return;
            }
        }
        if (good) {
            ++kind("tool").ok;
        } else {
            ++kind("tool").unexplained;
            finding(o.status == Status::failed && tool_op_ == "verify" &&
                            o.err.find("mismatch") != std::string::npos
                        ? "no wrong data"
                        : "every failure explained",
                    "tool " + tool_job_->what + ": " + status_name(o.status) + " code " +
                        std::to_string(o.code) + ": " + o.err.substr(0, 300));
        }
        if ((tool_op_ == "write" || tool_op_ == "load" || tool_op_ == "verify") &&
            tool_target_ >= 0) {
            Range &r = tool_node_.ranges[size_t(tool_target_)];
            r.known = o.ok();
            if (o.ok()) r.data = tool_data_;
        }
        tool_job_.reset();
    }
    if (!draining_ && !tool_job_) {
        use(17);
        auto j = std::make_unique<Job>();
        j->start = now;
        tool_target_ = int(pick(tool_node_.ranges.size()));
        Range &r = tool_node_.ranges[size_t(tool_target_)];
        char addr_text[16];
        std::snprintf(addr_text, sizeof addr_text, "0x%x", r.address);
        const std::string addr = addr_text;
        const auto node = node_args(2, tool_node_.instance);
        std::vector<std::string> args;
        const int c = int(pick(6));
        if (!r.known || c == 0) {
            tool_op_ = "write";
            tool_data_ = random_data(r.data.size());
            args = args_with({"mem", "write", addr, "--hex", hex(tool_data_)}, node);
        } else if (c <= 2) {
            // verify writes, reads back and compares: new data, or the
            // data the range holds already
            tool_op_ = "verify";
            tool_data_ = c == 1 ? random_data(r.data.size()) : r.data;
            args = args_with({"mem", "verify", addr, "--hex", hex(tool_data_)}, node);
        } else if (c == 3) {
            tool_op_ = "load";
            tool_data_ = random_data(r.data.size());
            const std::string f = dir_->file("load.bin");
            write_file(f, std::string(tool_data_.begin(), tool_data_.end()));
            args = args_with({"mem", "load", f, "--format", "bin", "--address", addr, "--verify"},
                             node);
        } else if (c == 4) {
            tool_op_ = "dump";
            args = args_with({"mem", "dump", addr, std::to_string(r.data.size()), "-o",
                              dir_->file("dump.bin"), "--format", "bin", "--block", "4"},
                             node);
        } else {
            tool_op_ = "pio";
            char value[16];
            std::snprintf(value, sizeof value, "0x%x", unsigned(pick(65536)));
            args = {"pio", "write", value, "--type", "3", "--instance", "0"};
        }
        j->what = tool_op_ + " " + addr;
        j->tool = std::make_unique<ToolClient>(*dir_, "tool");
        j->tool->own_group = true; // it may be stopped (below)
        j->tool->start(args, {});
        tool_job_ = std::move(j);
        // The hostile stop: a dump stopped a while (it may hold the node's
        // lock), and a waiter that must give up within its bound.
        if (tool_op_ == "dump" && chance(30) && !waiter_job_) {
            // Stopped once it is let in: one stopped in its hello exchange
            // is dropped at the server's 2 s handshake deadline, as it must.
            const pid_t tool_pid = tool_job_->pid();
            const int calls = 2 + int(pick(20));
            eventually(
                [&] {
                    if (tool_job_->done()) return true;
                    const json st = status();
                    for (const auto &cl : st.is_null() ? json::array() : st["clients"])
                        if (cl.value("pid", 0) == tool_pid && cl.value("calls", 0) > calls)
                            return true;
                    return false;
                },
                1000ms);
            // A tool stopped while it holds chain A's lock in the server
            // holds up every library client of the chain until their
            // time-outs, as documented: resumed at once then (a holder seen
            // in two documents 50 ms apart is the stopped one; other holds
            // are a chain walk's).
            auto chain_a_holder = [&]() -> int64_t {
                const json st = status();
                if (st.is_null()) return 0;
                for (const auto &ch : st["chains"])
                    if (ch.value("entry", -1) == 0 && ch.value("owner", std::string()) == "library")
                        return ch.value("owner_thread", int64_t(0));
                return 0;
            };
            bool stopped = !tool_job_->done() && tool_job_->tool->process().pause();
            if (stopped) {
                const int64_t first = chain_a_holder();
                std::this_thread::sleep_for(50ms); // two looks at a frozen process, apart
                if (first != 0 && chain_a_holder() == first) {
                    tool_job_->tool->process().signal(SIGCONT);
                    event("hostile: tool " + tool_job_->what +
                          " stopped while it held the chain lock: resumed");
                    stopped = false;
                }
            }
            if (stopped) {
                stop_until_ = now_ms() + 4000;
                tool_job_->stopped = true;
                tool_stopped_.push_back({now_ms(), -1});
                event("hostile: tool " + tool_job_->what + " stopped (SIGSTOP)");
                auto w = std::make_unique<Job>();
                w->start = now_ms();
                w->what = "mem read while a dump is stopped";
                w->tool = std::make_unique<ToolClient>(*dir_, "waiter");
                w->tool->start(args_with({"mem", "read", addr, "4", "--lock-wait", "1"}, node), {});
                waiter_job_ = std::move(w);
            }
        }
    }
    if (waiter_job_ && waiter_job_->done()) {
        Outcome o = waiter_job_->finish(0ms);
        const long long took = now - waiter_job_->start;
        event("tool waiter: " + std::string(status_name(o.status)) + " after " +
              std::to_string(took) + " ms " + o.err.substr(0, 200));
        if (stop_until_ >= 0 && took > 3500)
            finding("lock waits bounded",
                    "a tool waited " + std::to_string(took) + " ms with --lock-wait 1");
        // Given up at its bound, naming the holder: "process N", or "another
        // program" when the tool was stopped between taking the lock and
        // writing its id into the file.
        if (o.ok() ||
            (o.status == Status::failed && o.err.find("is still held by") != std::string::npos))
            ++kind("stopped tool").ok; // the waiter beside it ended in time
        else {
            ++kind("tool").unexplained;
            finding("every failure explained",
                    "tool waiter: " + std::string(status_name(o.status)) + ": " + o.err);
        }
        waiter_job_.reset();
    }
    if (stop_until_ >= 0 && now >= stop_until_) {
        if (waiter_job_ && !waiter_job_->done())
            finding("lock waits bounded", "a tool with --lock-wait 1 still waits after " +
                                              std::to_string(now - waiter_job_->start) + " ms");
        tool_job_->tool->process().signal(SIGCONT);
        tool_stopped_.back().to = now;
        stop_until_ = -1;
        event("hostile: tool resumed (SIGCONT)");
    }

    // The terminal in pipe mode on the second loopback.
    if (term_job_ && term_job_->done()) {
        Outcome o = term_job_->finish(0ms);
        const std::string want(term_input_.begin(), term_input_.end());
        event("terminal of " + std::to_string(want.size()) + " bytes: " + status_name(o.status));
        if (o.ok() && o.out == want) {
            ++kind("terminal").ok;
        } else {
            ++kind("terminal").unexplained;
            finding(o.ok() ? "nothing lost" : "every failure explained",
                    "terminal: " + std::string(status_name(o.status)) + ", " +
                        std::to_string(o.out.size()) + " of " + std::to_string(want.size()) +
                        " bytes back in order: " + (o.out == want ? "yes" : "no") + " " +
                        o.err.substr(0, 200));
        }
        term_job_.reset();
    }
    if (!draining_ && !term_job_ && due(18, 10)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        term_input_.clear();
        const size_t n = 1 + pick(300);
        for (size_t i = 0; i < n; ++i) term_input_.push_back(uint8_t(32 + pick(95)));
        j->what = "terminal";
        j->tool = std::make_unique<ToolClient>(*dir_, "term");
        j->tool->start({"terminal", "--type", "1", "--instance", "1", "--idle", "200", "--quiet"},
                       {}, std::string(term_input_.begin(), term_input_.end()));
        term_job_ = std::move(j);
    }

    // Python on its node.
    if (py_job_ && py_job_->done()) {
        Outcome o = py_job_->finish(0ms);
        const Range &r = py_node_.ranges[size_t(py_target_)];
        event("python " + py_job_->what + ": " + status_name(o.status));
        if (o.status == Status::skipped) {
            ++kind("python").explained;
        } else if (o.ok() && o.out == hex(py_data_, "") + "\n") {
            ++kind("python").ok;
        } else {
            ++kind("python").unexplained;
            finding(o.ok() ? "no wrong data" : "every failure explained",
                    "python: " + std::string(status_name(o.status)) + " read " +
                        o.out.substr(0, 100) + " of 0x" + std::to_string(r.address) + ": " +
                        o.err.substr(o.err.size() > 400 ? o.err.size() - 400 : 0));
        }
        py_node_.ranges[size_t(py_target_)].known = o.ok();
        if (o.ok()) py_node_.ranges[size_t(py_target_)].data = py_data_;
        py_job_.reset();
    }
    const bool python_here = PythonClient::available() && !address_sanitizer && !thread_sanitizer;
    if (!draining_ && !py_job_ && python_here && due(19, 10)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        py_target_ = int(pick(py_node_.ranges.size()));
        const Range &r = py_node_.ranges[size_t(py_target_)];
        py_data_ = random_data(r.data.size());
        j->what = "write and read 0x" + std::to_string(r.address);
        j->py = std::make_unique<PythonClient>(*dir_, "python");
        j->py->start("import sys, vyk_jtag\n"
                     "a, data = int(sys.argv[1]), bytes.fromhex(sys.argv[2])\n"
                     "with vyk_jtag.open(type=2, instance=12, app_name='soak-python') as node:\n"
                     "    bus = node.bus()\n"
                     "    bus.write(a, data)\n"
                     "    print(bus.read(a, len(data)).hex())\n",
                     {std::to_string(r.address), hex(py_data_, "")}, {});
        py_job_ = std::move(j);
    }

    // The victim: a library client killed mid-call (SIGKILL); its node lock
    // and handle must go with it.
    if (victim_job_ && (victim_job_->done() || now >= victim_kill_at_)) {
        const bool killed = !victim_job_->done();
        victim_pid_ = victim_job_->pid();
        victim_job_->stop();
        Outcome o = victim_job_->finish(0ms);
        event("hostile: victim " + victim_job_->what +
              (killed ? " killed (SIGKILL)" : " ended first: ") +
              (killed ? "" : status_name(o.status)));
        if (!killed)
            judge_library("victim", o, *victim_job_, [](int) { return false; });
        else
            ++kind("victim").ok;
        for (auto &r : victim_node_.ranges)
            r.known = false; // a killed write may have landed or not
        victim_gone_by_ = now + 5000;
        victim_job_.reset();
    }
    if (!draining_ && !victim_job_ && victim_gone_by_ < 0 && due(20, 5)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        Range w = victim_node_.ranges[pick(victim_node_.ranges.size())];
        w.data = random_data(w.data.size());
        j->what = "node 10 write and 200 reads";
        victim_kill_at_ = now + 30 + long(pick(400));
        j->lib = std::make_unique<LibraryClient>();
        j->lib->start({},
                      quietly([w] { return bus_body(10, "soak-victim", &w, w.data, {w}, 200); }));
        victim_job_ = std::move(j);
    }

    // The other hostile parties: silent TCP connections (more than the
    // handshake bound, held past its deadline), a forked child of a client
    // with a node open.
    if (hostile_job_ && hostile_job_->done()) {
        Outcome o = hostile_job_->finish(0ms);
        event("hostile " + hostile_job_->what + ": " + status_name(o.status) + " code " +
              std::to_string(o.code));
        if (hostile_job_->what == "fork") {
            if (o.ok())
                ++kind("forked").ok;
            else {
                ++kind("forked").unexplained;
                finding("every failure explained", "a client that forked: step " +
                                                       std::to_string(o.code / 8) + " " +
                                                       class_name(o.code % 8));
            }
        } else {
            ++kind("silent tcp").ok;
            silent_.back().to = now;
        }
        hostile_job_.reset();
    }
    if (!draining_ && !hostile_job_ && due(21, 3)) {
        auto j = std::make_unique<Job>();
        j->start = now;
        j->lib = std::make_unique<LibraryClient>();
        if (chance(50)) {
            j->what = "silent tcp";
            silent_.push_back({now, -1});
            const int port = tcp_port_, n = 40;
            j->lib->start({}, quietly([port, n] {
                              std::vector<int> fds;
                              for (int i = 0; i < n; ++i) {
                                  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                                  sockaddr_in a{};
                                  a.sin_family = AF_INET;
                                  a.sin_port = htons(uint16_t(port));
                                  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                                  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
                                      0)
                                      fds.push_back(fd);
                                  else
                                      ::close(fd);
                              }
                              // Silent: they send nothing and read nothing for 3 s.
                              std::this_thread::sleep_for(3s);
                              for (int fd : fds) ::close(fd);
                              return 0;
                          }));
        } else {
            j->what = "fork";
            // Opens a node of its own, forks; the child opens and closes a
            // node and exits; the parent's record works on.
            Range r{0x100 + 16 * uint32_t(pick(16)), random_data(16), true};
            j->lib->start(
                {}, quietly([r] {
                    jtag_node node{};
                    if (int rc = open_bus(node, 14, "soak-fork")) return rc;
                    const pid_t child = fork();
                    if (child == 0)
                        _exit(library_ops::open_close(library_ops::pio_type, 0, 2, "soak-forked"));
                    int ws = 0;
                    waitpid(child, &ws, 0);
                    int result = exit_status(ws) == 0 ? 0 : answer(9, JTAG_ERR_NODE);
                    std::vector<uint8_t> back(r.data.size());
                    int rc;
                    if (result == 0 &&
                        (rc = jtag_tovera_write(&node, r.address, r.data.data(), 16)) != 0)
                        result = answer(3, rc);
                    if (result == 0 &&
                        (rc = jtag_tovera_read(&node, r.address, back.data(), 16)) != 0)
                        result = answer(4, rc);
                    if (result == 0 && back != r.data) result = wrong(5);
                    jtag_close(&node);
                    return result;
                }));
        }
        hostile_job_ = std::move(j);
    }

    // The dying peer: killed and started again now and then.
    if (!draining_ && dying_back_at_ < 0 && due(22, 2)) {
        dying_peer_->kill_now();
        dying_down_.push_back({now, -1});
        dying_back_at_ = now + 200 + long(pick(1500));
        event("hostile: the dying peer is killed");
    } else if (dying_back_at_ >= 0 && now >= dying_back_at_) {
        dying_peer_ = peer_child(dir_->file("dying.peer"), TestPeer::Mode::good);
        dying_down_.back().to = now_ms();
        dying_back_at_ = -1;
        event("the dying peer is back");
    }
}

// The server's state, every 300 ms: no chain is driven by a remote_bitbang
// client while a node of it is open; a killed client's handles and locks are
// gone within 5 s; the figures of the process.
void Soak::poll_status() {
    const long long now = now_ms();
    if (now - last_status_ < 300) return;
    last_status_ = now;
    const json st = status();
    if (st.is_null()) return;
    const long rss = rss_kib(server_->pid());
    const int fds = open_fds(server_->pid());
    rss_max_ = std::max(rss_max_, rss);
    // The warm figure: once every kind has had a few seconds (the server's
    // threads, their arenas, the peers' connections made).
    if (rss_warm_ == 0 && now >= std::min<long long>(5000, opt_.seconds * 250LL)) rss_warm_ = rss;
    fds_max_ = std::max(fds_max_, fds);
    // A chain's owner and the handles open on its nodes are read at one
    // instant (under the entry's mutex): a chain that a remote_bitbang
    // client drives has no node of the library open.
    for (const auto &c : st["chains"])
        if (c.value("owner", std::string()) == "remote_bitbang" && c.value("handles", 0) > 0)
            finding("one owner at a time", "chain " + std::to_string(c.value("entry", -1)) +
                                               " held by a remote_bitbang client while " +
                                               std::to_string(c.value("handles", 0)) +
                                               " handles of the library are open on it");
    if (victim_gone_by_ >= 0) {
        // Its own, or any the board holds for no client the server still
        // serves (a client's leaving makes such a moment only briefly).
        bool present = false;
        long handles = 0, locks = 0;
        for (const auto &c : st["clients"]) {
            if (c.value("pid", 0) == victim_pid_ &&
                (c.value("handles", 0) > 0 || c.value("node_locks", 0) > 0))
                present = true;
            handles += c.value("handles", 0L);
            locks += c.value("node_locks", 0L);
        }
        if (st.value("handles", 0L) > handles || st.value("node_locks", 0L) > locks) present = true;
        if (!present) {
            event("the killed client's handles and locks are gone");
            victim_gone_by_ = -1;
        } else if (now > victim_gone_by_) {
            finding("server cleans up",
                    "5 s after the client " + std::to_string(victim_pid_) +
                        " was killed, handles or node locks of no client remain: " +
                        std::to_string(st.value("handles", 0L)) + " handles, " +
                        std::to_string(st.value("node_locks", 0L)) + " node locks, clients " +
                        st["clients"].dump().substr(0, 300));
            victim_gone_by_ = -1;
        }
    }
}

void Soak::finish_all() {
    // Every job runs to its end (bounded) and is judged as during the run;
    // nothing new starts. A stopped tool is resumed at its time, the victim
    // killed at its time, the dying peer started again.
    draining_ = true;
    std::vector<std::unique_ptr<Job> *> all{&tool_job_,   &waiter_job_,  &term_job_,   &py_job_,
                                            &tcp_job_,    &visitor_job_, &victim_job_, &ocd_job_,
                                            &raw_job_,    &peerlib_job_, &stream_job_, &pio_job_,
                                            &hostile_job_};
    const long long deadline = now_ms() + 60000;
    for (;;) {
        bool busy = dying_back_at_ >= 0;
        for (auto &l : lib_jobs_) busy |= bool(l);
        for (auto *j : all) busy |= bool(*j);
        if (!busy) break;
        if (now_ms() > deadline) {
            for (auto &l : lib_jobs_)
                if (l)
                    finding("every client ends", "library " + l->what + " still runs after 60 s");
            for (auto *j : all)
                if (*j) finding("every client ends", (*j)->what + " still runs after 60 s");
            break;
        }
        schedule();
        poll_status();
        std::this_thread::sleep_for(2ms);
    }
}

// ---- the checks at the end -----------------------------------------------------------

void Soak::final_checks() {
    auto check = [&](const std::string &name, bool ok, const std::string &detail) {
        const std::string line = std::string(ok ? "passed" : "failed") + ": " + name +
                                 (detail.empty() ? "" : " (" + detail + ")");
        check_lines_.push_back(line);
        (ok ? checks_passed_ : checks_failed_)++;
    };
    check("the run lasted its time", interrupted_at_ < 0,
          interrupted_at_ < 0 ? ""
                              : "interrupted at " + std::to_string(interrupted_at_) + " ms of " +
                                    std::to_string(opt_.seconds * 1000LL));
    const bool alive = server_->poll() < 0;
    check("the server is alive", alive,
          alive ? "" : "exit status " + std::to_string(server_->poll()));

    // Nothing lost: every range holds its last data (one reader per node).
    size_t ranges = 0, wrong_ranges = 0;
    std::string wrong_detail;
    auto read_node = [&](BusNode &n, const std::vector<std::string> &env) {
        std::vector<Range> known;
        for (const auto &r : n.ranges)
            if (r.known) known.push_back(r);
        ranges += known.size();
        LibraryClient c;
        const int instance = n.instance;
        c.start(env, [instance, known] {
            return bus_body(instance, "soak-final", nullptr, {}, known, 1);
        });
        const Outcome o = c.finish(30000ms);
        if (!o.ok()) {
            ++wrong_ranges;
            wrong_detail += " node " + std::to_string(instance) + ": " + status_name(o.status) +
                            " step " + std::to_string(o.code / 8) + " " + class_name(o.code % 8) +
                            ";";
        }
    };
    if (alive) {
        for (auto &n : lib_nodes_) read_node(n, {});
        read_node(tool_node_, {});
        read_node(py_node_, {});
        read_node(visitor_node_, {});
        read_node(tcp_node_, tcp_environment(tcp_port_, secret_));
    }
    check("nothing lost: every range holds its last data", alive && wrong_ranges == 0,
          std::to_string(ranges) + " ranges" + wrong_detail);

    // A new client is answered, and nothing of gone clients is left.
    const Outcome fresh = [&] {
        LibraryClient c;
        c.start({},
                [] { return library_ops::open_close(library_ops::tovera_type, 0, 1, "soak-new"); });
        return c.finish(30000ms);
    }();
    check("the server answers a new client", fresh.ok(), status_name(fresh.status));
    json st;
    const bool clean = eventually(
        [&] {
            st = status();
            if (st.is_null()) return false;
            bool rbb_free = true;
            for (const auto &e : st["remote_bitbang"]) rbb_free &= e["client"].is_null();
            return st["clients"].empty() && st["handles"] == 0 && st["node_locks"] == 0 &&
                   rbb_free && st["connections"]["unix"]["open"] == 0 &&
                   st["connections"]["tcp"]["open"] == 0;
        },
        10000ms);
    check("no lock, handle, session or connection of a gone client", clean,
          st.is_null() ? "no status" : "");

    // The figures: bounded during the run, and back near the start.
    rss_end_ = rss_kib(server_->pid());
    fds_end_ = open_fds(server_->pid());
    // The board connects to each of its peers on first use and keeps the
    // connection: those are the descriptors beyond the start's.
    const int peer_count = 7;
    // A sanitized server (this build's) carries shadow memory and
    // quarantines: a bound of its own.
    const long rss_room = thread_sanitizer ? 160 * 1024 : 64 * 1024;
    const long rss_bound = rss_start_ + rss_room,
               rss_back = std::max(rss_warm_, rss_start_) + 24 * 1024;
    const int fds_bound = fds_start_ + 160, fds_back = fds_start_ + peer_count + 2;
    if (address_sanitizer && !thread_sanitizer) { // (address_sanitizer holds under either)
        // Its quarantine keeps up to 256 MiB of freed memory resident: RSS
        // says nothing of the server's own here.
        check_lines_.push_back(
            "skipped: server RSS (AddressSanitizer's quarantine holds freed memory)");
    } else {
        check(std::string("server RSS bounded (start + ") + (rss_room == 64 * 1024 ? "64" : "160") +
                  " MiB)",
              rss_max_ <= rss_bound,
              std::to_string(rss_start_) + " KiB at the start, " + std::to_string(rss_max_) +
                  " KiB at most");
        check("server RSS back near the start (the warm figure + 24 MiB)",
              rss_end_ >= 0 && rss_end_ <= rss_back,
              std::to_string(rss_warm_) + " KiB warm, " + std::to_string(rss_end_) +
                  " KiB at the end");
    }
    check("server descriptors bounded (start + 160)", fds_max_ <= fds_bound,
          std::to_string(fds_start_) + " at the start, " + std::to_string(fds_max_) + " at most");
    check("server descriptors back at the start (start + 7 peer connections + 2)",
          fds_end_ >= 0 && fds_end_ <= fds_back, std::to_string(fds_end_) + " at the end");

    // Progress: every kind of client completed work.
    for (const char *k : {"library", "peer windows", "stream", "tcp", "remote_bitbang", "openocd",
                          "visitor", "tool", "terminal", "python", "victim", "pio"}) {
        const Kind &c = kinds_[k];
        const bool skipped =
            (std::string(k) == "openocd" && !have_openocd()) ||
            (std::string(k) == "python" &&
             (!PythonClient::available() || address_sanitizer || thread_sanitizer));
        if (skipped && c.ok == 0)
            check_lines_.push_back(std::string("skipped: progress: ") + k + " (cannot run here)");
        else
            check(std::string("progress: ") + k, c.ok > 0,
                  std::to_string(c.ok) + " ok, " + std::to_string(c.explained) +
                      " explained failures");
    }

    // The server stops cleanly on SIGTERM, with nothing in its log that
    // says it broke.
    kill(server_->pid(), SIGTERM);
    const int st_exit = server_->wait(10000ms);
    if (st_exit < 0) server_->kill_now();
    const std::string log = read_file(log_path_);
    const bool log_clean = log.find("terminate called") == std::string::npos &&
                           log.find("Sanitizer") == std::string::npos;
    check("the server stops cleanly (exit 0, no abort or sanitizer report)",
          st_exit == 0 && log_clean, "exit status " + std::to_string(st_exit));

    // The findings of the run, one check each.
    for (const char *f :
         {"no wrong data", "every failure explained", "nothing lost", "one owner at a time",
          "server cleans up", "lock waits bounded", "every client ends"}) {
        const auto it = findings.find(f);
        const size_t n = it == findings.end() ? 0 : it->second.size();
        check(std::string("during the run: ") + f, n == 0,
              n == 0 ? ""
                     : std::to_string(n) +
                           " findings, the first: " + it->second.front().substr(0, 400));
    }
}

int Soak::run() {
    dir_ = std::make_unique<TempDir>();
    library_err = dir_->file("library.err");
    start_peers();
    if (!start_server()) {
        std::printf("vyk-soak: the server did not start:\n%s\n", read_file(log_path_).c_str());
        std::printf("0 passed, 1 failed\n");
        return 1;
    }
    for (int i = 0; i < opt_.clients; ++i)
        lib_nodes_.push_back(make_node(i, 0x100, 4, 16 + 16 * size_t(i % 3)));
    lib_jobs_.resize(lib_nodes_.size());
    lib_target_.assign(lib_nodes_.size(), -1);
    lib_data_.resize(lib_nodes_.size());
    victim_node_ = make_node(10, 0x100, 2, 32);
    tool_node_ = make_node(11, 0x100, 4, 32);
    py_node_ = make_node(12, 0x100, 4, 24);
    tcp_node_ = make_node(20, 0x100, 4, 32);
    visitor_node_ = make_node(30, 0x800, 4, 32);
    {
        const json st = status();
        rss_start_ = rss_max_ = rss_kib(server_->pid());
        fds_start_ = fds_max_ = open_fds(server_->pid());
        if (!st.is_null()) {
            refused_b_ = st["remote_bitbang"][0].value("refused", uint64_t(0));
            refused_c_ = st["remote_bitbang"][1].value("refused", uint64_t(0));
        }
    }
    event("the server runs, pid " + std::to_string(server_->pid()) + ", RSS " +
          std::to_string(rss_start_) + " KiB, " + std::to_string(fds_start_) + " descriptors");
    const long long end = opt_.seconds * 1000LL;
    while (now_ms() < end && server_->poll() < 0 && stop_signal == 0) {
        schedule();
        poll_status();
        std::this_thread::sleep_for(2ms);
    }
    if (server_->poll() >= 0)
        finding("every failure explained", "the server ended: exit status " +
                                               std::to_string(server_->poll()) + "\n" +
                                               read_file(log_path_).substr(0, 4000));
    const long long ran = now_ms();
    if (stop_signal != 0) {
        interrupted_at_ = ran;
        event("interrupted by signal " + std::to_string(int(stop_signal)) +
              ": the run ends here, everything it started is stopped");
    }
    finish_all();
    // The last judgements of what was started (the schedule starts nothing
    // after the end: the bounded drain above).
    poll_status();
    final_checks();

    std::printf("vyk-soak: %lld ms, %d library clients on nodes of their own\n", ran, opt_.clients);
    std::printf("operations per second (ok / explained failures / findings):\n");
    for (const auto &[k, c] : kinds_)
        std::printf("  %-15s %8.2f ok/s  %6ld ok  %4ld explained  %4ld unexplained\n", k.c_str(),
                    double(c.ok) * 1000.0 / double(ran), c.ok, c.explained, c.unexplained);
    std::printf("server: RSS %ld KiB at the start, %ld warm, %ld at most, %ld at the end; "
                "descriptors %d at the start, %d at most, %d at the end\n",
                rss_start_, rss_warm_, rss_max_, rss_end_, fds_start_, fds_max_, fds_end_);
    for (const auto &l : check_lines_) std::printf("%s\n", l.c_str());
    if (checks_failed_ > 0) {
        std::printf("vyk-soak: FAILED with seed %llu (replay: --seed %llu --seconds %d --clients "
                    "%d); the event log's tail:\n",
                    (unsigned long long)opt_.seed, (unsigned long long)opt_.seed, opt_.seconds,
                    opt_.clients);
        const size_t from = events.size() > 60 ? events.size() - 60 : 0;
        for (size_t i = from; i < events.size(); ++i) std::printf("  %s\n", events[i].c_str());
        {
            // The server's refusals and losses, which explain most findings.
            std::istringstream log(read_file(log_path_));
            std::string line;
            int shown = 0;
            while (std::getline(log, line) && shown < 20)
                if (line.find("refused") != std::string::npos ||
                    line.find("lost") != std::string::npos ||
                    line.find("closed") != std::string::npos) {
                    std::printf("  server: %s\n", line.c_str());
                    ++shown;
                }
        }
        std::printf("the server's log's tail:\n%s\n",
                    [&] {
                        const std::string l = read_file(log_path_);
                        return l.size() > 3000 ? l.substr(l.size() - 3000) : l;
                    }()
                        .c_str());
    }
    if (!opt_.log_copy.empty()) write_file(opt_.log_copy, read_file(log_path_));
    std::printf("%ld passed, %ld failed\n", checks_passed_, checks_failed_);
    std::fflush(stdout);
    return checks_failed_ == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    bool seeded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vyk-soak: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (a == "--seconds")
                o.seconds = std::stoi(value());
            else if (a == "--seed") {
                o.seed = std::stoull(value());
                seeded = true;
            } else if (a == "--clients")
                o.clients = std::stoi(value());
            else if (a == "--quiet")
                o.quiet = true;
            else if (a == "--log")
                o.log_copy = value();
            else if (a == "--help") {
                std::printf("usage: vyk-soak [--seconds S (20)] [--seed N (random)] [--clients N "
                            "(4, 1..7)] [--log FILE]\n");
                return 0;
            } else {
                std::fprintf(stderr, "vyk-soak: unknown argument %s (see --help)\n", a.c_str());
                return 2;
            }
        } catch (const std::exception &) {
            std::fprintf(stderr, "vyk-soak: %s needs a number\n", a.c_str());
            return 2;
        }
    }
    if (o.seconds < 1 || o.clients < 1 || o.clients > 7) {
        std::fprintf(stderr, "vyk-soak: --seconds from 1, --clients 1..7\n");
        return 2;
    }
    if (!seeded) o.seed = std::random_device()() ^ (uint64_t(time(nullptr)) << 20);
    std::printf("vyk-soak: seed %llu\n", (unsigned long long)o.seed);
    std::fflush(stdout);
    for (uint64_t k = 0; k < 32; ++k) slot_rng[k].seed(o.seed ^ (k * 0x9e3779b97f4a7c15ULL));
    quiet = o.quiet;
    t0 = Clock::now();
    signal(SIGPIPE, SIG_IGN);
    {
        struct sigaction sa {};
        sa.sa_handler = note_stop;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    }
    unsetenv("VYK_JTAG_SIM_BOARD");
    Soak soak(o);
    return soak.run();
}
