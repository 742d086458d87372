// SPDX-License-Identifier: GPL-3.0-or-later
#include "loghandler.h"

#include <syslog.h>  // the priority names
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Levels are compared unsigned, so negative values count as out of range.
int ClampLevel(int level) {
    return static_cast<unsigned>(level) > LOG_DEBUG ? LOG_DEBUG : level;
}

// Writes one prefixed message to fs; the caller holds the lock.
void WriteLine(FILE* fs, const char* fmt, va_list ap) {
    time_t now = time(nullptr);
    struct tm local;
    char stamp[100] = "";
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%b %d %T: ", &local);
    }
    // The caller's format is embedded after the prefix; its arguments apply to the whole.
    char line_fmt[4096];
    snprintf(line_fmt, sizeof(line_fmt), "%s [%d]: %s", stamp, static_cast<int>(getpid()), fmt);
    vfprintf(fs, line_fmt, ap);
    // The newline rule looks at the format, not at the formatted text.
    size_t len = strlen(line_fmt);
    if (len == 0 || line_fmt[len - 1] != '\n') {
        fputc('\n', fs);
    }
    fflush(fs);
}

}  // namespace

void LogHandler::OpenLog(FILE* fs, int max_level) {
    pthread_mutex_lock(&mut_);
    stream_ = fs;
    level_ = ClampLevel(max_level);
    pthread_mutex_unlock(&mut_);
}

void LogHandler::WriteLog(int priority, const char* fmt, va_list ap) {
    pthread_mutex_lock(&mut_);
    if (priority >= 0 && priority <= level_ && fmt != nullptr) {
        WriteLine(stream(), fmt, ap);
    }
    pthread_mutex_unlock(&mut_);
}

#define TROVADEX_LOG_METHOD(name, priority)       \
    void LogHandler::name(const char* fmt, ...) { \
        va_list ap;                               \
        va_start(ap, fmt);                        \
        WriteLog(priority, fmt, ap);              \
        va_end(ap);                               \
    }

TROVADEX_LOG_METHOD(Emergency, LOG_EMERG)
TROVADEX_LOG_METHOD(Alert, LOG_ALERT)
TROVADEX_LOG_METHOD(Critical, LOG_CRIT)
TROVADEX_LOG_METHOD(Error, LOG_ERR)
TROVADEX_LOG_METHOD(Warning, LOG_WARNING)
TROVADEX_LOG_METHOD(Notice, LOG_NOTICE)
TROVADEX_LOG_METHOD(Info, LOG_INFO)
TROVADEX_LOG_METHOD(Debug, LOG_DEBUG)

#undef TROVADEX_LOG_METHOD

extern "C" void LogHandler_write(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog.WriteLog(level, fmt, ap);
    va_end(ap);
}

void ReportError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* message = nullptr;
    int n = vasprintf(&message, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    vlog.Error("%s", message);
    fprintf(stderr, "%s\n", message);
    free(message);
}

// A global because every layer logs and the log is a process-wide sink, like standard error.
LogHandler vlog;
// Constant initialisation, so that no other global's constructor can log before vlog exists.
static_assert((LogHandler(), true), "LogHandler's constructor must stay constexpr");
