// SPDX-License-Identifier: GPL-3.0-or-later
#include "failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "loghandler.h"

namespace {

// Formats into a local buffer first, so that arguments may point into the record's own msg.
std::string FormatMessage(const char* fmt, va_list ap) {
    if (fmt == nullptr) {
        return std::string();
    }
    char buf[4096];
    // A result of 4096 or more only means the text was cut: 5000 characters leave 4095 and the
    // terminator.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0) {
        // After a formatting error the buffer may lack a terminator, which the string built below
        // needs.
        buf[0] = '\0';
    }
    return std::string(buf);
}

}  // namespace

void Failure::Set(Errno errnum, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = FormatMessage(fmt, ap);
    va_end(ap);
    code_ = errnum;
    // Replaced only now, since fmt's arguments may point into the old message.
    message_.swap(text);
}

void Failure::SetWithErrno(Errno errnum, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = FormatMessage(fmt, ap);
    va_end(ap);
    // Added after the cut, so the cause survives even a message of full length.
    text += ": ";
    text += strerror(errnum);
    code_ = errnum;
    message_.swap(text);
}

void LogFailure(const Failure& failure) {
    // Passed as an argument, so a percent sign in the message is not read as a format.
    vlog.Error("ERROR! %s", failure.message());
}
