// SPDX-License-Identifier: GPL-3.0-or-later
#include "followup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "bconsole.h"
#include "changerconfig.h"
#include "diskchanger.h"
#include "failure.h"
#include "loghandler.h"
#include "pending.h"
#include "runlocks.h"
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
        if (!changer.SlotEmpty(s) && IsVolumeName(changer.GetVolumeLabel(s)))
            return true;
    }
    return false;
}

// What the initialisation of changer found to tell Bacula. With no barcode left in the changer,
// update slots would leave every departed volume InChanger in its old slot, so those volumes are
// named one by one instead. A drive emptied because its volume left goes through a release,
// which makes a storage daemon that keeps each drive's slot in memory forget it (Bacula's
// answers that it is released already).
PendingFollowUp ChangesFound(DiskChanger& changer, bool force) {
    time_t now = time(nullptr);
    PendingFollowUp found;
    found.update = force || changer.NeedsUpdate();
    found.update_since = now;
    if (!changer.departed().empty() && !PresentsBarcodes(changer)) {
        found.out_labels = changer.departed();
        found.out_since = now;
        found.update = force;
    }
    for (int drive : changer.emptied_drives())
        found.releases.push_back({drive, now});
    return found;
}

// What this run itself has to tell Bacula: what it found, and the label of the volumes it made.
PendingFollowUp OwnFollowUp(RunContext& run) {
    PendingFollowUp own = ChangesFound(run.changer, run.cmdl.force);
    if (run.changer.NeedsLabel())
        own.labels.push_back({run.conf.def_pool, run.changer.created(), time(nullptr)});
    return own;
}

// The slot of each volume in the changer now.
using VolumeSlots = std::unordered_map<std::string, int>;
VolumeSlots PresentSlots(DiskChanger& changer) {
    VolumeSlots slots;
    for (int s = 1; s <= changer.NumSlots(); ++s) {
        if (!changer.SlotEmpty(s))
            slots.emplace(changer.GetVolumeLabel(s), s);
    }
    return slots;
}

// The labels of out that no slot holds now: a volume recorded as departed may have come back
// with its disk since.
std::vector<std::string> StillAway(const VolumeSlots& present,
                                   const std::vector<std::string>& out) {
    std::vector<std::string> away;
    for (const std::string& label : out) {
        if (!present.count(label))
            away.push_back(label);
    }
    return away;
}

// The volumes of label that the changer holds now, with their slots; those gone with their disk
// leave the label with a warning, since nothing labels them when they come back.
std::vector<SlotVolume> LabelSlots(const VolumeSlots& present, const OwedLabel& label) {
    std::vector<SlotVolume> here;
    std::vector<std::string> gone;
    for (const std::string& volume : label.volumes) {
        auto it = present.find(volume);
        if (it != present.end())
            here.push_back({volume, it->second});
        else
            gone.push_back(volume);
    }
    if (!gone.empty())
        vlog.Error(
            "WARNING! dropped the 'label barcodes' into pool %s owed for %zu volumes no longer in "
            "the changer, from %s: label them in bconsole once their disk is back",
            label.pool.c_str(), gone.size(), gone[0].c_str());
    return here;
}

// The slots of the volumes as the changer presents them now, which the run's own changer may not
// know: volumes it made get their slots from the next run. Rebuilt as every run does, under the
// command lock; what the rebuilding found to tell Bacula goes into found.
VolumeSlots SlotsNow(const RunContext& run, PendingFollowUp& found) {
    DiskChanger now(run.conf);
    if (!now.Initialize())
        return PresentSlots(run.changer);
    found = ChangesFound(now, false);
    return PresentSlots(now);
}

// Sends one label: for the slots its volumes are in now, or for every slot when it names none.
// What the director did not carry out goes into failed.
void SendOwedLabel(const RunContext& run, const VolumeSlots& present, const OwedLabel& label,
                   PendingFollowUp& failed) {
    if (label.volumes.empty()) {
        if (!SendLabelBarcodes(run.conf, label.pool))
            failed.labels.push_back(label);
        return;
    }
    std::vector<SlotVolume> here = LabelSlots(present, label);
    if (here.empty())
        return;
    std::vector<std::string> left = SendLabelVolumes(run.conf, label.pool, here);
    if (!left.empty())
        failed.labels.push_back({label.pool, left, label.since});
}

// Sends the commands of todo but its labels; what did not get through goes into failed.
void SendChanges(const RunContext& run, const VolumeSlots& present, const PendingFollowUp& todo,
                 PendingFollowUp& failed) {
    std::vector<std::string> away = StillAway(present, todo.out_labels);
    if (!away.empty()) {
        PendingFollowUp out;
        out.out_labels = SendOutOfChanger(run.conf, away);
        out.out_since = todo.out_since;
        failed.Merge(out);
    }
    if (todo.update && !SendUpdateSlots(run.conf) && PresentsBarcodes(run.changer)) {
        PendingFollowUp update;
        update.update = true;
        update.update_since = todo.update_since;
        failed.Merge(update);
    }
    for (const OwedRelease& release : todo.releases) {
        if (!SendRelease(run.conf, release.drive))
            failed.releases.push_back(release);
    }
}

// Sends the commands of todo, each through its own console, while the command lock is free;
// returns the ones that did not get through and are worth sending again. Volumes go out of the
// changer first, so that an update slots after them has the last word on the slots. The labels
// come last, for the slots their volumes have once Bacula knows them; those that name their
// volumes go before those of every slot (records of earlier versions), so that each new volume
// reaches the pool it was made for.
PendingFollowUp SendFollowUp(const RunContext& run, ChangerLock& cmd_lock,
                             const PendingFollowUp& todo) {
    PendingFollowUp failed;
    SendChanges(run, PresentSlots(run.changer), todo, failed);
    if (todo.labels.empty())
        return failed;
    if (cmd_lock.Lock(COMMAND_LOCK_WAIT) != 0) {
        failed.labels = todo.labels;
        return failed;
    }
    PendingFollowUp found;
    VolumeSlots present = SlotsNow(run, found);
    cmd_lock.Unlock();
    // The update of todo, through or not, covers what the rebuilding found.
    found.update = found.update && !todo.update;
    SendChanges(run, present, found, failed);
    for (bool named : {true, false}) {
        for (const OwedLabel& label : todo.labels) {
            if (label.volumes.empty() != named)
                SendOwedLabel(run, present, label, failed);
        }
    }
    return failed;
}

// Takes the commands that runs which found the console busy left in the work directory. The record
// is removed before they are sent, so that a run which adds to it meanwhile is not sent twice.
PendingFollowUp TakePending(const std::string& work_dir) {
    PendingFollowUp p = ReadPending(work_dir);
    if (!p.empty()) {
        vlog.Notice("sending the console commands that another run recorded");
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
        left.Merge(SendFollowUp(run, cmd_lock, todo));
        relocked = cmd_lock.Lock(COMMAND_LOCK_WAIT) == 0;
        if (!relocked)
            break;
        todo = round + 1 < FOLLOW_UP_ROUNDS ? TakePending(run.conf.work_dir) : PendingFollowUp();
    }
    // Without the command lock the record cannot be touched; the failures are logged already.
    if (relocked && !left.empty())
        AddToPending(run.conf.work_dir, left, PendingOrder::kBeforeRecorded);
    con_lock.Unlock();
    cmd_lock.Unlock();
    return left;
}

// Tells the administrator who ran the command which of its console commands are still owed to
// Bacula, the labels for the slots in present; the storage daemon's runs stay silent on standard
// error.
void TellOperator(const RunContext& run, const char* why, const PendingFollowUp& owed,
                  const VolumeSlots& present) {
    if (run.cmdl.command->storage_daemon || owed.empty())
        return;
    fprintf(stderr, "WARNING! %s; trovadex sends them later. To send them now, run in bconsole:\n",
            why);
    const std::string& storage = run.conf.storage_name;
    if (owed.update)
        fprintf(stderr, "  %s\n", UpdateSlotsCommand(storage).c_str());
    for (const OwedLabel& label : owed.labels) {
        std::vector<int> slots;
        for (const std::string& volume : label.volumes) {
            auto it = present.find(volume);
            if (it != present.end())
                slots.push_back(it->second);
        }
        if (label.volumes.empty())
            fprintf(stderr, "  %s\n", LabelBarcodesCommand(storage, label.pool).c_str());
        else if (!slots.empty())
            fprintf(stderr, "  %s\n", LabelSlotsCommand(storage, label.pool, slots).c_str());
    }
    for (const std::string& label : owed.out_labels)
        fprintf(stderr, "  %s\n", OutOfChangerCommand(label).c_str());
    for (const OwedRelease& release : owed.releases)
        fprintf(stderr, "  %s\n", ReleaseCommand(storage, release.drive).c_str());
}

// Whether the administrator is to be told of labels, whose slots are then to be looked up.
bool TellsLabels(const RunContext& run, const PendingFollowUp& owed) {
    return !run.cmdl.command->storage_daemon && !owed.labels.empty();
}

// The slots now, for what the administrator is told, with what the rebuilding found recorded
// for a later run. Callers hold the command lock.
VolumeSlots RecordedSlotsNow(const RunContext& run) {
    PendingFollowUp found;
    VolumeSlots slots = SlotsNow(run, found);
    if (!found.empty())
        AddToPending(run.conf.work_dir, found);
    return slots;
}

// Leaves this run's commands for the run whose follow-up holds the console, or the next one. A
// record that cannot be written is logged; the run goes on.
void DeferFollowUp(const RunContext& run, const PendingFollowUp& own, const char* why) {
    AddToPending(run.conf.work_dir, own);
    TellOperator(run, why, own,
                 TellsLabels(run, own) ? RecordedSlotsNow(run) : PresentSlots(run.changer));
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
// daemon can release its lock; the child owns both locks from here on. Without a child the
// failure is logged and the commands recorded for a later run; the run goes on.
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
        if (!todo.labels.empty())
            vlog.Error("WARNING! 'label barcodes' needed in bconsole");
        // Still under the command lock: the next run that gets the console sends them.
        AddToPending(run.conf.work_dir, todo);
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
    for (const OwedLabel& mine : own.labels) {
        for (const OwedLabel& label : left.labels) {
            if (label.pool == mine.pool && !label.volumes.empty()) {
                std::vector<std::string> both = Common(mine.volumes, label.volumes);
                if (!both.empty())
                    owed.labels.push_back({mine.pool, both, mine.since});
            }
        }
    }
    owed.out_labels = Common(own.out_labels, left.out_labels);
    for (const OwedRelease& mine : own.releases) {
        for (const OwedRelease& release : left.releases) {
            if (release.drive == mine.drive)
                owed.releases.push_back(mine);
        }
    }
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
        return STATUS_OK;
    }
    if (con_lock.Lock(0) != 0) {
        vlog.Info("invoked from bconsole - skipping further bconsole commands");
        // The storage daemon's runs on behalf of a follow-up find nothing to send; an independent
        // run's commands wait for the holder, which sends them before it lets go.
        if (!own.empty())
            DeferFollowUp(run, own,
                          "the console is busy with another run's commands, so these wait");
        return STATUS_OK;
    }
    PendingFollowUp todo = TakePending(run.conf.work_dir);
    todo.Merge(own);
    if (!todo.empty() && run.cmdl.command->storage_daemon) {
        FollowUpInBackground(run, cmd_lock, con_lock, todo);
        return STATUS_OK;
    }
    PendingFollowUp left = RunConsoleCommands(run, cmd_lock, con_lock, todo);
    PendingFollowUp owed = OwnPart(own, left);
    VolumeSlots slots;
    if (TellsLabels(run, owed) && cmd_lock.Lock(COMMAND_LOCK_WAIT) == 0) {
        slots = RecordedSlotsNow(run);
        cmd_lock.Unlock();
    } else {
        slots = PresentSlots(run.changer);
    }
    TellOperator(run, "these console commands did not reach Bacula", owed, slots);
    return STATUS_OK;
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
    // Bacula's storage daemon asks the changer anyway; Bareos' keeps the drive's slot until told.
    for (int drive : run.changer.emptied_drives())
        vlog.Warning("WARNING! '%s' needed in bconsole pid=%d",
                     ReleaseCommand(run.conf.storage_name, drive).c_str(), (int)getpid());
    return STATUS_OK;
}
