// SPDX-License-Identifier: Apache-2.0
#include "stream_pump.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "status.hpp"

namespace vyk_tool {
namespace {

constexpr uint8_t escape_key = 0x1d; // Ctrl-]
// Longest pause between two polls of an idle node.
constexpr int max_backoff_ms = 50;
// Input read ahead of what the node has taken.
constexpr size_t input_ahead = 64 * 1024;

using clock = std::chrono::steady_clock;

int ms_since(clock::time_point t) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count());
}

// Of a block of n characters sent, those the node took: all, or the first
// `flag` when it stalled there; the stall is then cleared, and the rest go
// again with the next block.
int32_t taken_of(jtag_node &node, int32_t n, int32_t flag) {
    if (n == 0 || flag < 0) return n;
    check("jtag_brennic_clearstall", jtag_brennic_clearstall(&node));
    return std::min(flag, n);
}

} // namespace

StreamSetup setup_stream(jtag_node &node) {
    StreamSetup s;
    check("jtag_brennic_init", jtag_brennic_init(&node));
    if (node.version != 1) {
        check("jtag_brennic_get_offset", jtag_brennic_get_offset(&node));
        check("jtag_brennic_clearstall", jtag_brennic_clearstall(&node));
    }
    check("jtag_brennic_status", jtag_brennic_status(&node, &s.write_depth, &s.read_depth));
    // A slot carries a read request, a write-valid bit and 8 character bits.
    if (node.data_length < 10)
        throw Failure("the byte-stream node's slot is " + std::to_string(node.data_length) +
                      " bits wide: too narrow for a character");
    if (node.version == 0 && node.data_length > 32)
        throw Failure("the version 0 byte-stream node's slot is " +
                      std::to_string(node.data_length) + " bits wide: more than 32");
    if (node.version != 0) s.char_bytes = size_t(node.data_length + 5) / 8;
    return s;
}

void pump(jtag_node &node, const StreamSetup &s, const PumpEnds &ends, bool terminal, int idle_ms) {
    std::vector<uint8_t> pending; // read from the input, not yet taken by the node
    size_t sent = 0;              // of pending
    std::vector<uint8_t> in(input_ahead);
    std::vector<uint8_t> reply(size_t(s.read_depth) * s.char_bytes + 1);
    std::vector<uint8_t> out(size_t(s.read_depth));
    bool input_open = true;
    clock::time_point last_move = clock::now();
    int backoff_ms = 0;

    for (;;) {
        if (ends.check) ends.check();
        const size_t waiting = pending.size() - sent;

        // Input, as much as is there without waiting.
        if (input_open && waiting < input_ahead) {
            pollfd p{ends.input, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                const ssize_t n = ::read(ends.input, in.data(), input_ahead - waiting);
                if (n < 0 && errno != EINTR && errno != EAGAIN)
                    throw Failure(std::string("standard input: ") + std::strerror(errno));
                if (n == 0) input_open = false;
                if (n > 0) {
                    size_t keep = size_t(n);
                    if (terminal) {
                        const uint8_t *esc =
                            static_cast<const uint8_t *>(std::memchr(in.data(), escape_key, keep));
                        if (esc != nullptr) {
                            keep = size_t(esc - in.data());
                            input_open = false;
                        }
                    }
                    if (sent > 0) {
                        pending.erase(pending.begin(), pending.begin() + ptrdiff_t(sent));
                        sent = 0;
                    }
                    pending.insert(pending.end(), in.begin(), in.begin() + ptrdiff_t(keep));
                    backoff_ms = 0;
                }
            }
        }

        // A block: at most the write FIFO's depth of characters out, at most
        // the read FIFO's depth in.
        const int32_t n = int32_t(std::min(pending.size() - sent, size_t(s.write_depth)));
        const uint8_t *block = pending.data() + sent;
        int32_t taken = 0, received = 0;
        if (node.version == 0) {
            // One scan per character, where a transfer would stop sending at
            // the first reply without a character: a write, then a read.
            if (n > 0) {
                int32_t available = 0, flag = -1;
                check("jtag_brennic_write", jtag_brennic_write(&node, block, n, &available, &flag));
                taken = taken_of(node, n, flag);
            }
            int32_t flag = -1;
            check("jtag_brennic_read",
                  jtag_brennic_read(&node, reply.data(), s.read_depth, &received, &flag));
        } else {
            // One packed scan carries the block both ways.
            int32_t flag = -1;
            check("jtag_brennic_transfer", jtag_brennic_transfer(&node, block, n, reply.data(),
                                                                 s.read_depth, &received, &flag));
            taken = taken_of(node, n, flag);
        }
        sent += size_t(taken);
        if (taken > 0 && ends.taken) ends.taken(size_t(taken));
        if (received > 0) {
            for (int32_t c = 0; c < received; ++c) out[size_t(c)] = reply[size_t(c) * s.char_bytes];
            ends.output(out.data(), size_t(received));
        }
        const bool moved = taken > 0 || received > 0;

        const bool all_sent = sent == pending.size();
        // A terminal session ends as soon as what was typed before Ctrl-] is
        // sent, however much the node still has to say.
        if (terminal && !input_open && all_sent) return;
        if (moved) {
            last_move = clock::now();
            backoff_ms = 0;
            continue;
        }
        if (!input_open && all_sent && ms_since(last_move) >= idle_ms) return;
        if (!all_sent && ms_since(last_move) >= idle_ms) {
            // The node takes nothing and sends nothing. On a terminal the user
            // decides (Ctrl-] leaves); a pipe is not left waiting for ever.
            if (!input_open && terminal) return;
            if (!terminal)
                throw Failure("terminal: the node took no character for " +
                              std::to_string(idle_ms) + " ms; " +
                              std::to_string(pending.size() - sent) + " bytes were not sent");
        }

        // Nothing moved: wait a little longer each time, or until input comes.
        backoff_ms = backoff_ms == 0 ? 1 : std::min(2 * backoff_ms, max_backoff_ms);
        pollfd p{ends.input, POLLIN, 0};
        const bool watch_input = input_open && pending.size() - sent < input_ahead;
        poll(&p, watch_input ? 1 : 0, backoff_ms);
    }
}

} // namespace vyk_tool
