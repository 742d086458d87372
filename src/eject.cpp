// SPDX-License-Identifier: GPL-3.0-or-later
#include "eject.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bconsole.h"
#include "changerconfig.h"
#include "diskchanger.h"
#include "ejected.h"
#include "followup.h"
#include "kepttexts.h"
#include "loghandler.h"
#include "pending.h"
#include "request.h"
#include "runlocks.h"
#include "uuidlookup.h"

namespace {

// Seconds eject waits for another run's console commands to end before it gives up.
const int CONSOLE_WAIT_SEC = 60;

// Reads exactly len bytes from fd: false on end of file or error.
bool ReadFull(int fd, void* buf, size_t len) {
    size_t done = 0;
    return ReadUpTo(fd, static_cast<char*>(buf), len, done) == 0 && done == len;
}

// The directory of magazine mag as root finds it, without symbolic links: 0, or the errno value.
Errno MagazineMountPoint(const TrovadexConfig& conf, int mag, std::string& dir) {
    if (mag < 0 || mag >= (int)conf.magazine.size())
        return EINVAL;
    std::string path;
    UuidResult found = MagazineDirectory(conf.magazine[mag], path);
    if (found.status != UuidStatus::kFound)
        return found.status == UuidStatus::kSystemError ? found.err : ENOENT;
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr)
        return errno;
    dir = real;
    return 0;
}

// The helper's one act: unmounting magazine mag's directory, which must be the root of a mount,
// without force and without following a link put in its place.
Errno UnmountMagazine(const TrovadexConfig& conf, int mag) {
    std::string dir;
    Errno e = MagazineMountPoint(conf, mag, dir);
    if (e != 0)
        return e;
    DirIdentity id;
    bool mount_root = false;
    e = ReadDirIdentity(dir, id, &mount_root);
    if (e != 0)
        return e;
    if (!mount_root)
        return EINVAL;
    return umount2(dir.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
}

// The helper: waits for the number of a magazine, answers with the outcome of its unmount, ends.
// End of file on the request pipe (the run is over) ends it too.
[[noreturn]] void ServeUnmount(const TrovadexConfig& conf, int request, int reply) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null_fd >= 0; ++fd)
        dup2(null_fd, fd);
    int mag = -1;
    if (ReadFull(request, &mag, sizeof(mag))) {
        Errno e = UnmountMagazine(conf, mag);
        WriteAll(reply, reinterpret_cast<const char*>(&e), sizeof(e));
    }
    _exit(0);
}

}  // namespace

void RootUnmounter::Start(const TrovadexConfig& conf) {
    if (geteuid() != 0 || active())
        return;
    int req[2], rep[2];
    if (pipe2(req, O_CLOEXEC) != 0)
        return;
    UniqueFd req_read(req[0]), req_write(req[1]);
    if (pipe2(rep, O_CLOEXEC) != 0)
        return;
    UniqueFd rep_read(rep[0]), rep_write(rep[1]);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "WARNING! cannot keep root's rights for the unmount (errno=%d)\n", errno);
        return;
    }
    if (pid == 0) {
        req_write.reset();
        rep_read.reset();
        ServeUnmount(conf, req_read.get(), rep_write.get());
    }
    pid_ = pid;
    request_ = std::move(req_write);
    reply_ = std::move(rep_read);
}

Errno RootUnmounter::Unmount(int mag) {
    if (!active())
        return EPERM;
    int e = EIO;
    if (WriteAll(request_.get(), reinterpret_cast<const char*>(&mag), sizeof(mag)) != 0 ||
        !ReadFull(reply_.get(), &e, sizeof(e)))
        e = EIO;
    Finish();
    return e;
}

void RootUnmounter::Finish() {
    request_.reset();
    reply_.reset();
    if (pid_ > 0) {
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

RootUnmounter::~RootUnmounter() {
    Finish();
}

namespace {

// A drive that holds a volume of the magazine being ejected.
struct HeldDrive {
    int drive;
    std::string volume;
};

// The magazine that word names: its string as configured, else its index; -1 when none.
int FindMagazine(const TrovadexConfig& conf, const std::string& word) {
    for (size_t m = 0; m < conf.magazine.size(); ++m) {
        if (conf.magazine[m] == word)
            return (int)m;
    }
    if (word.empty() || word.size() > 9 ||
        word.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int index = atoi(word.c_str());
    return index < (int)conf.magazine.size() ? index : -1;
}

std::vector<HeldDrive> DrivesHolding(DiskChanger& changer, int mag) {
    std::vector<HeldDrive> held;
    for (int d = 0; d < changer.NumDrives(); ++d) {
        int s = changer.GetDriveSlot(d);
        if (s > 0 && changer.GetSlotMagazine(s) == mag)
            held.push_back({d, changer.GetVolumeLabel(s)});
    }
    return held;
}

// The storage daemon's line about the device in a release answer; empty when it has none.
std::string DeviceLine(const std::string& answer) {
    for (const std::string& line : Lines(answer)) {
        if (line.size() > 13 && line[0] == '3' && line.compare(4, 9, " Device \"") == 0)
            return line;
    }
    return std::string();
}

// The job that the answer to "status storage" shows using the device whose archive device is
// archive, as "job NAME JobId=N" (Bareos: "JobId=N"); empty when it shows none. The job's line
// comes just before the line that names its device.
std::string JobOnDevice(const std::string& status, const std::string& archive) {
    std::string job;
    for (const std::string& line : Lines(status)) {
        size_t at = line.find(" job ");
        if ((line.rfind("Writing: ", 0) == 0 || line.rfind("Reading: ", 0) == 0) &&
            at != std::string::npos) {
            job = line.substr(at + 1);
            size_t vol = job.find(" Volume=");
            if (vol != std::string::npos)
                job.resize(vol);
        } else if (line.rfind("JobId=", 0) == 0) {
            // Bareos starts the job's line with its id.
            job = line.substr(0, line.find(' '));
        } else if (line.find("device=\"") != std::string::npos &&
                   line.find("(" + archive + ")") != std::string::npos && !job.empty()) {
            return job;
        }
    }
    return std::string();
}

// One eject, holding its changer and the command lock.
class Ejection {
public:
    Ejection(const CommandLine& cmdl, const TrovadexConfig& conf, RootUnmounter& unmounter)
        : cmdl_(cmdl), conf_(conf), unmounter_(unmounter), changer_(conf) {}

    int Run();

private:
    // Rebuilds the changer from disk: false after reporting the failure.
    bool Rebuild();
    // Takes the command lock back within its wait: false after reporting the failure.
    bool Relock();
    // The console lock, waiting up to CONSOLE_WAIT_SEC for another run's console commands with the
    // command lock let go meanwhile; an empty lock when it stayed busy (reported) or the command
    // lock was lost (locked_ false).
    ChangerLock TakeConsole();
    // Runs the console commands of send with the console lock held and the command lock free, as
    // a follow-up does; false when a lock could not be had.
    template <typename Send>
    bool WithConsole(Send send);
    // Releases the drives through the console: true when none holds a volume of the magazine
    // afterwards; the others are reported with the job using them.
    bool ReleaseDrives(const std::vector<HeldDrive>& held);
    // Reports a drive that still holds a volume of the magazine after its release answer, with
    // the job that status, the storage daemon's status answer, shows on it.
    void ReportBusy(const HeldDrive& h, const std::string& answer, const std::string& status);
    // Tells Bacula that labels are out of the changer; what does not get through waits in the
    // record of owed commands. The labels that got through go to sent.
    void MarkOut(const std::vector<std::string>& labels, std::vector<std::string>& sent);
    // Unmounts the magazine's directory dir through root's helper, or records it as ejected; the
    // last line's text.
    std::string Detach(const std::string& dir);
    // The follow-up of the rebuilt changer, which tells Bacula the slots changed; then status.
    int Finish(int status);

    const CommandLine& cmdl_;
    const TrovadexConfig& conf_;
    RootUnmounter& unmounter_;
    DiskChanger changer_;
    ChangerLock cmd_lock_;
    bool locked_ = false;
    int mag_ = -1;
    std::string shown_;  // the magazine's directory, for the operator
};

bool Ejection::Rebuild() {
    if (changer_.Initialize())
        return true;
    ReportError("%s", changer_.failure().message());
    return false;
}

bool Ejection::Relock() {
    locked_ = TakeCommandLock(cmd_lock_);
    return locked_;
}

ChangerLock Ejection::TakeConsole() {
    ChangerLock con_lock = OpenRunLock(CONSOLE_LOCK_FILE, conf_);
    if (!con_lock.IsOpen())
        return con_lock;
    for (int waited = 0; waited <= CONSOLE_WAIT_SEC; ++waited) {
        if (con_lock.Lock(0) == 0)
            return con_lock;
        // The holder needs the command lock to finish.
        cmd_lock_.Unlock();
        sleep(1);
        if (!Relock())
            return ChangerLock();
    }
    fputs("ERROR! the console stayed busy with another run's commands: eject again later\n",
          stderr);
    return ChangerLock();
}

template <typename Send>
bool Ejection::WithConsole(Send send) {
    ChangerLock con_lock = TakeConsole();
    if (!con_lock.IsOpen())
        return false;
    // What the console asks makes the storage daemon run this program again.
    cmd_lock_.Unlock();
    locked_ = false;
    send();
    return Relock();
}

void Ejection::ReportBusy(const HeldDrive& h, const std::string& answer,
                          const std::string& status) {
    // A drive reserved for a job that has not opened it yet is "already released" too.
    std::string why = DeviceLine(answer);
    if (why.find(" released.") != std::string::npos)
        why.clear();
    std::string job = JobOnDevice(status, conf_.work_dir + "/" + std::to_string(h.drive));
    std::string line;
    Format(line, "drive %d holds volume %s of magazine %d and is in use%s%s%s%s", h.drive,
           h.volume.c_str(), mag_, job.empty() ? "" : " by ", job.c_str(), why.empty() ? "" : ": ",
           why.c_str());
    ReportError("ERROR! %s", line.c_str());
}

bool Ejection::ReleaseDrives(const std::vector<HeldDrive>& held) {
    if (conf_.bconsole.empty()) {
        for (const HeldDrive& h : held)
            fprintf(stderr,
                    "ERROR! drive %d holds volume %s of magazine %d, and no console is configured "
                    "to release it: run '%s' in bconsole, then eject again\n",
                    h.drive, h.volume.c_str(), mag_,
                    ReleaseCommand(conf_.storage_name, h.drive).c_str());
        return false;
    }
    std::vector<std::string> answers(held.size());
    bool relocked = WithConsole([&] {
        for (size_t i = 0; i < held.size(); ++i)
            SendRelease(conf_, held[i].drive, &answers[i]);
    });
    if (!relocked || !Rebuild())
        return false;
    const std::vector<HeldDrive> busy = DrivesHolding(changer_, mag_);
    if (busy.empty())
        return true;
    // One status names the job of every drive still in use.
    std::string status;
    RunBconsoleCommand(conf_, ("status storage=\"" + conf_.storage_name + "\"").c_str(), nullptr,
                       &status);
    for (const HeldDrive& still : busy) {
        std::string answer;
        for (size_t i = 0; i < held.size(); ++i) {
            if (held[i].drive == still.drive)
                answer = answers[i];
        }
        ReportBusy(still, answer, status);
    }
    return false;
}

void Ejection::MarkOut(const std::vector<std::string>& labels, std::vector<std::string>& sent) {
    if (labels.empty() || conf_.bconsole.empty())
        return;
    std::vector<std::string> failed = labels;
    WithConsole([&] { failed = SendOutOfChanger(conf_, labels); });
    for (const std::string& label : labels) {
        if (std::find(failed.begin(), failed.end(), label) == failed.end())
            sent.push_back(label);
    }
    if (failed.empty() || !locked_)
        return;
    PendingFollowUp owed;
    owed.out_labels = failed;
    owed.out_since = time(nullptr);
    AddToPending(conf_.work_dir, owed);
}

std::string Ejection::Detach(const std::string& dir) {
    std::string text;
    DirIdentity id;
    bool mount_root = false;
    Errno e = ReadDirIdentity(dir, id, &mount_root);
    if (e == 0 && mount_root && unmounter_.active()) {
        Errno u = unmounter_.Unmount(mag_);
        if (u == 0) {
            vlog.Notice("magazine %d (%s) ejected and unmounted", mag_, shown_.c_str());
            Format(text, "magazine %d (%s) ejected and unmounted: the disk may be removed now",
                   mag_, shown_.c_str());
            return text;
        }
        ReportError("ERROR! cannot unmount %s: %s", dir.c_str(), strerror(u));
    }
    Failure failure;
    if (e == 0 &&
        !RecordEjected(conf_.work_dir, changer_.magazine(mag_).config_string, id, &failure))
        e = failure.code();
    if (e != 0) {
        fprintf(stderr, "ERROR! cannot record magazine %d as ejected: %s\n", mag_, strerror(e));
        return std::string();
    }
    vlog.Notice("magazine %d (%s) ejected", mag_, shown_.c_str());
    Format(text,
           mount_root ? "magazine %d (%s) ejected: unmount it before you remove the disk"
                      : "magazine %d (%s) ejected: unmount the file system that holds it before "
                        "you remove the disk",
           mag_, shown_.c_str());
    return text;
}

int Ejection::Finish(int status) {
    RunContext run{cmdl_, conf_, changer_};
    FollowUp(run, std::move(cmd_lock_));
    return status;
}

int Ejection::Run() {
    cmd_lock_ = LockCommand(conf_);
    locked_ = cmd_lock_.IsOpen();
    if (!locked_ || !Rebuild())
        return STATUS_FAILED;
    mag_ = FindMagazine(conf_, cmdl_.magazine);
    if (mag_ < 0) {
        fprintf(stderr, "ERROR! no magazine %s in %s\n", cmdl_.magazine.c_str(),
                cmdl_.config_file.c_str());
        return STATUS_FAILED;
    }
    const MagazineState& mag = changer_.magazine(mag_);
    bool again = !mag.ejected_dir.empty();
    if (mag.empty() && !again) {
        printf("magazine %d (%s) is not mounted: the disk may be removed now\n", mag_,
               mag.config_string.c_str());
        return Finish(STATUS_OK);
    }
    shown_ = again ? mag.ejected_dir : mag.mountpoint;
    std::string dir = again ? mag.ejected_dir : mag.real_dir;
    std::vector<std::string> labels;
    for (const MagazineSlot& ms : mag.mslot) {
        if (IsVolumeName(ms.label))
            labels.push_back(ms.label);
    }
    std::vector<HeldDrive> held = DrivesHolding(changer_, mag_);
    if (!held.empty() && !ReleaseDrives(held)) {
        int drive = held[0].drive;
        std::vector<HeldDrive> still = DrivesHolding(changer_, mag_);
        if (!still.empty())
            drive = still[0].drive;
        printf("magazine %d (%s) not ejected: drive %d is in use; do not remove the disk\n", mag_,
               shown_.c_str(), drive);
        return locked_ ? Finish(STATUS_FAILED) : STATUS_FAILED;
    }
    std::vector<std::string> sent;
    MarkOut(labels, sent);
    if (!locked_)
        return STATUS_FAILED;
    UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid() || syncfs(dir_fd.get()) != 0) {
        int e = errno;
        fprintf(stderr, "ERROR! cannot sync %s: %s\n", dir.c_str(), strerror(e));
        printf("magazine %d (%s) not ejected: do not remove the disk\n", mag_, shown_.c_str());
        return Finish(STATUS_FAILED);
    }
    dir_fd.reset();
    std::string last = Detach(dir);
    if (last.empty()) {
        printf("magazine %d (%s) not ejected: do not remove the disk\n", mag_, shown_.c_str());
        return Finish(STATUS_FAILED);
    }
    // The rebuilt changer finds the magazine gone, and its follow-up tells Bacula the slots.
    if (!Rebuild())
        return STATUS_FAILED;
    changer_.ForgetDeparted(sent);
    int status = Finish(STATUS_OK);
    printf("%s\n", last.c_str());
    return status;
}

}  // namespace

int RunEject(const CommandLine& cmdl, const TrovadexConfig& conf, RootUnmounter& unmounter) {
    vlog.Debug(TEXT_PERFORMING_COMMAND, "EJECT");
    Ejection ejection(cmdl, conf, unmounter);
    return ejection.Run();
}
