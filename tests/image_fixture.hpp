// SPDX-License-Identifier: Apache-2.0
// Program files made at test time with the host's binutils: a program with
// a section at 0x10000, one at 0x20400 and a .bss, linked into ELF64 and
// (where the host can) ELF32, and objcopy's binary, Intel HEX and S-record
// forms of it. Besides, the same program linked by ld's default script with
// its text at 0x10000 (whose first segment holds the ELF headers, at
// 0xf000), and one whose data's load address differs from its address.
#ifndef VYK_TESTS_IMAGE_FIXTURE_HPP
#define VYK_TESTS_IMAGE_FIXTURE_HPP

#include <cstdlib>
#include <string>

#include "tool_run.hpp"

namespace vyk_test {

// Runs a shell command with its output in `log`; whether it succeeded.
inline bool shell(const std::string &command, const std::string &log) {
    return std::system((command + " >>'" + log + "' 2>&1").c_str()) == 0;
}

struct ImageFixture {
    TempDir dir;
    std::string log = dir.file("binutils.log");
    bool made = false, elf32 = false, big_endian = false;
    static constexpr uint64_t low = 0x10000; // the lowest load address

    std::string file(const std::string &name) const { return dir.file(name); }
    std::string binary() const { return read_file(file("prog.bin")); }

    ImageFixture() {
        write_file(file("prog.s"), R"(
    .section .text
    .globl _start
_start:
    .ascii "text at the low address"
    .byte 0, 1, 2, 3, 0xfe, 0xff
    .section .data
    .ascii "data far above"
    .long 0x11223344
    .section .bss
    .space 64
)");
        write_file(file("prog.ld"), R"(ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  . = 0x20400;
  .data : { *(.data) }
  .bss : { *(.bss) }
}
)");
        const std::string d = "'" + dir.path() + "'/";
        made = shell("as --64 -o " + d + "prog64.o " + d + "prog.s", log) &&
               shell("ld -T " + d + "prog.ld -o " + d + "prog64.elf " + d + "prog64.o", log) &&
               shell("objcopy -O binary " + d + "prog64.elf " + d + "prog.bin", log) &&
               shell("objcopy -O ihex " + d + "prog64.elf " + d + "prog.hex", log) &&
               shell("objcopy -O srec " + d + "prog64.elf " + d + "prog.srec", log);
        write_file(file("at.ld"), "SECTIONS { .text 0x10000 : { *(.text) }\n"
                                  "           .data 0x8000000 : AT(0x20400) { *(.data) }\n"
                                  "           .bss : { *(.bss) } }\n");
        made = made &&
               shell("ld -Ttext=0x10000 -o " + d + "prog-default64.elf " + d + "prog64.o", log) &&
               shell("ld -T " + d + "at.ld -o " + d + "prog-at.elf " + d + "prog64.o", log);
        elf32 =
            made && shell("as --32 -o " + d + "prog32.o " + d + "prog.s", log) &&
            shell("ld -m elf_i386 -T " + d + "prog.ld -o " + d + "prog32.elf " + d + "prog32.o",
                  log) &&
            shell("ld -m elf_i386 -Ttext=0x10000 -o " + d + "prog-default32.elf " + d + "prog32.o",
                  log);
        big_endian =
            made &&
            (shell("objcopy -O elf64-big " + d + "prog64.elf " + d + "progbe.elf", log) ||
             (elf32 && shell("objcopy -O elf32-big " + d + "prog32.elf " + d + "progbe.elf", log)));
    }
};

// Skips the test unless the host's binutils made the files.
#define REQUIRE_BINUTILS(fixture)                                                                  \
    if (!(fixture).made)                                                                           \
    GTEST_SKIP() << "the host's as, ld and objcopy cannot make the fixtures: "                     \
                 << read_file((fixture).log)

} // namespace vyk_test

#endif
