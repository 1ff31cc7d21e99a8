// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes through the remote_bitbang decoder into a simulated
// chain as the endpoint drives it: a rising TCK edge clocks the chain, 'R'
// samples TDO (a bit of a held node scan is told once the scan ends), TRST
// is a level that ends a held scan where it stands, 'Q' and an unknown byte end the
// session, and the server's reset ends it as the endpoint's leaving does.
//
// The first byte picks the chain: one to three devices of IR lengths 2 to
// 10, the hub's device and its node count, and whether the node's design
// side fails its scans. Checked on every input:
//   - TDO reads 0 or 1, or -1 only in Shift-DR of the hub's data register,
//     while a node scan holds it;
//   - every sample of a held scan is resolved when that scan ends (by a
//     clock leaving Shift-DR, by TRST, or by the reset at leaving), at a
//     position inside the scan, and nothing is left unanswered;
//   - the chain counts one TCK per rising edge decoded, TRST held or not;
//   - every node scan that the design side failed is counted as failed.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "chain.hpp"
#include "operations.hpp"
#include "remote_bitbang_codec.hpp"
#include "vyk_sim/model.hpp"
#include "vyk_sim/peer.hpp"

namespace {

using vyk_sim::Chain;
namespace rbb = vyk_sim::protocol::rbb;

void check(bool ok) {
    if (!ok) std::abort();
}

// Echoes its shifted-in bits, or fails every scan as an absent peer does.
class EchoNode : public vyk_sim::NodeModel {
public:
    bool failing = false;
    uint64_t scans = 0, failed = 0;
    void scan(uint32_t, vyk_sim::Scan &s) override {
        ++scans;
        if (failing) {
            ++failed;
            throw vyk_sim::DesignFailure("the peer is gone");
        }
        for (uint32_t b = 0; b < s.length(); ++b) s.out(b, s.in(b));
    }
    void abandon(uint32_t instruction, vyk_sim::Scan &s) override { scan(instruction, s); }
};

// A sample waiting for the end of the held scan it was taken in.
struct Waiting {
    uint64_t position, scans;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    const size_t devices = 1 + shape % 3;
    const size_t hub = (shape / 3) % devices;
    const size_t nodes = 1 + (shape / 9) % 2;
    auto node = std::make_shared<EchoNode>();
    node->failing = shape & 0x80;
    std::vector<Chain::Device> layout;
    static const uint32_t ir_lengths[] = {6, 10, 4}; // as sim/boards/three_devices.json
    for (size_t i = 0; i < devices; ++i) {
        Chain::Device d;
        d.idcode = 0x10001ffdu + (uint32_t(i) << 12);
        d.ir_length = (shape & 0x40) ? 2 + uint32_t(i) : ir_lengths[i];
        if (i == hub)
            for (size_t n = 0; n < nodes; ++n) d.nodes.push_back(node);
        layout.push_back(d);
    }
    Chain chain(layout);

    rbb::Decoder decoder;
    std::deque<Waiting> waiting;
    uint64_t rising = 0, answered = 0, asked = 0;
    const uint64_t tck_before = chain.tck();
    // A held scan that has just ended: its samples resolve, each inside it.
    auto resolve = [&](uint64_t length) {
        while (!waiting.empty() && waiting.front().scans < chain.held_scans()) {
            check(waiting.front().position < length);
            (void)chain.held_tdo(waiting.front().position);
            waiting.pop_front();
            ++answered;
        }
    };
    for (size_t i = 1; i < size; ++i) {
        const rbb::Command c = decoder.next(data[i]);
        check(rbb::encode_byte(c) == data[i]);
        bool end = false;
        switch (c.kind) {
        case rbb::Kind::write:
            if (c.rising) {
                ++rising;
                const uint64_t scans = chain.held_scans(), position = chain.held_position();
                const bool was_held = chain.tdo() < 0;
                chain.clock(c.tms, c.tdi);
                check(chain.held_scans() - scans <= 1);
                if (chain.held_scans() != scans) {
                    check(was_held);
                    resolve(position + 1);
                }
            }
            break;
        case rbb::Kind::sample: {
            const int v = chain.tdo();
            check(v >= -1 && v <= 1);
            // Held only in Shift-DR of the hub's data register.
            check(v != -1 || (chain.state() == vyk_sim::TapState::shift_dr &&
                              chain.instruction(hub) == vyk_sim::ir_hub_data));
            ++asked;
            if (v < 0) {
                waiting.push_back({chain.held_position(), chain.held_scans()});
            } else {
                // A known bit is answered at once, after those waiting.
                check(waiting.empty());
                ++answered;
            }
            break;
        }
        case rbb::Kind::reset: {
            // TRST ends a held scan where it stands; a sample of the bit on
            // TDO as it came (never shifted) lies just past the scan.
            const uint64_t scans = chain.held_scans(), position = chain.held_position();
            const bool was_held = chain.tdo() < 0;
            chain.trst(c.trst);
            check(chain.held_scans() - scans <= 1);
            if (chain.held_scans() != scans) {
                check(was_held && c.trst);
                resolve(position + 1);
            }
            if (c.trst) {
                check(waiting.empty());
                check(chain.tdo() == 1);
            }
            break;
        }
        case rbb::Kind::quit:
        case rbb::Kind::unknown:
            end = true;
            break;
        case rbb::Kind::blink:
        case rbb::Kind::sleep:
            break;
        }
        check(chain.tck() - tck_before == rising);
        if (end) break;
    }
    // Leaving: TRST released and the chain reset, which ends a held scan.
    chain.trst(false);
    const uint64_t scans = chain.held_scans(), position = chain.held_position();
    const bool held = chain.tdo() < 0;
    vyk_sim::tap::reset(chain);
    if (held) {
        check(chain.held_scans() == scans + 1);
        resolve(position + 1);
    }
    check(waiting.empty());
    check(answered == asked);
    check(chain.state() == vyk_sim::TapState::idle);
    check(chain.failed_scans() == node->failed);
    return 0;
}
