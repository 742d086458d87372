// SPDX-License-Identifier: GPL-3.0-or-later
#include "loghandler.h"

#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

// Levels and facilities are compared unsigned, so negative values count as out of range.
int ClampLevel(int level) {
    return static_cast<unsigned>(level) > LOG_DEBUG ? LOG_DEBUG : level;
}

int ClampFacility(int facility) {
    return static_cast<unsigned>(facility) > LOG_LOCAL7 ? LOG_DAEMON : facility;
}

// Writes one prefixed message to the system log or to fs; the caller holds the lock.
void WriteLine(bool to_syslog, FILE* fs, int priority, const char* fmt, va_list ap) {
    time_t now = time(nullptr);
    struct tm local;
    char stamp[100] = "";
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%b %d %T: ", &local);
    }
    // The caller's format is embedded after the prefix; its arguments apply to the whole.
    char line_fmt[4096];
    snprintf(line_fmt, sizeof(line_fmt), "%s [%d]: %s", stamp, static_cast<int>(getpid()), fmt);
    if (to_syslog) {
        vsyslog(priority, line_fmt, ap);
        return;
    }
    vfprintf(fs, line_fmt, ap);
    // The newline rule looks at the format, not at the formatted text.
    size_t len = strlen(line_fmt);
    if (len == 0 || line_fmt[len - 1] != '\n') {
        fputc('\n', fs);
    }
    fflush(fs);
}

}  // namespace

LogHandler::LogHandler() : use_syslog(false), max_debug_level(4), errfs(stderr) {
    pthread_mutex_init(&mut, nullptr);
}

LogHandler::~LogHandler() {
    if (use_syslog) {
        closelog();
    }
    pthread_mutex_destroy(&mut);
}

void LogHandler::Lock() {
    pthread_mutex_lock(&mut);
}

void LogHandler::Unlock() {
    pthread_mutex_unlock(&mut);
}

void LogHandler::OpenLog(FILE* fs, int max_level) {
    Lock();
    if (use_syslog) {
        closelog();
    }
    errfs = fs;
    use_syslog = false;
    max_debug_level = ClampLevel(max_level);
    Unlock();
}

void LogHandler::OpenLog(const char* ident, int facility, int max_level, int syslog_options) {
    Lock();
    if (use_syslog) {
        closelog();
    }
    openlog(ident, syslog_options, ClampFacility(facility));
    use_syslog = true;
    max_debug_level = ClampLevel(max_level);
    errfs = stderr;
    Unlock();
}

void LogHandler::WriteLog(int priority, const char* fmt, va_list ap) {
    Lock();
    if (priority >= 0 && priority <= max_debug_level && fmt != nullptr) {
        WriteLine(use_syslog, errfs, priority, fmt, ap);
    }
    Unlock();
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

void LogHandler::MajorDebug(const char* /*fmt*/, ...) {}

extern "C" void LogHandler_write(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog.WriteLog(level, fmt, ap);
    va_end(ap);
}

LogHandler vlog __attribute__((init_priority(1003)));
