// SPDX-License-Identifier: Apache-2.0
#include "mem_load.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <streambuf>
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
#include "image_pieces.hpp"
#include "json_output.hpp"
#include "mem_transfer.hpp"
#include "output_file.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

// Format::none stands for "not named": run_load then has Image look at the file's bytes, and
// run_dump goes by the output name.
enum class Format { none, elf, ihex, srec, bin };

// Keys are the spellings that the --format options accept; chosen() looks them up, so a name added
// to one place must be added to the other.
const std::map<std::string, Format> format_names = {
    {"elf", Format::elf}, {"ihex", Format::ihex}, {"srec", Format::srec}, {"bin", Format::bin}};

// The format that a file name's extension names, or none.
Format format_of_name(const std::string &path) {
    static const std::pair<const char *, Format> extensions[] = {
        {".elf", Format::elf},   {".hex", Format::ihex}, {".ihex", Format::ihex},
        {".srec", Format::srec}, {".s19", Format::srec}, {".s28", Format::srec},
        {".s37", Format::srec},  {".bin", Format::bin}};
    for (const auto &e : extensions) {
        // The longer-than test keeps a path that is nothing but an extension from matching:
        // "a.hex" (5 characters against 4) is ihex, ".hex" alone is none. The comparison is
        // case-sensitive, so "a.HEX" is none too.
        const size_t n = std::strlen(e.first);
        if (path.size() > n && path.compare(path.size() - n, n, e.first) == 0) return e.second;
    }
    return Format::none;
}

// One set of options shared by load, dump and fill, each of which binds the fields it needs.
// Addresses and lengths stay as text here and are parsed in the run_ functions.
struct ImageOptions {
    NodeOptions node;
    std::string block = default_block_text();
    bool stats = false, verify = false, verify_only = false, quiet = false, json = false;
    std::string file, format, address, length, pattern, offset;
    // Set by load alone, and read in run_load alone, to tell an option that was given from one
    // left out; dump and fill leave them null.
    CLI::Option *address_opt = nullptr, *offset_opt = nullptr;
};

// A descriptor closed when the scope ends.
struct OpenFile {
    int fd = -1;
    // When the open fails the constructor throws, so the destructor does not run; that is why the
    // destructor can close fd without testing it.
    explicit OpenFile(const std::string &path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0) throw Failure(path + ": " + std::strerror(errno));
    }
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
};

// A stream of the whole file open on a descriptor, from its first byte
// (pread: the descriptor's own offset is left alone).
class FileStreamBuf : public std::streambuf {
public:
    explicit FileStreamBuf(int fd) : fd_(fd) {}

private:
    // Called when the buffered bytes are used up. The buffer is refilled from at_, which is kept
    // here because pread does not move a file position.
    int_type underflow() override {
        ssize_t n;
        do n = ::pread(fd_, buf_, sizeof buf_, at_);
        while (n < 0 && errno == EINTR);
        // The istream functions that call this catch the exception and set badbit, so a read error
        // does not look like a plain end of file.
        if (n < 0) throw std::ios_base::failure(std::strerror(errno)); // badbit
        if (n == 0) return traits_type::eof();
        at_ += n;
        setg(buf_, buf_, buf_ + n);
        // to_int_type keeps a byte of 0xff apart from eof(), which a plain signed char would be
        // confused with.
        return traits_type::to_int_type(buf_[0]);
    }
    int fd_;
    off_t at_ = 0;
    char buf_[65536];
};

// What tells one state of a file's bytes from another: the file, its size
// and the time its bytes last changed. (Not the status change time: that
// moves when a rename takes the file's name away, which leaves its bytes
// as they were.)
struct FileState {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    bool operator==(const FileState &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// Errors leave as ImageError, without the path; the constructor of Image and pieces() catch it and
// put the path in front.
FileState state_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throw ImageError(std::string("cannot be read: ") + std::strerror(errno));
    return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The bytes that a file puts in memory: runs of contiguous bytes, each
// from consecutive ELF sections or records that continue each other. Made
// by reading and checking the whole file; its bytes are read again, a block
// at a time, when they are handed on. The file is opened once: a file put
// in its place by name (a rebuild during a load) is not seen, and a change
// of the file itself since the check stops the load.
class Image {
public:
    struct Run {
        // Addresses are those of the file, before any --offset. A run may span many records or
        // segments, but first and last are enough to find the one to name in an overlap message.
        uint64_t address, size;
        uint64_t first,
            last; // its first and last record's lines, or ELF parts' places in segments_
    };
    using Piece = std::function<void(uint64_t address, const uint8_t *data, size_t size)>;

    Image(std::string path, Format format, const std::string &address)
        : path_(std::move(path)), file_(path_) {
        try {
            // The state is taken before the first byte is looked at and compared again at the end
            // of check(), so a change in between is noticed.
            state_ = state_of(file_.fd);
            check(format, address);
        } catch (const ImageError &e) {
            throw Failure(path_ + ": " + e.what());
        }
    }

    const std::vector<Run> &runs() const { return runs_; }
    // Counts the bytes of the file once; run_load doubles it for its meter when it both writes and
    // reads back.
    uint64_t bytes() const {
        uint64_t n = 0;
        for (const Run &r : runs_) n += r.size;
        return n;
    }

    // The runs in file order, each in pieces of `block` bytes (the last one
    // shorter) from its first address, as mem write hands on its input. The
    // bytes of every piece are those of the file as it was checked.
    void pieces(uint64_t block, const Piece &f) const {
        try {
            // run and run_done follow the pieces through runs_. With a block of 4, a run of 10
            // bytes comes as 4, 4 and 2: run_done goes 4, 8, 10, and the last piece, marked
            // run_end, moves on to the next run.
            size_t run = 0;
            uint64_t run_done = 0;
            PieceCutter cut(block, [&](uint64_t at, const uint8_t *data, size_t n, bool run_end) {
                // Read after the check, and the file unchanged since: the
                // bytes are those that were checked.
                if (!(state_of(file_.fd) == state_)) changed();
                // A second parse must give the same layout as the first. A piece with no run left,
                // at another address, or longer than what remains of its run stops the load before
                // f sees it.
                if (run >= runs_.size() || runs_[run].address + run_done != at ||
                    n > runs_[run].size - run_done)
                    changed();
                run_done += n;
                if (run_end) {
                    if (run_done != runs_[run].size) changed();
                    ++run;
                    run_done = 0;
                }
                // Called after the tests above, so a piece that fails them reaches neither the bus
                // nor the comparison.
                f(at, data, n);
            });
            // Record files are parsed again from the start, since only the addresses, sizes and
            // line numbers of their runs were kept; ELF and bin files are read through segments_.
            if (format_ == Format::ihex || format_ == Format::srec) {
                records([&](const Record &r) { cut.add(r.address, r.data, r.size); });
            } else {
                // At most 1 MiB is read at a time, however large the block. The read size need not
                // match the block, because the cutter puts the pieces together.
                std::vector<uint8_t> buf(size_t(std::min<uint64_t>(block, 1u << 20)));
                for (const Segment &s : segments_) {
                    for (uint64_t at = 0; at < s.size; at += buf.size()) {
                        const size_t n = size_t(std::min<uint64_t>(buf.size(), s.size - at));
                        read_at(s.offset + at, buf.data(), n);
                        cut.add(s.address + at, buf.data(), n);
                    }
                }
            }
            // Nothing follows the last bytes to show that their run is over, so the cutter is told
            // here. The count is tested after it, which catches a file that now gives fewer runs
            // than were checked.
            cut.end_run();
            if (run != runs_.size()) changed();
        } catch (const ImageError &e) {
            throw Failure(path_ + ": " + e.what());
        }
    }

private:
    void check(Format format, const std::string &address) {
        // Without --format the first four bytes decide, and the extension only if they match none
        // of the three formats. A short file gives a shorter string and a failed read an empty
        // one. Raw data have no mark of their own, so bin comes from --format or a .bin name.
        if (format == Format::none) {
            char head[4] = {};
            const ssize_t n = ::pread(file_.fd, head, sizeof head, 0);
            const std::string h(head, size_t(std::max<ssize_t>(n, 0)));
            format = looks_like_elf(h)    ? Format::elf
                     : looks_like_ihex(h) ? Format::ihex
                     : looks_like_srec(h) ? Format::srec
                                          : format_of_name(path_);
            if (format == Format::none) throw ImageError("unknown format: give --format");
        }
        // Must be set before records() and check_overlaps() run below, as both choose their way by
        // format_.
        format_ = format;
        if (format == Format::bin) {
            if (address.empty()) throw ImageError("a bin file needs --address");
            const uint64_t at = parse_size(address, mem_address_space - 1),
                           size = uint64_t(state_.size);
            // Compared with the room left above the address: at 0xfffffff0 there are 0x10 bytes
            // left, so a file of 0x20 bytes is refused and one of 0x10 fits exactly.
            if (size > mem_address_space - at)
                throw ImageError("its " + std::to_string(size) + " bytes at " + format_address(at) +
                                 " pass the end of the 32-bit address space");
            // An empty file makes no run and so ends in "no bytes to load" below.
            if (size > 0) runs_.push_back(Run{at, size, 0, 0});
            // One segment for the whole file lets pieces() read a bin file with the same loop as
            // ELF segments.
            segments_.push_back(Segment{0, 0, size, at, "the file"});
        } else if (!address.empty()) {
            throw ImageError("--address is for bin files only");
        } else if (format == Format::elf) {
            segments_ = elf_segments(file_.fd);
            // Parts that continue each other are one run, as the records
            // of a HEX file are.
            for (size_t i = 0; i < segments_.size(); ++i) {
                // Only the run just before is compared, so file order matters. A segment of 0x200
                // bytes at 0x1000 followed by one of 0x40 at 0x1200 makes one run of 0x240; in the
                // opposite order they stay two runs.
                const Segment &s = segments_[i];
                if (!runs_.empty() && runs_.back().address + runs_.back().size == s.address) {
                    runs_.back().size += s.size;
                    runs_.back().last = i;
                } else {
                    runs_.push_back(Run{s.address, s.size, i, i});
                }
            }
        } else {
            // The same joining by records, with line numbers in place of segment indexes. The data
            // are dropped here, so what is kept grows with the number of runs and not with the
            // size of the file.
            records([this](const Record &r) {
                if (!runs_.empty() && runs_.back().address + runs_.back().size == r.address) {
                    runs_.back().size += r.size;
                    runs_.back().last = r.line;
                } else {
                    runs_.push_back(Run{r.address, r.size, r.line, r.line});
                }
            });
        }
        // Has to come before check_overlaps(), which takes the first run without asking whether
        // there is one.
        if (runs_.empty()) throw ImageError("no bytes to load");
        check_overlaps();
        // A change while it was checked.
        if (!(state_of(file_.fd) == state_)) changed();
    }

    // pread may return less than was asked for, so the loop goes on until n bytes are there. An
    // end of file before that means the file is shorter than when it was checked.
    void read_at(uint64_t offset, uint8_t *data, size_t n) const {
        size_t got = 0;
        while (got < n) {
            const ssize_t k = ::pread(file_.fd, data + got, n - got, off_t(offset + got));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) throw ImageError(std::string("cannot be read: ") + std::strerror(errno));
            if (k == 0) changed();
            got += size_t(k);
        }
    }

    // Each call builds a new stream that starts at the first byte, so the file can be parsed as
    // often as needed: by check(), by overlap() and by every call of pieces().
    void records(const RecordSink &sink) const {
        FileStreamBuf buf(file_.fd);
        std::istream in(&buf);
        if (format_ == Format::ihex)
            read_ihex(in, sink);
        else
            read_srec(in, sink);
    }

    // Overlapping runs are refused, naming the two records (or sections)
    // that share the lowest such address of the later run.
    void check_overlaps() const {
        std::vector<size_t> order(runs_.size());
        std::iota(order.begin(), order.end(), size_t(0));
        // In address order a run overlaps an earlier one exactly when it begins before the
        // furthest end so far, so one pass is enough. The stable sort keeps runs with equal
        // addresses in file order.
        std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
            return runs_[a].address < runs_[b].address;
        });
        size_t widest = order[0]; // the run that ends last among those so far
        for (size_t k = 1; k < order.size(); ++k) {
            const Run &a = runs_[widest], &b = runs_[order[k]];
            // Runs that merely touch pass: after one that ends at 0x200, a start at 0x200 is
            // accepted and a start at 0x1f0 is refused.
            if (b.address < a.address + a.size) overlap(a, b);
            if (b.address + b.size > a.address + a.size) widest = order[k];
        }
    }

    [[noreturn]] void overlap(const Run &a, const Run &b) const {
        // a does not begin after b, so the first address they share is where b begins, and b.first
        // is the record or segment that starts there. What remains is to find the part of a that
        // covers it.
        const uint64_t at = b.address;
        uint64_t other = a.first;
        if (format_ == Format::elf) {
            // The part of `a` that holds `at`.
            for (uint64_t i = a.first; i <= a.last; ++i)
                if (segments_[i].address <= at && at - segments_[i].address < segments_[i].size)
                    other = i;
            // Later and earlier are by place in the file, not by address: the message blames the
            // part that comes second in the file.
            const uint64_t later = std::max(other, b.first), earlier = std::min(other, b.first);
            throw ImageError(segments_[later].name + ": bytes at " + format_address(at) +
                             " overlap those of " + segments_[earlier].name);
        }
        // The record of `a` that holds `at`: found by reading the file again.
        bool found = false;
        // Reached for ihex and srec only, as a bin file has a single run. The line limits keep the
        // search inside a, so that a record of b at the same address is not taken.
        records([&](const Record &r) {
            if (!found && r.line >= a.first && r.line <= a.last && r.address <= at &&
                at - r.address < r.size) {
                other = r.line;
                found = true;
            }
        });
        const uint64_t later = std::max(other, b.first), earlier = std::min(other, b.first);
        throw ImageError("line " + std::to_string(later) + ": bytes at " + format_address(at) +
                         " overlap those of line " + std::to_string(earlier));
    }

    [[noreturn]] void changed() const { throw ImageError("changed while it was being loaded"); }

    // Declared before file_ because members are initialised in this order: the constructor moves
    // the argument into path_ and then opens file_ from it.
    std::string path_;
    OpenFile file_;
    FileState state_{};
    Format format_ = Format::none;
    std::vector<Run> runs_;
    std::vector<Segment> segments_; // of an ELF or bin file
};

// A --format that was not given is not in the table and gives Format::none.
Format chosen(const std::string &name) {
    const auto it = format_names.find(name);
    return it == format_names.end() ? Format::none : it->second;
}

std::string count_text(uint64_t n, const char *one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// --offset: a number as addresses are written, with an optional leading '-'
// to move the image down.
int64_t offset_of(const std::string &text) {
    // The sign is taken off first and the rest parsed as a magnitude below the size of the address
    // space, so either sign fits in int64_t: "-0x1000" gives -4096.
    const bool down = !text.empty() && text[0] == '-';
    const uint64_t n = parse_size(down ? text.substr(1) : text, mem_address_space - 1);
    return down ? -int64_t(n) : int64_t(n);
}

// A file's run moved by the offset; refused (before anything is written)
// where it would begin below 0 or pass the end of the 32-bit address space.
uint64_t moved(uint64_t address, uint64_t size, int64_t offset, const std::string &text) {
    // Worked out signed so that a move below 0 shows as negative: 0x1000 with an offset of -0x2000
    // gives -0x1000. The test against the end of the address space comes before the subtraction,
    // which would otherwise wrap.
    const int64_t at = int64_t(address) + offset;
    if (at < 0 || uint64_t(at) > mem_address_space || size > mem_address_space - uint64_t(at))
        throw Failure(
            "--offset " + text + ": the " + std::to_string(size) + " bytes at " +
            format_address(address) + " would " +
            (at < 0 ? "begin below address 0" : "pass the end of the 32-bit address space"));
    return uint64_t(at);
}

void run_load(const ImageOptions &o) {
    Activity doing("loading " + o.file);
    // The whole file is parsed and checked here, before the node is opened, so a bad file ends the
    // command without bus traffic.
    const Image image(o.file, chosen(o.format), o.address_opt->count() > 0 ? o.address : "");
    const uint64_t total = image.bytes();
    const int64_t offset = o.offset_opt->count() > 0 ? offset_of(o.offset) : 0;
    // Called for its refusals; the sum itself is repeated below wherever an address goes to the
    // bus, and cannot be negative there once this loop has passed.
    for (const auto &r : image.runs()) moved(r.address, r.size, offset, o.offset);
    const bool write = !o.verify_only, verify = o.verify || o.verify_only;
    BusNode bus(o);
    // Nothing is written unless every run can be.
    for (const auto &r : image.runs()) {
        if (write)
            bus.check_write_range(uint64_t(int64_t(r.address) + offset), r.size);
        else
            bus.check_range(uint64_t(int64_t(r.address) + offset), r.size);
    }

    // Each byte crosses the bus twice when it is written and read back: a file of 1000 bytes then
    // counts up to 2000.
    Meter meter("mem load", write && verify ? 2 * total : total, !o.quiet);
    if (verify) meter.note(write ? " (written and read back)" : " (read and compared)");
    if (write)
        image.pieces(bus.block(), [&](uint64_t address, const uint8_t *data, size_t size) {
            bus.write(uint64_t(int64_t(address) + offset), data, size, meter);
        });
    // Built before the comparison because both outcomes use it: a mismatch adds its details and
    // writes it at once, otherwise the totals are added at the end.
    nlohmann::json doc = {{"file", o.file},
                          {"bytes", total},
                          {"runs", nlohmann::json::array()},
                          {"offset", offset},
                          {"written", write}};
    for (const auto &r : image.runs()) {
        const uint64_t at = uint64_t(int64_t(r.address) + offset);
        doc["runs"].push_back(
            {{"address", at}, {"address_hex", format_address(at)}, {"bytes", r.size}});
    }
    if (verify) {
        Activity reading_back(write ? "reading the loaded bytes back"
                                    : "reading the memory to compare");
        std::vector<uint8_t> back;
        // A second pass over the file once every run is written, so a later write that disturbed
        // bytes written earlier shows up too. It goes through the same checks for a changed file.
        image.pieces(bus.block(), [&](uint64_t file_address, const uint8_t *data, size_t size) {
            const uint64_t address = uint64_t(int64_t(file_address) + offset);
            // Pieces differ in length, the last one of a run being shorter, and the comparison
            // below takes as many bytes from back as data has.
            back.resize(size);
            bus.read(address, back.data(), size, meter);
            const auto diff = std::mismatch(data, data + size, back.begin());
            if (diff.first == data + size) return;
            // The exception thrown below skips the closing and reporting at the end of run_load,
            // so both are done here first.
            bus.close();
            meter.finish(o.stats);
            // A bus address, with the offset included: a piece read at 0x2000 whose sixth byte
            // differs is reported at 0x2005.
            const uint64_t where = address + uint64_t(diff.first - data);
            const char *was = write ? "wrote" : "expected";
            if (o.json) {
                doc["verified"] = false;
                doc["mismatch"] = {{"address", where},
                                   {"address_hex", format_address(where)},
                                   {was, *diff.first},
                                   {"read", *diff.second}};
                write_json(doc);
            }
            char why[120];
            std::snprintf(why, sizeof why, "mem load: mismatch at %s: %s 0x%02x, read 0x%02x",
                          format_address(where).c_str(), was, *diff.first, *diff.second);
            throw Failure(why);
        });
    }
    bus.close();
    meter.finish(o.stats);
    if (o.json) {
        // Present only if a comparison was made, so a plain load does not claim a result.
        if (verify) doc["verified"] = true;
        doc["transferred"] = meter.done();
        doc["blocks"] = meter.blocks();
        doc["seconds"] = meter.seconds();
        doc["bytes_per_second"] =
            meter.seconds() > 0 ? double(meter.done()) / meter.seconds() : 0.0;
        write_json(doc);
    } else if (verify) {
        write_data("verified " + count_text(total, "byte") + " in " +
                   count_text(image.runs().size(), "run") + " from " + o.file + "\n");
    }
}

void run_dump(const ImageOptions &o) {
    const uint64_t address = parse_size(o.address, mem_address_space - 1);
    const uint64_t size = parse_size(o.length, mem_address_space);
    Format format = chosen(o.format);
    if (format == Format::none) {
        // There are no file contents to go by, so the name decides, and whatever is not ihex or
        // srec becomes bin, even a name ending in .elf.
        format = format_of_name(o.file);
        if (format != Format::ihex && format != Format::srec) format = Format::bin;
    }
    // "-o -": the image on standard output.
    std::unique_ptr<OutputFile> file;
    // A null file means standard output from here on. It is made before the node is opened, so an
    // output that fails here leaves the bus alone.
    if (o.file != "-") file = std::make_unique<OutputFile>(o.file);
    BusNode bus(o);
    bus.check_range(address, size);

    // A LENGTH of 0 would make the block 0; 1 is used instead. The loop then reads nothing, but
    // the record writer is still finished and the file committed.
    const uint64_t block = std::min(bus.block(), std::max<uint64_t>(size, 1));
    Activity doing("dumping the memory in blocks of " + std::to_string(block) + " bytes");
    // Holds file by reference, and is handed to the record writer; file is declared before records
    // and so outlives it.
    auto to_file = [&file](const std::string &text) {
        if (file)
            file->write(text.data(), text.size());
        else
            write_data(text);
    };
    // Stays null for bin, whose bytes go to the output as they are.
    std::unique_ptr<RecordWriter> records;
    if (format == Format::ihex) records = ihex_writer(address, to_file);
    if (format == Format::srec) records = srec_writer(address, size, to_file);
    std::vector<uint8_t> data(block);
    Meter meter("mem dump", size, !o.quiet);
    for (uint64_t at = 0; at < size; at += block) {
        const uint64_t n = std::min(block, size - at);
        bus.read(address + at, data.data(), n, meter);
        if (records)
            records->add(data.data(), n);
        else
            to_file(std::string(reinterpret_cast<const char *>(data.data()), size_t(n)));
    }
    // Whatever the writer still has to put out must be in the file before the commit below.
    if (records) records->finish();
    bus.close();
    meter.finish(o.stats);
    // Reached once all reads have succeeded; an exception before this point skips the commit, so a
    // partial dump does not take the place of an existing file.
    if (file) {
        hold_signals();
        file->commit();
    }
    if (o.json) {
        nlohmann::json doc = transfer_json(address, size, meter);
        doc["file"] = o.file;
        doc["format"] = format == Format::ihex ? "ihex" : format == Format::srec ? "srec" : "bin";
        write_json(doc);
    }
}

void run_fill(const ImageOptions &o) {
    const uint64_t address = parse_size(o.address, mem_address_space - 1);
    const uint64_t size = parse_size(o.length, mem_address_space);
    std::vector<uint8_t> pattern;
    try {
        // Parsed before the node is opened; the error is passed on as a Failure that names the
        // option.
        pattern = parse_hex_bytes(o.pattern);
    } catch (const std::invalid_argument &e) {
        throw Failure(std::string("--pattern ") + e.what());
    }
    if (size == 0) throw Failure("no bytes to fill");
    BusNode bus(o);
    // The whole range is checked before the first block, so a fill that cannot finish is refused
    // without changing part of the memory.
    bus.check_write_range(address, size);

    const uint64_t block = std::min(bus.block(), size);
    Activity doing("filling the memory in blocks of " + std::to_string(block) + " bytes");
    std::vector<uint8_t> data(block);
    Meter meter("mem fill", size, !o.quiet);
    for (uint64_t at = 0; at < size; at += block) {
        // The buffer is filled anew for each block, as the pattern may start elsewhere in it. With
        // 3 pattern bytes and blocks of 4, the first block holds bytes 0 1 2 0, and the second
        // starts at 4 % 3 = 1 and holds 1 2 0 1.
        const uint64_t n = std::min(block, size - at);
        // The pattern goes on from where the block before left it.
        for (uint64_t i = 0, k = at % pattern.size(); i < n;
             ++i, k = k + 1 == pattern.size() ? 0 : k + 1)
            data[i] = pattern[k];
        bus.write(address + at, data.data(), n, meter);
    }
    bus.close();
    meter.finish(o.stats);
    if (o.json) {
        nlohmann::json doc = transfer_json(address, size, meter);
        doc["pattern"] = o.pattern;
        write_json(doc);
    }
}

CLI::Option *add_address(CLI::App *cmd, ImageOptions &o) {
    return cmd->add_option("ADDR", o.address, "Bus address of the first byte")
        ->required()
        ->check(size_check(mem_address_space - 1, "ADDR"));
}
// LENGTH may be the whole address space, while ADDR stops one below it. Whether the two fit
// together is tested by the range checks of run_dump and run_fill.
void add_length(CLI::App *cmd, ImageOptions &o) {
    cmd->add_option("LENGTH", o.length, "Number of bytes")
        ->required()
        ->check(size_check(mem_address_space, "LENGTH"));
}

} // namespace

// The options live in shared pointers that the callbacks and actions copy, because they are used
// after this function has returned. A callback only stores the action, and does not run it; action
// is held by reference and must outlive the parsing.
void add_image_commands(CLI::App *mem, Action &action) {
    auto l = std::make_shared<ImageOptions>();
    CLI::App *load = mem->add_subcommand(
        "load", "Write the bytes of an ELF, Intel HEX, S-record or binary file to memory: the file "
                "is read and checked whole before the first write");
    load->add_option("FILE", l->file, "The file to load")->required();
    load->add_option(
            "--format", l->format,
            "elf, ihex, srec or bin (default: from the file's first bytes, else its extension)")
        ->check(CLI::IsMember({"elf", "ihex", "srec", "bin"}));
    // Only the number is checked here. That --address belongs to bin files is tested in
    // Image::check(), since the format may not be known until the file is read.
    l->address_opt =
        load->add_option("--address", l->address, "Bus address of a bin file's first byte")
            ->check(size_check(mem_address_space - 1, "ADDR"));
    // The validator calls offset_of for its exception alone and returns an empty text for success,
    // as CLI11 expects; run_load parses the text again. Whether the moved runs fit is known only
    // with the file at hand.
    l->offset_opt =
        load->add_option("--offset", l->offset,
                         "Add this to every address of the file (ELF, Intel HEX, S-record; a bin "
                         "file's --address too): decimal or 0x, a leading - moves it down; every "
                         "address is checked before anything is written")
            ->type_name("N")
            ->check(CLI::Validator(
                [](std::string &text) -> std::string {
                    try {
                        offset_of(text);
                    } catch (const std::invalid_argument &e) {
                        return e.what();
                    }
                    return "";
                },
                ""));
    auto *verify =
        load->add_flag("--verify", l->verify, "Read every byte back and report the first mismatch");
    load->add_flag(
            "--verify-only", l->verify_only,
            "Write nothing: read the memory where the file would go and report the first byte that "
            "differs from the file's")
        ->excludes(verify);
    add_transfer_options(load, l->node, l->block, l->stats, l->quiet);
    add_json_flag(load, l->json);
    load->callback([l, &action] { action = [l] { run_load(*l); }; });

    auto d = std::make_shared<ImageOptions>();
    CLI::App *dump = mem->add_subcommand(
        "dump", "Read LENGTH bytes from ADDR into an Intel HEX, S-record or binary file");
    add_address(dump, *d);
    add_length(dump, *d);
    dump->add_option(
            "-o,--output", d->file,
            "The file to write (it is replaced only once all were read; - for standard output)")
        ->required();
    dump->add_option("--format", d->format,
                     "ihex, srec or bin (default: from the extension: .hex, .ihex; .srec, .s19, "
                     ".s28, .s37; else bin)")
        ->check(CLI::IsMember({"ihex", "srec", "bin"}));
    add_transfer_options(dump, d->node, d->block, d->stats, d->quiet);
    add_json_flag(dump, d->json);
    // The conflict depends on the value of -o and not on its presence, so excludes() cannot
    // express it and it is tested once parsing has filled both fields.
    dump->callback([d, &action] {
        // With "-o -" the image itself is the standard output.
        if (d->json && d->file == "-")
            throw CLI::ValidationError(
                "--json needs -o FILE: with -o - the image goes to standard output");
        action = [d] { run_dump(*d); };
    });

    auto f = std::make_shared<ImageOptions>();
    CLI::App *fill = mem->add_subcommand("fill", "Write LENGTH bytes at ADDR: a pattern, repeated");
    add_address(fill, *f);
    add_length(fill, *f);
    fill->add_option("--pattern", f->pattern,
                     "The bytes to repeat, as hexadecimal: \"de ad be ef\"")
        ->required()
        ->check(hex_bytes_check());
    add_transfer_options(fill, f->node, f->block, f->stats, f->quiet);
    add_json_flag(fill, f->json);
    fill->callback([f, &action] { action = [f] { run_fill(*f); }; });
}

} // namespace vyk_tool
