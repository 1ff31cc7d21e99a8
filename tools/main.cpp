// SPDX-License-Identifier: Apache-2.0
// vyk-jtag: the command-line tool of vyk_jtaglib.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "activity.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "node_lock.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "status.hpp"
#include "version.hpp"

namespace {

int exit_signal = 0;

// The subcommands that the command line selected, innermost last.
std::vector<const CLI::App *> selected(const CLI::App &app) {
    std::vector<const CLI::App *> path;
    for (const CLI::App *a = &app;;) {
        const auto subs = a->get_subcommands();
        if (subs.empty()) return path;
        a = subs.front();
        path.push_back(a);
    }
}

std::string command_words(const CLI::App &app) {
    std::string words;
    for (const CLI::App *a : selected(app)) words += " " + a->get_name();
    return words;
}

// An argument error as one line: what is wrong, and where the help is.
std::string usage_line(const CLI::App &app, std::string what) {
    for (char &c : what)
        if (c == '\n') c = ' ';
    return "vyk-jtag: " + what + "; see 'vyk-jtag" + command_words(app) + " --help'";
}

// CLI11's text for an error, where a plainer one says more: a word where a
// subcommand is required is an unknown command.
std::string parse_error_text(const CLI::App &app, const CLI::Error &e, int argc, char **argv) {
    const auto path = selected(app);
    const CLI::App &inner = path.empty() ? app : *path.back();
    if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr &&
        !inner.get_subcommands({}).empty()) {
        // The first word after the selected subcommands' names.
        size_t matched = 0;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.empty() || arg[0] == '-') continue;
            if (matched < path.size() && arg == path[matched]->get_name()) {
                ++matched;
                continue;
            }
            if (matched == path.size()) return "unknown command '" + arg + "'";
        }
        return "a command is required";
    }
    return e.what();
}

// Whether the selected command asked for --json.
bool json_asked(const CLI::App &app) {
    for (const CLI::App *a : selected(app)) {
        const CLI::Option *json = a->get_option_no_throw("--json");
        if (json != nullptr && json->count() > 0) return true;
    }
    return false;
}

// Under --json a failure is also a document on standard output, unless the
// command already wrote its own (a mem verify mismatch). code: the library's
// status, or null where no library call failed.
// cause: the client library's own words for it, or null.
void json_failure(const CLI::App &app, const std::string &what, int code,
                  const std::string &cause = "") {
    if (!json_asked(app) || vyk_tool::data_written()) return;
    try {
        vyk_tool::write_json(
            {{"error",
              {{"message", what},
               {"code", code != 0 ? nlohmann::json(code) : nlohmann::json()},
               {"cause", cause.empty() ? nlohmann::json() : nlohmann::json(cause)}}}});
    } catch (const std::exception &) {
        // Standard output is gone: the line on standard error says it all.
    }
}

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
    set_lock_notice([](const std::string &line) { message("vyk-jtag: " + line); });
    CLI::App app{"vyk-jtag: talks over JTAG to the debug nodes of an FPGA design through "
                 "vyk_jtaglib.",
                 "vyk-jtag"};
    app.footer("Node types: each subcommand selects nodes of the type number that the "
               "simulated models use for its kind (1 byte stream, 2 bus master, 3 parallel "
               "I/O); pass --type for hardware that numbers them otherwise. A node that "
               "carries the number of another of these kinds is refused.\n"
               "Exit status: 0 success, 1 failure (one line on standard error), 2 bad "
               "arguments.");
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text);
    app.failure_message([argc, argv](const CLI::App *a, const CLI::Error &e) {
        return usage_line(*a, parse_error_text(*a, e, argc, argv)) + "\n";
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
        errno = 0;
        const int rc = app.exit(e);
        if (rc != 0) return 2;
        // --help and --version: their text went to standard output, which
        // may have refused it (a full disk, a closed pipe).
        std::cout.flush();
        if (!std::cout || std::fflush(stdout) != 0) {
            const int err = errno != 0 ? errno : EIO;
            std::fprintf(stderr, "vyk-jtag: standard output: %s\n", std::strerror(err));
            return 1;
        }
        return 0;
    }

    int status = 0;
    try {
        route_library_output();
        catch_signals();
        if (action) action();
    } catch (const Interrupted &) {
        status = 1;
    } catch (const UsageError &e) {
        message(usage_line(app, e.what()));
        json_failure(app, e.what(), 0);
        status = 2;
    } catch (const Failure &e) {
        // A library call that failed because the server went away says so,
        // where the client library did not say why on a line of its own.
        std::string what = e.what();
        std::string cause = failure_cause();
        const char *server = e.code() != 0 ? server_state() : nullptr;
        if (server != nullptr && cause.empty()) {
            what += std::string(": ") + server;
            cause = server;
        }
        message("vyk-jtag: " + what);
        json_failure(app, what, e.code(), cause);
        status = 1;
    } catch (const std::bad_alloc &) {
        message(out_of_memory_line());
        status = 1;
    } catch (const std::exception &e) {
        message(std::string("vyk-jtag: ") + e.what());
        json_failure(app, e.what(), 0);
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
