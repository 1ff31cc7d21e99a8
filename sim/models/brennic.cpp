// SPDX-License-Identifier: Apache-2.0
// The byte-stream node model.
#include "vyk_sim/brennic.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vyk_sim {
namespace {

constexpr uint32_t data_instruction = 0;
constexpr uint32_t status_instruction = 1;
constexpr unsigned slot_fields = 10;

bool power_of_two(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }
unsigned log2_of(unsigned v) { return unsigned(__builtin_ctz(v)); }

// n (0..57) bits from bit `pos` of a buffer with 8 bytes of slack.
uint64_t peek(const uint8_t *buf, uint64_t pos, unsigned n) {
    uint64_t w;
    std::memcpy(&w, buf + (pos >> 3), 8);
    return (w >> (pos & 7)) & ((uint64_t(1) << n) - 1);
}

// Appends fields to a buffer a word at a time; the buffer needs 8 bytes past
// the last bit appended. rewind() starts the buffer again after its stored
// words were taken, keeping the partial word.
class Appender {
public:
    explicit Appender(uint8_t *buf) : start_(buf), out_(buf) {}
    void put(uint64_t value, unsigned n) { // value < 2^n, n <= 64
        acc_ |= value << fill_;
        const unsigned end = fill_ + n;
        if (end < 64) {
            fill_ = end;
            return;
        }
        std::memcpy(out_, &acc_, 8);
        out_ += 8;
        acc_ = fill_ ? value >> (64 - fill_) : 0;
        fill_ = end - 64;
    }
    size_t stored() const { return size_t(out_ - start_); }
    void rewind() { out_ = start_; }
    // Stores the partial word; returns the bytes that hold its bits.
    size_t finish() {
        std::memcpy(out_, &acc_, 8);
        return stored() + (fill_ + 7) / 8;
    }

private:
    uint8_t *start_, *out_;
    uint64_t acc_ = 0;
    unsigned fill_ = 0;
};

} // namespace

namespace {
BrennicConfig with_defaults(BrennicConfig c) {
    if (c.offset == 0) c.offset = c.version == 0 ? 1 : 2;
    return c;
}
} // namespace

BrennicNode::BrennicNode(const BrennicConfig &config)
    : config_(with_defaults(config)), loopback_(config.loopback) {
    const BrennicConfig &c = config_;
    if (c.version > 31) throw std::invalid_argument("version must be from 0 to 31");
    if (c.width < slot_fields) throw std::invalid_argument("width must be 10 or more");
    if (c.offset < 1 || c.offset > 32) throw std::invalid_argument("offset must be from 1 to 32");
    // A packed reply's marker at bit offset - 1 answers the marker shifted in
    // at bit 0, which comes in while captured bit 0 goes out.
    if (c.version != 0 && c.offset < 2)
        throw std::invalid_argument("offset must be from 2 to 32 for a packed node");
    if (c.width + c.offset > 65) throw std::invalid_argument("width + offset must be 65 or less");
    if (c.version == 0 && c.offset != 1)
        throw std::invalid_argument("offset must be 1 for a version 0 node");
    if (c.version == 0 && c.width > 32)
        throw std::invalid_argument("width must be 32 or less for a version 0 node");
    for (unsigned d : {c.write_depth, c.read_depth})
        if (!power_of_two(d) || d > 32768)
            throw std::invalid_argument("FIFO depths must be powers of two from 1 to 32768");
    // One place more than the depth: the last character of a packed scan,
    // whose refusal no reply could show (see the header).
    write_fifo_.buf.resize(2 * size_t(c.write_depth));
    read_fifo_.buf.resize(c.read_depth);
}

void BrennicNode::feed(const void *data, size_t size) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto *p = static_cast<const uint8_t *>(data);
    feed_.insert(feed_.end(), p, p + size);
    catch_up();
}

std::vector<uint8_t> BrennicNode::take_sent() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<uint8_t> out;
    out.swap(sent_);
    catch_up();
    return out;
}

void BrennicNode::take_sent(std::vector<uint8_t> &into) {
    std::lock_guard<std::mutex> g(mutex_);
    into.clear();
    into.swap(sent_);
    catch_up();
}

void BrennicNode::set_fast_paths(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    fast_ = on;
}

void BrennicNode::set_loopback(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    loopback_ = on;
    catch_up();
}

void BrennicNode::attach(std::shared_ptr<StreamTarget> target) {
    std::lock_guard<std::mutex> g(mutex_);
    target_ = std::move(target);
    backlog_ = target_ ? target_backlog : SIZE_MAX;
    loopback_ = false;
}

void BrennicNode::pause(bool paused) {
    std::lock_guard<std::mutex> g(mutex_);
    paused_ = paused;
    catch_up();
}

size_t BrennicNode::write_fifo_count() const {
    std::lock_guard<std::mutex> g(mutex_);
    return write_fifo_.count;
}

size_t BrennicNode::read_fifo_count() const {
    std::lock_guard<std::mutex> g(mutex_);
    return read_fifo_.count;
}

size_t BrennicNode::pending_feed() const {
    std::lock_guard<std::mutex> g(mutex_);
    return feed_.size() - feed_pos_;
}

bool BrennicNode::stalled() const {
    std::lock_guard<std::mutex> g(mutex_);
    return stalled_;
}

bool BrennicNode::design_step() {
    if (paused_) return false;
    bool moved = false;
    if (!write_fifo_.empty()) {
        if (!loopback_) {
            if (sent_.size() < backlog_) {
                sent_.push_back(write_fifo_.pop());
                moved = true;
            }
        } else if (!read_fifo_.full()) {
            read_fifo_.push(write_fifo_.pop());
            moved = true;
        }
    }
    if (feed_pos_ < feed_.size() && !read_fifo_.full()) {
        read_fifo_.push(feed_[feed_pos_++]);
        if (feed_pos_ == feed_.size()) {
            feed_.clear();
            feed_pos_ = 0;
        }
        moved = true;
    }
    return moved;
}

void BrennicNode::catch_up() {
    while (design_step()) {}
}

void BrennicNode::scan(uint32_t instruction, Scan &scan) { any_scan(instruction, scan, false); }

void BrennicNode::abandon(uint32_t instruction, Scan &scan) { any_scan(instruction, scan, true); }

void BrennicNode::any_scan(uint32_t instruction, Scan &scan, bool cut) {
    std::lock_guard<std::mutex> g(mutex_);
    if (instruction == status_instruction)
        status_scan(scan);
    else if (instruction == data_instruction)
        data_scan(scan, cut, scan.shifted_out());
    else
        catch_up();
}

void BrennicNode::data_scan(Scan &scan, bool cut, uint64_t shifted_out) {
    if (target_) {
        const size_t room =
            read_fifo_.buf.size() > waiting() ? read_fifo_.buf.size() - waiting() : 0;
        target_->exchange(sent_, room, feed_);
        catch_up();
    }
    if (config_.version == 0)
        char_scan(scan, cut);
    else
        packed_scan(scan, cut, shifted_out);
    catch_up();
    if (target_ && !sent_.empty()) {
        try {
            target_->exchange(sent_, 0, feed_);
        } catch (const DesignFailure &) {
            // Kept for the next scan, which reports the target.
        }
        catch_up();
    }
}

void BrennicNode::status_scan(Scan &scan) const {
    if (!scan.captures()) return;
    const uint64_t length = scan.shifted_out();
    const unsigned reg = config_.width + config_.offset - 1; // 10..64
    const uint64_t status =
        log2_of(config_.write_depth) | (uint64_t(log2_of(config_.read_depth)) << 4);
    scan.out_bits(0, unsigned(std::min<uint64_t>(reg, length)), status);
    for (uint64_t pos = reg; pos < length; pos += 64) {
        const unsigned n = unsigned(std::min<uint64_t>(64, length - pos));
        scan.out_bits(pos, n, scan.in_bits(pos - reg, n));
    }
}

void BrennicNode::char_scan(Scan &scan, bool cut) {
    const unsigned w = unsigned(std::min<uint64_t>(config_.width, scan.length()));
    const uint64_t word = scan.in_bits(0, w);
    const unsigned reply_bits = unsigned(std::min<uint64_t>(config_.width, scan.shifted_out()));
    const bool rd = (word >> 8) & 1, wv = (word >> 9) & 1;
    const uint8_t ch = uint8_t(word);
    design_step();
    // The reply goes out before the word has come in: it tells the state as
    // the scan begins, and the word is handled by it.
    const bool valid = !read_fifo_.empty();
    const bool refuse = stalled_ || write_fifo_.count >= config_.write_depth;
    const uint8_t head = valid ? read_fifo_.buf[read_fifo_.head] : 0;
    scan.out_bits(0, reply_bits, uint64_t(valid) | (uint64_t(refuse) << 1) | (uint64_t(head) << 2));
    if (cut) return; // the word is handled at Update-DR
    if (!rd && !wv && ch != 0) {
        stalled_ = false;
        return;
    }
    if (rd && valid) read_fifo_.pop();
    if (wv) {
        if (refuse)
            stalled_ = true;
        else
            write_fifo_.push(ch);
    }
}

// One slot in the general case: the design side's step, the character held
// back by the slot before (taken, or refused where this reply's flag shows
// it), then the reply's valid and flag bits, the read, the write and the
// stall clear. `flag_seen`: the scan reaches this reply slot's flag bit.
uint64_t BrennicNode::slot(uint64_t v, bool first, bool flag_seen) {
    const bool rd = v & 1, wv = (v >> 1) & 1;
    const uint8_t ch = uint8_t(v >> 2);
    const size_t depth = config_.write_depth;
    design_step();
    bool held_refused = false, shown_refused = false;
    if (held_) {
        held_ = false;
        if (write_fifo_.count < depth) {
            write_fifo_.push(held_char_);
        } else if (!flag_seen) {
            // The flag goes out as a refusal, but the scan ends before it
            // is seen: the character takes the extra place.
            write_fifo_.push(held_char_);
            shown_refused = true;
        } else {
            held_refused = stalled_ = true;
        }
    }
    const bool flag =
        stalled_ || held_refused || shown_refused || (first && write_fifo_.count >= depth);
    const bool valid = !read_fifo_.empty();
    const uint8_t out = rd && valid ? read_fifo_.pop() : 0;
    if (wv) {
        if (stalled_ || (first && write_fifo_.count >= depth) || write_fifo_.count > depth) {
            stalled_ = true;
        } else if (write_fifo_.count == depth) {
            // The last place: kept for a character that no reply can refuse.
            held_ = true;
            held_char_ = ch;
        } else {
            write_fifo_.push(ch);
        }
    } else if (!rd && ch != 0) {
        stalled_ = false;
    }
    return uint64_t(valid) | (uint64_t(flag) << 1) | (uint64_t(out) << 2);
}

// The slot that a cut scan shortens, at input bit `at` (its ten fields not
// all in): of `in_bits` bits shifted in and `out_bits` put out (bit 0 at the
// capture, bit k at shift edge k), the reply slot's bits that were put out
// take effect, the write does not.
uint64_t BrennicNode::cut_slot(uint64_t v, bool first, uint64_t at, uint64_t in_bits,
                               uint64_t out_bits) {
    const bool rd = v & 1;
    const uint64_t reply = config_.offset - 1 + at; // reply slot bit 0
    design_step();
    bool held_refused = false, shown_refused = false;
    if (held_) {
        held_ = false;
        if (reply + 1 < out_bits) {
            if (write_fifo_.count < config_.write_depth)
                write_fifo_.push(held_char_);
            else if (reply + 1 < in_bits)
                held_refused = stalled_ = true;
            else
                shown_refused = true; // neither seen nor taken
        }
    }
    const bool flag = stalled_ || held_refused || shown_refused ||
                      (first && write_fifo_.count >= config_.write_depth);
    const bool valid = reply < out_bits && !read_fifo_.empty();
    const uint8_t out = rd && valid && reply + 2 < out_bits ? read_fifo_.pop() : 0;
    return uint64_t(valid) | (uint64_t(flag) << 1) | (uint64_t(out) << 2);
}

// The characters waiting for the host, in order: the read FIFO, then what
// is fed and has not entered it yet.
size_t BrennicNode::waiting() const { return read_fifo_.count + feed_.size() - feed_pos_; }

uint8_t BrennicNode::take_waiting() {
    return read_fifo_.count ? read_fifo_.pop() : feed_[feed_pos_++];
}

// A slot while the design side takes every character at once (loopback off,
// not paused, write FIFO empty). Then the write FIFO is never full, so no
// character is refused but while stalled; the design's steps only change
// where a waiting character sits, not the order or whether one waits.
uint64_t BrennicNode::free_slot(uint64_t v, uint8_t *&sent) {
    const bool rd = v & 1, wv = (v >> 1) & 1;
    const uint8_t ch = uint8_t(v >> 2);
    const bool flag = stalled_;
    const bool valid = waiting() != 0;
    const uint8_t out = rd && valid ? take_waiting() : 0;
    if (wv) {
        if (!stalled_) *sent++ = ch;
    } else if (!rd && ch != 0) {
        stalled_ = false;
    }
    return uint64_t(valid) | (uint64_t(flag) << 1) | (uint64_t(out) << 2);
}

void BrennicNode::packed_scan(Scan &scan, bool cut, uint64_t shifted_out) {
    const uint64_t length = scan.length();
    if (length == 0 || !scan.in(0)) return; // no marker: not a packed stream
    const uint64_t w = config_.width, offset = config_.offset;
    const uint64_t slots = (length - 1 + w - 1) / w; // slots that begin inside the scan
    // A cut scan: the slots whose fields all came in, then the one it cut.
    const uint64_t whole = length >= 1 + slot_fields ? (length - 1 - slot_fields) / w + 1 : 0;
    constexpr uint64_t chunk = 512; // slots handled at a time
    in_.resize(size_t(chunk * w / 8 + 16));
    out_.resize(size_t(chunk * w / 8 + 16));
    const bool capture = scan.captures();
    const bool free_flow =
        fast_ && !cut && !loopback_ && !paused_ && write_fifo_.empty() && sent_.size() < backlog_;
    // Slots of up to 28 bits are also handled several at a time while they
    // all read or all write.
    const unsigned group = free_flow && w <= 28 ? unsigned(57 / w) : 0;
    uint64_t each = 0; // bit 0 of every slot of a group
    for (unsigned k = 0; k < group; ++k) each |= uint64_t(1) << (k * w);
    const uint64_t fields_mask = each * 0x3ff, low_mask = each * 3;

    // Chunks of 512 slots. The reply is built from bit 0 of the scan, so that
    // it goes out in whole words at whole-word positions.
    Appender reply(out_.data());
    uint64_t sent_bits = 0; // reply bits handed to the scan so far
    reply.put(0, unsigned(offset - 1));
    reply.put(1, 1); // the node's marker
    for (uint64_t first = 0; first < slots; first += chunk) {
        const uint64_t count = std::min(chunk, slots - first);
        const size_t in_bytes = size_t((count * w + 7) / 8);
        scan.in_bytes(1 + first * w, in_.data(), in_bytes);
        std::memset(in_.data() + in_bytes, 0, 16);
        // While the design takes everything, room for what this chunk sends.
        const size_t sent_before = sent_.size();
        if (free_flow) sent_.resize(sent_before + count);
        uint8_t *sent = sent_.data() + sent_before;
        for (uint64_t j = 0; j < count;) {
            if (group != 0 && j + group <= count) {
                const uint64_t bits = peek(in_.data(), j * w, unsigned(group * w));
                if ((bits & fields_mask) == each && waiting() >= group) {
                    // All read: each takes the next waiting character, from
                    // the read FIFO and then from what is fed.
                    uint64_t r = 0;
                    unsigned k = 0;
                    for (; k < group && read_fifo_.count != 0; ++k)
                        r |= (1 | (uint64_t(read_fifo_.pop()) << 2)) << (k * w);
                    const uint8_t *fed = feed_.data() + feed_pos_;
                    feed_pos_ += group - k;
                    for (; k < group; ++k) r |= (1 | (uint64_t(*fed++) << 2)) << (k * w);
                    reply.put(r | (stalled_ ? each << 1 : 0), unsigned(group * w));
                    j += group;
                    continue;
                }
                if ((bits & low_mask) == each << 1) {
                    // All write, none reads: nothing changes but what is sent.
                    if (!stalled_)
                        for (unsigned k = 0; k < group; ++k) *sent++ = uint8_t(bits >> (k * w + 2));
                    const uint64_t r = (waiting() ? each : 0) | (stalled_ ? each << 1 : 0);
                    reply.put(r, unsigned(group * w));
                    j += group;
                    continue;
                }
            }
            const uint64_t v = peek(in_.data(), j * w, slot_fields);
            const uint64_t i = first + j;
            if (cut && i >= whole)
                reply.put(cut_slot(v, i == 0, 1 + i * w, length, shifted_out), unsigned(w));
            else
                reply.put(free_flow ? free_slot(v, sent)
                                    : slot(v, i == 0, offset + i * w + 1 < length),
                          unsigned(w));
            ++j;
        }
        if (free_flow) sent_.resize(size_t(sent - sent_.data()));
        if (capture) scan.out_bytes(sent_bits, out_.data(), reply.stored());
        sent_bits += 8 * reply.stored();
        reply.rewind();
    }
    if (held_) {
        // No reply slot showed its refusal: the character is taken, at
        // Update-DR (a cut scan never gets there).
        held_ = false;
        if (!cut) write_fifo_.push(held_char_);
    }
    const size_t tail = reply.finish();
    if (capture) scan.out_bytes(sent_bits, out_.data(), tail);
    if (feed_pos_ == feed_.size()) {
        feed_.clear();
        feed_pos_ = 0;
    }
}

static const bool registered = register_model_kind(
    "brennic", ModelKind{1, [](const Params &p) -> std::shared_ptr<NodeModel> {
                             BrennicConfig c;
                             c.version = p.has("node_info")
                                             ? unsigned(p.number("node_info", 0, 0xffffffffu) >> 27)
                                             : unsigned(p.number("version", 1, 0, 31));
                             c.width = unsigned(p.number("width", 10, 10, 64));
                             // A packed reply cannot answer its marker at bit 0.
                             c.offset = c.version == 0 ? unsigned(p.number("offset", 1, 1, 32))
                                                       : unsigned(p.number("offset", 2, 2, 32));
                             if (c.width + c.offset > 65)
                                 p.fail("width", "width + offset must be 65 or less");
                             if (c.version == 0 && c.offset != 1)
                                 p.fail("offset", "must be 1 for a version 0 node");
                             if (c.version == 0 && c.width > 32)
                                 p.fail("width", "must be 32 or less for version 0");
                             auto depth = [&](const char *key) {
                                 const unsigned d = unsigned(p.number(key, 64, 1, 32768));
                                 if (!power_of_two(d)) p.fail(key, "must be a power of two");
                                 return d;
                             };
                             c.write_depth = depth("write_depth");
                             c.read_depth = depth("read_depth");
                             std::shared_ptr<StreamTarget> target;
                             p.object("target", [&](const Params &t) {
                                 const bool pty = t.has("pty"), peer = t.has("peer");
                                 if (pty == peer) t.fail("pty", "give either pty or peer");
                                 if (pty) {
                                     const std::string link = t.text("pty", "");
                                     if (link.empty()) t.fail("pty", "names no file");
                                     try {
                                         target = peers::pty_target(link);
                                     } catch (const std::exception &e) {
                                         t.fail("pty", e.what());
                                     }
                                     return;
                                 }
                                 const std::string address = t.text("peer", "");
                                 const std::string bad = peers::check_address(address);
                                 if (!bad.empty()) t.fail("peer", bad);
                                 target = peers::stream_peer(
                                     address,
                                     uint32_t(t.number("timeout_ms", peers::default_timeout_ms, 1,
                                                       peers::max_timeout_ms)),
                                     "byte stream");
                             });
                             c.loopback = p.flag("loopback", !target);
                             if (target && c.loopback)
                                 p.fail("loopback", "cannot be on with a target");
                             auto node = std::make_shared<BrennicNode>(c);
                             if (target) node->attach(std::move(target));
                             const std::vector<uint8_t> text = p.bytes("feed");
                             if (!text.empty()) node->feed(text.data(), text.size());
                             return node;
                         }});

} // namespace vyk_sim
