// SPDX-License-Identifier: GPL-3.0-or-later
// Magazine, volume, slot and drive records; the magazine state file and volume discovery.
#ifndef TROVADEX_CHANGERSTATE_H
#define TROVADEX_CHANGERSTATE_H

#include <dirent.h>

#include <cstdint>
#include <map>
#include <vector>

#include "failure.h"
#include "text.h"
#include "util.h"

// Highest virtual slot number (and largest volume count) a state file may claim. Larger values
// can only come from a damaged file and would make the changer allocate and list a slot array of
// that size; real libraries stay far below it, and at this bound the array is a few megabytes and
// start + count cannot overflow an int.
const int MAX_SLOT_NUMBER = 100000;

// Most volumes of departed magazines that one run tells Bacula about by name.
const int MAX_DEPARTED_VOLUMES = 1000;

// One volume file on a magazine.
struct MagazineSlot {
    std::string label;
    // For a volume that is a symbolic link: the checked file it leads to, without links.
    // Empty for a regular file under its own name.
    std::string file;
};

// One virtual slot.
struct VirtualSlot {
    int drive = -1;  // the drive holding the slot, or -1
    int mag = -1;
    int mag_slot = -1;

    bool empty() const { return mag < 0; }
};

// One virtual drive.
struct DriveState {
    int vs = -1;  // the slot the drive holds, or -1

    void clear() { vs = -1; }
    bool empty() const { return vs < 0; }
};

// A name of a magazine directory that looks like a volume but is refused.
struct RefusedName {
    std::string name;
    // Why, completing "is a symbolic link " for a link (link set), else completing the quoted name.
    std::string why;
    bool link = false;
};

typedef std::vector<MagazineSlot> MagazineSlotArray;
typedef std::vector<VirtualSlot> VirtualSlotArray;
typedef std::vector<DriveState> DriveStateArray;

// The highest slot number presented, persisted in <work_dir>/dynamic.conf.
class DynamicConfig {
public:
    int max_slot;

    DynamicConfig() : max_slot(0) {}
    // Replaces work_dir's dynamic.conf atomically with the line for max_slot (raised to 10
    // first); a failure is logged and leaves the previous file in place.
    void SaveHighestSlot(const std::string& work_dir);
    // Reads max_slot from work_dir's dynamic.conf when its first line carries the keyword;
    // failures are logged only, a value above MAX_SLOT_NUMBER deletes the file. max_slot is at
    // least 10.
    void ReadHighestSlot(const std::string& work_dir);
};

// Removes the temporary files that runs killed while replacing a state file left in the work
// directory. Every writer holds the command lock, as the caller must, so none is in use.
void RemoveAbandonedTempFiles(const std::string& work_dir);

// What MagazineState::Mount found.
enum class MountResult {
    kMounted,        // the directory is usable and its volumes are listed
    kNotPresent,     // no such directory or file system: a disk that is out, say
    kNoWriteAccess,  // the directory is there, but the run may not write it
    kFailed,         // anything else, such as a symbolic link that leads off its file system
};

// One configured magazine.
class MagazineState {
public:
    int number;
    int num_slots;
    int start_slot;
    int prev_num_slots;
    int prev_start_slot;
    // The magazine as the configuration names it: its directory, or UUID:<uuid> of the file
    // system it is the root of. State files record it as it stands.
    std::string config_string;
    std::string mountpoint;
    // mountpoint with every symbolic link resolved and checked; the files of the magazine are
    // reached through it only. Empty when not mounted.
    std::string real_dir;
    // Why the last Mount left the magazine unmounted, for the log and the administrator's
    // commands; empty while mounted.
    std::string not_mounted_reason;
    // The directory of a magazine that this run found mounted but ejected (see MarkEjected);
    // empty for every other.
    std::string ejected_dir;
    MagazineSlotArray mslot;
    // The names the last Mount refused as volumes, in byte order; each is logged once per mount.
    std::vector<RefusedName> refused;
    // A digest of the labels in mslot whatever their order, kept up to date by Mount and
    // CreateVolume, so that a run can tell another set of volumes from the same count.
    uint64_t label_digest;
    // The digest the previous run saved; prev_digest_known is false when its state file holds
    // none (one written by an earlier version).
    uint64_t prev_label_digest;
    bool prev_digest_known;

    MagazineState()
        : number(-1),
          num_slots(0),
          start_slot(0),
          prev_num_slots(0),
          prev_start_slot(0),
          label_digest(0),
          prev_label_digest(0),
          prev_digest_known(false) {}

    // Clears the run's data; keeps number, config_string and the previous-run fields.
    void clear();
    // True when the magazine is not mounted.
    bool empty() const { return mountpoint.empty(); }
    // The last failure; Mount and clear() empty it.
    const Failure& failure() const { return failure_; }
    // Counts the mounted magazine as not mounted because an operator ejected it, keeping its
    // directory in ejected_dir.
    void MarkEjected();
    // Makes this magazine number mag, named configured in the configuration, then clear().
    void SetNumber(int mag, const std::string& configured);

    // True when the previous run saved a digest and this run's labels give another one.
    bool LabelsChanged() const { return prev_digest_known && prev_label_digest != label_digest; }

    // Replaces <work_dir>/bay_state-N atomically, or deletes it when the magazine is not mounted
    // or holds no volumes; false on failure, recorded and logged (a failed write also deletes
    // the old file, so that no stale assignment survives).
    bool SaveAssignment(const std::string& work_dir);
    // Reads the previous assignment from <work_dir>/bay_state-N; damaged files are deleted with
    // a warning. False, recorded (code EINVAL for an invalid number, else the errno value of a
    // file that cannot be opened or read) and logged, on failure.
    bool ReadAssignment(const std::string& work_dir);
    // Keeps the labels Bacula may know (valid volume names) in <work_dir>/bay_labels-N while the
    // magazine is mounted, so that the run that no longer finds it knows which volumes left;
    // written only when the volumes changed or the file is missing. A failure is logged as a
    // warning; the run goes on.
    void SaveLabels(const std::string& work_dir);
    // The labels SaveLabels kept for this magazine in work_dir, at most MAX_DEPARTED_VOLUMES; the
    // file is removed, so that they are handed out once. Empty when there is none.
    std::vector<std::string> TakeDepartedLabels(const std::string& work_dir);

    // Finds the magazine's directory, converts an old layout and lists its volumes (see
    // VolumeNames) in byte order. Anything but kMounted leaves the magazine unmounted, with the
    // reason in not_mounted_reason; so does a directory on its way, or one that a volume link
    // leads through, that someone other than owners could re-point. convert_old_layout false
    // leaves a magazine in the older layout as it is.
    MountResult Mount(const DirOwners& owners = DirOwners(), bool convert_old_layout = true);
    // Label of volume ms; empty text out of range. Points into mslot.
    const char* GetVolumeLabel(int ms) const;
    // The file of volume ms as checked at the mount, without symbolic links: what a drive
    // symlink points at. Empty out of range.
    std::string GetVolumeFile(int ms) const;

    // Creates an empty volume file named label in the mount point and appends it to mslot. False
    // with failure() set when the name is taken (code EEXIST, not logged) or on another failure
    // (not mounted, a label that is not a plain file name, a system error: logged).
    bool CreateVolume(const std::string& label);

protected:
    // Converts a magazine in the older layout (index, driveN, loadedN) back to plain volume
    // files, unless the directory cannot be opened. Pairs that cannot be converted are logged,
    // recorded in failure and left as they are; an existing file is never replaced.
    void UpdateMagazineFormat();
    // The names of the volumes in the open magazine directory, in byte order; links receives
    // the checked file of each volume that is a symbolic link, refused the names that are not
    // volumes, and untrusted the first problem of a directory that a volume link leads through.
    // A volume is a regular file directly in the directory that the run may write and that has
    // no other hard link, or a symbolic link whose fully resolved target is such a file in a
    // subdirectory of the magazine, on its file system; several links to one file give it one
    // slot, under the first of their names in byte order. A link to a file directly in the
    // directory would give that volume a second slot, and anything else could make the storage
    // daemon write outside the magazine. Names with control characters are no volumes.
    std::vector<std::string> VolumeNames(DIR* dir, const DirOwners& owners,
                                         std::map<std::string, std::string>& links,
                                         std::string& untrusted);
    // names (sorted) less every volume link to the same file as an earlier name: those are
    // refused and leave links. files maps each volume link to its file's device and inode.
    std::vector<std::string> OneNamePerFile(
        std::vector<std::string> names, const std::map<std::string, std::pair<dev_t, ino_t>>& files,
        std::map<std::string, std::string>& links);
    // Logs each refused name at the default level, since the disk is outside input.
    void LogRefusedNames() const;
    // Moves drive file drive_name back to the earlier name stored in loaded<num>; a failure sets
    // failure and is logged.
    void RestoreDriveFile(const std::string& drive_name, int num);
    // Sets mountpoint from config_string: kMounted, or Mount's result when it cannot be resolved.
    MountResult ResolveMountpoint();
    // Sets real_dir from mountpoint and checks it: kMounted, or Mount's result after unmounting.
    MountResult CheckMagazineDir(const DirOwners& owners);
    // Refuses the magazine, which someone other than the owners could re-point, for reason why:
    // logged, kept in not_mounted_reason; kFailed after unmounting.
    MountResult Distrust(const std::string& why);
    // Empties mountpoint and real_dir; returns result.
    MountResult Unmount(MountResult result);
    // Warns with fmt (which takes number) and deletes the state file at path.
    void DiscardStateFile(const std::string& path, const char* fmt);
    // Records in failure that the volume file label exists (code EEXIST); returns false.
    bool VolumeExists(const std::string& label);
    // Sets the previous assignment from a trimmed state file line, discarding a damaged file.
    void ParseStateLine(const std::string& path, const std::string& line);
    // Logs failure_ as "ERROR! %s" (LogFailure); returns false.
    bool LogFailed() const;

private:
    Failure failure_;
};

typedef std::vector<MagazineState> MagazineStateArray;

// The digest of a set of volume labels, whatever their order: what a magazine's state file keeps
// to tell its volumes from another set of the same size.
uint64_t LabelDigest(const std::vector<std::string>& labels);

#endif
