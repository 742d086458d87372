#include "uuidlookup.h"
