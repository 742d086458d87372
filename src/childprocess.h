// SPDX-License-Identifier: GPL-3.0-or-later
// A child process started from one command-line text, with its streams on pipes.
#ifndef TROVADEX_CHILDPROCESS_H
#define TROVADEX_CHILDPROCESS_H

#include <sys/types.h>

#include "failure.h"
#include "util.h"

// How the child gets one of its standard streams (0, 1 or 2).
struct ChildStream {
    enum Kind { kInherit, kPipe, kFd };

    // The parent's own stream.
    static ChildStream Inherit() { return {kInherit, -1}; }
    // A new pipe; the parent's end is ChildProcess::TakePipe of the stream.
    static ChildStream Pipe() { return {kPipe, -1}; }
    // The caller's descriptor fd, which it keeps; fd equal to the stream's own number inherits.
    // Output already written to fd is synced first, as the child writes at its position.
    static ChildStream Fd(int fd) { return {kFd, fd}; }

    Kind kind = kInherit;
    int fd = -1;
};

// Owns a running child: its pid and the parent's ends of its pipes. Move-only; a child still
// owned at destruction is killed and reaped, so every path reaps it unless Release says that
// the caller leaves it to end by itself.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& b) noexcept;
    ChildProcess& operator=(ChildProcess&& b) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts command, split into at most 48 words (blanks separate them; a word may be quoted
    // with ' or ", a backslash in quotes taking the next character as it is), with streams 0 to
    // 2 as given. Signals stay blocked across the fork until the child has given every signal its
    // default action; the child gets no descriptor above 2. 0 with the running child in child
    // (whose pipe ends are close-on-exec); else the errno value (EINVAL for a command line of no
    // word, more than 48 words or 4095 characters or more), no pipe end left open and child
    // untouched. A program that cannot be run exits 127.
    static Errno Start(const char* command, const ChildStream (&streams)[3], ChildProcess& child);

    // The child's pid; -1 when none is owned.
    pid_t pid() const { return pid_; }

    // The parent's end of the pipe of stream n, which the caller then owns; none when stream n
    // has no pipe or it was taken already.
    UniqueFd TakePipe(int n) { return UniqueFd(pipes_[n].release()); }

    // Reaps the child if it has ended, without blocking: 0 with ended set when it has (its wait
    // status in status) and cleared while it runs or when the call was interrupted; else the
    // errno value of waitpid (ECHILD when none is owned). The child is no longer owned once it
    // has ended or the wait failed.
    Errno TryWait(bool& ended, int& status);

    // Kills the child with SIGKILL and reaps it; nothing when none is owned. errno is kept.
    void Kill();

    // Gives the child up without reaping it, for a caller that lets it end by itself (a
    // process that exits soon leaves it to init); returns its pid.
    pid_t Release();

private:
    pid_t pid_ = -1;
    UniqueFd pipes_[3];
};

#endif
