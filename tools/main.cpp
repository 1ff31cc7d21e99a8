// vyk-jtag: the command-line tool of vyk_jtaglib.
#include <csignal>
#include <cstdlib>
#include <new>

#include "activity.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "version.hpp"

namespace {

int exit_signal = 0;

// The last of the exit handlers (registered first): ends the process with
// the signal that stopped the command, once the others have run (the client
// library's, which may close files of its own).
extern "C" void raise_exit_signal() {
    if (exit_signal == 0) return;
    std::signal(exit_signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, exit_signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(exit_signal);
}

} // namespace

int main(int argc, char **argv) {
    using namespace vyk_tool;
    std::atexit(raise_exit_signal);
    CLI::App app{"vyk-jtag: talks over JTAG to the debug nodes of an FPGA design through "
                 "vyk_jtaglib.",
                 "vyk-jtag"};
    app.footer("Node types: each subcommand selects nodes of the type number that the "
               "simulated models use for its kind (1 byte stream, 2 bus master, 3 parallel "
               "I/O); pass --type for hardware that numbers them otherwise.\n"
               "Exit status: 0 success, 1 failure (one line on standard error), 2 bad "
               "arguments.");
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text);
    app.failure_message([](const CLI::App *a, const CLI::Error &e) {
        // help() shows the innermost subcommand that the command line selected.
        return "vyk-jtag: " + std::string(e.what()) + "\n\n" + a->help();
    });

    Action action;
    add_scan_command(app, action);
    add_info_command(app, action);
    add_terminal_command(app, action);
    add_mem_command(app, action);
    add_pio_command(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    int status = 0;
    try {
        route_library_output();
        catch_signals();
        if (action) action();
    } catch (const Interrupted &) {
        status = 1;
    } catch (const std::bad_alloc &) {
        message(out_of_memory_line());
        status = 1;
    } catch (const std::exception &e) {
        message(std::string("vyk-jtag: ") + e.what());
        status = 1;
    }
    end_open_line();
    if (const int sig = caught_signal()) {
        // Everything is cleaned up: end the way the signal would have, after
        // the exit handlers.
        exit_signal = sig;
        std::exit(status);
    }
    return status;
}
