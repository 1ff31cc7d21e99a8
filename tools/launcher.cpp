// vyk-jtag as installed. The tool itself lies in libexec: it needs
// libvyk_jtaglib.so.1, which needs libjtag_client.so.1, and without that the
// loader stops it before main with only its own message. This launcher looks
// the client library up as libvyk_jtaglib.so.1 will (neither has a RUNPATH),
// says so in one line when it cannot be loaded, and otherwise runs the tool in
// its place with the same arguments.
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

int main(int, char **argv) {
    if (dlopen("libjtag_client.so.1", RTLD_LAZY | RTLD_LOCAL) == nullptr) {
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
