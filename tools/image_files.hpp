// SPDX-License-Identifier: Apache-2.0
// Memory images in files: the Intel HEX and S-record readers and writers,
// and the loadable segments of an ELF file.
#ifndef VYK_TOOL_IMAGE_FILES_HPP
#define VYK_TOOL_IMAGE_FILES_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyk_tool {

// A fault in a file, located in it: what() is "line 3: ..." or "segment 1: ...".
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of one data record: `line` (from 1) and its first byte's address
// (below 2^32, with all of its bytes).
struct Record {
    uint64_t line = 0;
    uint64_t address = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
};
using RecordSink = std::function<void(const Record &)>;

// Read the records of a whole file in order, handing each data record to
// `sink`, and throw ImageError at the first fault: a bad hex digit, a record
// of the wrong length for its type or count, a bad checksum, an unknown
// record type, a byte past 4 GiB, anything after the end record, or no end
// record at all. Lines may end in CR LF; blank lines are skipped.
//
// Intel HEX: data (00), end of file (01), extended segment address (02),
// start segment and start linear address (03, 05: checked, then ignored),
// extended linear address (04).
void read_ihex(std::istream &in, const RecordSink &sink);
// S-records: S0 header, S1/S2/S3 data, S5/S6 record counts (which must
// match the data records before them), S7/S8/S9 ends.
void read_srec(std::istream &in, const RecordSink &sink);

// Writers of a range that arrives in pieces: records of at most 16 (Intel
// HEX) or 32 (S-record) bytes, handed to `sink` in pieces of about 64 KiB
// of text.
class RecordWriter {
public:
    using Sink = std::function<void(const std::string &text)>;
    virtual ~RecordWriter() = default;
    virtual void add(const uint8_t *data, size_t size) = 0;
    // The last records and the end record.
    virtual void finish() = 0;
};

// Intel HEX with an extended linear address record before the first data
// record and at every 64 KiB boundary; no record crosses one.
std::unique_ptr<RecordWriter> ihex_writer(uint64_t address, RecordWriter::Sink sink);
// S-records of the smallest type that holds every address of the range
// [address, address + size): S0, data records, an S5 or S6 count (left out
// past 2^24 - 1 records) and the matching end record.
std::unique_ptr<RecordWriter> srec_writer(uint64_t address, uint64_t size, RecordWriter::Sink sink);

// One part of an ELF file that a load writes: its file offset, size and
// load address, and its name in messages ("section .data", or "segment 1"
// where the file has no section headers). `index`: its place in the file's
// section (or program header) table.
struct Segment {
    size_t index = 0;
    uint64_t offset = 0, size = 0, address = 0;
    std::string name;
};

// What `objcopy -O binary` lays out of the ELF file open on `fd` (32- or
// 64-bit, either byte order, read with libelf): every allocated section with
// contents in the file (no SHT_NOBITS, not empty), at its load address, in
// section table order. A section's load address is that of the PT_LOAD
// segment whose file bytes hold it, offset as its file bytes are; a section
// in no such segment loads at its own address. The ELF and program headers
// are no section's: they are not loaded even where a segment's file bytes
// begin with them. A file without section headers loads its PT_LOAD
// segments' file bytes instead. Throws ImageError for a file that is no ELF
// file, is cut short, has no PT_LOAD segment (an object file), has a part
// whose bytes pass the end of the file or whose address range passes 4 GiB,
// or has nothing to load.
std::vector<Segment> elf_segments(int fd);

// Whether the first bytes of a file are those of an ELF file, of Intel HEX,
// of S-records.
bool looks_like_elf(const std::string &head);
bool looks_like_ihex(const std::string &head);
bool looks_like_srec(const std::string &head);

} // namespace vyk_tool

#endif
