#include "diskchanger.h"

DiskChanger changer __attribute__((init_priority(1004)));
