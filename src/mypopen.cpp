// SPDX-License-Identifier: GPL-3.0-or-later
#include "mypopen.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loghandler.h"
#include "util.h"

namespace {

const size_t MAX_CMDLINE = 4095;
const int MAX_WORDS = 48;

// The words of a command line, pointing into a buffer of their own.
struct ArgVector {
    char buf[MAX_CMDLINE + 1];
    char* argv[MAX_WORDS + 2];
    int argc = 0;
};

// Copies one quoted word (pos is just past its opening quote) into out; returns the new out.
char* CopyQuotedWord(const char* cmd, size_t& pos, char* out) {
    char quote = cmd[pos - 1];
    while (cmd[pos] != '\0') {
        char c = cmd[pos++];
        if (c == '\\') {
            if (cmd[pos] == '\0') {
                break;
            }
            *out++ = cmd[pos++];
        } else if (c == quote) {
            break;
        } else {
            *out++ = c;
        }
    }
    *out++ = '\0';
    return out;
}

char* CopyPlainWord(const char* cmd, size_t& pos, char* out) {
    while (cmd[pos] != '\0' && !isspace(static_cast<unsigned char>(cmd[pos]))) {
        *out++ = cmd[pos++];
    }
    *out++ = '\0';
    return out;
}

// Splits cmd (shorter than MAX_CMDLINE) into words; false for no word or too many words. Every
// word adds at most one terminator to the bytes it consumed, so the buffer cannot overflow.
bool SplitWords(const char* cmd, ArgVector& av) {
    char* out = av.buf;
    size_t pos = 0;
    av.argc = 0;
    for (;;) {
        while (cmd[pos] != '\0' && isspace(static_cast<unsigned char>(cmd[pos]))) {
            ++pos;
        }
        if (cmd[pos] == '\0') {
            break;
        }
        if (av.argc == MAX_WORDS) {
            return false;
        }
        av.argv[av.argc++] = out;
        if (cmd[pos] == '\'' || cmd[pos] == '"') {
            ++pos;
            out = CopyQuotedWord(cmd, pos, out);
        } else {
            out = CopyPlainWord(cmd, pos, out);
        }
    }
    av.argv[av.argc] = nullptr;
    return av.argc > 0;
}

// How one of the child's standard streams is connected.
struct StreamPlan {
    int* arg = nullptr;   // the caller's int, null when inherited
    UniqueFd parent_end;  // pipe end kept by the parent
    UniqueFd child_end;   // pipe end used by the child
    int caller_fd = -1;   // a caller's descriptor for the child, not owned

    // The descriptor the child puts on this stream, -1 when it inherits the parent's.
    int ChildSource() const { return child_end.get() >= 0 ? child_end.get() : caller_fd; }
};

const char* const STREAM_NAME[3] = {"stdin", "stdout", "stderr"};

// Fills plan for stream n from the caller's argument; -1 with errno when a pipe fails.
int PrepareStream(int n, int* arg, StreamPlan& plan) {
    if (arg == nullptr || *arg == n) {
        return 0;
    }
    if (*arg >= 0) {
        if (n > 0) {
            // Data the caller already wrote must reach storage before the child appends to it;
            // on a pipe or terminal this fails harmlessly.
            fsync(*arg);
        }
        plan.caller_fd = *arg;
        return 0;
    }
    int fds[2];
    // Close-on-exec on both ends: the child's end is duplicated onto its stream before the exec,
    // and no program started later inherits the parent's end.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    plan.arg = arg;
    plan.parent_end.reset(n == 0 ? fds[1] : fds[0]);
    plan.child_end.reset(n == 0 ? fds[0] : fds[1]);
    vlog.Debug("popen: child %s uses pipe (%d -> %d)", STREAM_NAME[n], fds[0], fds[1]);
    return 0;
}

// Puts the planned descriptors on the child's streams 0 to 2. Every source is first moved above
// 2, so that a source that happens to be another stream's number (a parent started with a closed
// standard stream) or one descriptor given for two streams is not lost by an earlier dup2.
bool WireChildStreams(StreamPlan plan[3]) {
    int moved[3] = {-1, -1, -1};
    for (int n = 0; n < 3; ++n) {
        int src = plan[n].ChildSource();
        if (src < 0) {
            continue;
        }
        if (plan[n].child_end.get() >= 0) {
            vlog.Debug(
                n == 0 ? "popen: child will read %s from %d" : "popen: child will write %s to %d",
                STREAM_NAME[n], src);
        }
        moved[n] = fcntl(src, F_DUPFD_CLOEXEC, 3);
        if (moved[n] < 0) {
            return false;
        }
    }
    for (int n = 0; n < 3; ++n) {
        if (moved[n] >= 0 && dup2(moved[n], n) < 0) {
            return false;
        }
    }
    for (int n = 0; n < 3; ++n) {
        if (plan[n].caller_fd > 2) {
            close(plan[n].caller_fd);
        }
    }
    return true;
}

// Gives every signal its default action, then the mask the caller had. The run's handlers
// release the mutexes it holds, which the child shares until its exec: run in the child, they
// would release them under the parent. Ignored signals (the run's SIGPIPE) are reset too.
void ResetSignals(const sigset_t& mask) {
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Marks every descriptor above the standard streams close-on-exec, so that the program gets
// only those three, whatever the run itself inherited (a shell's descriptor, say).
void KeepOnlyStandardStreams() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // Kernels before 5.11: walk the open descriptors instead of every possible number.
    DirPtr fds(opendir("/proc/self/fd"));
    if (!fds) {
        return;
    }
    while (struct dirent* de = readdir(fds.get())) {
        int fd = atoi(de->d_name);
        if (fd > 2 && fd != dirfd(fds.get())) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
}

[[noreturn]] void RunChild(StreamPlan plan[3], ArgVector& av, const sigset_t& mask) {
    ResetSignals(mask);
    vlog.Debug("popen: child closing pipe ends %d,%d,%d used by parent", plan[0].parent_end.get(),
               plan[1].parent_end.get(), plan[2].parent_end.get());
    for (int n = 0; n < 3; ++n) {
        plan[n].parent_end.reset();
    }
    if (WireChildStreams(plan)) {
        KeepOnlyStandardStreams();
        vlog.Debug("popen: child executing '%s'", av.argv[0]);
        execvp(av.argv[0], av.argv);
    }
    // _exit: no exit handlers, and the stdio buffers inherited from the parent (such as the
    // pending answer on standard output) are not flushed a second time.
    _exit(127);
}

// Closes every pipe end made so far and returns -1 with the errno of the failure.
int FailWithPlan(StreamPlan plan[3]) {
    int e = errno;
    for (int n = 0; n < 3; ++n) {
        plan[n].parent_end.reset();
        plan[n].child_end.reset();
    }
    errno = e;
    return -1;
}

int FinishParent(StreamPlan plan[3], pid_t pid) {
    vlog.Debug("popen: parent closing pipe ends %d,%d,%d used by child", plan[0].child_end.get(),
               plan[1].child_end.get(), plan[2].child_end.get());
    for (int n = 0; n < 3; ++n) {
        plan[n].child_end.reset();
    }
    for (int n = 0; n < 3; ++n) {
        if (plan[n].arg == nullptr) {
            continue;
        }
        *plan[n].arg = plan[n].parent_end.release();
        vlog.Debug(n == 0 ? "popen: parent writes child's %s to %d"
                          : "popen: parent reads child's %s from %d",
                   STREAM_NAME[n], *plan[n].arg);
    }
    vlog.Debug("popen: parent returning pid=%d of child", static_cast<int>(pid));
    return pid;
}

}  // namespace

int mypopen_raw(const char* command, int* fno_stdin, int* fno_stdout, int* fno_stderr) {
    if (command == nullptr || *command == '\0') {
        errno = EINVAL;
        return -1;
    }
    ArgVector av;
    if (strlen(command) >= MAX_CMDLINE || !SplitWords(command, av)) {
        vlog.Debug("popen: invalid cmdline args for child");
        errno = EINVAL;
        return -1;
    }
    StreamPlan plan[3];
    int* args[3] = {fno_stdin, fno_stdout, fno_stderr};
    for (int n = 0; n < 3; ++n) {
        if (PrepareStream(n, args[n], plan[n]) != 0) {
            return FailWithPlan(plan);
        }
    }
    vlog.Debug("popen: forking now");
    // Signals wait until the child has reset their handlers (ResetSignals).
    sigset_t all, mask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask);
    pid_t pid = fork();
    int fork_err = errno;
    if (pid == 0) {
        RunChild(plan, av, mask);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) {
        errno = fork_err;
        return FailWithPlan(plan);
    }
    return FinishParent(plan, pid);
}

namespace {

// The caller's stream for one of the child's streams: -1 asks for a pipe; null inherits.
int* StreamArg(FILE** fs, int& fd) {
    if (fs == nullptr) {
        return nullptr;
    }
    if (*fs == nullptr) {
        fd = -1;
        return &fd;
    }
    fd = fileno(*fs);
    return &fd;
}

// Opens the parent's pipe ends as streams; false with errno when one cannot be opened.
bool OpenParentStreams(FILE** fs[3], int fd[3], bool piped[3]) {
    static const char* const MODE[3] = {"w", "r", "r"};
    FILE* opened[3] = {nullptr, nullptr, nullptr};
    for (int n = 0; n < 3; ++n) {
        if (!piped[n]) {
            continue;
        }
        opened[n] = fdopen(fd[n], MODE[n]);
        if (opened[n] == nullptr) {
            int e = errno;
            for (int k = 0; k < 3; ++k) {
                if (opened[k] != nullptr) {
                    fclose(opened[k]);
                } else if (piped[k]) {
                    close(fd[k]);
                }
            }
            errno = e;
            return false;
        }
    }
    for (int n = 0; n < 3; ++n) {
        if (piped[n]) {
            *fs[n] = opened[n];
        }
    }
    return true;
}

// Kills and reaps a child whose parent's side could not be set up.
void AbandonChild(pid_t pid) {
    int e = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = e;
}

}  // namespace

int mypopen(const char* cmd, FILE** fs_in, FILE** fs_out, FILE** fs_err) {
    FILE** fs[3] = {fs_in, fs_out, fs_err};
    int fd[3] = {-1, -1, -1};
    int* args[3];
    bool piped[3];
    for (int n = 0; n < 3; ++n) {
        args[n] = StreamArg(fs[n], fd[n]);
        piped[n] = args[n] != nullptr && *fs[n] == nullptr;
        // The child writes at the descriptor's position: what the caller buffered goes first.
        if (n > 0 && args[n] != nullptr && !piped[n]) {
            fflush(*fs[n]);
        }
    }
    int pid = mypopen_raw(cmd, args[0], args[1], args[2]);
    if (pid < 0) {
        return -1;
    }
    if (!OpenParentStreams(fs, fd, piped)) {
        AbandonChild(pid);
        return -1;
    }
    return pid;
}

namespace {

// Opens the file for stream n of mypopenrw: -2 when the stream is inherited, -1 on failure.
int OpenStreamFile(int n, const char* name) {
    if (name == nullptr) {
        return -2;
    }
    const char* path = *name == '\0' ? "/dev/null" : name;
    int flags = n == 0 ? O_RDONLY : O_WRONLY;
    if (n > 0 && *name != '\0') {
        flags |= O_CREAT;
    }
    // Not close-on-exec: a file that lands on its own stream number (a parent started with that
    // stream closed) is inherited by the child as it is.
    return open(path, flags, 0640);
}

// Waits for the child; its exit status, or -1 when the wait fails or a signal ended it.
int WaitExitStatus(pid_t pid) {
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

int mypopenrw(const char* command, const char* cmd_in, const char* cmd_out, const char* cmd_err) {
    const char* names[3] = {cmd_in, cmd_out, cmd_err};
    UniqueFd files[3];
    int fd[3] = {-1, -1, -1};
    int* args[3] = {nullptr, nullptr, nullptr};
    for (int n = 0; n < 3; ++n) {
        int opened = OpenStreamFile(n, names[n]);
        if (opened == -1) {
            return -1;  // errno of open; the files opened before are closed on return
        }
        if (opened >= 0) {
            files[n].reset(opened);
            fd[n] = opened;
            args[n] = &fd[n];
        }
    }
    int pid = mypopen_raw(command, args[0], args[1], args[2]);
    if (pid < 0) {
        return -1;
    }
    return WaitExitStatus(pid);
}
