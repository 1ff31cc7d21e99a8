// SPDX-License-Identifier: Apache-2.0
// The remote_bitbang codec that the endpoint and the tests' raw client
// share: every byte's command as the protocol defines it, each command back
// to its byte, and the rising TCK edges that alone clock the chain.
#include <gtest/gtest.h>

#include "remote_bitbang_codec.hpp"

namespace {

namespace rbb = vyk_sim::protocol::rbb;

TEST(BitbangCodec, EveryByteDecodesAsTheProtocolSaysAndEncodesBack) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const rbb::Command c = rbb::decode_byte(uint8_t(b));
        EXPECT_EQ(rbb::encode_byte(c), uint8_t(b));
        rbb::Kind want = rbb::Kind::unknown;
        if (b >= '0' && b <= '7')
            want = rbb::Kind::write;
        else if (b == 'R')
            want = rbb::Kind::sample;
        else if (b >= 'r' && b <= 'u')
            want = rbb::Kind::reset;
        else if (b == 'B' || b == 'b')
            want = rbb::Kind::blink;
        else if (b == 'Z' || b == 'z')
            want = rbb::Kind::sleep;
        else if (b == 'Q')
            want = rbb::Kind::quit;
        EXPECT_EQ(int(c.kind), int(want));
        if (want == rbb::Kind::write) {
            EXPECT_EQ(c.tck, ((b - '0') & 4) != 0);
            EXPECT_EQ(c.tms, ((b - '0') & 2) != 0);
            EXPECT_EQ(c.tdi, ((b - '0') & 1) != 0);
        }
        if (want == rbb::Kind::reset) {
            EXPECT_EQ(c.trst, ((b - 'r') & 2) != 0);
            EXPECT_EQ(c.srst, ((b - 'r') & 1) != 0);
        }
    }
}

TEST(BitbangCodec, OnlyARisingTckEdgeClocks) {
    // TCK low at the start; a high byte after a high byte, whatever TMS and
    // TDI do, is no edge; other commands keep the level.
    const struct {
        const char *bytes, *rising;
    } cases[] = {
        {"4", "1"},     {"04", "01"},       {"4567", "1000"},
        {"4R5", "1-0"}, {"4t0r4", "1-0-1"}, {"0123", "0000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        rbb::Decoder d;
        std::string got;
        for (const char *p = c.bytes; *p; ++p) {
            const rbb::Command cmd = d.next(uint8_t(*p));
            got += cmd.kind != rbb::Kind::write ? '-' : cmd.rising ? '1' : '0';
        }
        EXPECT_EQ(got, c.rising);
    }
    // The encoder's cycle is one falling and one rising byte.
    rbb::Encoder e;
    e.clock(true, false).sample().reset(true, true).blink(false).quit();
    EXPECT_EQ(e.bytes(), "26RubQ");
}

} // namespace
