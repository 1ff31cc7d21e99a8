// SPDX-License-Identifier: Apache-2.0
#include "signals.hpp"

#include <csignal>

namespace vyk_tool {
namespace {

const int noted_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

volatile std::sig_atomic_t noted_signal = 0;

extern "C" void note_signal(int sig) {
    if (noted_signal == 0) noted_signal = sig;
}

} // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: blocking calls return EINTR
    for (int sig : noted_signals) sigaction(sig, &sa, nullptr);
}

int caught_signal() { return noted_signal; }

void check_signal() {
    if (noted_signal != 0) throw Interrupted();
}

void hold_signals() {
    sigset_t set, before;
    sigemptyset(&set);
    for (int sig : noted_signals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &before);
    if (noted_signal != 0) {
        // main() ends the process with the signal: it must get through.
        sigprocmask(SIG_SETMASK, &before, nullptr);
        throw Interrupted();
    }
}

} // namespace vyk_tool
