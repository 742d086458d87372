// Preloaded into a run to deliver SIGTERM to it the moment fork() returns in the parent, once:
// the worst moment for a run that hands its mutexes to a child. The child gets the environment
// without the trigger, so neither it nor the programs it starts are hit.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" pid_t fork(void) {
    using ForkFn = pid_t (*)();
    static ForkFn real = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
    bool armed = getenv("TROVADEX_SIGTERM_AFTER_FORK") != nullptr;
    if (armed)
        unsetenv("TROVADEX_SIGTERM_AFTER_FORK");
    pid_t pid = real();
    if (armed && pid > 0)
        raise(SIGTERM);
    return pid;
}
