#include "errhandler.h"
