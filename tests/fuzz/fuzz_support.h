// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the fuzz targets: a work directory of their own, input written to a file,
// and a log that goes nowhere.
#ifndef TROVADEX_FUZZ_SUPPORT_H
#define TROVADEX_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "loghandler.h"

namespace fuzzsupport {

// A directory under $TMPDIR (or /tmp) made on first use and left for the system to clean; the
// targets only ever put a few small files in it.
inline const std::string& WorkDir() {
    static const std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/trovadex-fuzz-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr)
            abort();
        return tmpl;
    }();
    return dir;
}

// Replaces path by a file holding the bytes, with the mode the program gives its state files.
inline void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0)
        abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            abort();
        done += (size_t)n;
    }
    close(fd);
}

// Sends every log line, at the highest level so that all of them are formatted, to /dev/null.
inline void QuietLog() {
    static FILE* devnull = fopen("/dev/null", "w");
    if (devnull == nullptr)
        abort();
    vlog.OpenLog(devnull, 7);
}

}  // namespace fuzzsupport

#endif
