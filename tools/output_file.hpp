// SPDX-License-Identifier: Apache-2.0
// A file that takes its name only once it is complete.
#ifndef VYK_TOOL_OUTPUT_FILE_HPP
#define VYK_TOOL_OUTPUT_FILE_HPP

#include <cstddef>
#include <string>

namespace vyk_tool {

// Writes go to a temporary file in the target's directory; commit() renames
// it over the target. Without commit() (a failure, an exception) the
// temporary file is removed and the target is left as it was. A symbolic
// link is followed to its target, which is replaced and keeps its mode. A
// target that exists and is no regular file (a FIFO, a device) is written in
// place, as it is and from the start. Errors throw std::runtime_error with a
// text naming the file and the cause.
//
// The temporary file is ".NAME.XXXXXX" beside the target, locked (flock)
// while it is written. A run that was killed leaves one behind: the next run
// for the same target removes those of that exact pattern that are regular
// files of this user and that no writer holds.
class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const void *data, size_t size);
    void commit();

private:
    std::string path_, temp_; // temp_ empty: written in place
    int fd_ = -1;
};

} // namespace vyk_tool

#endif
