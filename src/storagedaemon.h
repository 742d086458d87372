// SPDX-License-Identifier: GPL-3.0-or-later
// The storage daemons running on this host, as /proc shows them, and which changer each uses.
#ifndef TROVADEX_STORAGEDAEMON_H
#define TROVADEX_STORAGEDAEMON_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "util.h"

// One running storage daemon.
struct StorageDaemon {
    pid_t pid = 0;
    std::string program;  // "bacula-sd" or "bareos-sd"
    std::string config;   // its configuration: the -c argument made absolute, or the default
    Credentials creds;    // its effective user and group and its supplementary groups
};

// The storage daemons (processes named bacula-sd or bareos-sd by their command name or their
// executable) running now, in order of pid. A process that ends while it is looked at, or
// whose credentials cannot be read, is left out.
std::vector<StorageDaemon> FindStorageDaemons();

// Whether a daemon's configuration names a changer configuration file.
enum class DaemonUse {
    kNames,       // a Changer Device line names the file
    kOther,       // the configuration was read and names it nowhere
    kCannotTell,  // the configuration cannot be read; the reason is given
};

// Whether the configuration of daemon (a file with its @ includes, or a directory tree of
// *.conf files) has a Changer Device line that names changer_config, the same file by another
// path included; why receives the reason of kCannotTell.
DaemonUse DaemonUsesChanger(const StorageDaemon& daemon, const std::string& changer_config,
                            std::string& why);

#endif
