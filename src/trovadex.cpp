#include "trovadex.h"

_cmdparams_s::_cmdparams_s() { clear(); }
_cmdparams_s::~_cmdparams_s() {}
void _cmdparams_s::clear() {}
CMDPARAMS cmdl __attribute__((init_priority(1005)));
int trovadex_main(int, char**) { return 1; }
