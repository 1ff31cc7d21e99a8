// SPDX-License-Identifier: Apache-2.0
// Fuzzes the Intel HEX and S-record readers of vyk-jtag, and their writers.
// The readers either throw ImageError or hand on records that hold 1 to 255
// bytes, all below 4 GiB, in line order. The writers' output of the input's
// bytes reads back as exactly those bytes at the same addresses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "image_files.hpp"

namespace {

using namespace vyk_tool;

void read_checked(void (*reader)(std::istream &, const RecordSink &), const std::string &text) {
    std::istringstream in(text);
    uint64_t last_line = 0;
    try {
        reader(in, [&](const Record &r) {
            if (r.size == 0 || r.size > 255 || r.address >= (uint64_t(1) << 32) ||
                r.size > (uint64_t(1) << 32) - r.address || r.line <= last_line ||
                r.data == nullptr)
                std::abort();
            last_line = r.line;
        });
    } catch (const ImageError &) {}
}

// Writes `data` at `address` with `writer`, reads it back with `reader`.
void round_trip(std::unique_ptr<RecordWriter> writer,
                void (*reader)(std::istream &, const RecordSink &), uint64_t address,
                const std::vector<uint8_t> &data, std::string &text) {
    writer->add(data.data(), data.size() / 2);
    writer->add(data.data() + data.size() / 2, data.size() - data.size() / 2);
    writer->finish();
    std::istringstream in(text);
    uint64_t next = address;
    std::vector<uint8_t> back;
    reader(in, [&](const Record &r) {
        if (r.address != next) std::abort();
        back.insert(back.end(), r.data, r.data + r.size);
        next += r.size;
    });
    if (back != data) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    read_checked(read_ihex, text);
    read_checked(read_srec, text);

    // The first four bytes: an address; the rest: the bytes there, cut to
    // fit below 4 GiB.
    if (size < 4) return 0;
    uint32_t address;
    std::memcpy(&address, data, 4);
    std::vector<uint8_t> bytes(data + 4, data + size);
    if (bytes.size() > (uint64_t(1) << 32) - address)
        bytes.resize(size_t((uint64_t(1) << 32) - address));
    std::string ihex, srec;
    round_trip(ihex_writer(address, [&](const std::string &t) { ihex += t; }), read_ihex, address,
               bytes, ihex);
    round_trip(srec_writer(address, bytes.size(), [&](const std::string &t) { srec += t; }),
               read_srec, address, bytes, srec);
    return 0;
}
