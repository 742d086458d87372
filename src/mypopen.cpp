#include "mypopen.h"
