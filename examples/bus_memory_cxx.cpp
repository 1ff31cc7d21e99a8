// SPDX-License-Identifier: Apache-2.0
// bus_memory.c through the C++ interface: writes a block to the memory
// behind the demo board's bus-master node, reads it back and compares.
// Usage: bus_memory_cxx [instance]   (default: the first bus-master node)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vyk_jtaglib.hpp"

int main(int argc, char **argv) try {
    vyk::jtag::Filter filter;
    filter.type = 2; // the bus-master nodes carry type 2
    filter.instance = argc > 1 ? int32_t(std::strtol(argv[1], nullptr, 0)) : -1;
    filter.app_name = "bus_memory_cxx";
    vyk::jtag::Node node = vyk::jtag::Node::open(filter);
    bool same = false;
    {
        // A channel must not outlive its node: this one goes first.
        vyk::jtag::Bus bus = node.bus();
        std::printf(
            "\nbus node version %u: address %u bits, data %d bits, mode %u bits, offset %d\n",
            unsigned(node.version()), bus.address_width(), bus.data_width(), bus.mode_width(),
            bus.offset());

        const uint32_t address = 0x1000;
        std::vector<uint8_t> out(4099); // not a whole number of bus words
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 3);
        bus.write(address, out);
        same = bus.read(address, out.size()) == out;
        std::printf("%zu bytes at 0x%x written and read back: %s\n", out.size(), unsigned(address),
                    same ? "equal" : "DIFFERENT");
    }
    node.close(); // the destructor would close it too, but says nothing of a failure
    return same ? 0 : 1;
} catch (const vyk::jtag::Error &e) {
    // e.g. "jtag_init: JTAG_ERR_NODE (-96)"
    std::fprintf(stderr, "\nbus_memory_cxx: %s\n", e.what());
    return 1;
}
