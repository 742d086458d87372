// SPDX-License-Identifier: GPL-3.0-or-later
#include "followup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "bconsole.h"
#include "changerconfig.h"
#include "diskchanger.h"
#include "loghandler.h"
#include "pending.h"
#include "signals.h"
#include "util.h"

namespace {

// Rounds of commands that other runs recorded meanwhile that a follow-up sends before it lets go;
// what is still left then waits for the next run that gets the console.
const int FOLLOW_UP_ROUNDS = 3;

// True when some slot holds a volume whose label Bacula takes for a barcode. Without one the
// director answers "update slots" with "No Volumes found to label, or no barcodes." and changes
// nothing, however often it is asked.
bool PresentsBarcodes(DiskChanger& changer) {
    for (int s = 1; s <= changer.NumSlots(); ++s) {
        if (!changer.SlotEmpty(s) && tIsVolumeName(changer.GetVolumeLabel(s)))
            return true;
    }
    return false;
}

// What this run itself has to tell Bacula. With no barcode left in the changer, update slots
// would leave every departed volume InChanger in its old slot, so those volumes are named one
// by one instead.
PendingFollowUp OwnFollowUp(RunContext& run) {
    DiskChanger& changer = run.changer;
    PendingFollowUp own;
    own.update = run.cmdl.force || changer.NeedsUpdate();
    if (changer.NeedsLabel())
        own.label_pools.push_back(run.conf.def_pool);
    if (!changer.departed.empty() && !PresentsBarcodes(changer)) {
        own.out_labels = changer.departed;
        own.update = run.cmdl.force;
    }
    return own;
}

// The labels of out that no slot holds now: a volume recorded as departed may have come back
// with its disk since.
std::vector<std::string> StillAway(DiskChanger& changer, const std::vector<std::string>& out) {
    std::unordered_set<std::string> present;
    for (int s = 1; s <= changer.NumSlots(); ++s) {
        if (!changer.SlotEmpty(s))
            present.insert(changer.GetVolumeLabel(s));
    }
    std::vector<std::string> away;
    for (const std::string& label : out) {
        if (!present.count(label))
            away.push_back(label);
    }
    return away;
}

// Sends the commands of todo, each through its own console; the ones that did not get through
// and are worth sending again. Volumes go out of the changer first, so that an update slots
// after them has the last word on the slots.
PendingFollowUp SendFollowUp(const RunContext& run, const PendingFollowUp& todo) {
    PendingFollowUp failed;
    std::vector<std::string> away = todo.out_labels.empty()
                                        ? std::vector<std::string>()
                                        : StillAway(run.changer, todo.out_labels);
    if (!away.empty())
        failed.out_labels = SendOutOfChanger(run.conf, away);
    if (todo.update && !SendUpdateSlots(run.conf) && PresentsBarcodes(run.changer))
        failed.update = true;
    for (const std::string& pool : todo.label_pools) {
        if (!SendLabelBarcodes(run.conf, pool))
            failed.label_pools.push_back(pool);
    }
    return failed;
}

// Takes the commands that runs which found the console busy left in the work directory. The record
// is removed before they are sent, so that a run which adds to it meanwhile is not sent twice.
PendingFollowUp TakePending(const std::string& work_dir) {
    PendingFollowUp p = ReadPending(work_dir);
    if (!p.empty()) {
        vlog.Info("sending the console commands that another run recorded");
        WritePending(work_dir, PendingFollowUp());
    }
    return p;
}

// Runs the console commands with the command lock handed over, then the ones other runs
// recorded meanwhile, then releases both locks. Returns what did not reach Bacula.
PendingFollowUp RunConsoleCommands(const RunContext& run, ChangerLock& cmd_lock,
                                   ChangerLock& con_lock, PendingFollowUp todo) {
    PendingFollowUp left;
    bool relocked = true;
    for (int round = 0; !todo.empty(); ++round) {
        // The console makes the storage daemon run this program again; those runs need the lock.
        cmd_lock.Unlock();
        left.Merge(SendFollowUp(run, todo));
        relocked = cmd_lock.Lock(COMMAND_LOCK_WAIT) == 0;
        if (!relocked)
            break;
        todo = round + 1 < FOLLOW_UP_ROUNDS ? TakePending(run.conf.work_dir) : PendingFollowUp();
    }
    // Without the command lock the record cannot be touched; the failures are logged already.
    if (relocked && !left.empty()) {
        left.Merge(ReadPending(run.conf.work_dir));
        WritePending(run.conf.work_dir, left);
    }
    con_lock.Unlock();
    cmd_lock.Unlock();
    return left;
}

// Tells the administrator who ran the command which of its console commands are still owed to
// Bacula; the storage daemon's runs stay silent on standard error.
void TellOperator(const RunContext& run, const char* why, const PendingFollowUp& owed) {
    if (run.cmdl.command->storage_daemon || owed.empty())
        return;
    fprintf(stderr, "WARNING! %s; trovadex sends them later. To send them now, run in bconsole:\n",
            why);
    if (owed.update)
        fprintf(stderr, "  %s\n", UpdateSlotsCommand(run.conf.storage_name).c_str());
    for (const std::string& pool : owed.label_pools)
        fprintf(stderr, "  %s\n", LabelBarcodesCommand(run.conf.storage_name, pool).c_str());
    for (const std::string& label : owed.out_labels)
        fprintf(stderr, "  %s\n", OutOfChangerCommand(label).c_str());
}

// Leaves this run's commands for the run whose follow-up holds the console, or the next one.
void DeferFollowUp(const RunContext& run, const PendingFollowUp& own, const char* why) {
    PendingFollowUp p = ReadPending(run.conf.work_dir);
    p.Merge(own);
    WritePending(run.conf.work_dir, p);
    TellOperator(run, why, own);
}

// Makes this process a detached child: its own session, the standard streams on /dev/null (the
// storage daemon reads the run's output until every writer has closed it), no other inherited
// descriptor but the log's and those that tie the two locks to their holder.
void Detach(const ChangerLock& cmd_lock, const ChangerLock& con_lock) {
    setsid();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null_fd >= 0; ++fd)
        dup2(null_fd, fd);
    int log_fd = fileno(vlog.stream());
    int keep[2] = {cmd_lock.fd(), con_lock.fd()};
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != log_fd && fd != keep[0] && fd != keep[1])
            close(fd);
    }
}

// Hands the console commands to a detached child so that this run can end and the storage
// daemon can release its lock; the child owns both locks from here on.
void FollowUpInBackground(const RunContext& run, ChangerLock& cmd_lock, ChangerLock& con_lock,
                          const PendingFollowUp& todo) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid;
    {
        // No signal until the parent has let go of the locks: its handler would end it with
        // the locks that the child now shares with it still open.
        SignalsBlocked blocked;
        pid = fork();
        if (pid > 0) {
            // Both locks pass to the child, which releases them; this process only closes.
            con_lock.Abandon();
            cmd_lock.Abandon();
        }
    }
    if (pid < 0) {
        int e = errno;
        vlog.Error("ERROR! cannot start background bconsole commands errno=%d", e);
        if (todo.update)
            vlog.Error("WARNING! 'update slots' needed in bconsole");
        if (!todo.label_pools.empty())
            vlog.Error("WARNING! 'label barcodes' needed in bconsole");
        // Still under the command lock: the next run that gets the console sends them.
        PendingFollowUp p = ReadPending(run.conf.work_dir);
        p.Merge(todo);
        WritePending(run.conf.work_dir, p);
        return;
    }
    if (pid > 0) {
        vlog.Info("bconsole commands continue in background process %d", (int)pid);
        return;
    }
    Detach(cmd_lock, con_lock);
    RunConsoleCommands(run, cmd_lock, con_lock, todo);
    // The child's work ends here: returning would carry it on through the caller's run as a
    // second copy of the parent, which in a long-running process would go on working.
    fflush(vlog.stream());
    _exit(0);
}

// The items of left that this run's own commands own asked for.
std::vector<std::string> Common(const std::vector<std::string>& own,
                                const std::vector<std::string>& left) {
    std::vector<std::string> both;
    for (const std::string& item : own) {
        if (std::find(left.begin(), left.end(), item) != left.end())
            both.push_back(item);
    }
    return both;
}

// What of this run's own commands is still owed after a follow-up that left these.
PendingFollowUp OwnPart(const PendingFollowUp& own, const PendingFollowUp& left) {
    PendingFollowUp owed;
    owed.update = own.update && left.update;
    owed.label_pools = Common(own.label_pools, left.label_pools);
    owed.out_labels = Common(own.out_labels, left.out_labels);
    return owed;
}

// The console follow-up; ends the run's use of both locks and returns the exit status.
int ConsoleFollowUp(RunContext& run, ChangerLock& cmd_lock) {
    PendingFollowUp own = OwnFollowUp(run);
    ChangerLock con_lock = OpenRunLock(CONSOLE_LOCK_FILE, run.conf);
    if (!con_lock.IsOpen()) {
        // The answer is out already: what the run owes waits for a run that can use the lock.
        if (!own.empty())
            DeferFollowUp(run, own, "the console lock cannot be used, so these wait");
        return 0;
    }
    if (con_lock.Lock(0) != 0) {
        vlog.Info("invoked from bconsole - skipping further bconsole commands");
        // The storage daemon's runs on behalf of a follow-up find nothing to send; an independent
        // run's commands wait for the holder, which sends them before it lets go.
        if (!own.empty())
            DeferFollowUp(run, own,
                          "the console is busy with another run's commands, so these wait");
        return 0;
    }
    PendingFollowUp todo = TakePending(run.conf.work_dir);
    todo.Merge(own);
    if (!todo.empty() && run.cmdl.command->storage_daemon) {
        FollowUpInBackground(run, cmd_lock, con_lock, todo);
        return 0;
    }
    PendingFollowUp left = RunConsoleCommands(run, cmd_lock, con_lock, todo);
    TellOperator(run, "these console commands did not reach Bacula", OwnPart(own, left));
    return 0;
}

}  // namespace

int FollowUp(RunContext& run, ChangerLock cmd_lock) {
    if (!run.conf.bconsole.empty())
        return ConsoleFollowUp(run, cmd_lock);
    if (run.changer.NeedsUpdate()) {
        vlog.Error("WARNING! 'update slots' needed in bconsole pid=%d", (int)getpid());
    }
    if (run.changer.NeedsLabel()) {
        vlog.Error("WARNING! 'label barcodes' needed in bconsole pid=%d", (int)getpid());
    }
    return 0;
}
