// SPDX-License-Identifier: Apache-2.0
// The terminal's pump on a byte-stream model: how it paces an idle node and
// how it sizes its blocks.
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "status.hpp"
#include "stream_pump.hpp"
#include "support.hpp"
#include "vyk_sim/brennic.hpp"

using vyk_tool::PumpEnds;

namespace {

using clock_type = std::chrono::steady_clock;

struct Stream {
    std::shared_ptr<vyk_sim::BrennicNode> model;
    vyk_test::OneNode one;
    vyk_tool::StreamSetup setup;
    explicit Stream(const vyk_sim::BrennicConfig &c)
        : model(std::make_shared<vyk_sim::BrennicNode>(c)), one(model, 1, c.version) {
        vyk_test::Stdout quiet; // the library's calibration lines
        setup = vyk_tool::setup_stream(one.node);
        quiet.take();
    }
};

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void close_write() {
        close(fd[1]);
        fd[1] = -1;
    }
};

struct Stop {};

// An idle node (nothing to send, the input open but quiet) is polled ever
// more slowly, but never more than about 50 ms apart.
TEST(StreamPump, IdleBackOffStaysNearItsCeiling) {
    Stream s(vyk_sim::BrennicConfig{});
    Pipe input;
    std::vector<clock_type::time_point> rounds;
    const auto start = clock_type::now();
    PumpEnds ends;
    ends.input = input.fd[0];
    ends.output = [](const uint8_t *, size_t) { ADD_FAILURE() << "the idle node sent something"; };
    ends.check = [&] {
        rounds.push_back(clock_type::now());
        if (rounds.back() - start > std::chrono::milliseconds(900)) throw Stop();
    };
    EXPECT_THROW(vyk_tool::pump(s.one.node, s.setup, ends, false, 60000), Stop);
    ASSERT_GE(rounds.size(), 10u);
    double largest = 0;
    for (size_t i = 1; i < rounds.size(); ++i)
        largest = std::max(
            largest, std::chrono::duration<double, std::milli>(rounds[i] - rounds[i - 1]).count());
    EXPECT_GE(largest, 40.0) << "the back-off never reached its ceiling";
    EXPECT_LE(largest, 200.0) << "ms between two polls of the idle node";
}

// A piped block carries as many characters as the write FIFO holds, however
// small the read FIFO: the design here takes each character at once, so
// 1 KiB goes in 16 transfers (and a few polls before the session ends).
TEST(StreamPump, PipedBlocksFillTheWriteFifo) {
    vyk_sim::BrennicConfig config;
    config.loopback = false;
    config.write_depth = 64;
    config.read_depth = 4;
    Stream s(config);
    const size_t scans_before = s.one.scans().size();
    Pipe input;
    std::string data(1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13);
    ASSERT_EQ(write(input.fd[1], data.data(), data.size()), ssize_t(data.size()));
    input.close_write();
    PumpEnds ends;
    ends.input = input.fd[0];
    ends.output = [](const uint8_t *, size_t) { ADD_FAILURE() << "the design sent something"; };
    vyk_tool::pump(s.one.node, s.setup, ends, false, 20);
    const std::vector<uint8_t> sent = s.model->take_sent();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), data);
    // 16 blocks, then polls 1, 2, 4, 8 and 16 ms apart until 20 ms passed.
    EXPECT_LE(s.one.scans().size() - scans_before, 16u + 10u);
}

} // namespace
