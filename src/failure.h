// SPDX-License-Identifier: GPL-3.0-or-later
// The program's one error contract: a system result is an Errno, a failure that has been worded
// is a Failure record, and a run ends with one of the exit statuses below. docs/DESIGN.md
// ("Errors") says which function uses which.
#ifndef TROVADEX_FAILURE_H
#define TROVADEX_FAILURE_H

#include "text.h"

// A system result: 0 for success, else the errno value of the failure (ENOENT, EACCES...), never
// -1 or another code of the program's own.
using Errno = int;

// Exit statuses of a run. A run ended by a signal exits with 128 plus its number instead.
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;
// createvols made none or only some of the volumes asked for.
constexpr int STATUS_CREATEVOLS_FAILED = 255;

// A failure as worded for the operator: its message, and the errno value of its cause (0 when it
// has none, such as a refused name).
class Failure {
public:
    // Records code and the formatted message, cut to 4095 characters. The arguments may point
    // into the record's own message.
    void Set(Errno code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // As Set, then appends ": " and strerror(code), the text of code and not of errno.
    void SetWithErrno(Errno code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The message, valid until the record changes.
    const char* message() const { return message_.c_str(); }
    Errno code() const { return code_; }
    // Back to no failure and an empty message.
    void clear() {
        code_ = 0;
        message_.clear();
    }

private:
    Errno code_ = 0;
    std::string message_;
};

// Logs the record's message as "ERROR! <message>", the form of every failure the changer words.
void LogFailure(const Failure& failure);

#endif
