// SPDX-License-Identifier: GPL-3.0-or-later
#include "childprocess.h"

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
#include <utility>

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
    UniqueFd parent_end;  // pipe end kept by the parent
    UniqueFd child_end;   // pipe end used by the child
    int caller_fd = -1;   // a caller's descriptor for the child, not owned

    // The descriptor the child puts on this stream, -1 when it inherits the parent's.
    int ChildSource() const { return child_end.get() >= 0 ? child_end.get() : caller_fd; }
};

const char* const STREAM_NAME[3] = {"stdin", "stdout", "stderr"};

// Fills plan for stream n: 0, or the errno value of a failed pipe.
Errno PrepareStream(int n, const ChildStream& stream, StreamPlan& plan) {
    if (stream.kind == ChildStream::kInherit ||
        (stream.kind == ChildStream::kFd && stream.fd == n)) {
        return 0;
    }
    if (stream.kind == ChildStream::kFd) {
        if (n > 0) {
            // Data the caller already wrote must reach storage before the child appends to it;
            // on a pipe or terminal this fails harmlessly.
            fsync(stream.fd);
        }
        plan.caller_fd = stream.fd;
        return 0;
    }
    int fds[2];
    // Close-on-exec on both ends: the child's end is duplicated onto its stream before the exec,
    // and no program started later inherits the parent's end.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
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

// Gives every signal its default action, then the mask the caller had: the run's handlers are the
// run's, and a signal before the exec must end the child alone. Ignored signals (the run's
// SIGPIPE) are reset too.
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

// Hands the parent's pipe ends to pipes, after closing the child's.
void FinishParent(StreamPlan plan[3], pid_t pid, UniqueFd pipes[3]) {
    vlog.Debug("popen: parent closing pipe ends %d,%d,%d used by child", plan[0].child_end.get(),
               plan[1].child_end.get(), plan[2].child_end.get());
    for (int n = 0; n < 3; ++n) {
        plan[n].child_end.reset();
    }
    for (int n = 0; n < 3; ++n) {
        if (!plan[n].parent_end.valid()) {
            continue;
        }
        pipes[n] = std::move(plan[n].parent_end);
        vlog.Debug(n == 0 ? "popen: parent writes child's %s to %d"
                          : "popen: parent reads child's %s from %d",
                   STREAM_NAME[n], pipes[n].get());
    }
    vlog.Debug("popen: parent returning pid=%d of child", static_cast<int>(pid));
}

}  // namespace

Errno ChildProcess::Start(const char* command, const ChildStream (&streams)[3],
                          ChildProcess& child) {
    if (command == nullptr || *command == '\0') {
        return EINVAL;
    }
    ArgVector av;
    if (strlen(command) >= MAX_CMDLINE || !SplitWords(command, av)) {
        vlog.Debug("popen: invalid cmdline args for child");
        return EINVAL;
    }
    // The plan's pipe ends close on every return that does not hand them to the child object.
    StreamPlan plan[3];
    for (int n = 0; n < 3; ++n) {
        Errno e = PrepareStream(n, streams[n], plan[n]);
        if (e != 0) {
            return e;
        }
    }
    vlog.Debug("popen: forking now");
    pid_t pid;
    int fork_err;
    {
        // Signals wait until the child has reset their handlers (ResetSignals).
        SignalsBlocked blocked;
        pid = fork();
        fork_err = errno;
        if (pid == 0) {
            RunChild(plan, av, blocked.previous());
        }
    }
    if (pid < 0) {
        return fork_err;
    }
    ChildProcess started;
    started.pid_ = pid;
    FinishParent(plan, pid, started.pipes_);
    child = std::move(started);
    return 0;
}

ChildProcess::ChildProcess(ChildProcess&& b) noexcept
    : pid_(b.pid_), pipes_{std::move(b.pipes_[0]), std::move(b.pipes_[1]), std::move(b.pipes_[2])} {
    b.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& b) noexcept {
    if (this != &b) {
        Kill();
        pid_ = b.pid_;
        b.pid_ = -1;
        for (int n = 0; n < 3; ++n) {
            pipes_[n] = std::move(b.pipes_[n]);
        }
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    Kill();
}

Errno ChildProcess::TryWait(bool& ended, int& status) {
    ended = false;
    if (pid_ <= 0) {
        return ECHILD;
    }
    pid_t rc = waitpid(pid_, &status, WNOHANG);
    Errno e = rc < 0 ? errno : 0;
    if (rc == 0 || e == EINTR) {
        return 0;
    }
    ended = e == 0;
    pid_ = -1;
    return e;
}

void ChildProcess::Kill() {
    // Never kill(-1): that would reach every process the run may signal.
    if (pid_ <= 0) {
        return;
    }
    int e = errno;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    errno = e;
}

pid_t ChildProcess::Release() {
    pid_t pid = pid_;
    pid_ = -1;
    return pid;
}
