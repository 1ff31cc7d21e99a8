// SPDX-License-Identifier: Apache-2.0
// A C++ host built against the installed package: every name of
// vyk_jtaglib.hpp that hosts use, on the demo board of the installed
// simulator. Exits 0 when each channel's round trip holds.
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <vyk_jtaglib.hpp>

namespace {

// expect adds to this count and carries on, so one run reports more than one broken check; only an
// exception ends the run early.
int failures = 0;

void expect(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "cpp_consumer: %s\n", what);
        ++failures;
    }
}

// Only the type varies between calls. main keeps each returned node in a block of its own, so its
// destructor has run before the next open.
vyk::jtag::Node open_type(int32_t type) {
    vyk::jtag::Filter f;
    f.hardware = "SimCable";
    f.server = "";
    f.port = "";
    f.device = "";
    f.type = type;
    f.instance = -1;
    f.app_name = "cpp_consumer";
    f.verbose = false;
    return vyk::jtag::Node::open(f);
}

} // namespace

int main() try {
    {
        vyk::jtag::Node node = open_type(2);
        expect(node.manufacturer_id() == JTAG_MANUFACTURER_ID && node.type_id() == 2,
               "the bus-master node's identity");
        expect(!node.device_name().empty(), "the device name");
        vyk::jtag::Bus bus = node.bus();
        const std::vector<uint8_t> data = {'c', '+', '+'};
        bus.write(0x40, data.data(), data.size());
        expect(bus.read(0x40, data.size()) == data, "bus read back");
        uint8_t more[3] = {};
        bus.read(0x40, more, sizeof more);
        expect(std::vector<uint8_t>(more, more + 3) == data, "bus read into a buffer");
        // The byte read here is not compared; the line only requires that a read with no_address
        // returns without throwing.
        bus.read(vyk::jtag::no_address, more, 1);
        // 20 bits do not fill whole bytes: the result must be (20 + 7) / 8 = 3 bytes long.
        std::vector<uint8_t> bits = node.command(0, 20); // the width word
        expect(bits.size() == 3 && bits[0] == 32, "jtag_command");
    }
    {
        vyk::jtag::Node node = open_type(1);
        vyk::jtag::Stream s = node.stream();
        vyk::jtag::Stream::WriteResult w = s.write("line");
        vyk::jtag::Stream::ReadResult r = s.read(16);
        // The read asks for 16 bytes but only 4 were sent, so the result must be sized to what
        // arrived, without padding.
        expect(w.flag_index == -1 && std::string(r.data.begin(), r.data.end()) == "line",
               "stream loopback");
    }
    {
        vyk::jtag::Node node = open_type(3);
        vyk::jtag::Pio p = node.pio();
        p.write(0x1234);
        // The low byte comes first, and the vector comparison also fixes the width at two bytes.
        expect(p.read() == std::vector<uint8_t>{0x34, 0x12}, "parallel I/O loopback");
        node.close();
        expect(!node.is_open(), "close");
    }
    try {
        // Reaching the next line means that nothing was thrown, which counts as a failure.
        open_type(200);
        expect(false, "type 200 opened");
    } catch (const vyk::jtag::Error &e) {
        // Categories compare by address, so this also shows that host and library share a single
        // category object.
        expect(e.code() == vyk::jtag::errc::node &&
                   &e.code().category() == &vyk::jtag::category() &&
                   std::string(e.code().category().name()) == "vyk_jtag" &&
                   std::string(e.what()) == "jtag_init: JTAG_ERR_NODE (-96)",
               "the error of a node that is not there");
    }
    return failures == 0 ? 0 : 1;
} catch (const std::system_error &e) {
    std::fprintf(stderr, "cpp_consumer: %s\n", e.what());
    return 1;
}
