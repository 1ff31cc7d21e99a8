// SPDX-License-Identifier: Apache-2.0
// Packed stream transfer (every version but 0): a marker bit and one slot of
// data_length bits per character, shifted in and answered in one scan.
#include <algorithm>

#include "bits.hpp"
#include "scratch.hpp"
#include "stream.hpp"

namespace vyk::stream {

using namespace vyk::access;

namespace {

// The fields of one slot: read request, write valid, then the character.
constexpr unsigned slot_fields = 10;

struct Layout {
    int64_t width;       // W, bits of a slot
    int64_t offset;      // first bit of reply slot 0
    uint64_t slots;      // n
    uint64_t length;     // bits of the scan
    uint64_t char_bytes; // B, bytes of one received character
    uint64_t scratch;    // bytes of each scratch buffer
};

// The slot count, scan length and scratch size of a transfer, or false when
// the record or the counts allow no scan: a negative slot width or offset, or
// a scan longer than the 32-bit scan length can say.
bool plan(const jtag_node &node, int32_t write_count, int32_t read_count, Layout &l) {
    l.width = node.data_length;
    l.offset = node.offset;
    if (l.width < 0 || l.offset < 0) return false;
    const int64_t n = write_count > read_count ? write_count : int64_t(read_count) + 1;
    l.slots = n == 0 ? 1 : uint64_t(n);
    const uint64_t w = uint64_t(l.width), off = uint64_t(l.offset);
    l.length = (write_count == 0 && read_count == 0) ? off + 3 : off + l.slots * w;
    if (l.length > UINT32_MAX) return false;
    l.char_bytes = (w + 5) / 8;
    // (n * W) / 8 + 10 bytes cover the scan and every bit that building and
    // decoding touch for offsets up to 32; a larger offset needs more room.
    const uint64_t last_slot = off + (l.slots - 1) * w;
    const uint64_t decoded_bits = last_slot + 2 + std::max<uint64_t>(8 * l.char_bytes, 8);
    l.scratch = std::max({l.slots * w / 8 + 10, (l.length + 7) / 8, (decoded_bits + 7) / 8});
    return true;
}

// Marker bit, then per slot its read request, write valid and character.
void build(uint8_t *in, const Layout &l, const uint8_t *data, int32_t write_count,
           int32_t read_count) {
    // Slots past both counts are all zero.
    const uint64_t used =
        std::min<uint64_t>(l.slots, uint64_t(std::max<int64_t>({write_count, read_count, 0})));
    const int64_t wc = write_count, rc = read_count;
    auto slot = [&](int64_t i) -> uint64_t {
        uint64_t v = i < rc ? 1 : 0;
        if (i < wc) v |= 2 | (uint64_t(data[i]) << 2);
        return v;
    };
    const uint64_t w = uint64_t(l.width);
    if (w >= slot_fields) {
        // Slots do not overlap: append them one after another, as many to a
        // 64-bit word as fit.
        BitAppender out(in);
        out.put(1, 1);
        if (w <= 64) {
            // Runs of slots with the same request bits: the slots that both
            // read and write, then those that only write or only read.
            const uint64_t both =
                std::min<uint64_t>(used, uint64_t(std::max<int64_t>(std::min(wc, rc), 0)));
            const uint64_t wv_end = std::min<uint64_t>(used, uint64_t(std::max<int64_t>(wc, 0)));
            const uint64_t rd_end = std::min<uint64_t>(used, uint64_t(std::max<int64_t>(rc, 0)));
            auto run = [&](uint64_t from, uint64_t to, uint64_t bits, bool chars) {
                const unsigned group = unsigned(64 / w);
                uint64_t pattern = 0; // the request bits of a group of slots
                for (unsigned k = 0; k < group; ++k) pattern |= bits << (k * w);
                uint64_t i = from;
                for (; i + group <= to; i += group) {
                    uint64_t v = pattern;
                    if (chars)
                        for (unsigned k = 0; k < group; ++k)
                            v |= uint64_t(data[i + k]) << (k * w + 2);
                    out.put(v, unsigned(group * w));
                }
                for (; i < to; ++i)
                    out.put(bits | (chars ? uint64_t(data[i]) << 2 : 0), unsigned(w));
            };
            run(0, both, 3, true);
            if (wv_end > both)
                run(both, wv_end, 2, true);
            else
                run(both, rd_end, 1, false);
        } else {
            for (uint64_t i = 0; i < used; ++i) {
                out.put(slot(int64_t(i)), slot_fields);
                out.skip(w - slot_fields);
            }
        }
        out.finish();
        return;
    }
    set_bit(in, 0);
    if (w == 0) {
        // Every slot lies on bit 1: OR them all at once.
        uint64_t v = rc > 0 ? 1 : 0;
        if (wc > 0) {
            uint8_t chars = 0;
            for (int64_t i = 0; i < wc; ++i) chars = uint8_t(chars | data[i]);
            v |= 2 | (uint64_t(chars) << 2);
        }
        or_bits(in, 1, v, slot_fields);
        return;
    }
    // Narrower slots: a slot's character runs into the next slot and is OR-ed
    // with it.
    for (uint64_t i = 0; i < used; ++i) or_bits(in, i * w + 1, slot(int64_t(i)), slot_fields);
}

void store(int32_t *out, int32_t value) {
    if (out != nullptr) *out = value;
}

} // namespace

int packed_transfer(jtag_node *node, const uint8_t *data, int32_t write_count, uint8_t *buffer,
                    int32_t read_count, int32_t *count_out, int32_t *flag_index) {
    if (write_count < 0 && read_count < 0) {
        // Nothing to send or ask for: no scan, as in the per-character method.
        store(count_out, 0);
        store(flag_index, -1);
        return 0;
    }
    Layout l;
    if (!plan(*node, write_count, read_count, l)) return JTAG_ERR_SCAN;

    // The shift-in buffer first; they are released in the same order.
    Scratch scratch;
    uint8_t *in = scratch.obtain(l.scratch);
    if (in == nullptr) return JTAG_ERR_WRITE_BUFFER;
    uint8_t *reply = scratch.obtain(l.scratch);
    if (reply == nullptr) return JTAG_ERR_READ_BUFFER;

    build(in, l, data, write_count, read_count);
    const int result = jtag_command(node, ir_data, uint32_t(l.length), in, reply);

    const int64_t rc = read_count;
    const uint64_t w = uint64_t(l.width), b = l.char_bytes;
    int32_t flag = -1;
    int64_t got = 0;
    bool valid = false;
    // Slots of up to 28 bits are also taken several to a 64-bit read while
    // all of them are valid, unflagged and stored one byte each.
    const unsigned group = w >= slot_fields && w <= 28 ? unsigned(57 / w) : 0;
    uint64_t valid_bits = 0;
    for (unsigned k = 0; k < group; ++k) valid_bits |= uint64_t(1) << (k * w);
    const uint64_t flag_bits = valid_bits << 1;
    // With W 0 every slot is the same reply bits: look at them once.
    const uint64_t slots = w == 0 ? 1 : l.slots;
    for (uint64_t i = 0; i < slots;) {
        const uint64_t q = uint64_t(l.offset) + i * w;
        const bool in_reach = (q >> 3) + 8 <= l.scratch;
        // Past read_count with nothing left to store, only the first flag and
        // the last slot's valid bit matter.
        const bool done_storing = int64_t(i) >= rc && (buffer == nullptr || b == 0 || got >= rc);
        if (done_storing && flag != -1 && i + 1 < slots) {
            i = slots - 1;
            continue;
        }
        if (group != 0 && in_reach && i + group <= slots) {
            const uint64_t bits = peek_bits(reply, q, group * unsigned(w));
            if (b == 1 && int64_t(i + group) <= rc && (bits & valid_bits) == valid_bits &&
                (flag != -1 || (bits & flag_bits) == 0)) {
                // got <= i: the characters fit below read_count.
                if (buffer != nullptr)
                    for (unsigned k = 0; k < group; ++k)
                        buffer[got + k] = uint8_t(bits >> (k * w + 2));
                got += group;
                i += group;
                valid = true;
                continue;
            }
            if (done_storing && (bits & flag_bits) == 0) {
                valid = (bits >> ((group - 1) * w)) & 1;
                i += group;
                continue;
            }
        }
        const uint64_t fields =
            in_reach ? peek_bits(reply, q, slot_fields) : get_bits(reply, q, slot_fields);
        valid = fields & 1;
        // The flag of reply slot i tells of slot i - 1.
        if (flag == -1 && (fields & 2)) flag = i == 0 ? 0 : int32_t(i - 1);
        if (valid) {
            if (buffer != nullptr && got < rc && b != 0) {
                if (b == 1)
                    buffer[got] = uint8_t(fields >> 2);
                else
                    copy_bits(buffer + uint64_t(got) * b, 0, reply, q + 2, 8 * b);
            }
            if (int64_t(i) < rc) ++got;
        }
        ++i;
    }
    store(count_out, read_count != 0 ? int32_t(got) : int32_t(valid));
    store(flag_index, flag);
    return result;
}

} // namespace vyk::stream
