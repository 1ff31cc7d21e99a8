// SPDX-License-Identifier: Apache-2.0
// vyk-jtag mem: reads and writes of the memory behind a bus-master node.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "activity.hpp"
#include "bus_blocks.hpp"
#include "commands.hpp"
#include "hexdump.hpp"
#include "json_output.hpp"
#include "mem_load.hpp"
#include "mem_transfer.hpp"
#include "node_lock.hpp"
#include "numbers.hpp"
#include "output.hpp"
#include "output_file.hpp"
#include "selected_node.hpp"
#include "signals.hpp"
#include "status.hpp"
#include "words.hpp"

namespace vyk_tool {
namespace {

constexpr uint64_t address_space = mem_address_space;

struct MemOptions {
    NodeOptions node;
    // --block (default_block): bytes per bus transfer, and the pieces in
    // which mem read hands data on and mem write reads its input.
    std::string address, length, block = default_block_text();
    std::string hex, input, output;
    CLI::Option *hex_opt = nullptr, *input_opt = nullptr, *output_opt = nullptr;
    bool raw = false, stats = false, json = false, quiet = false;
    bool no_write = false;           // mem verify --no-write: compare only
    WordOptions words;               // mem read: the dump as words; mem write: VALUE...
    std::vector<std::string> values; // mem write --width: the words to write
};

uint64_t address_of(const MemOptions &o) { return parse_size(o.address, address_space - 1); }

void run_read(const MemOptions &o) {
    const uint64_t address = address_of(o);
    const uint64_t size = parse_size(o.length, address_space);
    std::unique_ptr<OutputFile> file;
    // "-o -": the bytes themselves on standard output, as --raw.
    const bool raw = o.raw || (o.output_opt->count() > 0 && o.output == "-");
    if (o.output_opt->count() > 0 && !raw) file = std::make_unique<OutputFile>(o.output);
    BusNode bus(o);
    bus.check_range(address, size);

    // One bus block at a time, handed on as soon as it is read. Where the
    // data go to a terminal that also shows standard error, a progress line
    // would land inside them.
    const uint64_t block = std::min(bus.block(), size);
    Activity doing("reading the memory in blocks of " + std::to_string(block) + " bytes");
    std::vector<uint8_t> data(block);
    HexDumpStream dump(address, [](const std::string &lines) { write_data(lines); });
    const bool as_words = o.words.width > 0 || o.json;
    WordDump words(address, o.words, o.json, [](const std::string &lines) { write_data(lines); });
    Meter meter("mem read", size, !o.quiet && (file || !(data_is_terminal() && isatty(2))));
    for (uint64_t at = 0; at < size; at += block) {
        const uint64_t n = std::min(block, size - at);
        bus.read(address + at, data.data(), n, meter);
        if (file)
            file->write(data.data(), n);
        else if (raw)
            write_data(data.data(), n);
        else if (as_words)
            words.add(data.data(), n);
        else
            dump.add(data.data(), n);
    }
    if (as_words)
        words.finish();
    else
        dump.finish();
    bus.close();
    meter.finish(o.stats);
    if (file) {
        hold_signals();
        file->commit();
    }
}

// A descriptor closed when the scope ends.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

void check_write_size(uint64_t size) {
    if (size > uint64_t(INT32_MAX)) throw Failure("more than 2 GiB to write");
}

// An unlinked file in TMPDIR (or /tmp), for bytes that a stream gives once.
int spool_file() {
    const char *env = std::getenv("TMPDIR");
    const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/vyk-jtag-spool.XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0)
        throw Failure("cannot make a temporary file in " + dir + ": " + std::strerror(errno));
    ::unlink(name.c_str());
    return fd;
}

void write_all(int fd, const uint8_t *data, size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, data, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0)
            throw Failure(std::string("cannot write the temporary file: ") +
                          std::strerror(k < 0 ? errno : EIO));
        data += k;
        n -= size_t(k);
    }
}

// Fills `buf` with up to `n` bytes from the stream `fd` (fewer only at its
// end); the count.
size_t read_some(int fd, const std::string &name, uint8_t *buf, size_t n) {
    size_t filled = 0;
    while (filled < n) {
        const ssize_t k = ::read(fd, buf + filled, n - filled);
        if (k == 0) break;
        if (k < 0) {
            if (errno == EINTR) {
                check_signal();
                continue;
            }
            throw Failure(name + ": " + std::strerror(errno));
        }
        filled += size_t(k);
    }
    return filled;
}

// The bytes to write, read a block at a time: from --hex, in place from a
// regular file, or from a stream (a pipe, a terminal, a device) spooled to
// an unlinked temporary file first, so that memory stays bounded by the
// block and an input too long is refused before anything is written.
class Source {
public:
    explicit Source(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}
    // A regular file from its current offset to its end.
    Source(int fd, std::string name, uint64_t base, uint64_t size)
        : fd_(fd), name_(std::move(name)), base_(base), size_(size) {}
    // A stream read to its end in pieces of `block` bytes (into `buf`), with
    // `check` called with the size so far after each piece.
    Source(int fd, std::string name, std::vector<uint8_t> &buf,
           const std::function<void(uint64_t)> &check)
        : name_(std::move(name)) {
        Activity doing("reading the bytes to write from " + name_);
        spool_.fd = spool_file();
        for (;;) {
            const size_t n = read_some(fd, name_, buf.data(), buf.size());
            if (n == 0) break;
            write_all(spool_.fd, buf.data(), n);
            size_ += n;
            check(size_);
            if (n < buf.size()) break;
        }
        fd_ = spool_.fd;
    }

    uint64_t size() const { return size_; }
    // The bytes [at, at + n) into `out`.
    void read(uint64_t at, uint8_t *out, size_t n) const {
        if (fd_ < 0) {
            std::copy(bytes_.begin() + ptrdiff_t(at), bytes_.begin() + ptrdiff_t(at + n), out);
            return;
        }
        for (size_t done = 0; done < n;) {
            const ssize_t k = ::pread(fd_, out + done, n - done, off_t(base_ + at + done));
            if (k < 0 && errno == EINTR) {
                check_signal();
                continue;
            }
            if (k < 0) throw Failure(name_ + ": " + std::strerror(errno));
            if (k == 0) throw Failure(name_ + ": the file became shorter while it was written");
            done += size_t(k);
        }
    }

private:
    std::vector<uint8_t> bytes_;
    Descriptor spool_;
    int fd_ = -1;
    std::string name_;
    uint64_t base_ = 0, size_ = 0;
};

void run_write(const MemOptions &o, bool verify) {
    // --no-write: the memory is only read and compared with the bytes.
    const bool write = !(verify && o.no_write);
    Activity doing(verify ? "verifying the memory" : "writing the memory");
    const uint64_t address = address_of(o);
    // The source is checked before the node is opened; a stream's bytes are
    // read once the node's address space is known, so that an input too long
    // for it is refused as soon as it passes the end.
    Descriptor opened;
    int fd = 0;
    std::string source_name = "standard input";
    std::vector<uint8_t> hex;
    const bool inline_bytes = o.hex_opt->count() > 0 || !o.values.empty();
    if (inline_bytes) {
        hex = o.values.empty() ? parse_hex_bytes(o.hex) : word_bytes(o.values, o.words);
        if (hex.empty()) throw Failure("no bytes to write");
        check_write_size(hex.size());
    } else if (o.input_opt->count() > 0 && o.input != "-") {
        opened.fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (opened.fd < 0) throw Failure(o.input + ": " + std::strerror(errno));
        fd = opened.fd;
        source_name = o.input;
    }
    // A regular file tells its size (one too large is refused unread) and is
    // read in place; one that says 0 may be a file of the kernel's, read as a
    // stream.
    struct stat st {};
    off_t base = 0;
    const bool sized = !inline_bytes && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       (base = ::lseek(fd, 0, SEEK_CUR)) >= 0 && st.st_size > base;
    if (sized) check_write_size(uint64_t(st.st_size - base));
    BusNode bus(o);
    std::vector<uint8_t> buf;
    {
        Activity allocating("reading the bytes to write from " + source_name);
        buf.resize(size_t(bus.block()));
    }
    std::unique_ptr<Source> in;
    if (inline_bytes) {
        in = std::make_unique<Source>(std::move(hex));
    } else if (sized) {
        in = std::make_unique<Source>(fd, source_name, uint64_t(base), uint64_t(st.st_size - base));
        bus.check_range(address, in->size());
    } else {
        bus.check_range(address, 0);
        in = std::make_unique<Source>(fd, source_name, buf, [&](uint64_t size) {
            check_write_size(size);
            bus.check_range(address, size);
        });
    }
    const uint64_t size = in->size();
    if (size == 0) throw Failure("no bytes to write");
    // Nothing is written unless all of the range can be.
    if (write)
        bus.check_write_range(address, size);
    else
        bus.check_range(address, size);

    // A block at a time: every one but the last holds whole bus words.
    const uint64_t block = bus.block();
    Meter meter(verify ? "mem verify" : "mem write", verify && write ? 2 * size : size, !o.quiet);
    if (verify) meter.note(write ? " (written and read back)" : " (read and compared)");
    for (uint64_t at = 0; write && at < size; at += block) {
        const size_t n = size_t(std::min(block, size - at));
        in->read(at, buf.data(), n);
        bus.write(address + at, buf.data(), n, meter);
    }
    if (!verify) {
        bus.close();
        meter.finish(o.stats);
        if (o.json) write_json(transfer_json(address, size, meter));
        return;
    }
    // Read back a block at a time; the first mismatch ends the check.
    Activity reading_back("reading the bytes back");
    std::vector<uint8_t> back(buf.size());
    for (uint64_t at = 0; at < size; at += block) {
        const size_t n = size_t(std::min(block, size - at));
        in->read(at, buf.data(), n);
        bus.read(address + at, back.data(), n, meter);
        const auto diff = std::mismatch(buf.begin(), buf.begin() + ptrdiff_t(n), back.begin());
        if (diff.first != buf.begin() + ptrdiff_t(n)) {
            const uint64_t where = address + at + uint64_t(diff.first - buf.begin());
            bus.close();
            meter.finish(o.stats);
            // Without --no-write the byte was written; with it, it is the
            // byte that the memory should hold.
            const char *was = write ? "wrote" : "expected";
            if (o.json)
                write_json({{"address", address},
                            {"address_hex", format_address(address)},
                            {"bytes", size},
                            {"written", write},
                            {"verified", false},
                            {"mismatch",
                             {{"address", where},
                              {"address_hex", format_address(where)},
                              {was, *diff.first},
                              {"read", *diff.second}}}});
            char why[120];
            std::snprintf(why, sizeof why, "mem verify: mismatch at %s: %s 0x%02x, read 0x%02x",
                          format_address(where).c_str(), was, *diff.first, *diff.second);
            throw Failure(why);
        }
    }
    bus.close();
    meter.finish(o.stats);
    if (o.json) {
        nlohmann::json doc = transfer_json(address, size, meter);
        doc["written"] = write;
        doc["verified"] = true;
        write_json(doc);
    } else
        write_data("verified " + std::to_string(size) + " bytes at " + format_address(address) +
                   "\n");
}

void add_common(CLI::App *cmd, MemOptions &o) {
    add_transfer_options(cmd, o.node, o.block, o.stats, o.quiet);
}

// mem write and mem verify: the same arguments.
void add_writer(CLI::App *mem, const char *name, const char *description, bool verify,
                Action &action) {
    auto o = std::make_shared<MemOptions>();
    CLI::App *cmd = mem->add_subcommand(name, description);
    cmd->add_option("ADDR", o->address, "Bus address of the first byte")
        ->required()
        ->check(size_check(address_space - 1, "ADDR"));
    o->hex_opt =
        cmd->add_option("--hex", o->hex,
                        "The bytes as hexadecimal, in order: \"de ad be ef\", \"deadbeef\"")
            ->check(hex_bytes_check());
    o->input_opt = cmd->add_option("-i,--input", o->input,
                                   "Read the bytes from this file (- for standard input)")
                       ->excludes(o->hex_opt);
    o->hex_opt->excludes(o->input_opt);
    add_word_options(cmd, o->words);
    cmd->add_option(
           "VALUE", o->values,
           "With --width: words to write, as numbers: decimal, or hexadecimal with 0x (0x1234abcd)")
        ->needs(o->words.width_opt)
        ->excludes(o->hex_opt)
        ->excludes(o->input_opt);
    o->words.width_opt->needs("VALUE");
    add_common(cmd, *o);
    add_json_flag(cmd, o->json);
    if (verify)
        cmd->add_flag("--no-write", o->no_write,
                      "Only read the memory and compare it with the bytes: nothing is written");
    cmd->callback([o, verify, &action] {
        if (!o->values.empty()) {
            try {
                word_bytes(o->values, o->words);
            } catch (const std::invalid_argument &e) {
                throw CLI::ValidationError(e.what());
            }
        }
        action = [o, verify] { run_write(*o, verify); };
    });
}

} // namespace

void describe_bus(jtag_node &node, std::string &out) {
    {
        // The calibration reads where the address register stands: under the
        // node's lock, as the blocks of mem.
        const NodeLock lock(node);
        const NodeLock::Held held(lock);
        check("jtag_tovera_init", jtag_tovera_init(&node));
    }
    out += "address width:  " + bits_text(node.address_width) + "\n";
    out += "data width:     " + bits_text(node.data_width) + "\n";
    out += "mode width:     " + bits_text(node.mode_width) + "\n";
    out += "offset:         " + std::to_string(node.offset) + "\n";
}

void add_mem_command(CLI::App &app, Action &action) {
    CLI::App *mem = app.add_subcommand(
        "mem", "Read and write the memory behind a bus-master node. ADDR and LENGTH take "
               "decimal, 0x hexadecimal, and K or M suffixes (4K, 0x10M).");
    mem->require_subcommand(1);

    auto r = std::make_shared<MemOptions>();
    CLI::App *read = mem->add_subcommand("read", "Read LENGTH bytes from ADDR: a hex dump, words "
                                                 "(--width), raw bytes (--raw) or a file (-o)");
    read->add_option("ADDR", r->address, "Bus address of the first byte")
        ->required()
        ->check(size_check(address_space - 1, "ADDR"));
    read->add_option("LENGTH", r->length, "Number of bytes")
        ->required()
        ->check(size_check(address_space, "LENGTH"));
    auto *raw = read->add_flag("--raw", r->raw, "Write the bytes themselves to standard output");
    r->output_opt = read->add_option("-o,--output", r->output,
                                     "Write the bytes to this file (a regular file is replaced "
                                     "only once all were read; - for "
                                     "standard output)")
                        ->excludes(raw);
    add_word_options(read, r->words);
    r->words.width_opt->excludes(raw)->excludes(r->output_opt);
    read->add_flag("--json", r->json,
                   "Write the words (of --width bits, default 8) as one JSON document")
        ->excludes(raw)
        ->excludes(r->output_opt);
    add_common(read, *r);
    read->callback([r, &action] {
        check_word_range(r->words, r->address, r->length);
        action = [r] { run_read(*r); };
    });

    add_writer(
        mem, "write",
        "Write bytes from --hex, words (--width W VALUE...), -i FILE or standard input to ADDR",
        false, action);
    add_writer(mem, "verify",
               "Write bytes (as mem write) to ADDR, read them back and report the first mismatch",
               true, action);
    add_image_commands(mem, action);
}

} // namespace vyk_tool
