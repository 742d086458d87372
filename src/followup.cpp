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

// Runs the console commands with the command mutex handed over, then the ones other runs
// recorded meanwhile, then releases both mutexes. Returns what did not reach Bacula.
PendingFollowUp RunConsoleCommands(const RunContext& run, HostMutex& cmd_mutex,
                                   HostMutex& con_mutex, PendingFollowUp todo) {
    PendingFollowUp left;
    bool relocked = true;
    for (int round = 0; !todo.empty(); ++round) {
        // The console makes the storage daemon run this program again; those runs need the mutex.
        cmd_mutex.Unlock();
        left.Merge(SendFollowUp(run, todo));
        relocked = cmd_mutex.Lock(CMD_MUTEX_WAIT) == 0;
        if (!relocked)
            break;
        todo = round + 1 < FOLLOW_UP_ROUNDS ? TakePending(run.conf.work_dir) : PendingFollowUp();
    }
    // Without the command mutex the record cannot be touched; the failures are logged already.
    if (relocked && !left.empty()) {
        left.Merge(ReadPending(run.conf.work_dir));
        WritePending(run.conf.work_dir, left);
    }
    con_mutex.Unlock();
    cmd_mutex.Unlock();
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
void DeferFollowUp(const RunContext& run, const PendingFollowUp& own) {
    PendingFollowUp p = ReadPending(run.conf.work_dir);
    p.Merge(own);
    WritePending(run.conf.work_dir, p);
    TellOperator(run, "the console is busy with another run's commands, so these wait", own);
}

// Makes this process a detached child: its own session, the standard streams on /dev/null (the
// storage daemon reads the run's output until every writer has closed it), no other inherited
// descriptor but the log's and those that tie the two mutexes to their holder.
void Detach(const HostMutex& cmd_mutex, const HostMutex& con_mutex) {
    setsid();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null_fd >= 0; ++fd)
        dup2(null_fd, fd);
    int log_fd = fileno(vlog.stream());
    int keep[2] = {cmd_mutex.fd(), con_mutex.fd()};
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != log_fd && fd != keep[0] && fd != keep[1])
            close(fd);
    }
}

// Hands the console commands to a detached child so that this run can end and the storage
// daemon can release its lock; the child owns both mutexes from here on.
void FollowUpInBackground(const RunContext& run, HostMutex& cmd_mutex, HostMutex& con_mutex,
                          const PendingFollowUp& todo) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid;
    {
        // No signal until the parent has let go of the holdings: its handler would release the
        // mutexes that the child now shares with it.
        SignalsBlocked blocked;
        pid = fork();
        if (pid > 0) {
            // Both locks pass to the child, which releases them; this process only closes.
            con_mutex.Abandon();
            cmd_mutex.Abandon();
        }
    }
    if (pid < 0) {
        int e = errno;
        vlog.Error("ERROR! cannot start background bconsole commands errno=%d", e);
        if (todo.update)
            vlog.Error("WARNING! 'update slots' needed in bconsole");
        if (!todo.label_pools.empty())
            vlog.Error("WARNING! 'label barcodes' needed in bconsole");
        // Still under the command mutex: the next run that gets the console sends them.
        PendingFollowUp p = ReadPending(run.conf.work_dir);
        p.Merge(todo);
        WritePending(run.conf.work_dir, p);
        return;
    }
    if (pid > 0) {
        vlog.Info("bconsole commands continue in background process %d", (int)pid);
        return;
    }
    Detach(cmd_mutex, con_mutex);
    con_mutex.Adopt();
    cmd_mutex.Adopt();
    RunConsoleCommands(run, cmd_mutex, con_mutex, todo);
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

// The console follow-up; ends the run's use of both mutexes and returns the exit status.
int ConsoleFollowUp(RunContext& run, HostMutex& cmd_mutex) {
    HostMutex con_mutex = CreateMutex(CONSOLE_MUTEX, run.conf);
    if (!con_mutex.IsOpen())
        return 1;
    PendingFollowUp own = OwnFollowUp(run);
    if (con_mutex.Lock(0) != 0) {
        vlog.Info("invoked from bconsole - skipping further bconsole commands");
        // The storage daemon's runs on behalf of a follow-up find nothing to send; an independent
        // run's commands wait for the holder, which sends them before it lets go.
        if (!own.empty())
            DeferFollowUp(run, own);
        return 0;
    }
    PendingFollowUp todo = TakePending(run.conf.work_dir);
    todo.Merge(own);
    if (!todo.empty() && run.cmdl.command->storage_daemon) {
        FollowUpInBackground(run, cmd_mutex, con_mutex, todo);
        return 0;
    }
    PendingFollowUp left = RunConsoleCommands(run, cmd_mutex, con_mutex, todo);
    TellOperator(run, "these console commands did not reach Bacula", OwnPart(own, left));
    return 0;
}

}  // namespace

int FollowUp(RunContext& run, HostMutex cmd_mutex) {
    if (!run.conf.bconsole.empty())
        return ConsoleFollowUp(run, cmd_mutex);
    if (run.changer.NeedsUpdate()) {
        vlog.Error("WARNING! 'update slots' needed in bconsole pid=%d", (int)getpid());
    }
    if (run.changer.NeedsLabel()) {
        vlog.Error("WARNING! 'label barcodes' needed in bconsole pid=%d", (int)getpid());
    }
    return 0;
}
