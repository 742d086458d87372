// SPDX-License-Identifier: GPL-3.0-or-later
#include "execute.h"

#include <string>
#include <utility>

#include "changerconfig.h"
#include "diskchanger.h"
#include "ejected.h"
#include "failure.h"
#include "followup.h"
#include "kepttexts.h"
#include "loghandler.h"
#include "runlocks.h"

namespace {

// Runs the command on the changer rebuilt from disk: the command's status.
int RunCommand(RunContext& run) {
    std::string title(run.cmdl.command->name);
    for (char& c : title) {
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    }
    vlog.Debug(TEXT_PERFORMING_COMMAND, title.c_str());
    return run.cmdl.command->run(run);
}

}  // namespace

int ExecuteCommand(RunContext& run) {
    ChangerLock cmd_lock = LockCommand(run.conf);
    if (!cmd_lock.IsOpen())
        return STATUS_FAILED;
    // The operator's way to have ejected magazines that are still there count again; said only
    // when some did not.
    Failure failure;
    if (run.cmdl.force && !ReadEjected(run.conf.work_dir).empty() &&
        WriteEjected(run.conf.work_dir, {}, &failure))
        vlog.Info("refresh --force: no magazine counts as ejected any more");
    if (!run.changer.Initialize()) {
        ReportError("%s", run.changer.failure().message());
        return STATUS_FAILED;
    }
    int rc = RunCommand(run);
    if (rc == STATUS_OK)
        return FollowUp(run, std::move(cmd_lock));
    // The command failed, but a slot map change found by the initialisation must still reach
    // Bacula: the new assignment is saved already, so no later run would notice it again.
    if (run.changer.NeedsUpdate())
        FollowUp(run, std::move(cmd_lock));
    return rc;
}
