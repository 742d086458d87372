#include "changerstate.h"
