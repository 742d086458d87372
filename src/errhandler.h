// SPDX-License-Identifier: GPL-3.0-or-later
// Failure record owned by every changer object as its member verr.
#ifndef TROVADEX_ERRHANDLER_H
#define TROVADEX_ERRHANDLER_H

#include "text.h"

// A function's result in errno terms: 0 for success, else the errno value of the failure (ENOENT,
// EACCES...), never -1 or another code of the program's own.
using Errno = int;

class ErrorHandler {
public:
    int err;
    std::string msg;

    ErrorHandler() : err(0) {}
    ErrorHandler(const ErrorHandler& b) = default;
    ErrorHandler& operator=(const ErrorHandler& b) = default;

    // Records errnum and the formatted message, cut to 4095 characters. The arguments may point
    // into msg itself.
    void SetError(int errnum, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // As SetError, then appends ": " and strerror(errnum), the text of errnum and not of errno.
    void SetErrorWithErrno(int errnum, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The message, valid until the record changes.
    const char* GetErrorMsg() const { return msg.c_str(); }
    int GetError() const { return err; }
    // Back to no error and an empty message.
    void clear() {
        err = 0;
        msg.clear();
    }
};

#endif
