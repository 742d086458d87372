#include "loghandler.h"
LogHandler::LogHandler() : use_syslog(false), max_debug_level(4), errfs(stderr) {
    pthread_mutex_init(&mut, nullptr);
}
LogHandler::~LogHandler() { pthread_mutex_destroy(&mut); }

LogHandler vlog __attribute__((init_priority(1003)));
