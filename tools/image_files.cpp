// SPDX-License-Identifier: Apache-2.0
#include "image_files.hpp"

#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>

namespace vyk_tool {
namespace {

// Turns Intel HEX, S-record and ELF files into runs of bytes with their load addresses, and writes
// bytes out again as Intel HEX or S-record text. Both text readers let each_line feed them trimmed
// lines, check a record's length and checksum before using its data, and pass data to the caller's
// sink as they go, so a fault late in a file is thrown after earlier records were handed on. The
// writers take add() calls in address order and then one finish(), while Batched collects the text
// between them and the sink. elf_segments reads only headers and returns where the bytes lie in
// the file and where they load. Faults in the input are thrown as ImageError.
constexpr uint64_t address_space = uint64_t(1) << 32;
// The longest record either format can have (255 bytes after the count),
// with room for a line end and trailing blanks.
constexpr size_t max_line = 600;

std::string hex_address(uint64_t address) {
    // Room for "0x", the 16 digits of the largest 64-bit value and the terminator: 19 characters.
    // Addresses below 4 GiB are padded to 8 digits, so 0x1000 gives 0x00001000.
    char b[24];
    std::snprintf(b, sizeof b, "0x%08" PRIx64, address);
    return b;
}

// Throws the fault of `line`.
[[noreturn]] void fault(uint64_t line, const std::string &what) {
    throw ImageError("line " + std::to_string(line) + ": " + what);
}

// Calls `f(line, text, length)` for every line that is not blank, trailing
// blanks and CR taken off; a line too long for any record is a fault.
template <class F>
uint64_t each_line(std::istream &in, F f) {
    // One more than max_line for the terminator that getline stores.
    char buf[max_line + 1];
    uint64_t line = 0;
    for (;;) {
        // Blank lines are counted too, although f never sees them, so the numbers in messages
        // match those of a text editor.
        ++line;
        in.getline(buf, sizeof buf);
        const std::streamsize got = in.gcount();
        if (in.bad()) fault(line, "cannot be read");
        // getline sets the fail bit without end of file when the buffer fills before a line feed
        // turns up. At the end of the file it sets both bits if nothing was left to read, and the
        // next test handles that case.
        if (in.fail() && !in.eof()) fault(line, "longer than any record");
        // Nothing came after the last line feed, so this pass found no line. An empty file gives
        // 0, which no_end tells apart.
        if (in.eof() && got == 0) return line - 1;
        // gcount includes the line feed that getline took out but did not store. A last line
        // without one ends at end of file, and then all counted characters are text.
        size_t n = size_t(in.eof() ? got : got - 1);
        while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '\t')) --n;
        if (n > 0) f(line, buf, n);
        // A last line without a line feed has been handled by now; another getline would only
        // fail.
        if (in.eof()) return line;
    }
}

// The -1 lets decode test a character before it combines any digits.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes written as hexadecimal pairs in text[first, n); `out` holds
// at least (n - first) / 2 bytes.
size_t decode(uint64_t line, const char *text, size_t first, size_t n, uint8_t *out) {
    // Every character is checked before the parity, so a stray character is reported with its
    // column instead of as an odd number of digits.
    for (size_t i = first; i < n; ++i)
        if (digit_value(text[i]) < 0) {
            // Made unsigned so that a byte above 0x7f prints as two hexadecimal digits and fails
            // the printable test below, instead of being negative.
            const unsigned char c = static_cast<unsigned char>(text[i]);
            char what[96];
            if (c >= 0x21 && c < 0x7f)
                std::snprintf(what, sizeof what, "'%c' in column %zu is no hexadecimal digit", c,
                              i + 1);
            else
                std::snprintf(what, sizeof what,
                              "byte 0x%02x in column %zu is no hexadecimal digit", c, i + 1);
            fault(line, what);
        }
    if ((n - first) % 2 != 0) fault(line, "an odd number of hexadecimal digits");
    size_t k = 0;
    for (size_t i = first; i < n; i += 2)
        out[k++] = uint8_t(digit_value(text[i]) << 4 | digit_value(text[i + 1]));
    return k;
}

void check_space(uint64_t line, uint64_t address, size_t size) {
    // Written as a subtraction so that no sum can wrap; the first test keeps the difference
    // positive. One byte at 0xffffffff passes (1 > 1 is false), two bytes there do not.
    if (address >= address_space || size > address_space - address)
        fault(line,
              "bytes at " + hex_address(address) + " pass the end of the 32-bit address space");
}

std::string byte_text(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

void check_sum(uint64_t line, unsigned stored, unsigned expected) {
    if (stored != expected)
        fault(line, "checksum " + byte_text(stored) + " should be " + byte_text(expected));
}

// The fault of a file that ends before its end record: at its last line,
// or (a file of no lines at all) without one.
[[noreturn]] void no_end(uint64_t lines, const char *end) {
    // A file of blank lines only is not empty here: each_line counted its lines, so the fault
    // names the last of them.
    if (lines == 0) throw ImageError(std::string("the file is empty: no ") + end + " record");
    fault(lines, std::string("the file ends without an ") + end + " record");
}

// Called first for each record, and blank lines never get that far, so blank lines may follow the
// end record but nothing else may.
void after_end(uint64_t line, bool ended, const char *end) {
    if (ended) fault(line, std::string("a record after the ") + end + " record");
}

} // namespace

void read_ihex(std::istream &in, const RecordSink &sink) {
    // Two digits make a byte, so half the longest line is enough for decode. Every line reuses
    // this buffer.
    uint8_t b[max_line / 2];
    // Added to each data record's 16-bit offset; it holds until the next type 2 or type 4 record
    // replaces it.
    uint64_t base = 0;
    bool ended = false;
    const uint64_t lines = each_line(in, [&](uint64_t line, const char *s, size_t n) {
        after_end(line, ended, "end-of-file");
        if (s[0] != ':') fault(line, "does not begin with ':'");
        const size_t k = decode(line, s, 1, n, b);
        // The least a record can hold is count, two offset bytes, type and checksum. This must
        // come before the fields of b are read, since bytes past k are left over from earlier
        // lines.
        if (k < 5) fault(line, "a record of " + std::to_string(k) + " bytes is too short");
        const size_t count = b[0];
        if (k != count + 5)
            fault(line, "a record of " + std::to_string(k) + " bytes for " + std::to_string(count) +
                            " data bytes (should be " + std::to_string(count + 5) + ")");
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < k; ++i) sum += b[i];
        // The checksum makes all bytes of the record add up to 0 modulo 256. For ":00000001FF" the
        // sum is 1 and 0x100 - 1 is 0xff. The outer mask turns 0x100 into 0 when the sum's low
        // byte is 0.
        check_sum(line, b[k - 1], (0x100 - (sum & 0xff)) & 0xff);
        const unsigned type = b[3];
        const uint64_t offset = uint64_t(b[1]) << 8 | b[2];
        const uint8_t *data = b + 4;
        // Refuses a control record of the wrong length, so that the cases below may read data[0]
        // and data[1].
        auto need = [&](size_t size, const char *name) {
            if (count != size)
                fault(line, std::string("an ") + name + " record of " + std::to_string(count) +
                                " data bytes (should be " + std::to_string(size) + ")");
        };
        switch (type) {
        case 0:
            check_space(line, base + offset, count);
            // data points into b, which the next line overwrites, so the bytes there last only for
            // this call. An empty data record has its address checked but is not handed on.
            if (count > 0) sink(Record{line, base + offset, data, count});
            break;
        case 1:
            need(0, "end-of-file");
            ended = true;
            break;
        case 2:
            need(2, "extended segment address");
            // The segment counts in units of 16 bytes: data 10 00 gives 0x1000 << 4, a base of
            // 0x10000.
            base = (uint64_t(data[0]) << 8 | data[1]) << 4;
            break;
        case 3:
            // Start addresses, here and in type 5, are checked for length and then ignored: they
            // say where to run, not what to load.
            need(4, "start segment address");
            break;
        case 4:
            need(2, "extended linear address");
            // The data are the upper 16 bits of the address: 08 00 gives a base of 0x08000000.
            base = (uint64_t(data[0]) << 8 | data[1]) << 16;
            break;
        case 5:
            need(4, "start linear address");
            break;
        default:
            fault(line, "unknown record type " + byte_text(type));
        }
    });
    if (!ended) no_end(lines, "end-of-file");
}

void read_srec(std::istream &in, const RecordSink &sink) {
    uint8_t b[max_line / 2];
    // Counts S1, S2 and S3 records, empty ones included, to be compared with an S5 or S6 record.
    uint64_t data_records = 0;
    bool ended = false;
    const uint64_t lines = each_line(in, [&](uint64_t line, const char *s, size_t n) {
        after_end(line, ended, "end");
        if (s[0] != 'S') fault(line, "does not begin with 'S'");
        // Guards s[1] and also the n - first in decode, which would wrap for a line of one
        // character.
        if (n < 2) fault(line, "a record without a type");
        const char type = s[1];
        // Address bytes by record type, S0 to S9. The 0 for S4 is never used, since that type is
        // refused before the lookup.
        static const int address_bytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        if (type < '0' || type > '9' || type == '4')
            fault(line, "unknown record type 'S" + std::string(1, type) + "'");
        const size_t alen = size_t(address_bytes[type - '0']);
        const size_t k = decode(line, s, 2, n, b);
        if (k < 1) fault(line, "a record without a count");
        const size_t count = b[0];
        // The count covers everything after itself: address, data and checksum.
        if (k != count + 1)
            fault(line, "a record of " + std::to_string(k - 1) + " bytes after a count of " +
                            std::to_string(count));
        // Without room for address and checksum, the size computed below would wrap to a huge
        // number.
        if (count < alen + 1)
            fault(line, "a record of " + std::to_string(count) + " bytes is too short for S" +
                            std::string(1, type));
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < k; ++i) sum += b[i];
        // Here the checksum is the complement of the sum's low byte: "S9030000FC" adds up to 3,
        // and ~3 & 0xff is 0xfc.
        check_sum(line, b[k - 1], ~sum & 0xff);
        uint64_t address = 0;
        // Most significant byte first. In S5 and S6 records this field holds a record count
        // instead of an address.
        for (size_t i = 0; i < alen; ++i) address = address << 8 | b[1 + i];
        const uint8_t *data = b + 1 + alen;
        const size_t size = count - alen - 1;
        switch (type) {
        case '0':
            break;
        case '1':
        case '2':
        case '3':
            check_space(line, address, size);
            ++data_records;
            if (size > 0) sink(Record{line, address, data, size});
            break;
        case '5':
        case '6':
            if (size != 0) fault(line, "a count record with data");
            // Compared with the data records seen so far, so a count record must stand after all
            // the records it counts.
            if (address != data_records)
                fault(line, "a count of " + std::to_string(address) + " records after " +
                                std::to_string(data_records) + " data records");
            break;
        default: // 7, 8, 9
            // S7, S8 and S9 are each accepted whatever the width of the data records, and their
            // start address is ignored.
            if (size != 0) fault(line, "an end record with data");
            ended = true;
        }
    });
    if (!ended) no_end(lines, "end");
}

namespace {

const char hex_digits[] = "0123456789ABCDEF";

// Writes the low 8 bits of v as two digits; higher bits are dropped.
void put_byte(std::string &out, unsigned v) {
    out += hex_digits[(v >> 4) & 15];
    out += hex_digits[v & 15];
}

// Collects lines and hands them on in pieces of about 64 KiB.
class Batched : public RecordWriter {
protected:
    explicit Batched(Sink sink) : sink_(std::move(sink)) {}
    void flush_if_full() {
        // Tested once per add(), not per record, so a piece can exceed 64 KiB by as much text as
        // one add() produces. Flushes happen between records, so a piece always ends at a line
        // end.
        if (out_.size() >= 65536) flush();
    }
    void flush() {
        if (!out_.empty()) sink_(out_);
        out_.clear();
    }
    std::string out_;

private:
    Sink sink_;
};

class IhexWriter : public Batched {
public:
    // The address must leave the whole image below 4 GiB, since a type 4 record carries only 16
    // upper bits.
    IhexWriter(uint64_t address, Sink sink) : Batched(std::move(sink)), next_(address) {}
    void add(const uint8_t *data, size_t size) override {
        for (size_t i = 0; i < size; ++i) {
            line_[held_++] = data[i];
            // A record ends after 16 bytes and before every 64 KiB boundary.
            if (held_ == sizeof line_ || ((next_ + held_) & 0xffff) == 0) record();
        }
        flush_if_full();
    }
    // To be called once after the last add(): up to 15 bytes may still wait in line_, and
    // collected text below the flush limit has not reached the sink.
    void finish() override {
        record();
        out_ += ":00000001FF\n";
        flush();
    }

private:
    void line(unsigned type, unsigned offset, const uint8_t *data, size_t size) {
        // The sum covers count, offset, type and data. For upper half 0x0800 the bytes 02 00 00 04
        // 08 00 add up to 0x0e, which gives ":020000040800F2".
        unsigned sum = unsigned(size) + (offset >> 8) + (offset & 0xff) + type;
        out_ += ':';
        put_byte(out_, unsigned(size));
        put_byte(out_, offset >> 8);
        put_byte(out_, offset & 0xff);
        put_byte(out_, type);
        for (size_t i = 0; i < size; ++i) {
            put_byte(out_, data[i]);
            sum += data[i];
        }
        put_byte(out_, (0x100 - (sum & 0xff)) & 0xff);
        out_ += '\n';
    }
    void record() {
        if (held_ == 0) return;
        const uint64_t upper = next_ >> 16;
        // One type 4 record serves all data records of a 64 KiB area. This relies on add() cutting
        // records at the boundary: from 0x1fff8 the first record takes 8 bytes, and the next
        // begins at 0x20000 with a new upper half.
        if (upper != upper_) {
            const uint8_t u[2] = {uint8_t(upper >> 8), uint8_t(upper)};
            line(4, 0, u, 2);
            upper_ = upper;
        }
        line(0, unsigned(next_ & 0xffff), line_, held_);
        next_ += held_;
        held_ = 0;
    }

    uint64_t next_; // address of line_[0]
    // No 64-bit address shifted right by 16 equals this, so the first data record always gets a
    // type 4 record before it, even at address 0.
    uint64_t upper_ = ~uint64_t(0);
    uint8_t line_[16];
    size_t held_ = 0;
};

class SrecWriter : public Batched {
public:
    SrecWriter(uint64_t address, uint64_t size, Sink sink)
        : Batched(std::move(sink)), next_(address) {
        // The last address, not the end, picks the width: 16 bytes at 0xfff0 end at 0xffff and fit
        // S1, while 17 reach 0x10000 and need S2. All records share that width, so add() must not
        // be given more than size bytes, or line() would cut their addresses short.
        const uint64_t last = size > 0 ? address + size - 1 : address;
        address_bytes_ = last <= 0xffff ? 2 : last <= 0xffffff ? 3 : 4;
        // The header record only goes into out_; the sink is first called from a later flush.
        line('0', 0, nullptr, 0);
    }
    void add(const uint8_t *data, size_t size) override {
        for (size_t i = 0; i < size; ++i) {
            line_[held_++] = data[i];
            if (held_ == sizeof line_) record();
        }
        flush_if_full();
    }
    void finish() override {
        record();
        // The count goes into the address field, of 2 bytes for S5 or 3 for S6. Above 0xffffff
        // records no count record is written.
        if (records_ <= 0xffff)
            line('5', records_, nullptr, 0, 2);
        else if (records_ <= 0xffffff)
            line('6', records_, nullptr, 0, 3);
        line(char('0' + 11 - address_bytes_), 0, nullptr, 0); // S9, S8, S7
        flush();
    }

private:
    void line(char type, uint64_t address, const uint8_t *data, size_t size,
              size_t address_bytes = 0) {
        // 0 means the usual width. S0 has 2 address bytes whatever the image needs, and the count
        // records pass their own width.
        if (address_bytes == 0) address_bytes = type == '0' ? 2 : address_bytes_;
        // At most 4 + 32 + 1 = 37, so it fits the single count byte.
        const unsigned count = unsigned(address_bytes + size + 1);
        unsigned sum = count;
        out_ += 'S';
        out_ += type;
        put_byte(out_, count);
        // The most significant byte goes first; the test before the decrement lets the unsigned
        // index stop after 0.
        for (size_t i = address_bytes; i-- > 0;) {
            const unsigned v = unsigned(address >> (8 * i)) & 0xff;
            put_byte(out_, v);
            sum += v;
        }
        for (size_t i = 0; i < size; ++i) {
            put_byte(out_, data[i]);
            sum += data[i];
        }
        put_byte(out_, ~sum & 0xff);
        out_ += '\n';
    }
    void record() {
        if (held_ == 0) return;
        line(char('0' + address_bytes_ - 1), next_, line_, held_); // S1, S2, S3
        next_ += held_;
        held_ = 0;
        ++records_;
    }

    uint64_t next_;
    size_t address_bytes_;
    uint64_t records_ = 0;
    uint8_t line_[32];
    size_t held_ = 0;
};

// An ELF handle released when the scope ends.
struct ElfHandle {
    // Not to be copied: every copy would call elf_end on the same handle.
    Elf *elf;
    ~ElfHandle() { elf_end(elf); }
};

[[noreturn]] void elf_fault(const std::string &what) {
    // -1 asks libelf for its most recent error, so this must follow the failed call with no other
    // libelf call between.
    throw ImageError(what + ": " + elf_errmsg(-1));
}

} // namespace

std::unique_ptr<RecordWriter> ihex_writer(uint64_t address, RecordWriter::Sink sink) {
    return std::make_unique<IhexWriter>(address, std::move(sink));
}

std::unique_ptr<RecordWriter> srec_writer(uint64_t address, uint64_t size,
                                          RecordWriter::Sink sink) {
    return std::make_unique<SrecWriter>(address, size, std::move(sink));
}

namespace {

// The program headers of the PT_LOAD segments, checked against the file.
std::vector<GElf_Phdr> load_segments(Elf *elf, uint64_t file_size) {
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) elf_fault("the program header table cannot be read");
    std::vector<GElf_Phdr> loads;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = "segment " + std::to_string(i);
        GElf_Phdr ph;
        if (gelf_getphdr(elf, int(i), &ph) == nullptr)
            elf_fault(name + ": its program header cannot be read");
        if (ph.p_type != PT_LOAD) continue;
        // Compared by subtraction because offset plus size, both taken from the file, could wrap
        // around 64 bits and seem to fit.
        if (ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset)
            throw ImageError(name + ": its " + std::to_string(ph.p_filesz) +
                             " bytes at file offset " + std::to_string(ph.p_offset) +
                             " pass the end of the file");
        loads.push_back(ph);
    }
    return loads;
}

// A part to load, checked: its bytes in the file and below 4 GiB.
Segment part(size_t index, std::string name, uint64_t offset, uint64_t size, uint64_t address,
             uint64_t file_size) {
    // Same order of tests as in load_segments: the offset first, so that the subtraction cannot
    // wrap.
    if (offset > file_size || size > file_size - offset)
        throw ImageError(name + ": its " + std::to_string(size) + " bytes at file offset " +
                         std::to_string(offset) + " pass the end of the file");
    if (address >= address_space || size > address_space - address)
        throw ImageError(name + ": bytes at " + hex_address(address) +
                         " pass the end of the 32-bit address space");
    return Segment{index, offset, size, address, std::move(name)};
}

} // namespace

std::vector<Segment> elf_segments(int fd) {
    // libelf requires this call before any other, or elf_begin fails.
    if (elf_version(EV_CURRENT) == EV_NONE) elf_fault("libelf cannot be used");
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throw ImageError(std::string("cannot be read: ") + std::strerror(errno));
    const uint64_t file_size = uint64_t(st.st_size);
    // The descriptor stays the caller's: elf_end releases the handle but does not close fd. It
    // also accepts the null handle of a failed elf_begin.
    ElfHandle h{elf_begin(fd, ELF_C_READ, nullptr)};
    if (h.elf == nullptr) elf_fault("not an ELF file");
    // elf_begin also succeeds for archives and for contents it does not recognise, so a handle
    // alone does not prove an ELF file.
    if (elf_kind(h.elf) != ELF_K_ELF) throw ImageError("not an ELF file");
    GElf_Ehdr ehdr;
    if (gelf_getehdr(h.elf, &ehdr) == nullptr) elf_fault("the ELF header cannot be read");
    size_t count = 0;
    if (elf_getphdrnum(h.elf, &count) != 0) elf_fault("the program header table cannot be read");
    // libelf counts no program headers where their table passes the end of
    // the file: such a file is cut short, not one without segments.
    const uint64_t listed = ehdr.e_phnum == PN_XNUM ? count : ehdr.e_phnum;
    // For example, 3 headers of 56 bytes at offset 64 need 168 bytes; a file of 200 bytes has only
    // 136 after the offset and is refused.
    if (ehdr.e_phoff > file_size || listed * ehdr.e_phentsize > file_size - ehdr.e_phoff)
        throw ImageError("cut short: its program header table ends past its " +
                         std::to_string(file_size) + " bytes");
    // Also checks every loadable segment's file range, even when the parts are then taken from the
    // sections.
    const std::vector<GElf_Phdr> loads = load_segments(h.elf, file_size);
    if (loads.empty()) throw ImageError("no loadable segment with file bytes");

    size_t sections = 0;
    if (elf_getshdrnum(h.elf, &sections) != 0) elf_fault("the section header table cannot be read");
    std::vector<Segment> parts;
    if (sections == 0) {
        // No section headers (stripped of them): the segments' file bytes.
        for (size_t k = 0; k < count; ++k) {
            GElf_Phdr ph;
            // load_segments has already read each of these headers and thrown on failure, so
            // skipping here drops only segments with nothing to load.
            if (gelf_getphdr(h.elf, int(k), &ph) == nullptr || ph.p_type != PT_LOAD ||
                ph.p_filesz == 0)
                continue;
            // Uses the physical address, where the bytes are stored, as the section path does. The
            // index counts all program headers, not just the loadable ones.
            parts.push_back(part(k, "segment " + std::to_string(k), ph.p_offset, ph.p_filesz,
                                 ph.p_paddr, file_size));
        }
        if (parts.empty()) throw ImageError("no loadable segment with file bytes");
        return parts;
    }
    if (ehdr.e_shoff > file_size ||
        uint64_t(ehdr.e_shnum) * ehdr.e_shentsize > file_size - ehdr.e_shoff)
        throw ImageError("cut short: its section header table ends past its " +
                         std::to_string(file_size) + " bytes");
    size_t names = 0;
    if (elf_getshdrstrndx(h.elf, &names) != 0) elf_fault("the section names cannot be read");
    // Section 0 is the reserved null entry of every section header table.
    for (size_t i = 1; i < sections; ++i) {
        Elf_Scn *scn = elf_getscn(h.elf, i);
        GElf_Shdr sh;
        if (scn == nullptr || gelf_getshdr(scn, &sh) == nullptr)
            elf_fault("section " + std::to_string(i) + ": its header cannot be read");
        // objcopy's binary: allocated, with contents in the file.
        if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_type == SHT_NOBITS || sh.sh_size == 0) continue;
        // elf_strptr returns null for a name offset it cannot resolve; the section's number then
        // stands in for the name.
        const char *n = elf_strptr(h.elf, names, sh.sh_name);
        const std::string name =
            "section " + (n != nullptr && n[0] != '\0' ? std::string(n) : std::to_string(i));
        // Kept when no loadable segment holds the section's file bytes at a matching address.
        uint64_t address = sh.sh_addr;
        for (const GElf_Phdr &ph : loads) {
            // In the segment's file bytes, at the place its address gives.
            if (sh.sh_offset >= ph.p_offset && sh.sh_size <= ph.p_filesz &&
                sh.sh_offset - ph.p_offset <= ph.p_filesz - sh.sh_size &&
                sh.sh_addr >= ph.p_vaddr && sh.sh_addr - ph.p_vaddr == sh.sh_offset - ph.p_offset) {
                // Moves the section from its run address to its load address. With a segment at
                // offset 0x2000, virtual 0x20000000 and physical 0x08004000, a section at offset
                // 0x2100 and address 0x20000100 loads at 0x08004100. The first matching segment
                // wins.
                address = ph.p_paddr + (sh.sh_offset - ph.p_offset);
                break;
            }
        }
        // Parts keep the order of the section headers; they are neither sorted by address nor
        // checked for overlap.
        parts.push_back(part(i, name, sh.sh_offset, sh.sh_size, address, file_size));
    }
    if (parts.empty()) throw ImageError("no allocated section with file bytes");
    return parts;
}

bool looks_like_elf(const std::string &head) {
    // The literal is split because the hexadecimal escape would otherwise take in the E as a
    // further digit. A head shorter than 4 bytes, even an empty one, just compares unequal.
    return head.compare(0, 4,
                        "\x7f"
                        "ELF") == 0;
}
bool looks_like_ihex(const std::string &head) { return !head.empty() && head[0] == ':'; }
bool looks_like_srec(const std::string &head) {
    // Looks only at the shape of the first two characters: S4 passes here and is refused by
    // read_srec with its line number.
    return head.size() >= 2 && head[0] == 'S' && head[1] >= '0' && head[1] <= '9';
}

} // namespace vyk_tool
