#include "inifile.h"

// Built first among the process-wide objects.
const tString EMPTY_VAL __attribute__((init_priority(1001)));
