// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

extern "C" void OnTerminate(int sig) {
    // _exit is async-signal-safe, running no atexit handlers or stdio flushes; SIGTERM (15) gives
    // status 143.
    _exit(128 + sig);
}

}  // namespace

void InstallSignalHandlers() {
    // Writes to a closed pipe then fail with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerminate;
    sigfillset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}
