// SPDX-License-Identifier: Apache-2.0
// vyk-jtag as installed. The tool itself lies in libexec: it needs
// libvyk_jtaglib.so.1, which needs libjtag_client.so.1, and without that the
// loader stops it before main with only its own message. This launcher looks
// the client library up as libvyk_jtaglib.so.1 will (neither has a RUNPATH),
// says so in one line when it cannot be loaded, and otherwise runs the tool in
// its place with the same arguments. Help and version requests it answers by
// itself when the client library is missing, from the tool's own texts made
// at build time.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef VYK_TOOL_PATH
#error "VYK_TOOL_PATH: the tool, relative to this program's folder"
#endif

#include "launcher_help.hpp"

namespace {

enum class Answer { none, given, unwritten };

// Answers `--version` and `[COMMAND...] --help` (or -h) as the tool would.
// Words of a known command select its help. `unwritten`: standard output
// refused the text (errno says why).
Answer answer_without_tool(char **argv) {
    std::string command;
    bool help = false, version = false;
    for (char **a = argv + 1; *a != nullptr; ++a) {
        const std::string arg = *a;
        if (arg == "-h" || arg == "--help") {
            help = true;
        } else if (arg == "--version") {
            version = version || command.empty();
        } else if (!arg.empty() && arg[0] != '-') {
            const std::string longer = command.empty() ? arg : command + " " + arg;
            for (const auto &entry : launcher_help)
                if (longer == entry.command) command = longer;
        }
    }
    const char *text = nullptr;
    if (help) {
        for (const auto &entry : launcher_help)
            if (command == entry.command) text = entry.help;
    } else if (version) {
        text = launcher_version;
    }
    if (text == nullptr) return Answer::none;
    errno = 0;
    const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    if (!written && errno == 0) errno = EIO;
    return written ? Answer::given : Answer::unwritten;
}

} // namespace

int main(int, char **argv) {
    if (dlopen("libjtag_client.so.1", RTLD_LAZY | RTLD_LOCAL) == nullptr) {
        switch (answer_without_tool(argv)) {
        case Answer::given:
            return 0;
        case Answer::unwritten:
            std::fprintf(stderr, "vyk-jtag: standard output: %s\n", std::strerror(errno));
            return 1;
        case Answer::none:
            break;
        }
        std::fprintf(stderr,
                     "vyk-jtag: cannot load the JTAG server client library (%s): install "
                     "the platform's, or run the simulated server with vyk-jtag-sim "
                     "vyk-jtag ...\n",
                     dlerror());
        return 1;
    }

    std::string tool = VYK_TOOL_PATH;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string path(self, static_cast<size_t>(n));
        tool = path.substr(0, path.rfind('/') + 1) + tool;
    }
    execv(tool.c_str(), argv);
    std::fprintf(stderr, "vyk-jtag: cannot run %s: %s\n", tool.c_str(), std::strerror(errno));
    return 1;
}
