#include "mymutex.h"
