// SPDX-License-Identifier: Apache-2.0
// The table of server operations, walked: each operation's name, its named
// arguments through the request's encoder and decoder, an operation number
// past the table, and what the dispatcher's replies carry.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "dispatch.hpp"
#include "protocol.hpp"
#include "vyk_sim/test_models.hpp"
#include "vyk_sim/one_node_board.hpp"

namespace protocol = vyk_sim::protocol;
using vyk_sim::Op;

namespace {

// Calls f(std::integral_constant<Op, op>) for every operation of the table.
template <class F, size_t... K>
void each_op(F &&f, std::index_sequence<K...>) {
    (f(std::integral_constant<Op, Op(K)>{}), ...);
}
template <class F>
void each_op(F &&f) {
    each_op(f, std::make_index_sequence<vyk_sim::op_count>{});
}

std::vector<uint8_t> encoded(const protocol::Request &rq) {
    std::vector<uint8_t> frame;
    protocol::encode(frame, rq);
    return std::vector<uint8_t>(frame.begin() + 4, frame.end());
}

uint64_t token(const void *p) { return reinterpret_cast<uintptr_t>(p); }

uint32_t u32_at(const std::vector<uint8_t> &body, size_t at) {
    return uint32_t(body[at]) | uint32_t(body[at + 1]) << 8 | uint32_t(body[at + 2]) << 16 |
           uint32_t(body[at + 3]) << 24;
}

} // namespace

TEST(OpTable, EveryOperationHasANameThatFindsIt) {
    std::set<std::string> names;
    for (size_t k = 0; k < vyk_sim::op_count; ++k) {
        const Op op = Op(k);
        const char *name = vyk_sim::op_name(op);
        ASSERT_NE(name, nullptr) << k;
        SCOPED_TRACE(name);
        EXPECT_EQ(std::string(name).rfind("kji_", 0), 0u);
        EXPECT_TRUE(names.insert(name).second) << "named twice";
        EXPECT_EQ(vyk_sim::op_named(name), op);
        const protocol::OpInfo &info = protocol::op_info(op);
        EXPECT_EQ(info.op, op);
        EXPECT_STREQ(info.name, name);
        std::set<std::string> arguments;
        for (size_t a = 0; a < info.argument_count; ++a)
            EXPECT_TRUE(arguments.insert(info.arguments[a]).second) << info.arguments[a];
        // A pointer bit outside Present would be refused by the decoder.
        EXPECT_EQ(info.pointers & 0x80, 0);
    }
    EXPECT_EQ(vyk_sim::op_name(Op(vyk_sim::op_count)), nullptr);
    EXPECT_EQ(vyk_sim::op_named("kji_access"), std::nullopt);
    EXPECT_EQ(vyk_sim::op_named("access_dr"), std::nullopt);
}

// Each named argument reaches its own slot on the wire (the k-th argument at
// body offset 10 + 4k, after type, op and target), the slots past the last
// argument stay 0, and the decoder gives every argument back by name.
TEST(OpTable, EncoderAndDecoderAgreeOnEachOperationsArguments) {
    each_op([](auto tag) {
        constexpr Op op = decltype(tag)::value;
        SCOPED_TRACE(vyk_sim::op_name(op));
        const auto &fields = protocol::ArgFields<op>::list;
        protocol::Args<op> sent;
        for (size_t k = 0; k < fields.size(); ++k)
            sent.*(fields[k].member) = 0x5a000000u + 0x10101u * uint32_t(size_t(op) * 8 + k + 1);
        const uint64_t target = 0x1234567890abcdefull;
        const std::vector<uint8_t> body = encoded(protocol::request(target, sent));
        ASSERT_EQ(body[1], uint8_t(op));
        for (size_t k = 0; k < protocol::max_arguments; ++k) {
            SCOPED_TRACE(k < fields.size() ? fields[k].name : "an unused slot");
            EXPECT_EQ(u32_at(body, 10 + 4 * k), k < fields.size() ? sent.*(fields[k].member) : 0);
        }
        protocol::Request got;
        std::string why;
        ASSERT_TRUE(protocol::decode(body.data(), body.size(), got, why)) << why;
        EXPECT_EQ(got.op, op);
        EXPECT_EQ(got.target, target);
        const protocol::Args<op> back = protocol::args<op>(got);
        for (const auto &f : fields) EXPECT_EQ(back.*(f.member), sent.*(f.member)) << f.name;
    });
}

TEST(OpTable, AnOperationNumberPastTheTableIsRefused) {
    std::vector<uint8_t> body = encoded(protocol::request(16, protocol::Args<Op::unlock>{}));
    protocol::Request rq;
    std::string why;
    ASSERT_TRUE(protocol::decode(body.data(), body.size(), rq, why)) << why;
    for (const size_t number : {vyk_sim::op_count, size_t(0xff)}) {
        body[1] = uint8_t(number);
        EXPECT_FALSE(protocol::decode(body.data(), body.size(), rq, why)) << number;
        EXPECT_EQ(why, "unknown operation");
    }
}

// The server keeps one buffer of reply bits per connection: a reply to any
// operation after a scan that read bits carries only what that operation
// answers, none of the scan's bits.
TEST(OpTable, AReplyCarriesOnlyWhatItsOperationAnswers) {
    namespace service = vyk_sim::service;
    const auto board =
        vyk_sim::one_node_board(std::make_shared<vyk_sim::GenericNode>(8, 0xa5), 9, 1);
    const vyk_sim::Caller who{7, 7};
    KJI_HARDWARE hw[1];
    uint32_t n = 1;
    ASSERT_EQ(service::get_hardware(*board, who, &n, hw, 0), 0);
    ASSERT_EQ(service::lock_chain(*board, who, hw[0].chain, 0), 0);
    vyk_sim::server::ScanBuffers bits;
    each_op([&](auto tag) {
        constexpr Op op = decltype(tag)::value;
        SCOPED_TRACE(vyk_sim::op_name(op));
        // A fresh handle holding its node lock, and a scan that reads 8 bits.
        const KJI_CLAIM claim{1, 3};
        KJI_OPEN h = nullptr;
        ASSERT_EQ(service::open_node(*board, who, hw[0].chain, 0, 0, &h, &claim, 1, "ops"), 0);
        ASSERT_EQ(service::lock(*board, who, h, 0, 0), 0);
        ASSERT_EQ(service::access_overlay(*board, who, h, 3, nullptr), 0);
        protocol::Args<Op::access_dr> scan;
        scan.length = scan.read_length = 8;
        protocol::Reply rp;
        std::string why;
        ASSERT_TRUE(vyk_sim::server::dispatch(
            *board, who, protocol::request(token(h), scan, protocol::p_read), rp, bits, why));
        ASSERT_EQ(rp.code, 0);
        ASSERT_EQ(std::vector<uint8_t>(bits.data(), bits.data() + bits.size()),
                  std::vector<uint8_t>{0xa5});
        // The operation with every pointer it may be given, and no arguments.
        const auto rq =
            protocol::request(token(h), protocol::Args<op>{}, protocol::op_info(op).pointers);
        ASSERT_TRUE(vyk_sim::server::dispatch(*board, who, rq, rp, bits, why)) << why;
        EXPECT_TRUE(protocol::answers_only(op, rp, bits.size()))
            << "code " << rp.code << ", count " << rp.count << ", value " << rp.value << ", "
            << rp.entries.size() << " entries, " << bits.size() << " bytes of bits";
        service::close_device(*board, who, h); // closed already when op is close_device
    });
    service::drop_client(*board, who.client);
}

// A connection's scan buffers are kept from scan to scan: the node sees each
// write window exactly as the client had it, whatever an earlier window left
// in the kept buffer, and a reply carries only this scan's bits.
TEST(ScanBuffers, EachScanSeesItsOwnWindowsThroughKeptBuffers) {
    namespace service = vyk_sim::service;
    auto script = std::make_shared<vyk_sim::ScriptNode>();
    const auto board = vyk_sim::one_node_board(script, 9, 1);
    const vyk_sim::Caller who{7, 7};
    KJI_HARDWARE hw[1];
    uint32_t n = 1;
    ASSERT_EQ(service::get_hardware(*board, who, &n, hw, 0), 0);
    ASSERT_EQ(service::lock_chain(*board, who, hw[0].chain, 0), 0);
    const KJI_CLAIM claim{1, 3};
    KJI_OPEN h = nullptr;
    ASSERT_EQ(service::open_node(*board, who, hw[0].chain, 0, 0, &h, &claim, 1, "ops"), 0);
    ASSERT_EQ(service::lock(*board, who, h, 0, 0), 0);
    ASSERT_EQ(service::access_overlay(*board, who, h, 3, nullptr), 0);

    auto window = [](std::initializer_list<std::pair<size_t, uint8_t>> set) {
        std::vector<uint8_t> w(64);
        for (const auto &[at, v] : set) w[at] = v;
        return w;
    };
    const struct {
        const char *what;
        std::vector<uint8_t> written, reply;
        uint32_t read_bits;
    } scans[] = {
        {"most bytes set, zeros after", std::vector<uint8_t>(48, 0xff),
         std::vector<uint8_t>(64, 0xff), 512},
        {"a marker bit after them", window({{0, 1}}), {}, 500},
        {"no zero at the end", std::vector<uint8_t>(64, 0x5a), {0x12, 0x34}, 16},
        {"zeros only", window({}), {}, 12},
        {"a byte in the middle", window({{20, 0x80}}), {0xab}, 4},
    };
    vyk_sim::server::ScanBuffers bits;
    for (const auto &c : scans) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> w = c.written;
        w.resize(64, 0);
        if (!c.reply.empty()) script->reply(c.reply);
        protocol::Args<Op::access_dr> a;
        a.length = a.write_length = 512;
        a.read_length = c.read_bits;
        a.scan_control = 15;
        protocol::Request sent =
            protocol::request(token(h), a, protocol::p_write | protocol::p_read);
        sent.bits = w.data();
        sent.bits_size = uint32_t(w.size());
        // Through the encoder and decoder, as the server has it.
        std::vector<uint8_t> frame;
        protocol::encode(frame, sent);
        protocol::Request rq;
        protocol::Reply rp;
        std::string why;
        ASSERT_TRUE(protocol::decode(frame.data() + 4, frame.size() - 4, rq, why)) << why;
        ASSERT_TRUE(bits.prepare(rq, -1));
        ASSERT_TRUE(vyk_sim::server::dispatch(*board, who, rq, rp, bits, why)) << why;
        ASSERT_EQ(rp.code, 0);
        ASSERT_FALSE(script->scans().empty());
        EXPECT_EQ(script->scans().back().in, w);
        // The captured bits: the reply's, zeros past it, and nothing of an
        // earlier scan in the last byte past the window.
        std::vector<uint8_t> want(protocol::bytes_of(c.read_bits), 0);
        std::copy_n(c.reply.begin(), std::min(c.reply.size(), want.size()), want.begin());
        if (c.read_bits % 8) want.back() &= uint8_t((1u << (c.read_bits % 8)) - 1);
        EXPECT_EQ(std::vector<uint8_t>(bits.data(), bits.data() + bits.size()), want);
    }
    EXPECT_GT(bits.held(), 0u);
    bits.release();
    EXPECT_EQ(bits.held(), 0u);
    service::drop_client(*board, who.client);
}

// The buffers kept count in the frame memory until they are given back, and
// a request whose windows the memory cannot hold is refused by prepare().
TEST(ScanBuffers, KeptBuffersCountAsFrameMemory) {
    protocol::FrameMemory memory(1000);
    vyk_sim::server::ScanBuffers bits(&memory);
    protocol::Args<Op::access_dr> a;
    a.length = a.write_length = a.read_length = 8 * 400;
    protocol::Request rq = protocol::request(16, a, protocol::p_write | protocol::p_read);
    rq.zeros = 400;
    ASSERT_TRUE(bits.prepare(rq, -1));
    EXPECT_EQ(memory.used(), 800u);
    EXPECT_EQ(bits.held(), 800u);
    // A smaller scan takes nothing more; a larger one than is left is refused.
    a.length = a.write_length = a.read_length = 8 * 100;
    rq = protocol::request(16, a, protocol::p_write | protocol::p_read);
    rq.zeros = 100;
    ASSERT_TRUE(bits.prepare(rq, -1));
    EXPECT_EQ(memory.used(), 800u);
    a.length = a.read_length = 8 * 601;
    rq = protocol::request(16, a, protocol::p_read);
    EXPECT_FALSE(bits.prepare(rq, -1));
    EXPECT_EQ(memory.used(), 800u);
    bits.release();
    EXPECT_EQ(memory.used(), 0u);
}
