// vyk-jtag mem: reads and writes of the memory behind a bus-master node.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common.hpp"
#include "hexdump.hpp"
#include "numbers.hpp"
#include "output_file.hpp"

namespace vyk_tool {
namespace {

constexpr uint64_t address_space = uint64_t(1) << 32;
// An address of all ones means "no address phase" to jtag_tovera_read/write.
constexpr uint32_t no_address = 0xFFFFFFFFu;
constexpr uint64_t max_block = 16u << 20;

struct MemOptions {
    NodeOptions node;
    std::string address, length, block = "16K";
    std::string hex, input, output;
    CLI::Option *hex_opt = nullptr, *input_opt = nullptr, *output_opt = nullptr;
    bool raw = false, stats = false;
};

std::string hex32(uint64_t v) {
    char s[24];
    std::snprintf(s, sizeof s, "0x%08" PRIx64, v);
    return s;
}

// Transfer figures for --stats and the progress line.
class Meter {
public:
    Meter(std::string what, uint64_t total) : what_(std::move(what)), total_(total) {}

    void block_done(uint64_t bytes) {
        ++blocks_;
        done_ += bytes;
        const auto now = clock::now();
        if (isatty(2) && done_ < total_ && now - shown_ > std::chrono::milliseconds(100)) {
            shown_ = now;
            progress(what_ + ": " + std::to_string(done_) + " of " + std::to_string(total_) +
                     " bytes (" + std::to_string(done_ * 100 / total_) + "%)");
        }
    }
    void finish(bool stats) {
        end_progress();
        if (!stats) return;
        const double s = std::chrono::duration<double>(clock::now() - start_).count();
        char line[160];
        std::snprintf(line, sizeof line, "%s: %" PRIu64 " bytes, %" PRIu64 " blocks, %.3f s, %.2f KiB/s",
                      what_.c_str(), done_, blocks_, s, s > 0 ? double(done_) / 1024.0 / s : 0.0);
        message(line);
    }

private:
    using clock = std::chrono::steady_clock;
    std::string what_;
    uint64_t total_, done_ = 0, blocks_ = 0;
    clock::time_point start_ = clock::now(), shown_ = start_;
};

// An open bus-master node, set up, moving blocks of at most `block` bytes.
class Bus {
public:
    Bus(const MemOptions &o) : session_(o.node), node_(session_.node()) {
        check("jtag_tovera_init", jtag_tovera_init(&node_));
        word_bytes_ = node_.data_width >= 8 ? uint64_t(node_.data_width) / 8 : 0;
        if (word_bytes_ == 0)
            throw Failure("the node's data width is " + std::to_string(node_.data_width) +
                          " bits: less than a byte per bus word");
        // Whole bus words per block, so that only the last block ends in a part word.
        block_ = parse_size(o.block, max_block);
        block_ -= block_ % word_bytes_;
        if (block_ == 0) block_ = word_bytes_;
    }

    // The range must lie in the 32-bit address space and in the node's own.
    void check_range(uint64_t address, uint64_t size) const {
        if (address == no_address)
            throw Failure("address 0xffffffff cannot be loaded into the address register");
        uint64_t space = address_space;
        if (node_.address_width < 32) space = uint64_t(1) << node_.address_width;
        if (address + size > space)
            throw Failure("the range " + hex32(address) + " + " + std::to_string(size) +
                          " bytes passes the end of the node's " +
                          std::to_string(node_.address_width < 32 ? node_.address_width : 32) +
                          "-bit address space");
    }

    void read(uint64_t address, uint8_t *data, uint64_t size, Meter &m) {
        for (uint64_t at = 0; at < size; at += block_) {
            check_signal();
            const uint64_t n = std::min(block_, size - at);
            check("jtag_tovera_read", jtag_tovera_read(&node_, bus_address(address + at), data + at, int32_t(n)));
            m.block_done(n);
        }
    }

    void write(uint64_t address, const uint8_t *data, uint64_t size, Meter &m) {
        // The node stores whole words: a part word at the end is completed
        // from the memory, so the bytes after the range keep their values.
        const uint64_t whole = size - size % word_bytes_;
        for (uint64_t at = 0; at < whole; at += block_) {
            check_signal();
            const uint64_t n = std::min(block_, whole - at);
            check("jtag_tovera_write", jtag_tovera_write(&node_, bus_address(address + at), data + at, int32_t(n)));
            m.block_done(n);
        }
        if (whole < size) {
            std::vector<uint8_t> word(word_bytes_);
            const uint32_t at = bus_address(address + whole);
            if (at == no_address)
                throw Failure("the last bus word at 0xffffffff cannot be completed");
            check("jtag_tovera_read", jtag_tovera_read(&node_, at, word.data(), int32_t(word.size())));
            std::copy(data + whole, data + size, word.begin());
            check("jtag_tovera_write", jtag_tovera_write(&node_, at, word.data(), int32_t(word.size())));
            m.block_done(size - whole);
        }
    }

    void close() { session_.close(); }

private:
    // A later block that begins at 0xffffffff is sent without an address
    // phase: it goes on from where the node's address register stands, which
    // is that address.
    static uint32_t bus_address(uint64_t a) { return uint32_t(a); }

    Session session_;
    jtag_node &node_;
    uint64_t word_bytes_ = 0, block_ = 0;
};

uint64_t address_of(const MemOptions &o) { return parse_size(o.address, address_space - 1); }

std::vector<uint8_t> read_all(int fd, const std::string &name) {
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) {
                check_signal();
                continue;
            }
            throw Failure(name + ": " + std::strerror(errno));
        }
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

// The bytes to write: --hex, -i FILE or standard input.
std::vector<uint8_t> data_of(const MemOptions &o) {
    std::vector<uint8_t> data;
    if (o.hex_opt->count() > 0) {
        data = parse_hex_bytes(o.hex);
    } else if (o.input_opt->count() > 0) {
        const int fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Failure(o.input + ": " + std::strerror(errno));
        try {
            data = read_all(fd, o.input);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    } else {
        data = read_all(0, "standard input");
    }
    if (data.empty()) throw Failure("no bytes to write");
    if (data.size() > uint64_t(INT32_MAX)) throw Failure("more than 2 GiB to write");
    return data;
}

void run_read(const MemOptions &o) {
    const uint64_t address = address_of(o);
    const uint64_t size = parse_size(o.length, address_space);
    std::unique_ptr<OutputFile> file;
    if (o.output_opt->count() > 0) file = std::make_unique<OutputFile>(o.output);
    Bus bus(o);
    bus.check_range(address, size);
    std::vector<uint8_t> data(size);
    Meter meter("mem read", size);
    bus.read(address, data.data(), size, meter);
    bus.close();
    meter.finish(o.stats);

    if (file) {
        file->write(data.data(), data.size());
        file->commit();
    } else if (o.raw) {
        write_data(data.data(), data.size());
    } else {
        constexpr size_t chunk = 64 * 1024;
        for (size_t at = 0; at < data.size(); at += chunk)
            write_data(hex_dump(data.data() + at, std::min(chunk, data.size() - at), address + at));
    }
}

void run_write(const MemOptions &o, bool verify) {
    const uint64_t address = address_of(o);
    const std::vector<uint8_t> data = data_of(o);
    Bus bus(o);
    bus.check_range(address, data.size());
    Meter meter(verify ? "mem verify" : "mem write", verify ? 2 * data.size() : data.size());
    bus.write(address, data.data(), data.size(), meter);
    if (!verify) {
        bus.close();
        meter.finish(o.stats);
        return;
    }
    std::vector<uint8_t> back(data.size());
    bus.read(address, back.data(), back.size(), meter);
    bus.close();
    meter.finish(o.stats);
    for (size_t i = 0; i < data.size(); ++i) {
        if (back[i] == data[i]) continue;
        char why[120];
        std::snprintf(why, sizeof why, "mem verify: mismatch at %s: wrote 0x%02x, read 0x%02x",
                      hex32(address + i).c_str(), data[i], back[i]);
        throw Failure(why);
    }
    write_data("verified " + std::to_string(data.size()) + " bytes at " + hex32(address) + "\n");
}

CLI::Validator size_check(uint64_t max, const char *name) {
    return CLI::Validator(
        [max](std::string &text) -> std::string {
            try {
                parse_size(text, max);
            } catch (const std::invalid_argument &e) {
                return e.what();
            }
            return "";
        },
        name);
}

void add_common(CLI::App *cmd, MemOptions &o) {
    add_node_options(cmd, o.node, bus_type);
    cmd->add_option("--block", o.block, "Bytes per transfer (rounded down to whole bus words)")
        ->check(size_check(max_block, "SIZE"))
        ->capture_default_str();
    cmd->add_flag("--stats", o.stats, "End with a line of figures on standard error: bytes, blocks, time, rate");
}

void add_source(CLI::App *cmd, MemOptions &o) {
    o.hex_opt = cmd->add_option("--hex", o.hex, "The bytes as hexadecimal, in order: \"de ad be ef\", \"deadbeef\"");
    o.input_opt = cmd->add_option("-i,--input", o.input, "Read the bytes from this file")->excludes(o.hex_opt);
    o.hex_opt->excludes(o.input_opt);
}

} // namespace

void describe_bus(jtag_node &node, std::string &out) {
    check("jtag_tovera_init", jtag_tovera_init(&node));
    out += "address width:  " + std::to_string(node.address_width) + " bits\n";
    out += "data width:     " + std::to_string(node.data_width) + " bits\n";
    out += "mode width:     " + std::to_string(node.mode_width) + " bits\n";
    out += "offset:         " + std::to_string(node.offset) + "\n";
}

void add_mem_command(CLI::App &app, Action &action) {
    CLI::App *mem = app.add_subcommand(
        "mem", "Read and write the memory behind a bus-master node. ADDR and LENGTH take "
               "decimal, 0x hexadecimal, and K or M suffixes (4K, 0x10M).");
    mem->require_subcommand(1);
    const auto addr_check = size_check(address_space - 1, "ADDR");

    auto r = std::make_shared<MemOptions>();
    CLI::App *read = mem->add_subcommand("read", "Read LENGTH bytes from ADDR: a hex dump, raw bytes (--raw) or a file (-o)");
    read->add_option("ADDR", r->address, "Bus address of the first byte")->required()->check(addr_check);
    read->add_option("LENGTH", r->length, "Number of bytes")->required()->check(size_check(address_space, "LENGTH"));
    auto *raw = read->add_flag("--raw", r->raw, "Write the bytes themselves to standard output");
    r->output_opt = read->add_option("-o,--output", r->output,
                                     "Write the bytes to this file (only once all were read)")
                        ->excludes(raw);
    add_common(read, *r);
    read->callback([r, &action] { action = [r] { run_read(*r); }; });

    auto w = std::make_shared<MemOptions>();
    CLI::App *write = mem->add_subcommand(
        "write", "Write bytes from --hex, -i FILE or standard input to ADDR");
    write->add_option("ADDR", w->address, "Bus address of the first byte")->required()->check(addr_check);
    add_source(write, *w);
    add_common(write, *w);
    write->callback([w, &action] { action = [w] { run_write(*w, false); }; });

    auto v = std::make_shared<MemOptions>();
    CLI::App *verify = mem->add_subcommand(
        "verify", "Write bytes (as mem write) to ADDR, read them back and report the first mismatch");
    verify->add_option("ADDR", v->address, "Bus address of the first byte")->required()->check(addr_check);
    add_source(verify, *v);
    add_common(verify, *v);
    verify->callback([v, &action] { action = [v] { run_write(*v, true); }; });
}

} // namespace vyk_tool
