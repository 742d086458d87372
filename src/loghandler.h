// SPDX-License-Identifier: GPL-3.0-or-later
// Levelled, time-stamped logging to a stream.
#ifndef TROVADEX_LOGHANDLER_H
#define TROVADEX_LOGHANDLER_H

#include <pthread.h>

#include <cstdarg>
#include <cstdio>

// Writes one message at a numeric syslog priority (0..7) through vlog; other priorities and a
// null format are dropped.
extern "C" void LogHandler_write(int level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

class LogHandler {
public:
    // Logs to standard error at level 4. Constant: a global one is ready before any other
    // global's constructor runs.
    constexpr LogHandler() = default;
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    // Makes fs the log stream (not owned, never closed here; null: standard error) and
    // max_level the log level; a level outside 0..7 becomes 7.
    void OpenLog(FILE* fs, int max_level);

    // The log stream, standard error unless OpenLog named another.
    FILE* stream() const { return stream_ != nullptr ? stream_ : stderr; }
    // The log level: messages of a higher priority number are dropped.
    int level() const { return level_; }

    // Write one message at priority 0 (Emergency) to 7 (Debug) when it is within the level;
    // failures to write are ignored.
    void Emergency(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Alert(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Critical(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Notice(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    // The one writer behind every method: drops priorities above the level, prefixes the time
    // stamp and pid, and ends the line with a newline unless the format already does. Nothing
    // called while it holds mut_ may log.
    void WriteLog(int priority, const char* fmt, va_list ap);
    friend void LogHandler_write(int level, const char* fmt, ...);

    FILE* stream_ = nullptr;  // null: standard error, which is no constant
    int level_ = 4;
    pthread_mutex_t mut_ = PTHREAD_MUTEX_INITIALIZER;
};

// Logs the formatted message at Error and writes it to standard error as one line too: for a
// failure that the operator running the command must see as well as the log.
void ReportError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The run's log (a global: every layer logs, and the log is a process-wide sink like stderr).
extern LogHandler vlog;

#endif
