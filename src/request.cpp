// SPDX-License-Identifier: GPL-3.0-or-later
#include "request.h"

#include "changerconfig.h"

// An option left empty keeps its configured value, so the command line can replace but never clear
// one.
void ApplyCommandLineOverrides(const CommandLine& cmdl, TrovadexConfig& conf) {
    if (!cmdl.runas_user.empty())
        conf.user = cmdl.runas_user;
    if (!cmdl.runas_group.empty())
        conf.group = cmdl.runas_group;
    if (!cmdl.pool.empty())
        conf.def_pool = cmdl.pool;
}
