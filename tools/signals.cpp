#include "signals.hpp"

#include <csignal>
#include <initializer_list>

namespace vyk_tool {

namespace {

volatile std::sig_atomic_t noted_signal = 0;

extern "C" void note_signal(int sig) {
    if (noted_signal == 0) noted_signal = sig;
}

} // namespace

void catch_signals() {
    struct sigaction sa{};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: blocking calls return EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

int caught_signal() { return noted_signal; }

void check_signal() {
    if (noted_signal != 0) throw Interrupted();
}

} // namespace vyk_tool
