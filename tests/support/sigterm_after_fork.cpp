// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into a run to deliver SIGTERM to it the moment fork() returns, once: in the parent
// (TROVADEX_SIGTERM_AFTER_FORK=1), the worst moment for a run that hands its mutexes to a child,
// or in the child (=child), before it has started its program. The trigger is taken out of the
// environment, so neither a later fork nor the programs started are hit.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" pid_t fork(void) {
    using ForkFn = pid_t (*)();
    static ForkFn real = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
    const char* trigger = getenv("TROVADEX_SIGTERM_AFTER_FORK");
    bool in_child = trigger != nullptr && strcmp(trigger, "child") == 0;
    bool armed = trigger != nullptr;
    if (armed)
        unsetenv("TROVADEX_SIGTERM_AFTER_FORK");
    pid_t pid = real();
    if (armed && (in_child ? pid == 0 : pid > 0))
        raise(SIGTERM);
    return pid;
}
