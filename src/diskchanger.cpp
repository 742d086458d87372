// SPDX-License-Identifier: GPL-3.0-or-later
#include "diskchanger.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "changerconfig.h"
#include "ejected.h"
#include "loghandler.h"
#include "util.h"

namespace {

// The drive number of a "drive_state-<digits>" name: -1 for any other name, and
// MAX_DRIVE_NUMBER + 1 for every number beyond the bound (so no overflow).
int DriveStateNumber(const char* name) {
    static const char prefix[] = "drive_state-";
    const size_t plen = sizeof(prefix) - 1;
    if (strncmp(name, prefix, plen) != 0 || name[plen] == '\0')
        return -1;
    int num = 0;
    for (const char* p = name + plen; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        if (num <= MAX_DRIVE_NUMBER)
            num = num * 10 + (*p - '0');
    }
    return num > MAX_DRIVE_NUMBER ? MAX_DRIVE_NUMBER + 1 : num;
}

std::string FormatLabel(const std::string& prefix, long long num) {
    std::string label;
    Format(label, "%s%04lld", prefix.c_str(), num);
    return label;
}

// The -l text without line end and surrounding blanks, or "<storage>_<mag>_" when empty, which
// sets derived.
std::string VolumePrefix(const std::string& storage_name, int mag, const char* label_prefix,
                         bool& derived) {
    std::string prefix = label_prefix ? label_prefix : "";
    RemoveEOL(prefix);
    Strip(prefix);
    derived = prefix.empty();
    if (derived)
        Format(prefix, "%s_%04d_", storage_name.c_str(), mag);
    return prefix;
}

// The runs of empty slots from slot 1, for first-fit placement. A tree of the longest run over
// each range of runs finds the first run long enough in a logarithmic descent, so placing many
// magazines costs one scan of the slots in all, not one per magazine.
class EmptyRuns {
public:
    explicit EmptyRuns(const VirtualSlotArray& vslot) : size_((long long)vslot.size()) {
        for (int slot = 1; slot < (int)vslot.size(); ++slot) {
            if (!vslot[slot].empty())
                continue;
            if (runs_.empty() || runs_.back().start + runs_.back().len != slot)
                runs_.push_back(Run{slot, 0});
            ++runs_.back().len;
        }
        while (leaves_ < runs_.size())
            leaves_ *= 2;
        longest_.assign(2 * leaves_, 0);
        for (size_t i = 0; i < runs_.size(); ++i)
            longest_[leaves_ + i] = runs_[i].len;
        for (size_t node = leaves_ - 1; node >= 1; --node)
            longest_[node] = std::max(longest_[2 * node], longest_[2 * node + 1]);
    }

    // The start of the first run of at least count (1 or more) empty slots, which are taken.
    // Without one, the run that ends the array, or the array's end, is used and the array grows
    // past it. -1, taking nothing, when the slots taken would reach beyond slot last.
    int Take(int count, long long last) {
        long long run = FirstFit(count);
        if (run < 0 && !runs_.empty() && runs_.back().start + runs_.back().len == size_)
            run = (long long)runs_.size() - 1;
        // First fit: no earlier run could end lower.
        if ((run < 0 ? size_ : runs_[run].start) + count - 1 > last)
            return -1;
        if (run < 0) {
            int start = (int)size_;
            size_ += count;
            return start;
        }
        Run& r = runs_[run];
        int start = r.start;
        if (r.len < count)
            size_ += count - r.len;
        r.start += count;
        r.len = std::max(0, r.len - count);
        SetLongest((size_t)run, r.len);
        return start;
    }

private:
    struct Run {
        int start;
        int len;
    };

    long long FirstFit(int count) const {
        if (longest_[1] < count)
            return -1;
        size_t node = 1;
        while (node < leaves_)
            node = longest_[2 * node] >= count ? 2 * node : 2 * node + 1;
        return (long long)(node - leaves_);
    }

    void SetLongest(size_t run, int len) {
        size_t node = leaves_ + run;
        longest_[node] = len;
        for (node /= 2; node >= 1; node /= 2)
            longest_[node] = std::max(longest_[2 * node], longest_[2 * node + 1]);
    }

    std::vector<Run> runs_;
    std::vector<int> longest_;  // node n covers nodes 2n and 2n + 1; the runs are the leaves
    size_t leaves_ = 1;
    long long size_;
};

// The slot of mag's volume labelled label, or -1. Right after Mount the volumes are in byte order
// and a label is on a magazine at most once, so a binary search finds it. Only the initialisation
// may call this: CreateVolume appends its volumes unsorted later in a run.
int MountedVolumeSlot(const VirtualSlotArray& vslot, const MagazineState& mag,
                      const std::string& label) {
    if (mag.empty() || mag.start_slot < 1)
        return -1;
    auto first = mag.mslot.begin();
    auto last = first + std::min(mag.num_slots, (int)mag.mslot.size());
    auto it = std::lower_bound(first, last, label, [](const MagazineSlot& a, const std::string& b) {
        return a.label < b;
    });
    if (it == last || it->label != label)
        return -1;
    int ms = (int)(it - first);
    long long slot = (long long)mag.start_slot + ms;
    if (slot >= (long long)vslot.size())
        return -1;
    const VirtualSlot& vs = vslot[slot];
    return vs.mag == mag.number && vs.mag_slot == ms ? (int)slot : -1;
}

typedef std::unordered_set<std::string> LabelSet;

// The labels of the magazine's volumes, for looking many of them up.
LabelSet MagazineLabels(const MagazineState& mag) {
    LabelSet labels;
    for (int ms = 0; ms < mag.num_slots && ms < (int)mag.mslot.size(); ++ms)
        labels.insert(mag.mslot[ms].label);
    return labels;
}

// The highest number from 5 * volumes down to 1 whose label is in use, or 0.
long long HighestUsedNumber(const std::string& prefix, const LabelSet& labels, int volumes) {
    for (long long num = 5LL * volumes; num >= 1; --num) {
        if (labels.count(FormatLabel(prefix, num)))
            return num;
    }
    return 0;
}

// The labels of count new volumes numbered from start, or after the highest number in use when
// start is negative, skipping the labels the magazine already holds.
std::vector<std::string> PlanLabels(const MagazineState& mag, const std::string& prefix, int start,
                                    int count) {
    LabelSet labels = MagazineLabels(mag);
    // Wide enough that a start near INT_MAX only yields longer labels, never an overflow.
    long long num = start >= 0 ? start : HighestUsedNumber(prefix, labels, mag.num_slots);
    std::vector<std::string> planned;
    for (int i = 0; i < count; ++i) {
        std::string label = FormatLabel(prefix, num);
        while (labels.count(label))
            label = FormatLabel(prefix, ++num);
        labels.insert(label);
        planned.push_back(label);
        ++num;
    }
    return planned;
}

// The first label Bacula would not take as a volume name, or null when there is none.
const std::string* FirstInvalidLabel(const std::vector<std::string>& labels) {
    for (const std::string& label : labels) {
        if (!IsVolumeName(label))
            return &label;
    }
    return nullptr;
}

}  // namespace

std::string DiskChanger::DriveSymlinkPath(int drv) const {
    std::string path;
    Format(path, "%s%s%d", conf_.work_dir.c_str(), "/", drv);
    return path;
}

std::string DiskChanger::DriveStatePath(int drv) const {
    std::string path;
    Format(path, "%s%sdrive_state-%d", conf_.work_dir.c_str(), "/", drv);
    return path;
}

const MagazineState* DiskChanger::SlotMagazine(int slot) const {
    if (!ValidSlot(slot) || vslot_[slot].empty())
        return nullptr;
    int mag = vslot_[slot].mag;
    if (mag >= NumMagazines())
        return nullptr;
    return &magazine_[mag];
}

std::string DiskChanger::SlotLabel(int slot) const {
    const MagazineState* mag = SlotMagazine(slot);
    return mag ? std::string(mag->GetVolumeLabel(vslot_[slot].mag_slot)) : std::string();
}

std::string DiskChanger::SlotVolumeFile(int slot) const {
    const MagazineState* mag = SlotMagazine(slot);
    return mag ? mag->GetVolumeFile(vslot_[slot].mag_slot) : std::string();
}

bool DiskChanger::MagazineEmpty(int mag) const {
    return mag < 0 || mag >= NumMagazines() || magazine_[mag].empty();
}

bool DiskChanger::SlotEmpty(int slot) const {
    return !ValidSlot(slot) || vslot_[slot].empty();
}

bool DiskChanger::DriveEmpty(int drv) const {
    return !ValidDrive(drv) || drive_[drv].empty();
}

int DiskChanger::GetDriveSlot(int drv) const {
    return ValidDrive(drv) ? drive_[drv].vs : 0;
}

int DiskChanger::GetSlotDrive(int slot) const {
    return ValidSlot(slot) ? vslot_[slot].drive : -1;
}

int DiskChanger::GetSlotMagazine(int slot) const {
    return SlotEmpty(slot) ? -1 : vslot_[slot].mag;
}

void DiskChanger::ForgetDeparted(const std::vector<std::string>& labels) {
    for (const std::string& label : labels)
        departed_.erase(std::remove(departed_.begin(), departed_.end(), label), departed_.end());
}

int DiskChanger::GetMagazineSlots(int mag) const {
    return mag >= 0 && mag < NumMagazines() ? magazine_[mag].num_slots : 0;
}

int DiskChanger::GetMagazineStartSlot(int mag) const {
    return mag >= 0 && mag < NumMagazines() ? magazine_[mag].start_slot : 0;
}

const char* DiskChanger::GetMagazineMountpoint(int mag) const {
    return mag >= 0 && mag < NumMagazines() ? magazine_[mag].mountpoint.c_str() : "";
}

const char* DiskChanger::GetVolumeLabel(int slot) {
    if (!ValidSlot(slot)) {
        failure_.Set(EINVAL, "volume label request from invalid slot %d", slot);
        LogFailure(failure_);
        return nullptr;
    }
    const MagazineState* mag = SlotMagazine(slot);
    return mag ? mag->GetVolumeLabel(vslot_[slot].mag_slot) : "";
}

void DiskChanger::SetMaxDrive(int need) {
    if (need > MAX_DRIVE_NUMBER)
        need = MAX_DRIVE_NUMBER;
    if (NumDrives() <= need)
        drive_.resize(need + 1);
}

bool DiskChanger::RemoveDriveSymlink(int drv) {
    if (!ValidDrive(drv)) {
        failure_.Set(EINVAL, "cannot delete symlink for invalid drive %d", drv);
        return false;
    }
    std::string path = DriveSymlinkPath(drv);
    struct stat st;
    // Anything but a symlink at a drive's path is someone's data (a volume the storage daemon
    // wrote while the link was missing, say), never ours to delete.
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        failure_.Set(EEXIST, "will not delete %s for drive %d: it is not a symbolic link",
                     path.c_str(), drv);
        vlog.Warning("WARNING! %s", failure_.message());
        return false;
    }
    return UnlinkDriveFile(path, "symlink", drv);
}

bool DiskChanger::UnlinkDriveFile(const std::string& path, const char* what, int drv) {
    if (unlink(path.c_str()) == 0) {
        vlog.Info("deleted %s for drive %d", what, drv);
        return true;
    }
    int err = errno;
    if (err == ENOENT)
        return true;
    failure_.SetWithErrno(err, "error %d deleting %s for drive %d", err, what, drv);
    return false;
}

bool DiskChanger::CreateDriveSymlink(int drv) {
    if (!ValidDrive(drv)) {
        failure_.Set(EINVAL, "cannot create symlink for invalid drive %d", drv);
        return false;
    }
    std::string target;
    if (drive_[drv].vs > 0)
        target = SlotVolumeFile(drive_[drv].vs);
    if (target.empty()) {
        failure_.Set(ENOENT, "cannot create symlink for unloaded drive %d", drv);
        return false;
    }
    std::string path = DriveSymlinkPath(drv);
    char buf[4096];
    ssize_t len = readlink(path.c_str(), buf, sizeof(buf));
    if (len >= (ssize_t)sizeof(buf)) {
        failure_.Set(ENAMETOOLONG, "symlink target too long on readlink for drive %d", drv);
        return false;
    }
    if (len > 0) {
        if (target == std::string(buf, (size_t)len)) {
            vlog.Info("found symlink for drive %d -> %s", drv, target.c_str());
            return true;
        }
        if (!RemoveDriveSymlink(drv))
            return false;
    }
    if (symlink(target.c_str(), path.c_str()) != 0) {
        int err = errno;
        failure_.SetWithErrno(err, "error %d creating symlink for drive %d", err, drv);
        return false;
    }
    vlog.Info("created symlink for drive %d -> %s", drv, target.c_str());
    return true;
}

bool DiskChanger::WriteDriveState(int drv, const std::string& line) {
    bool open_failed = false;
    Errno err = ReplaceFile(DriveStatePath(drv), line, open_failed);
    if (err != 0 && open_failed) {
        failure_.SetWithErrno(err, "failed opening state file for drive %d", drv);
        return false;
    }
    if (err != 0) {
        failure_.SetWithErrno(err, "error %d writing state file for drive %d", err, drv);
        return false;
    }
    vlog.Info("wrote state file for drive %d", drv);
    return true;
}

bool DiskChanger::SaveDriveState(int drv) {
    if (!ValidDrive(drv)) {
        failure_.Set(EINVAL, "cannot save state of invalid drive %d", drv);
        return false;
    }
    // A state file left behind would bring the volume back into the drive next run, so a
    // failed delete is an error.
    if (drive_[drv].empty())
        return UnlinkDriveFile(DriveStatePath(drv), "state file", drv);
    int slot = drive_[drv].vs;
    const MagazineState* mag = SlotMagazine(slot);
    if (!mag) {
        failure_.Set(ENOENT, "cannot save state of drive %d: slot %d holds no volume", drv, slot);
        return false;
    }
    std::string line;
    Format(line, "%s,%s\n", mag->config_string.c_str(), SlotLabel(slot).c_str());
    return WriteDriveState(drv, line);
}

void DiskChanger::DiscardDriveState(int drv) {
    unlink(DriveStatePath(drv).c_str());
    RemoveDriveSymlink(drv);
}

int DiskChanger::FindSlotByLabel(const std::string& label, const std::string& config_string) const {
    int same_magazine = -1;
    int fallback = -1;
    // One lookup per magazine instead of a look at every slot for every drive.
    for (const MagazineState& mag : magazine_) {
        int slot = MountedVolumeSlot(vslot_, mag, label);
        // A slot that an earlier drive took back is not handed to a second drive.
        if (slot < 0 || vslot_[slot].drive >= 0)
            continue;
        // The same file name may exist on two magazines: the one the drive was loaded from wins,
        // else the lowest slot.
        int& best = mag.config_string == config_string ? same_magazine : fallback;
        if (best < 0 || slot < best)
            best = slot;
    }
    return same_magazine >= 0 ? same_magazine : fallback;
}

bool DiskChanger::ReadMagazineField(const std::string& line, std::string& config_string,
                                    size_t& pos) const {
    // A magazine string is written as configured and may hold commas, quotes or runs of blanks
    // that a comma-separated reading would change; the longest configured one that starts the
    // line is taken as it stands.
    size_t best = 0;
    for (const MagazineState& mag : magazine_) {
        std::string lead = mag.config_string + ",";
        if (lead.size() > best && line.compare(0, lead.size(), lead) == 0) {
            config_string = mag.config_string;
            best = lead.size();
        }
    }
    if (best > 0) {
        pos = best;
        return true;
    }
    return ParseCSV(config_string, line, pos) == CsvToken::kField && !config_string.empty();
}

bool DiskChanger::RestoreDriveState(int drv) {
    if (!ValidDrive(drv)) {
        failure_.Set(EINVAL, "cannot restore state of invalid drive %d", drv);
        return false;
    }
    drive_[drv].clear();
    std::string path = DriveStatePath(drv);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        RemoveDriveSymlink(drv);
        vlog.Info("drive %d previously unloaded", drv);
        return true;
    }
    FilePtr fs;
    if (OpenForRead(path.c_str(), fs) != 0) {
        failure_.Set(EACCES, "drive %d state file is not readable", drv);
        return false;
    }
    std::string line;
    Errno read_err = ReadFirstLine(fs.get(), line);
    fs.reset();
    if (read_err != 0) {
        DiscardDriveState(drv);
        failure_.SetWithErrno(read_err, "error %d reading state file for drive %d", read_err, drv);
        return false;
    }
    // The label is the rest of the line as it stands: file names may hold commas, quotes and
    // blanks anywhere, and SaveDriveState writes them unquoted. Only the line end is taken off.
    RemoveEOL(line);
    size_t pos = 0;
    std::string config_string, label;
    bool valid = ReadMagazineField(line, config_string, pos);
    if (valid)
        label = line.substr(pos);
    valid = valid && !label.empty();
    if (!valid) {
        failure_.Set(EINVAL, "deleting corrupt state file for drive %d", drv);
        DiscardDriveState(drv);
        return false;
    }
    int slot = FindSlotByLabel(label, config_string);
    if (slot < 0) {
        vlog.Notice("volume %s no longer available, unloading drive %d", label.c_str(), drv);
        DiscardDriveState(drv);
        emptied_drives_.push_back(drv);
        return true;
    }
    drive_[drv].vs = slot;
    if (!CreateDriveSymlink(drv)) {
        drive_[drv].vs = -1;
        return LogFailed();
    }
    vslot_[slot].drive = drv;
    vlog.Info("drive %d previously loaded from slot %d (%s)", drv, slot, label.c_str());
    return true;
}

bool DiskChanger::Initialize() {
    magazine_.clear();
    vslot_.clear();
    drive_.clear();
    departed_.clear();
    created_.clear();
    emptied_drives_.clear();
    failure_.clear();
    // The first look at the work directory in a run, under the command lock.
    RemoveAbandonedTempFiles(conf_.work_dir);
    dconf_.ReadHighestSlot(conf_.work_dir);
    needs_update_ = false;
    InitializeMagazines();
    InitializeVirtSlots();
    return InitializeDrives();
}

namespace {

// Bacula skips a barcode that is no valid volume name without a word in its catalog, while the
// file keeps its slot here: at the default log level this line is all that tells the operator.
void WarnAboutRefusedNames(const MagazineState& mag) {
    for (const MagazineSlot& ms : mag.mslot) {
        if (!IsVolumeName(ms.label)) {
            vlog.Error(
                "WARNING! magazine %d: '%s' is not a volume name Bacula accepts, so "
                "'update slots' and 'label barcodes' skip it",
                mag.number, Printable(ms.label).c_str());
        }
    }
}

}  // namespace

void DiskChanger::InitializeMagazines() {
    magazine_.clear();
    for (size_t n = 0; n < conf_.magazine.size(); ++n) {
        MagazineState mag;
        mag.SetNumber((int)n, conf_.magazine[n]);
        mag.prev_num_slots = 0;
        mag.prev_start_slot = 0;
        magazine_.push_back(mag);
        magazine_.back().ReadAssignment(conf_.work_dir);
        magazine_.back().Mount(conf_.owners);
        WarnAboutRefusedNames(magazine_.back());
    }
    ApplyEjectedRecord();
}

void DiskChanger::ApplyEjectedRecord() {
    std::vector<EjectedMagazine> ejected = ReadEjected(conf_.work_dir);
    if (ejected.empty())
        return;
    std::vector<EjectedMagazine> kept;
    for (const EjectedMagazine& e : ejected) {
        for (MagazineState& mag : magazine_) {
            DirIdentity now;
            if (mag.config_string != e.config_string || mag.empty() ||
                ReadDirIdentity(mag.real_dir, now) != 0)
                continue;
            if (now == e.id) {
                mag.MarkEjected();
                kept.push_back(e);
            } else {
                vlog.Notice("magazine %d is mounted anew since it was ejected", mag.number);
            }
            break;
        }
    }
    // An entry for a magazine seen gone or in another directory has done its work.
    if (kept.size() != ejected.size()) {
        // Best effort: a record left as it was is tidied by a later run.
        Failure failure;
        WriteEjected(conf_.work_dir, kept, &failure);
    }
}

void DiskChanger::GrowSlots(long long last) {
    if (last >= (long long)vslot_.size())
        vslot_.resize(last + 1);
}

bool DiskChanger::RangeFree(int start, int count) const {
    if (start < 1)
        return false;
    for (int slot = start; slot < start + count; ++slot) {
        if (!vslot_[slot].empty())
            return false;
    }
    return true;
}

void DiskChanger::AssignRange(MagazineState& mag) {
    GrowSlots((long long)mag.start_slot + mag.num_slots - 1);
    for (int k = 0; k < mag.num_slots; ++k) {
        VirtualSlot& slot = vslot_[mag.start_slot + k];
        slot.mag = mag.number;
        slot.mag_slot = k;
    }
    vlog.Info("%d volumes on magazine %d assigned slots %d-%d", mag.num_slots, mag.number,
              mag.start_slot, mag.start_slot + mag.num_slots - 1);
}

void DiskChanger::WarnCountChanged(const MagazineState& mag) {
    vlog.Warning("update slots needed. magazine %d has %d volumes, previously had %d", mag.number,
                 mag.num_slots, mag.prev_num_slots);
    needs_update_ = true;
}

void DiskChanger::KeepPreviousRange(MagazineState& mag) {
    long long last = (long long)mag.prev_start_slot + mag.prev_num_slots - 1;
    GrowSlots(last);
    if (mag.empty()) {
        vlog.Info("magazine %d is not mounted: %s", mag.number, mag.not_mounted_reason.c_str());
        if (mag.prev_start_slot != 0) {
            // Said once at the default level, when the volumes go away; a disk left out does
            // not repeat it on every run.
            vlog.Error("WARNING! magazine %d is no longer mounted: %s", mag.number,
                       mag.not_mounted_reason.c_str());
            vlog.Warning(
                "update slots needed. magazine %d no longer mounted; previous: %d volumes in "
                "slots %d-%d",
                mag.number, mag.prev_num_slots, mag.prev_start_slot, (int)last);
            needs_update_ = true;
            for (std::string& label : mag.TakeDepartedLabels(conf_.work_dir)) {
                if ((int)departed_.size() < MAX_DEPARTED_VOLUMES)
                    departed_.push_back(std::move(label));
            }
        }
        return;
    }
    vlog.Info("magazine %d has %d volumes on %s", mag.number, mag.num_slots,
              mag.mountpoint.c_str());
    if (mag.num_slots != mag.prev_num_slots) {
        // Without a previous range, only the slots that phase 3 may give it are news to Bacula.
        if (mag.prev_start_slot != 0)
            WarnCountChanged(mag);
        return;
    }
    if (mag.num_slots == 0)
        return;
    CheckLabels(mag);
    // A previous start of 0 cannot come from a valid state file; it must not reach slot 0.
    if (!RangeFree(mag.prev_start_slot, mag.num_slots)) {
        vlog.Warning("update slots needed. magazine %d previous slots %d-%d are not available",
                     mag.number, mag.prev_start_slot, mag.prev_start_slot + mag.num_slots - 1);
        needs_update_ = true;
        return;
    }
    mag.start_slot = mag.prev_start_slot;
    AssignRange(mag);
}

void DiskChanger::CheckLabels(const MagazineState& mag) {
    // The same number of volumes may be another disk's: the slots stay, Bacula's names change.
    if (!mag.prev_digest_known) {
        vlog.Warning(
            "update slots needed. magazine %d state file from an earlier version has no digest "
            "of its volume labels",
            mag.number);
        needs_update_ = true;
    } else if (mag.LabelsChanged()) {
        vlog.Warning(
            "update slots needed. magazine %d has other volumes than before (%d, as before)",
            mag.number, mag.num_slots);
        needs_update_ = true;
    }
}

void DiskChanger::InitializeVirtSlots() {
    vslot_.clear();
    GrowSlots(dconf_.max_slot);
    for (MagazineState& mag : magazine_)
        KeepPreviousRange(mag);
    EmptyRuns runs(vslot_);
    for (MagazineState& mag : magazine_) {
        if (mag.empty() || mag.start_slot >= 1 || mag.num_slots == 0)
            continue;
        // First fit from slot 1, with the runs kept up to date between the magazines. The bound
        // holds for the whole changer: a state file beyond it would be rejected next run.
        int start = runs.Take(mag.num_slots, MAX_SLOT_NUMBER);
        if (start < 0) {
            // A magazine is presented whole or not at all, so that slot numbers stay stable.
            vlog.Error(
                "ERROR! magazine %d: its %d volumes are left out: the changer presents at most %d "
                "slots, and no %d free ones in a row remain",
                mag.number, mag.num_slots, MAX_SLOT_NUMBER, mag.num_slots);
            continue;
        }
        if (mag.prev_start_slot == 0)
            WarnCountChanged(mag);
        mag.start_slot = start;
        AssignRange(mag);
    }
    for (MagazineState& mag : magazine_)
        mag.SaveAssignment(conf_.work_dir);
    dconf_.max_slot = NumSlots();
    dconf_.SaveHighestSlot(conf_.work_dir);
}

bool DiskChanger::InitializeDrives() {
    DirPtr dir(opendir(conf_.work_dir.c_str()));
    if (!dir) {
        int err = errno;
        failure_.SetWithErrno(err, "error %d accessing work directory", err);
        return LogFailed();
    }
    int highest = -1;
    while (struct dirent* ent = readdir(dir.get())) {
        int num = DriveStateNumber(ent->d_name);
        if (num > MAX_DRIVE_NUMBER) {
            vlog.Warning(
                "WARNING! ignoring drive state file %s: drive numbers above %d are not "
                "supported",
                ent->d_name, MAX_DRIVE_NUMBER);
            continue;
        }
        if (num > highest)
            highest = num;
    }
    dir.reset();
    if (highest < 0)
        highest = 0;
    for (int n = 0; n <= highest; ++n) {
        drive_.emplace_back();
        // The run goes on with the drive empty.
        if (!RestoreDriveState(n))
            LogFailure(failure_);
    }
    return true;
}

bool DiskChanger::LogFailed() {
    LogFailure(failure_);
    return false;
}

bool DiskChanger::CheckDriveBound(int drv) {
    if (drv <= MAX_DRIVE_NUMBER)
        return true;
    failure_.Set(EINVAL, "invalid drive number %d: drives 0 to %d are supported", drv,
                 MAX_DRIVE_NUMBER);
    return LogFailed();
}

bool DiskChanger::AcceptDrive(int drv) {
    if (drv < 0) {
        failure_.Set(EINVAL, "invalid drive number %d", drv);
        return LogFailed();
    }
    if (!CheckDriveBound(drv))
        return false;
    SetMaxDrive(drv);
    return true;
}

bool DiskChanger::LoadDrive(int drv, int slot) {
    if (!AcceptDrive(drv))
        return false;
    if (slot < 1 || slot > NumSlots()) {
        failure_.Set(EINVAL, "cannot load drive %d from invalid slot %d", drv, slot);
        return LogFailed();
    }
    int held = drive_[drv].vs;
    if (held == slot)
        return true;
    if (held >= 0) {
        failure_.Set(EBUSY, "drive %d already loaded from slot %d", drv, held);
        return LogFailed();
    }
    if (vslot_[slot].drive >= 0) {
        failure_.Set(EINVAL, "requested slot %d already loaded in drive %d", slot,
                     vslot_[slot].drive);
        return LogFailed();
    }
    if (vslot_[slot].empty()) {
        // Bareos goes on to its next volume, instead of failing the job, only when a failed
        // load says it in the words of mtx; Bacula fails the job on every failed load.
        failure_.Set(EINVAL,
                     "cannot load drive %d from empty slot %d (Source Element Address %d is "
                     "Empty)",
                     drv, slot, slot);
        return LogFailed();
    }
    drive_[drv].vs = slot;
    if (!CreateDriveSymlink(drv)) {
        drive_[drv].vs = -1;
        return LogFailed();
    }
    if (!SaveDriveState(drv)) {
        RemoveDriveSymlink(drv);
        drive_[drv].vs = -1;
        return LogFailed();
    }
    vslot_[slot].drive = drv;
    vlog.Notice("loaded drive %d from slot %d (%s)", drv, slot, SlotLabel(slot).c_str());
    return true;
}

bool DiskChanger::UnloadDrive(int drv) {
    if (!AcceptDrive(drv))
        return false;
    if (drive_[drv].empty())
        return true;
    if (!RemoveDriveSymlink(drv))
        return LogFailed();
    if (ValidSlot(drive_[drv].vs))
        vslot_[drive_[drv].vs].drive = -1;
    drive_[drv].vs = -1;
    if (!SaveDriveState(drv))
        return LogFailed();
    vlog.Notice("unloaded drive %d", drv);
    return true;
}

bool DiskChanger::CreateVolumes(int mag, int count, int start, const char* label_prefix,
                                const std::function<void(const std::string& label)>& starting) {
    if (mag < 0 || mag >= NumMagazines()) {
        failure_.Set(EINVAL, "invalid magazine");
        return LogFailed();
    }
    MagazineState& target = magazine_[mag];
    if (target.empty()) {
        failure_.Set(ENOENT, "magazine %d is not mounted%s%s", mag,
                     target.not_mounted_reason.empty() ? "" : ": ",
                     target.not_mounted_reason.c_str());
        return LogFailed();
    }
    bool derived = false;
    std::string prefix = VolumePrefix(conf_.storage_name, mag, label_prefix, derived);
    int total = count < 1 ? 1 : count;
    if (total > MAX_SLOT_NUMBER - target.num_slots) {
        failure_.Set(EINVAL, "cannot create %d volumes on magazine %d: a magazine holds at most %d",
                     total, mag, MAX_SLOT_NUMBER);
        return LogFailed();
    }
    // The bound holds for the whole changer: a magazine grown past the room left would be left
    // out of the next run entirely.
    long long held = 0;
    for (const MagazineState& m : magazine_)
        held += m.empty() ? 0 : m.num_slots;
    if (total > MAX_SLOT_NUMBER - held) {
        failure_.Set(EINVAL,
                     "cannot create %d volumes on magazine %d: the changer presents at most %d "
                     "slots, and its magazines hold %lld volumes",
                     total, mag, MAX_SLOT_NUMBER, held);
        return LogFailed();
    }
    std::vector<std::string> labels = PlanLabels(target, prefix, start, total);
    // A label is a file name in the magazine and a barcode for Bacula, which skips a volume whose
    // barcode is no volume name: checked for every label before a single file is made.
    if (const std::string* bad = FirstInvalidLabel(labels)) {
        failure_.Set(EINVAL,
                     "invalid volume label '%s': Bacula accepts only letters, digits, ':', '.', "
                     "'-' and '_', at most 127 of them%s",
                     Printable(*bad).c_str(),
                     derived ? " (the prefix comes from the storage resource name; give one "
                               "with -l)"
                             : "");
        return LogFailed();
    }
    for (size_t i = 0; i < labels.size(); ++i) {
        starting(labels[i]);
        if (!target.CreateVolume(labels[i])) {
            // Copied before the save, whose own failure must not replace the cause.
            failure_ = target.failure();
            if (i > 0)
                target.SaveAssignment(conf_.work_dir);
            return false;
        }
    }
    target.SaveAssignment(conf_.work_dir);
    created_ = labels;
    needs_update_ = true;
    vlog.Notice("%d volumes added to magazine %d", total, mag);
    return true;
}
