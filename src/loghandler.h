// SPDX-License-Identifier: GPL-3.0-or-later
// Levelled, time-stamped logging to a stream or to the system log.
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
    bool use_syslog;
    int max_debug_level;
    FILE* errfs;
    pthread_mutex_t mut;

    // Logs to standard error at level 4.
    LogHandler();
    // Closes the system log if in use; never closes errfs, which belongs to whoever opened it.
    virtual ~LogHandler();

    // Makes fs the destination (not owned); a level outside 0..7 becomes 7.
    void OpenLog(FILE* fs, int max_level);
    // Makes the system log the destination; a facility outside 0..LOG_LOCAL7 becomes LOG_DAEMON
    // and the level is clamped as above. openlog keeps the ident pointer: it must stay valid.
    void OpenLog(const char* ident, int facility, int max_level, int syslog_options);
    bool UsingSyslog() const { return use_syslog; }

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
    // Discards its message.
    void MajorDebug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

protected:
    // Take and release mut; nothing called while it is held may log.
    void Lock();
    void Unlock();
    // The one writer behind every method: drops priorities above the level, prefixes the time
    // stamp and pid, and ends the line with a newline unless the format already does.
    void WriteLog(int priority, const char* fmt, va_list ap);
    friend void LogHandler_write(int level, const char* fmt, ...);
};

extern LogHandler vlog;

#endif
