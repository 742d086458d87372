// SPDX-License-Identifier: GPL-3.0-or-later
// `eject`: readying a magazine's disk to be taken away while Bacula runs.
#ifndef TROVADEX_EJECT_H
#define TROVADEX_EJECT_H

#include <sys/types.h>

#include "failure.h"
#include "request.h"
#include "util.h"

// Root's rights kept past the switch to the configured user for one act only: unmounting the
// mount point of a configured magazine. A child forked while the run is still root waits on a
// pipe for the number of the magazine, finds and checks its mount point itself and unmounts it;
// the run that reads disks and talks to the console has no way back to root. Keeping root as the
// saved user id instead would be simpler, but then any fault in that run could take root back.
class RootUnmounter {
public:
    RootUnmounter() = default;
    // Lets the helper end and reaps it.
    ~RootUnmounter();
    RootUnmounter(const RootUnmounter&) = delete;
    RootUnmounter& operator=(const RootUnmounter&) = delete;

    // When the process runs as root, forks the helper for conf's magazines (conf as it is now);
    // otherwise, or when the fork fails (said on standard error), there is none.
    void Start(const TrovadexConfig& conf);
    // Whether a helper waits for its request.
    bool active() const { return pid_ > 0; }
    // Has the helper unmount magazine mag, without force: 0, or the errno value (EPERM without a
    // helper, EINVAL when the magazine's directory is not the root of a mount). The helper serves
    // one request and ends.
    Errno Unmount(int mag);

private:
    void Finish();

    pid_t pid_ = -1;
    UniqueFd request_;
    UniqueFd reply_;
};

// Ejects magazine cmdl.magazine of conf's changer: releases the drives that hold its volumes
// through the console, tells Bacula its volumes are out of the changer, syncs its file system,
// then unmounts it through unmounter or records it as ejected. The last line on standard output
// says whether the disk may be removed now. The exit status: STATUS_OK when it was ejected (or was
// not mounted), STATUS_FAILED when a drive is in use or a step failed.
int RunEject(const CommandLine& cmdl, const TrovadexConfig& conf, RootUnmounter& unmounter);

#endif
