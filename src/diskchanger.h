// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual changer: magazines, virtual slots and drives.
#ifndef TROVADEX_DISKCHANGER_H
#define TROVADEX_DISKCHANGER_H

#include <functional>

#include "changerstate.h"
#include "failure.h"
#include "text.h"

class TrovadexConfig;

// Highest drive number the changer accepts. Every drive up to the highest one with a state
// file is rebuilt on each run, so a stray huge number must not make the table huge; real
// libraries have a handful of drives.
constexpr int MAX_DRIVE_NUMBER = 1023;

// The virtual tape library rebuilt from disk on every run from its configuration. A failing
// operation words its failure in failure() and returns false.
class DiskChanger {
public:
    // The changer of conf, which must outlive it; Initialize reads conf as it is then.
    explicit DiskChanger(const TrovadexConfig& conf) : conf_(conf) {}

    // Rebuilds magazines, slots and drives from the configuration and the work directory; fails
    // only when the work directory cannot be listed (logged).
    bool Initialize();
    // Loads slot into drive drv (symlink, then state file); a failure is logged as "ERROR! %s".
    bool LoadDrive(int drv, int slot);
    // Empties drive drv (symlink and state file removed), also a success for an empty drive; a
    // failure is logged.
    bool UnloadDrive(int drv);
    // Creates count empty volume files on mounted magazine mag, labelled with label_prefix (or
    // the default prefix when it is empty) and a number from start (negative: after the highest
    // in use). starting is called with each label before its file is made, the last time for the
    // one that failed: the command prints its "creating label" lines from it. A refusal before the
    // first volume calls it for none and is logged, like a failed volume whose name is not merely
    // taken.
    bool CreateVolumes(int mag, int count, int start, const char* label_prefix,
                       const std::function<void(const std::string& label)>& starting);

    // Number of drive records.
    int NumDrives() const { return (int)drive_.size(); }
    // Highest slot number (slot 0 is not counted).
    int NumSlots() const { return vslot_.empty() ? 0 : (int)vslot_.size() - 1; }
    // Number of configured magazines.
    int NumMagazines() const { return (int)magazine_.size(); }
    // The last failure.
    const Failure& failure() const { return failure_; }
    // Whether an "update slots" or a "label barcodes" is wanted after the command.
    bool NeedsUpdate() const { return needs_update_; }
    bool NeedsLabel() const { return !created_.empty(); }
    // Labels of the volumes whose magazine this run no longer finds (at most
    // MAX_DEPARTED_VOLUMES), for Bacula when update slots cannot say it.
    const std::vector<std::string>& departed() const { return departed_; }
    // Drops labels from departed(): volumes already marked out of the changer another way.
    void ForgetDeparted(const std::vector<std::string>& labels);
    // Labels of the volumes CreateVolumes made, which the label Bacula is owed names.
    const std::vector<std::string>& created() const { return created_; }
    // Drives this run found loaded with a volume that is gone and emptied, whose slot a storage
    // daemon may still keep in memory.
    const std::vector<int>& emptied_drives() const { return emptied_drives_; }
    // Magazine mag, which must be in 0..NumMagazines() - 1.
    const MagazineState& magazine(int mag) const { return magazine_[mag]; }
    // True when magazine mag is not mounted, or does not exist.
    bool MagazineEmpty(int mag) const;
    // True when the slot holds no volume; also for slot 0 and slots beyond the array.
    bool SlotEmpty(int slot) const;
    // True when the drive holds no slot, or does not exist.
    bool DriveEmpty(int drv) const;
    // Slot held by the drive: -1 when empty, 0 for a drive that does not exist.
    int GetDriveSlot(int drv) const;
    // Drive holding the slot, or -1 (also for an invalid slot).
    int GetSlotDrive(int slot) const;
    // Magazine whose volume is in the slot, or -1 for an empty or invalid slot.
    int GetSlotMagazine(int slot) const;
    // Number of volumes and first slot of magazine mag; 0 for an invalid magazine.
    int GetMagazineSlots(int mag) const;
    int GetMagazineStartSlot(int mag) const;
    // Directory of magazine mag; empty text when not mounted or invalid. Owned by the changer.
    const char* GetMagazineMountpoint(int mag) const;
    // Label of the slot's volume (empty text for an empty slot), owned by the changer. Null,
    // with failure() code EINVAL and an error logged, for a slot outside 1..NumSlots().
    const char* GetVolumeLabel(int slot);

protected:
    // The bool steps below word a failure in failure() and return false, without logging it unless
    // said. ClearFailure empties the record, for a caller that runs them one by one.
    void ClearFailure() { failure_.clear(); }
    // Appends empty drives up to and including need (at most MAX_DRIVE_NUMBER).
    void SetMaxDrive(int need);
    // Points the drive symlink <work_dir>/N at the loaded volume's checked file.
    bool CreateDriveSymlink(int drv);
    // Removes the drive symlink, also a success when it is absent; refuses (code EEXIST, logged
    // as a warning) anything at that path that is not a symlink.
    bool RemoveDriveSymlink(int drv);
    // Replaces the drive state file atomically for a loaded drive, deletes it for an empty one.
    bool SaveDriveState(int drv);
    // Re-establishes drive drv from its state file by the volume label, repairing or removing
    // the state file and symlink; a symlink that cannot be made is logged.
    bool RestoreDriveState(int drv);
    // Builds, restores and mounts one magazine record per configured magazine.
    void InitializeMagazines();
    // Counts the mounted magazines that the record of ejected ones names, in the directory it
    // names, as not mounted; drops the entries of the others from the record.
    void ApplyEjectedRecord();
    // Builds the slot array and assigns slot ranges, keeping previous ones when possible;
    // saves the magazine states and the highest slot number.
    void InitializeVirtSlots();
    // Creates the drives up to the highest drive state file and restores each; fails only when
    // the work directory cannot be listed (logged).
    bool InitializeDrives();

private:
    // The drive's symlink <work_dir>/N and its state file <work_dir>/drive_state-N.
    std::string DriveSymlinkPath(int drv) const;
    std::string DriveStatePath(int drv) const;
    bool ValidDrive(int drv) const { return drv >= 0 && drv < NumDrives(); }
    bool ValidSlot(int slot) const { return slot > 0 && slot < (int)vslot_.size(); }
    // The magazine whose volume is in the slot, or null for an empty or invalid slot.
    const MagazineState* SlotMagazine(int slot) const;
    // Label of the slot's volume, and its file as checked at the mount (what the drive symlink
    // points at, free of links that a disk could swap); empty for an empty or invalid slot.
    std::string SlotLabel(int slot) const;
    std::string SlotVolumeFile(int slot) const;
    // Refuses a drive number beyond MAX_DRIVE_NUMBER: false, logged.
    bool CheckDriveBound(int drv);
    // True when drv may be a drive of this changer (which then has it), else false (EINVAL),
    // logged.
    bool AcceptDrive(int drv);
    // Reads the magazine field of a drive state line (a magazine's config_string) into
    // config_string, leaving pos after its comma; false when there is none.
    bool ReadMagazineField(const std::string& line, std::string& config_string, size_t& pos) const;
    // The slot a restored drive takes: the lowest free slot holding the volume with this label
    // on the magazine named config_string, else on any magazine; -1 when none.
    int FindSlotByLabel(const std::string& label, const std::string& config_string) const;
    // Slot array helpers of InitializeVirtSlots.
    void GrowSlots(long long last);
    bool RangeFree(int start, int count) const;
    void AssignRange(MagazineState& mag);
    void KeepPreviousRange(MagazineState& mag);
    // Sets needs_update_ when a magazine that kept its count holds other labels than the previous
    // run saved, or when its state file carried no digest of them.
    void CheckLabels(const MagazineState& mag);
    // Logs that the magazine's volume count changed and asks for an update.
    void WarnCountChanged(const MagazineState& mag);
    // Writes line to the drive's state file through a temporary file and a rename.
    bool WriteDriveState(int drv, const std::string& line);
    // Deletes path, the drive's "symlink" or "state file" (what), also a success when it is
    // absent.
    bool UnlinkDriveFile(const std::string& path, const char* what, int drv);
    // Deletes the drive's state file and symlink, ignoring the outcome.
    void DiscardDriveState(int drv);
    // Logs failure_ as "ERROR! %s" (LogFailure); returns false.
    bool LogFailed();

    const TrovadexConfig& conf_;
    bool needs_update_ = false;
    Failure failure_;
    DynamicConfig dconf_;
    MagazineStateArray magazine_;
    DriveStateArray drive_;
    VirtualSlotArray vslot_;
    std::vector<std::string> departed_;
    std::vector<std::string> created_;
    std::vector<int> emptied_drives_;
};

#endif
