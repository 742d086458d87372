#include "bconsole.h"
