// SPDX-License-Identifier: Apache-2.0
// vyk-jtag-server: command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server.hpp"

#ifndef VYK_VERSION
#error "VYK_VERSION comes from the build: the CMake project version"
#endif

namespace {

// The defaults and ranges quoted here are plain text: change them together with Options and the
// number() calls in main().
const char usage[] =
    "Usage: vyk-jtag-server [OPTIONS]\n"
    "Serves one simulated board to every JTAG client on this machine until SIGINT or SIGTERM.\n"
    "\n"
    "  --board FILE         the board file to serve (default: the built-in demo board)\n"
    "  --socket PATH        the Unix socket (default: $XDG_RUNTIME_DIR/vyk-jtag/server.sock,\n"
    "                       or /tmp/vyk-jtag-$UID/server.sock); 'none' for TCP only\n"
    "  --listen HOST:PORT   also serve TCP there (repeatable); needs --secret-file\n"
    "  --secret-file FILE   the secret that both sides of TCP prove (VYK_JTAG_SECRET_FILE)\n"
    "  --max-clients N      let in at most N connections at once (default 256): a\n"
    "                       program holds one for each of its threads that calls;\n"
    "                       connections still in their hello exchange have a bound\n"
    "                       of their own (16 per transport, 2 s each)\n"
    "  --frame-memory MIB   the memory that the frames of all connections may take\n"
    "                       together (default 1024)\n"
    "  --frame-timeout MS   the time for the rest of a request once begun, and for\n"
    "                       sending a reply (default 60000)\n"
    "  --keepalive MS       a TCP peer that acknowledges nothing for this long is\n"
    "                       dropped (default 45000, at least 1000)\n"
    "  --trace FILE         write every round trip of the cable to FILE (trace-event JSON)\n"
    "  --remote-bitbang [ENTRY=]ADDRESS\n"
    "                       let one remote_bitbang client at a time drive the chain of\n"
    "                       hardware entry ENTRY (default 0) at unix:PATH or a loopback\n"
    "                       HOST:PORT (repeatable)\n"
    "  --status-file PATH   write the server's state there as JSON at the start and\n"
    "                       on each SIGUSR1 (see the man page)\n"
    "  --log-level LEVEL    error, warning, notice, info (default) or debug\n"
    "  --help               this text\n"
    "  --version            the version\n";

// Logs the complaint and answers exit status 2, so that main() can report and leave in one `return
// bad(...)`.
int bad(const std::string &what) {
    vyk_sim::log::line(vyk_sim::log::Level::error, "%s (see --help)", what.c_str());
    return 2;
}

} // namespace

// Arguments are handled strictly left to right, and the first bad one ends the program before
// run() is called. A repeated option overwrites its earlier value, except --listen and
// --remote-bitbang, which collect theirs.
int main(int argc, char **argv) {
    vyk_sim::log::set_name("vyk-jtag-server");
    vyk_sim::server::Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        // Acts at once: arguments after it are not looked at, while a bad one before it has
        // already ended the program.
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("vyk-jtag-server " VYK_VERSION);
            return 0;
        }
        // Only the first '=' splits, so a value may hold more of them:
        // `--remote-bitbang=1=unix:/tmp/s` gives the option `--remote-bitbang` and the value
        // `1=unix:/tmp/s`, whose own '=' RemoteBitbang::open() splits later.
        const size_t eq = arg.find('=');
        const bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inline_value) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Finds the value in either form. The separate form advances the loop's `i`, so the value
        // is not read again as an option; whatever comes next is taken, even if it starts with
        // "--".
        auto take = [&]() -> bool {
            if (inline_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        // An option needs both its name in this list and its own `if` below: without the first it
        // is unknown, without the second its value is dropped silently.
        if (arg == "--board" || arg == "--socket" || arg == "--listen" || arg == "--secret-file" ||
            arg == "--max-clients" || arg == "--trace" || arg == "--frame-memory" ||
            arg == "--frame-timeout" || arg == "--keepalive" || arg == "--remote-bitbang" ||
            arg == "--status-file" || arg == "--log-level") {
            if (!take()) return bad(arg + " needs a value");
            if (value.empty()) return bad(arg + " needs a value");
            if (arg == "--board") o.board_file = value;
            if (arg == "--socket") {
                // Both fields are set each time, so a later `--socket PATH` undoes an earlier
                // `--socket none`.
                o.no_socket = value == "none";
                o.socket = o.no_socket ? "" : value;
            }
            if (arg == "--listen") o.listen.push_back(value);
            if (arg == "--secret-file") o.secret_file = value;
            if (arg == "--trace") o.trace_file = value;
            if (arg == "--remote-bitbang") o.remote_bitbang.push_back(value);
            if (arg == "--status-file") o.status_file = value;
            if (arg == "--log-level" && !vyk_sim::log::parse_level(value, o.log_level))
                return bad("--log-level wants error, warning, notice, info or debug");
            // A whole number from `low` to `high`, or 0.
            auto number = [&](unsigned long low, unsigned long high) -> unsigned long {
                // 0 can mean failure because each `low` is at least 1. strtoul() would accept "-5"
                // and wrap it to a huge number, hence the test for '-'; "12x" stops at 'x', and an
                // overflow gives ULONG_MAX, which is above `high`.
                char *end = nullptr;
                const unsigned long n = std::strtoul(value.c_str(), &end, 10);
                return *end != '\0' || value[0] == '-' || n < low || n > high ? 0 : n;
            };
            if (arg == "--max-clients") {
                // The assignment is also the test: a rejected value stores 0, but main() returns
                // before anything uses it.
                if (!(o.max_clients = number(1, 65536)))
                    return bad("--max-clients wants a number from 1 to 65536");
            }
            if (arg == "--frame-memory") {
                const unsigned long n = number(1, 1 << 20);
                if (!n) return bad("--frame-memory wants a number of MiB from 1 to 1048576");
                // MiB to bytes: 1024 becomes 1024 << 20 = 1073741824.
                o.frame_memory = size_t(n) << 20;
            }
            if (arg == "--frame-timeout") {
                // The upper bound, one hour, fits an int, so the cast loses nothing.
                if (!(o.frame_timeout_ms = int(number(1, 3600000))))
                    return bad("--frame-timeout wants milliseconds from 1 to 3600000");
            }
            if (arg == "--keepalive") {
                if (!(o.dead_peer_ms = int(number(1000, 3600000))))
                    return bad("--keepalive wants milliseconds from 1000 to 3600000");
            }
        } else {
            // Names argv[i] rather than `arg`, which has lost its "=value" by now: `--help=x`
            // lands here and is shown whole.
            return bad("unknown argument '" + std::string(argv[i]) + "'");
        }
    }
    // Options were checked one by one only; a combination such as --listen without --secret-file
    // reaches run() as given.
    return vyk_sim::server::run(o);
}
