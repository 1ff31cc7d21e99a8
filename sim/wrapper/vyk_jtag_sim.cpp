// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-sim COMMAND [ARGS...]: runs COMMAND with the simulated server's
// libjtag_client.so.1 in front of any other, by putting its folder first in
// LD_LIBRARY_PATH. The command then takes this process's place (exec), so its
// exit status and the signals it receives are its own, and the rest of the
// environment (VYK_JTAG_SIM_BOARD, the server variables) reaches it as it is.
//
// Options come before the command only: --help, --version, and -- to end
// them (for a command whose name begins with a dash).
//
// Exit status of its own failures: 2 no command, 125 no stand-in in its
// folder, 126 the command cannot be run, 127 the command is not found.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef VYK_VERSION
#error "VYK_VERSION comes from the build: the CMake project version"
#endif
#ifndef VYK_SIM_LIBDIR
#error "VYK_SIM_LIBDIR: the stand-in's folder, absolute or relative to this program's"
#endif

namespace {

const char usage[] =
    "Usage: vyk-jtag-sim [--] COMMAND [ARGS...]\n"
    "Runs COMMAND with the simulated JTAG server's libjtag_client.so.1 in front of any\n"
    "other (first in LD_LIBRARY_PATH); the exit status is the command's.\n"
    "\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "  --          ends the options: the next argument is the command\n"
    "\n"
    "Exit status of its own: 2 no command, 125 the stand-in is not in its folder,\n"
    "126 the command cannot be run, 127 the command is not found.\n";

int fail(int status, const std::string &line) {
    std::fprintf(stderr, "vyk-jtag-sim: %s\n", line.c_str());
    return status;
}

// VYK_SIM_LIBDIR, taken from this program's own folder when it is relative.
std::string sim_libdir() {
    const std::string dir = VYK_SIM_LIBDIR;
    if (dir.empty() || dir[0] == '/') return dir;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return dir;
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + dir;
}

} // namespace

int main(int argc, char **argv) {
    int first = 1; // the command's place in argv
    if (first < argc && std::strcmp(argv[first], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (first < argc && std::strcmp(argv[first], "--version") == 0) {
        std::puts("vyk-jtag-sim " VYK_VERSION);
        return 0;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: vyk-jtag-sim COMMAND [ARGS...]\n");
        return 2;
    }

    // Without the stand-in, the command would quietly run on whatever
    // libjtag_client.so.1 the loader finds next.
    const std::string wanted = sim_libdir();
    char resolved[PATH_MAX];
    if (realpath(wanted.c_str(), resolved) == nullptr ||
        access((std::string(resolved) + "/libjtag_client.so.1").c_str(), R_OK) != 0)
        return fail(125, "the simulated server's libjtag_client.so.1 is not in " + wanted);

    // An empty entry would mean the current directory: none is added.
    std::string path = resolved;
    const char *before = std::getenv("LD_LIBRARY_PATH");
    if (before != nullptr && *before != '\0') path += std::string(":") + before;
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);

    execvp(argv[first], argv + first);
    const int err = errno;
    if (err == ENOENT) return fail(127, std::string(argv[first]) + ": command not found");
    return fail(126, std::string(argv[first]) + ": " + std::strerror(err));
}
