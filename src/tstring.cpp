#include "tstring.h"
