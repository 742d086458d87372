// SPDX-License-Identifier: GPL-3.0-or-later
// Starting a child process from one command-line text, with its streams on pipes.
#ifndef TROVADEX_MYPOPEN_H
#define TROVADEX_MYPOPEN_H

#include <cstdio>

// Starts command (split into at most 48 words). For each stream: null inherits, a value below 0
// asks for a pipe (the parent's end is stored back), the stream's own number inherits, any
// other descriptor becomes the child's stream. Returns the child's pid, which the caller reaps,
// or -1 with errno (no pipe end left open, no int changed).
int mypopen_raw(const char* command, int* fno_stdin, int* fno_stdout, int* fno_stderr);

// As mypopen_raw with standard I/O streams; a pointer to a null stream asks for a pipe.
int mypopen(const char* cmd, FILE** fs_in, FILE** fs_out, FILE** fs_err);

// Runs command with its streams on named files (empty name: /dev/null) and waits for it: the
// exit status 0..255, or -1 when it cannot start, the wait fails or a signal ended it.
int mypopenrw(const char* command, const char* cmd_in, const char* cmd_out, const char* cmd_err);

#endif
