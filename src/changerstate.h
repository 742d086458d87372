// SPDX-License-Identifier: GPL-3.0-or-later
// Magazine, volume, slot and drive records; the magazine state file and volume discovery.
#ifndef TROVADEX_CHANGERSTATE_H
#define TROVADEX_CHANGERSTATE_H

#include <dirent.h>

#include <cstdint>
#include <map>
#include <vector>

#include "errhandler.h"
#include "tstring.h"

// Highest virtual slot number (and largest volume count) a state file may claim. Larger values
// can only come from a damaged file and would make the changer allocate and list a slot array of
// that size; real libraries stay far below it, and at this bound the array is a few megabytes and
// start + count cannot overflow an int.
const int MAX_SLOT_NUMBER = 100000;

// Most volumes of departed magazines that one run tells Bacula about by name.
const int MAX_DEPARTED_VOLUMES = 1000;

// One volume file on a magazine.
class MagazineSlot {
public:
    int mag_bay;
    int mag_slot;
    tString label;
    // For a volume that is a symbolic link: the checked file it leads to, without links.
    // Empty for a regular file under its own name.
    tString file;

    MagazineSlot() : mag_bay(-1), mag_slot(-1) {}
    MagazineSlot(const MagazineSlot& b) = default;
    MagazineSlot& operator=(const MagazineSlot& b) = default;
    virtual ~MagazineSlot() {}

    // Labels only, byte for byte.
    bool operator==(const MagazineSlot& b) const { return label == b.label; }
    bool operator!=(const MagazineSlot& b) const { return label != b.label; }
    bool operator==(const char* b) const { return b && label == b; }
    bool operator!=(const char* b) const { return !(*this == b); }
    bool empty() const { return label.empty(); }
    void clear() {
        mag_bay = -1;
        mag_slot = -1;
        label.clear();
        file.clear();
    }
};

// One virtual slot.
class VirtualSlot {
public:
    int vs;
    int drv;
    int mag_bay;
    int mag_slot;

    VirtualSlot() : vs(0), drv(-1), mag_bay(-1), mag_slot(-1) {}
    VirtualSlot(const VirtualSlot& b) = default;
    VirtualSlot& operator=(const VirtualSlot& b) = default;
    virtual ~VirtualSlot() {}

    void clear() {
        drv = -1;
        mag_bay = -1;
        mag_slot = -1;
    }
    bool empty() const { return mag_bay < 0; }
};

// One virtual drive.
class DriveState {
public:
    int drv;
    int vs;

    DriveState() : drv(-1), vs(-1) {}
    DriveState(const DriveState& b) = default;
    DriveState& operator=(const DriveState& b) = default;
    virtual ~DriveState() {}

    void clear() { vs = -1; }
    bool empty() const { return vs < 0; }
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
    void save(const tString& work_dir);
    // Reads max_slot from work_dir's dynamic.conf when its first line carries the keyword;
    // failures are logged only, a value above MAX_SLOT_NUMBER deletes the file. max_slot is at
    // least 10. As the first look at the work directory in a run, it also removes the temporary
    // files that interrupted runs left there.
    void restore(const tString& work_dir);
};

// One configured magazine.
class MagazineState {
public:
    int mag_bay;
    int num_slots;
    int start_slot;
    int prev_num_slots;
    int prev_start_slot;
    tString mag_dev;
    tString mountpoint;
    // mountpoint with every symbolic link resolved and checked; the files of the magazine are
    // reached through it only. Empty when not mounted.
    tString real_dir;
    // Why the last Mount left the magazine unmounted, for the log and the administrator's
    // commands; empty while mounted.
    tString not_mounted_reason;
    MagazineSlotArray mslot;
    ErrorHandler verr;
    // A digest of the labels in mslot whatever their order, kept up to date by Mount and
    // CreateVolume, so that a run can tell another set of volumes from the same count.
    uint64_t label_digest;
    // The digest the previous run saved; prev_digest_known is false when its state file holds
    // none (one written by an earlier version).
    uint64_t prev_label_digest;
    bool prev_digest_known;

    MagazineState()
        : mag_bay(-1),
          num_slots(0),
          start_slot(0),
          prev_num_slots(0),
          prev_start_slot(0),
          label_digest(0),
          prev_label_digest(0),
          prev_digest_known(false) {}
    MagazineState(const MagazineState& b) = default;
    MagazineState& operator=(const MagazineState& b) = default;
    virtual ~MagazineState() {}

    // Clears the run's data; keeps mag_bay, mag_dev and the previous-run fields.
    void clear();
    // True when the magazine is not mounted.
    bool empty() const { return mountpoint.empty(); }
    // Makes this magazine number bay with the configured string dev, then clear().
    void SetBay(int bay, const char* dev);
    void SetBay(int bay, const tString& dev) { SetBay(bay, dev.c_str()); }

    // True when the previous run saved a digest and this run's labels give another one.
    bool LabelsChanged() const { return prev_digest_known && prev_label_digest != label_digest; }

    // Replaces <work_dir>/bay_state-N atomically, or deletes it when the magazine is not mounted
    // or holds no volumes; 0, or an errno value with verr set and the error logged (a failed
    // write also deletes the old file, so that no stale assignment survives).
    int save(const tString& work_dir);
    // Reads the previous assignment from <work_dir>/bay_state-N; damaged files are deleted with
    // a warning. 0, or an errno value for an invalid number, an unopenable or unreadable file.
    int restore(const tString& work_dir);
    // Keeps the labels Bacula may know (valid volume names) in <work_dir>/bay_labels-N while the
    // magazine is mounted, so that the run that no longer finds it knows which volumes left;
    // written only when the volumes changed or the file is missing. 0 or an errno value, logged.
    int SaveLabels(const tString& work_dir);
    // The labels SaveLabels kept for this magazine in work_dir, at most MAX_DEPARTED_VOLUMES; the
    // file is removed, so that they are handed out once. Empty when there is none.
    tStringArray TakeDepartedLabels(const tString& work_dir);

    // Finds the magazine's directory, converts an old layout and lists its volumes (see
    // ClassifyVolumeEntry) in byte order: 0 mounted, -3 not present, -5 no write access, -1 any
    // other failure, such as a directory reached through a symbolic link that leads off its file
    // system (see ResolveMagazineDir). Failure leaves the magazine unmounted, with the reason in
    // not_mounted_reason. convert_old_layout false leaves a magazine in the older layout as it is.
    int Mount(bool convert_old_layout = true);
    // Label of volume ms; empty text out of range. Points into mslot.
    const char* GetVolumeLabel(int ms) const;
    // mountpoint + "/" + label; empty out of range.
    tString GetVolumePath(int ms) const;
    // The same path into path, whose text is returned.
    const char* GetVolumePath(tString& path, int ms) const;
    // The file of volume ms as checked at the mount, without symbolic links: what a drive
    // symlink points at. Empty out of range.
    tString GetVolumeFile(int ms) const;
    // Index of the volume with this label among the first num_slots; -1 when none.
    int GetVolumeSlot(const char* label) const;
    int GetVolumeSlot(const tString& label) const { return GetVolumeSlot(label.c_str()); }

    // Creates an empty volume file named label in the mount point and appends it to mslot: 0,
    // EEXIST when the name is taken, -1 on other failures (not mounted, a label that is not a
    // plain file name, a system error); verr set on failure.
    int CreateVolume(const tString& label);

protected:
    // Converts a magazine in the older layout (index, driveN, loadedN) back to plain volume
    // files; -1 when the directory cannot be opened, else 0. Pairs that cannot be converted are
    // logged, recorded in verr and left as they are; an existing file is never replaced.
    int UpdateMagazineFormat();
    // The names of the volumes in the open magazine directory, in byte order; links receives
    // the checked file of each volume that is a symbolic link. Refused links are warned about.
    tStringArray VolumeNames(DIR* dir, std::map<tString, tString>& links) const;
    // Moves drive file drive_name back to the earlier name stored in loaded<num>: 0, or -1 with
    // verr set and the error logged.
    int RestoreDriveFile(const tString& drive_name, int num);
    // Sets mountpoint from mag_dev: 0, or the Mount code when it cannot be resolved.
    int ResolveMountpoint();
    // Sets real_dir from mountpoint and checks it: 0, or the Mount code after unmounting.
    int CheckMagazineDir();
    // Empties mountpoint and real_dir; returns rc.
    int Unmount(int rc);
    // Warns with fmt (which takes mag_bay) and deletes the state file at path.
    void DiscardStateFile(const tString& path, const char* fmt);
    // Records that the volume file label exists; returns EEXIST.
    int VolumeExists(const tString& label);
    // Sets the previous assignment from a trimmed state file line, discarding a damaged file.
    void ParseStateLine(const tString& path, const tString& line);
};

typedef std::vector<MagazineState> MagazineStateArray;

// How one entry of a magazine directory counts. A volume is a regular file directly in the
// directory that the run may write, or a symbolic link whose fully resolved target is such a
// file in a subdirectory of the magazine, on the magazine's file system. A link to a file
// directly in the directory would give that volume a second slot, and anything else could make
// the storage daemon write outside the magazine.
struct VolumeEntry {
    bool volume = false;
    tString file;     // for a link that is a volume: the checked file, without links
    tString refusal;  // for a link that is not a volume: why, completing "is a symbolic link "
};

// Classifies entry name of the magazine directory open as dir_fd, whose path without symbolic
// links is real_dir; d_type as readdir gave it (DT_UNKNOWN makes it look).
VolumeEntry ClassifyVolumeEntry(int dir_fd, const tString& real_dir, const char* name,
                                unsigned char d_type);

// Resolves the magazine directory path, component by component. A symbolic link on the way must
// lead to a directory on its own file system or on one mounted beneath it: a link on a removable
// disk cannot lead back to the host's files, while an administrator's link on the host may lead
// down onto the disk. 0 with real set to the path without links; -3 when the path does not lead
// to an existing entry; -1 with why set when a link is refused.
int ResolveMagazineDir(const tString& path, tString& real, tString& why);

// The digest of a set of volume labels, whatever their order: what a magazine's state file keeps
// to tell its volumes from another set of the same size.
uint64_t LabelDigest(const tStringArray& labels);

#endif
