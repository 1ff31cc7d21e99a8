// SPDX-License-Identifier: Apache-2.0
#include "mem_load.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "activity.hpp"
#include "image_files.hpp"
#include "mem_transfer.hpp"
#include "output_file.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

// Implements the mem subcommands load, dump and fill. add_image_commands binds the command-line
// options to an ImageOptions and leaves a callback that stores the chosen run as the action. For
// load, an Image first scans the file into address runs and refuses overlaps, then reads the file
// again for writing and once more for verifying, handing on one block at a time. Each run function
// checks its address range on the Bus before it transfers anything, then closes the bus and
// finishes the meter. Dump goes the other way, from bus blocks to a record writer or plain bytes.
enum class Format { none, elf, ihex, srec, bin };

// The keys must match the names that the --format checks in add_image_commands accept: a name
// missing here would be taken by chosen() as no choice at all.
const std::map<std::string, Format> format_names = {
    {"elf", Format::elf}, {"ihex", Format::ihex}, {"srec", Format::srec}, {"bin", Format::bin}};

// The format that a file name's extension names, or none.
Format format_of_name(const std::string &path) {
    // The comparison is case-sensitive, so "A.HEX" matches nothing here.
    static const std::pair<const char *, Format> extensions[] = {
        {".elf", Format::elf},   {".hex", Format::ihex},  {".ihex", Format::ihex},
        {".srec", Format::srec}, {".s19", Format::srec},  {".s28", Format::srec},
        {".s37", Format::srec},  {".bin", Format::bin}};
    for (const auto &e : extensions) {
        const size_t n = std::strlen(e.first);
        // The name must be longer than the extension, so a file called just ".hex" has no format.
        // For "a.s19" the size 5 exceeds 4 and the comparison starts at index 1.
        if (path.size() > n && path.compare(path.size() - n, n, e.first) == 0) return e.second;
    }
    return Format::none;
}

// One set of options for all three commands, each using part of it: `file` is the input of load
// but the output of dump, and `address_opt` is set for load only, so it stays null in the other
// two.
struct ImageOptions {
    NodeOptions node;
    std::string block = default_block_text();
    bool stats = false, verify = false, quiet = false;
    std::string file, format, address, length, pattern;
    CLI::Option *address_opt = nullptr;
};

// A descriptor closed when the scope ends.
struct OpenFile {
    int fd = -1;
    // When the open fails the constructor throws, and the destructor of an unfinished object does
    // not run, so close() never gets -1. Copying is deleted because two owners would close the
    // same descriptor twice.
    OpenFile(const std::string &path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0) throw Failure(path + ": " + std::strerror(errno));
    }
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
};

// The bytes that a file puts in memory: runs of contiguous bytes, each
// from one ELF segment or from consecutive records that continue each
// other. Made by reading and checking the whole file; its bytes are read
// again, a block at a time, when they are handed on.
class Image {
public:
    struct Run {
        uint64_t address, size;
        uint64_t first, last; // the lines of its first and last record, or its segment
    };
    using Piece = std::function<void(uint64_t address, const uint8_t *data, size_t size)>;

    Image(std::string path, Format format, const std::string &address) : path_(std::move(path)) {
        try {
            check(format, address);
        } catch (const ImageError &e) {
            throw Failure(path_ + ": " + e.what());
        }
    }

    const std::vector<Run> &runs() const { return runs_; }
    // Overlaps have been refused by the time a caller can ask, so the sum counts no address twice.
    uint64_t bytes() const {
        uint64_t n = 0;
        for (const Run &r : runs_) n += r.size;
        return n;
    }

    // The runs in file order, each in pieces of `block` bytes (the last one
    // shorter) from its first address, as mem write hands on its input.
    void pieces(uint64_t block, const Piece &f) const {
        try {
            if (format_ == Format::ihex || format_ == Format::srec) record_pieces(block, f);
            else file_pieces(block, f);
        } catch (const ImageError &e) {
            throw Failure(path_ + ": " + e.what());
        }
    }

private:
    void check(Format format, const std::string &address) {
        OpenFile file(path_);
        // Without --format the content goes before the name: a file called x.bin that
        // looks_like_elf accepts is loaded as ELF, and --address is then refused. A failed read
        // counts as an empty head.
        if (format == Format::none) {
            char head[4] = {};
            const ssize_t n = ::pread(file.fd, head, sizeof head, 0);
            const std::string h(head, size_t(std::max<ssize_t>(n, 0)));
            format = looks_like_elf(h)    ? Format::elf
                     : looks_like_ihex(h) ? Format::ihex
                     : looks_like_srec(h) ? Format::srec
                                          : format_of_name(path_);
            if (format == Format::none) throw ImageError("unknown format: give --format");
        }
        // Must be set before records() or check_overlaps() run, since both the choice of parser
        // and the wording of an overlap depend on it.
        format_ = format;
        if (format == Format::bin) {
            if (address.empty()) throw ImageError("a bin file needs --address");
            struct stat st{};
            if (fstat(file.fd, &st) != 0) throw ImageError(std::strerror(errno));
            const uint64_t at = parse_size(address, mem_address_space - 1), size = uint64_t(st.st_size);
            // `at` lies below the end of the space, so the subtraction cannot wrap, as adding `at`
            // and `size` might. For an address 16 bytes before the end, 16 bytes pass and 17 are
            // refused.
            if (size > mem_address_space - at)
                throw ImageError("its " + std::to_string(size) + " bytes at " + format_address(at) +
                                 " pass the end of the 32-bit address space");
            if (size > 0) runs_.push_back(Run{at, size, 0, 0});
            // A bin file is treated as a single segment, which lets file_pieces serve it and ELF
            // alike. An empty file adds no run and is refused below.
            segments_.push_back(Segment{0, 0, size, at});
        } else if (!address.empty()) {
            throw ImageError("--address is for bin files only");
        } else if (format == Format::elf) {
            segments_ = elf_segments(file.fd);
            // Segments stay separate runs even where one ends at the start of the next, so that an
            // error can name the segment.
            for (const Segment &s : segments_) runs_.push_back(Run{s.address, s.size, s.index, s.index});
        } else {
            records([this](const Record &r) {
                // Only the latest run can grow, and only by a record that starts exactly at its
                // end. Records of 16 bytes at 0x100 and 0x110 make one run of 32 bytes; another at
                // 0x100 would open a second run, which check_overlaps refuses.
                if (!runs_.empty() && runs_.back().address + runs_.back().size == r.address) {
                    runs_.back().size += r.size;
                    runs_.back().last = r.line;
                } else {
                    runs_.push_back(Run{r.address, r.size, r.line, r.line});
                }
            });
        }
        // check_overlaps takes the first run without asking whether there is one, so this test has
        // to come first.
        if (runs_.empty()) throw ImageError("no bytes to load");
        check_overlaps();
    }

    void records(const RecordSink &sink) const {
        // Each pass opens the path anew and starts at its beginning, so a later pass can meet a
        // different file from the one checked; record_pieces compares the layout for that reason.
        std::ifstream in(path_, std::ios::binary);
        if (!in) throw ImageError(std::string("cannot be read: ") + std::strerror(errno));
        if (format_ == Format::ihex) read_ihex(in, sink);
        else read_srec(in, sink);
    }

    // Overlapping runs are refused, naming the two records (or segments)
    // that share the lowest such address of the later run.
    void check_overlaps() const {
        // Indices are sorted rather than the runs, because pieces() follows runs_ in file order.
        std::vector<size_t> order(runs_.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::stable_sort(order.begin(), order.end(),
                         [this](size_t a, size_t b) { return runs_[a].address < runs_[b].address; });
        size_t widest = order[0]; // the run that ends last among those so far
        for (size_t k = 1; k < order.size(); ++k) {
            const Run &a = runs_[widest], &b = runs_[order[k]];
            // Runs that merely touch are allowed: after a run of 16 bytes at 0, one at 0x10 passes
            // and one at 0x0f is an overlap.
            if (b.address < a.address + a.size) overlap(a, b);
            if (b.address + b.size > a.address + a.size) widest = order[k];
        }
    }

    [[noreturn]] void overlap(const Run &a, const Run &b) const {
        // The runs come sorted by address, so `b` starts no lower than `a`, and its first address
        // is the lowest they share. That address belongs to the first record of `b`, hence b.first
        // below.
        const uint64_t at = b.address;
        const char *unit = format_ == Format::elf ? "segment " : "line ";
        uint64_t other = a.first;
        if (format_ != Format::elf) {
            // The record of `a` that holds `at`: found by reading the file again.
            bool found = false;
            records([&](const Record &r) {
                // The line limits keep out records of other runs. Testing r.address <= at first
                // keeps the unsigned subtraction from wrapping. The sink cannot stop the reading,
                // so `found` holds on to the first match.
                if (!found && r.line >= a.first && r.line <= a.last && r.address <= at &&
                    at - r.address < r.size) {
                    other = r.line;
                    found = true;
                }
            });
        }
        const uint64_t later = std::max(other, b.first), earlier = std::min(other, b.first);
        throw ImageError(unit + std::to_string(later) + ": bytes at " + format_address(at) +
                         " overlap those of " + unit + std::to_string(earlier));
    }

    [[noreturn]] void changed() const { throw ImageError("changed while it was being loaded"); }

    // Regroups records of any size into blocks and holds each one against the runs found by the
    // first pass. With a block of 64, ten contiguous records of 16 bytes go out as 64 after the
    // fourth, 64 after the eighth, and the last 32 from end_run.
    void record_pieces(uint64_t block, const Piece &f) const {
        std::vector<uint8_t> pending; // the bytes of the current run not yet handed on
        uint64_t pending_at = 0;
        size_t run = 0;
        uint64_t run_done = 0;
        bool open = false;
        auto emit = [&](size_t n) {
            // Checked before the bytes are handed on: a piece must continue the expected run and
            // fit in what is left of it. A file whose layout has changed thus cannot cause a write
            // outside the ranges that run_load checked.
            if (run >= runs_.size() || runs_[run].address + run_done != pending_at ||
                n > runs_[run].size - run_done)
                changed();
            // `f` gets a pointer into `pending`, valid only during the call, as the erase that
            // follows moves the bytes.
            f(pending_at, pending.data(), n);
            pending.erase(pending.begin(), pending.begin() + ptrdiff_t(n));
            pending_at += n;
            run_done += n;
        };
        auto end_run = [&] {
            if (!pending.empty()) emit(pending.size());
            // A run that ends short of its recorded size means the file has changed, even if each
            // piece of it fitted.
            if (run >= runs_.size() || run_done != runs_[run].size) changed();
            ++run;
            run_done = 0;
            open = false;
        };
        // Less than a block is pending when a record arrives, and a record's one-byte count limits
        // its data to 255 bytes, so the buffer need not grow.
        pending.reserve(size_t(block) + 256);
        records([&](const Record &r) {
            // The same rule of continuation as in check(), so an unchanged file splits into the
            // same runs. `open` is needed because `pending` may be empty in the middle of a run,
            // right after a full block went out.
            if (open && r.address != pending_at + pending.size()) end_run();
            if (!open) pending_at = r.address;
            open = true;
            pending.insert(pending.end(), r.data, r.data + r.size);
            while (pending.size() >= block) emit(size_t(block));
        });
        // No record follows the last run to end it, so its remainder is flushed here. The count
        // then catches a file that has lost whole runs.
        if (open) end_run();
        if (run != runs_.size()) changed();
    }

    void file_pieces(uint64_t block, const Piece &f) const {
        OpenFile file(path_);
        std::vector<uint8_t> buf;
        for (const Segment &s : segments_) {
            // Sized for each segment, so a small one does not need a whole block of memory.
            buf.resize(size_t(std::min(block, s.size)));
            for (uint64_t at = 0; at < s.size; at += block) {
                const size_t n = size_t(std::min(block, s.size - at));
                size_t got = 0;
                // pread may return less than asked for, so the piece is filled completely before
                // `f` sees it. End of file inside a segment means the file has shrunk since it was
                // checked.
                while (got < n) {
                    const ssize_t k = ::pread(file.fd, buf.data() + got, n - got, off_t(s.offset + at + got));
                    if (k < 0 && errno == EINTR) continue;
                    if (k < 0) throw ImageError(std::string("cannot be read: ") + std::strerror(errno));
                    if (k == 0) changed();
                    got += size_t(k);
                }
                f(s.address + at, buf.data(), n);
            }
        }
    }

    std::string path_;
    Format format_ = Format::none;
    // In file order, filled once by check() and from then on the reference for the later passes.
    std::vector<Run> runs_;
    std::vector<Segment> segments_; // of an ELF or bin file
};

// An option not given leaves an empty name, which yields Format::none: the callers then work out
// the format themselves.
Format chosen(const std::string &name) {
    const auto it = format_names.find(name);
    return it == format_names.end() ? Format::none : it->second;
}

std::string count_text(uint64_t n, const char *one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

void run_load(const ImageOptions &o) {
    Activity doing("loading " + o.file);
    // Built before the Bus, so a file with errors is refused before the bus is set up.
    const Image image(o.file, chosen(o.format), o.address_opt->count() > 0 ? o.address : "");
    const uint64_t total = image.bytes();
    Bus bus(o);
    // Nothing is written unless every run can be.
    for (const auto &r : image.runs()) bus.check_write_range(r.address, r.size);

    // With --verify each byte crosses the bus twice, so the meter expects double the total.
    Meter meter("mem load", o.verify ? 2 * total : total, !o.quiet);
    if (o.verify) meter.note(" (written and read back)");
    image.pieces(bus.block(), [&](uint64_t address, const uint8_t *data, size_t size) {
        bus.write(address, data, size, meter);
    });
    // Reading back starts only after everything is written, and compares with the file read once
    // more, so no copy of the image is kept in memory.
    if (o.verify) {
        Activity reading_back("reading the loaded bytes back");
        std::vector<uint8_t> back;
        image.pieces(bus.block(), [&](uint64_t address, const uint8_t *data, size_t size) {
            back.resize(size);
            bus.read(address, back.data(), size, meter);
            const auto diff = std::mismatch(data, data + size, back.begin());
            // Leaves only the lambda, so the next piece follows. At a mismatch the offset in the
            // piece gives the address: the third byte of a piece at 0x1000 is reported as 0x1002.
            if (diff.first == data + size) return;
            bus.close();
            meter.finish(o.stats);
            char why[120];
            std::snprintf(why, sizeof why, "mem load: mismatch at %s: wrote 0x%02x, read 0x%02x",
                          format_address(address + uint64_t(diff.first - data)).c_str(), *diff.first,
                          *diff.second);
            throw Failure(why);
        });
    }
    bus.close();
    meter.finish(o.stats);
    if (o.verify)
        write_data("verified " + count_text(total, "byte") + " in " + count_text(image.runs().size(), "run") +
                   " from " + o.file + "\n");
}

void run_dump(const ImageOptions &o) {
    const uint64_t address = parse_size(o.address, mem_address_space - 1);
    const uint64_t size = parse_size(o.length, mem_address_space);
    Format format = chosen(o.format);
    if (format == Format::none) {
        format = format_of_name(o.file);
        // An extension such as .elf, which dump has no writer for, falls back to plain bytes, as
        // do an unknown one and "-".
        if (format != Format::ihex && format != Format::srec) format = Format::bin;
    }
    // "-o -": the image on standard output.
    std::unique_ptr<OutputFile> file;
    if (o.file != "-") file = std::make_unique<OutputFile>(o.file);
    Bus bus(o);
    bus.check_range(address, size);

    // The lower limit of 1 keeps the block from being 0 when LENGTH is 0. The loop then does not
    // run, but a record writer still gets its finish().
    const uint64_t block = std::min(bus.block(), std::max<uint64_t>(size, 1));
    Activity doing("dumping the memory in blocks of " + std::to_string(block) + " bytes");
    auto to_file = [&file](const std::string &text) {
        if (file) file->write(text.data(), text.size());
        else write_data(text);
    };
    std::unique_ptr<RecordWriter> records;
    // For bin no writer is made, and the null `records` sends the bytes on unchanged.
    if (format == Format::ihex) records = ihex_writer(address, to_file);
    if (format == Format::srec) records = srec_writer(address, size, to_file);
    std::vector<uint8_t> data(block);
    Meter meter("mem dump", size, !o.quiet);
    for (uint64_t at = 0; at < size; at += block) {
        const uint64_t n = std::min(block, size - at);
        bus.read(address + at, data.data(), n, meter);
        if (records) records->add(data.data(), n);
        else to_file(std::string(reinterpret_cast<const char *>(data.data()), size_t(n)));
    }
    if (records) records->finish();
    bus.close();
    meter.finish(o.stats);
    if (!file) return;
    // The commit comes last: a failure while reading or closing throws before this point and
    // leaves the file uncommitted.
    hold_signals();
    file->commit();
}

void run_fill(const ImageOptions &o) {
    const uint64_t address = parse_size(o.address, mem_address_space - 1);
    const uint64_t size = parse_size(o.length, mem_address_space);
    std::vector<uint8_t> pattern;
    try {
        pattern = parse_hex_bytes(o.pattern);
    } catch (const std::invalid_argument &e) {
        throw Failure(std::string("--pattern ") + e.what());
    }
    // Refused here also because the block below is the smaller of the bus block and the size, and
    // would otherwise be 0.
    if (size == 0) throw Failure("no bytes to fill");
    Bus bus(o);
    bus.check_write_range(address, size);

    const uint64_t block = std::min(bus.block(), size);
    Activity doing("filling the memory in blocks of " + std::to_string(block) + " bytes");
    std::vector<uint8_t> data(block);
    Meter meter("mem fill", size, !o.quiet);
    for (uint64_t at = 0; at < size; at += block) {
        const uint64_t n = std::min(block, size - at);
        // The pattern goes on from where the block before left it.
        for (uint64_t i = 0, k = at % pattern.size(); i < n; ++i, k = k + 1 == pattern.size() ? 0 : k + 1)
            data[i] = pattern[k];
        bus.write(address + at, data.data(), n, meter);
    }
    bus.close();
    meter.finish(o.stats);
}

CLI::Option *add_address(CLI::App *cmd, ImageOptions &o) {
    return cmd->add_option("ADDR", o.address, "Bus address of the first byte")
        ->required()
        ->check(size_check(mem_address_space - 1, "ADDR"));
}
void add_length(CLI::App *cmd, ImageOptions &o) {
    cmd->add_option("LENGTH", o.length, "Number of bytes")
        ->required()
        ->check(size_check(mem_address_space, "LENGTH"));
}

} // namespace

void add_image_commands(CLI::App *mem, Action &action) {
    // The options write into this object during parsing, after this function has returned, so it
    // is shared with the callback and then with the action, which keep it alive. `action` is
    // captured by reference and must outlive the parsing.
    auto l = std::make_shared<ImageOptions>();
    CLI::App *load = mem->add_subcommand(
        "load", "Write the bytes of an ELF, Intel HEX, S-record or binary file to memory: the file "
                "is read and checked whole before the first write");
    load->add_option("FILE", l->file, "The file to load")->required();
    load->add_option("--format", l->format,
                     "elf, ihex, srec or bin (default: from the file's first bytes, else its extension)")
        ->check(CLI::IsMember({"elf", "ihex", "srec", "bin"}));
    l->address_opt = load->add_option("--address", l->address, "Bus address of a bin file's first byte")
                         ->check(size_check(mem_address_space - 1, "ADDR"));
    load->add_flag("--verify", l->verify, "Read every byte back and report the first mismatch");
    add_transfer_options(load, l->node, l->block, l->stats, l->quiet);
    // The callback only stores the work; the load itself starts when the caller invokes the
    // action.
    load->callback([l, &action] { action = [l] { run_load(*l); }; });

    auto d = std::make_shared<ImageOptions>();
    CLI::App *dump = mem->add_subcommand(
        "dump", "Read LENGTH bytes from ADDR into an Intel HEX, S-record or binary file");
    add_address(dump, *d);
    add_length(dump, *d);
    dump->add_option("-o,--output", d->file,
                     "The file to write (it is replaced only once all were read; - for standard output)")
        ->required();
    dump->add_option("--format", d->format,
                     "ihex, srec or bin (default: from the extension: .hex, .ihex; .srec, .s19, "
                     ".s28, .s37; else bin)")
        ->check(CLI::IsMember({"ihex", "srec", "bin"}));
    add_transfer_options(dump, d->node, d->block, d->stats, d->quiet);
    dump->callback([d, &action] { action = [d] { run_dump(*d); }; });

    auto f = std::make_shared<ImageOptions>();
    CLI::App *fill = mem->add_subcommand("fill", "Write LENGTH bytes at ADDR: a pattern, repeated");
    add_address(fill, *f);
    add_length(fill, *f);
    fill->add_option("--pattern", f->pattern, "The bytes to repeat, as hexadecimal: \"de ad be ef\"")
        ->required()
        ->check(hex_bytes_check());
    add_transfer_options(fill, f->node, f->block, f->stats, f->quiet);
    fill->callback([f, &action] { action = [f] { run_fill(*f); }; });
}

} // namespace vyk_tool
