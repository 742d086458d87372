#include "changerconfig.h"
char DEFAULT_STATEDIR[4096];
char DEFAULT_LOGDIR[4096];
TrovadexConfig::TrovadexConfig() : log_level(3) {}
TrovadexConfig conf __attribute__((init_priority(1002)));
