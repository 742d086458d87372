// SPDX-License-Identifier: GPL-3.0-or-later
#include "changerstate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kepttexts.h"
#include "loghandler.h"
#include "util.h"
#include "uuidlookup.h"

namespace {

const char* const DYNAMIC_CONF_KEYWORD = "max_used_slot";

// The dynamic configuration file in the work directory.
std::string DynamicConfPath(const std::string& work_dir) {
    std::string path;
    Format(path, "%s%sdynamic.conf", work_dir.c_str(), "/");
    return path;
}

// The state file of magazine mag in the work directory.
std::string BayStatePath(const std::string& work_dir, int mag) {
    std::string path;
    Format(path, "%s%sbay_state-%d", work_dir.c_str(), "/", mag);
    return path;
}

// The labels file of magazine mag in the work directory.
std::string BayLabelsPath(const std::string& work_dir, int mag) {
    std::string path;
    Format(path, "%s%sbay_labels-%d", work_dir.c_str(), "/", mag);
    return path;
}

// mountpoint + "/" + name.
std::string EntryPath(const std::string& dir, const char* name) {
    std::string path;
    Format(path, "%s%s%s", dir.c_str(), "/", name);
    return path;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directory part of an absolute path: "/" for an entry of the root directory.
std::string ParentDir(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// path with every symbolic link resolved; false when that fails (a dangling link, a loop).
bool RealPath(const std::string& path, std::string& real) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return false;
    real = resolved;
    free(resolved);
    return true;
}

// True when real (absolute, without links) lies on file system dev or on a file system mounted
// beneath one of dev's directories.
bool OnOrBeneath(const std::string& real, dev_t dev) {
    for (std::string dir = real;; dir = ParentDir(dir)) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && st.st_dev == dev)
            return true;
        if (dir == "/")
            return false;
    }
}

// How one entry of a magazine directory counts (see MagazineState::VolumeNames).
struct VolumeEntry {
    bool volume = false;
    bool link = false;  // the entry is a symbolic link
    std::string
        refusal;  // for an entry that is no volume, when that needs saying: RefusedName::why
    // For a link that is a volume: the checked file, without links, and its identity; and the
    // first problem of a directory on the way to it.
    std::string file;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string untrusted;
};

// The first directory between the magazine directory and target, a file in one of its
// subdirectories (from: where the part below the magazine directory begins), that someone
// other than owners could re-point; empty when there is none.
std::string SubdirectoryTrustProblem(const std::string& target, size_t from,
                                     const DirOwners& owners) {
    for (size_t slash = target.find('/', from); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
        std::string dir = target.substr(0, slash);
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0)
            return std::string();
        std::string why = DirectoryTrustProblem(dir, st, owners, false);
        if (!why.empty())
            return why;
    }
    return std::string();
}

// What the entries of one magazine directory are judged with.
struct MagazineScan {
    int dir_fd;                   // the directory, open
    const std::string& real_dir;  // its path without symbolic links
    const DirOwners& owners;      // who may own the directories volume links lead through
    uid_t uid;                    // the run's user, whom access() asks for
};

// Fills entry for the symbolic link name of the magazine directory: a volume, or the refusal.
void CheckVolumeLink(const MagazineScan& scan, const char* name, VolumeEntry& entry) {
    const std::string& real_dir = scan.real_dir;
    std::string target;
    if (!RealPath(JoinPath(real_dir, name), target)) {
        entry.refusal = "that leads nowhere";
        return;
    }
    // Compared with the slash: m0x/sub/f is outside m0.
    std::string inside = real_dir == "/" ? std::string("/") : real_dir + "/";
    struct stat st, dir_st;
    if (target.compare(0, inside.size(), inside) != 0) {
        entry.refusal = "that leads outside the magazine directory";
    } else if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
               access(target.c_str(), W_OK) != 0) {
        entry.refusal = "that leads to no regular file the changer may write";
    } else if (target.find('/', inside.size()) == std::string::npos) {
        entry.refusal =
            "to another file of the magazine directory, which would give that file two slots";
    } else if (fstat(scan.dir_fd, &dir_st) != 0 || st.st_dev != dir_st.st_dev) {
        entry.refusal = "that leads to another file system";
    } else if (st.st_nlink > 1) {
        Format(entry.refusal, "to a file with %lu hard links, which could give it several slots",
               (unsigned long)st.st_nlink);
    } else {
        entry.volume = true;
        entry.file = target;
        entry.dev = st.st_dev;
        entry.ino = st.st_ino;
        entry.untrusted = SubdirectoryTrustProblem(target, inside.size(), scan.owners);
    }
}

// True when name holds a byte below 0x20 or 0x7f, which would reach terminals and the log raw.
bool HasControlByte(const char* name) {
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
        if (*p < 0x20 || *p == 0x7f)
            return true;
    }
    return false;
}

// True when the run may write the regular file name, of status stx. A file of the run's own user
// with the owner's write permission is writable whatever its ACL, unless it is immutable; that
// spares access() for nearly every volume, one system call in two of a magazine's scan.
bool MayWrite(const MagazineScan& scan, const char* name, const struct statx& stx) {
    if (stx.stx_uid == scan.uid && (stx.stx_mode & S_IWUSR) &&
        !(stx.stx_attributes & STATX_ATTR_IMMUTABLE))
        return true;
    return faccessat(scan.dir_fd, name, W_OK, 0) == 0;
}

// Classifies entry name of the scanned magazine directory; d_type as readdir gave it.
VolumeEntry ClassifyVolumeEntry(const MagazineScan& scan, const char* name, unsigned char d_type) {
    VolumeEntry entry;
    // The type readdir reports spares the stat of entries that cannot be volumes; names are
    // looked up from the open directory, sparing a walk of the magazine's path for each of its
    // thousands of entries.
    struct statx stx;
    if (d_type == DT_UNKNOWN || d_type == DT_REG) {
        if (statx(scan.dir_fd, name, AT_SYMLINK_NOFOLLOW,
                  STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID, &stx) != 0)
            return entry;
        d_type = S_ISREG(stx.stx_mode) ? DT_REG : S_ISLNK(stx.stx_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (d_type == DT_REG) {
        if (!MayWrite(scan, name, stx))
            return entry;
        entry.volume = stx.stx_nlink == 1;
        if (!entry.volume) {
            Format(entry.refusal,
                   "is a file with %lu hard links, which could give it several slots",
                   (unsigned long)stx.stx_nlink);
        }
    } else if (d_type == DT_LNK) {
        entry.link = true;
        CheckVolumeLink(scan, name, entry);
    }
    if (entry.volume && HasControlByte(name)) {
        entry = VolumeEntry();
        entry.refusal = "holds a control character";
    }
    return entry;
}

// True when name is prefix followed by one or more decimal digits.
bool IsPrefixAndDigits(const char* name, const char* prefix) {
    size_t plen = strlen(prefix);
    if (strncmp(name, prefix, plen) != 0 || name[plen] == '\0')
        return false;
    for (const char* p = name + plen; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

// A state file of the work directory: dynamic.conf, console_pending, bay_state-N, bay_labels-N
// or drive_state-N.
bool IsStateFileName(const std::string& name) {
    return name == "dynamic.conf" || name == "console_pending" || name == "ejected" ||
           IsPrefixAndDigits(name.c_str(), "bay_state-") ||
           IsPrefixAndDigits(name.c_str(), "bay_labels-") ||
           IsPrefixAndDigits(name.c_str(), "drive_state-");
}

}  // namespace

void RemoveAbandonedTempFiles(const std::string& work_dir) {
    std::vector<std::string> names;
    {
        DirPtr dir(opendir(work_dir.c_str()));
        if (!dir)
            return;
        std::string base;
        while (struct dirent* de = readdir(dir.get())) {
            if (IsReplaceTempName(de->d_name, base) && IsStateFileName(base))
                names.push_back(de->d_name);
        }
    }
    for (const std::string& name : names) {
        std::string path = EntryPath(work_dir, name.c_str());
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0)
            vlog.Warning("WARNING! removed %s, left behind by an interrupted run", name.c_str());
    }
}

namespace {

// A name that stays a file directly inside its directory.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Names the old-layout conversion deletes after moving the drive files back; a volume moved
// to one of them would be destroyed.
bool IsConversionFileName(const std::string& name) {
    return name == "index" || IsPrefixAndDigits(name.c_str(), "loaded");
}

// Renames from to to without ever replacing an existing to: 0 or the errno value (EEXIST when
// to exists).
Errno RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP)
        return e;
    // The file system cannot rename exclusively (vfat on older kernels, some network file
    // systems): test first. Runs are serialised by the command mutex, so only another program
    // writing the magazine could slip in between.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    if (rename(from.c_str(), to.c_str()) != 0)
        return errno;
    return 0;
}

// Value of a numeric state file field read like strtol; false unless it begins with a digit.
// A value beyond the range of long comes back as LONG_MAX, which every bound rejects.
bool ParseNumberField(const std::string& field, long& value) {
    if (field.empty() || field[0] < '0' || field[0] > '9')
        return false;
    value = strtol(field.c_str(), nullptr, 10);
    return true;
}

// One label's share of a magazine's digest: FNV-1a, with a final mix so that the shares of
// similar labels (Weekly-0000, Weekly-0001) differ in every bit before they are added up.
uint64_t LabelHash(const std::string& label) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : label) {
        h ^= c;
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// The digest field of a state file: exactly 16 hexadecimal digits.
bool ParseDigestField(const std::string& field, uint64_t& digest) {
    if (field.size() != 16 || field.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    digest = strtoull(field.c_str(), nullptr, 16);
    return true;
}

// Resolves the magazine directory path, component by component. A symbolic link on the way must
// lead to a directory on its own file system or on one mounted beneath it: a link on a removable
// disk cannot lead back to the host's files, while an administrator's link on the host may lead
// down onto the disk. kMounted with real set to the path without links (which Mount checks
// further); kNotPresent when the path does not lead to an existing entry; kFailed with why set
// when a link is refused.
MountResult ResolveMagazineDir(const std::string& path, std::string& real, std::string& why) {
    std::string at = "/";
    if (path.empty() || (path[0] != '/' && !RealPath(".", at)))
        return MountResult::kNotPresent;
    size_t pos = 0;
    for (std::string comp; NextPathComponent(path, pos, comp);) {
        // at holds no link, so its parent is found by name.
        if (comp == "..") {
            at = ParentDir(at);
            continue;
        }
        std::string next = JoinPath(at, comp);
        struct stat st;
        if (lstat(next.c_str(), &st) != 0)
            return MountResult::kNotPresent;
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        std::string target;
        struct stat dir_st, target_st;
        if (!RealPath(next, target) || stat(at.c_str(), &dir_st) != 0 ||
            stat(target.c_str(), &target_st) != 0)
            return MountResult::kNotPresent;
        if (target_st.st_dev != dir_st.st_dev && !OnOrBeneath(target, dir_st.st_dev)) {
            Format(why, "the symbolic link %s leads off its file system to %s", next.c_str(),
                   target.c_str());
            return MountResult::kFailed;
        }
        at = target;
    }
    real = at;
    return MountResult::kMounted;
}

}  // namespace

void DynamicConfig::SaveHighestSlot(const std::string& work_dir) {
    if (max_slot <= 9)
        max_slot = 10;
    std::string line;
    Format(line, "max_used_slot=%d\n", max_slot);
    bool open_failed = false;
    Errno e = ReplaceFile(DynamicConfPath(work_dir), line, open_failed);
    if (e) {
        if (open_failed) {
            vlog.Error("ERROR! cannot open dynamic.conf file for writing (errno=%d)", e);
        } else {
            vlog.Error("ERROR! i/o error writing dynamic.conf file (errno=%d)", e);
        }
        return;
    }
    vlog.Info("saved dynamic configuration (max used slot: %d)", max_slot);
}

void DynamicConfig::ReadHighestSlot(const std::string& work_dir) {
    if (max_slot <= 9)
        max_slot = 10;
    std::string path = DynamicConfPath(work_dir);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    FilePtr fs;
    Errno e = OpenForRead(path.c_str(), fs);
    if (e != 0) {
        vlog.Error("ERROR! cannot open dynamic.conf file for restore (errno=%d)", e);
        return;
    }
    std::string line;
    e = ReadFirstLine(fs.get(), line);
    fs.reset();
    if (e) {
        vlog.Error("ERROR! i/o error reading dynamic.conf file (errno=%d)", e);
        return;
    }
    RemoveEOL(line);
    Strip(line);
    if (CaseFind(line, DYNAMIC_CONF_KEYWORD, 0) != 0)
        return;
    long value = line.size() > 14 ? strtol(line.c_str() + 14, nullptr, 10) : 0;
    if (value > MAX_SLOT_NUMBER) {
        vlog.Warning("WARNING! dynamic.conf file has invalid max used slot, deleting it");
        unlink(path.c_str());
        return;
    }
    max_slot = value <= 9 ? 10 : (int)value;
}

void MagazineState::clear() {
    num_slots = 0;
    start_slot = 0;
    label_digest = 0;
    mountpoint.clear();
    real_dir.clear();
    not_mounted_reason.clear();
    mslot.clear();
    refused.clear();
    failure_.clear();
    ejected_dir.clear();
}

void MagazineState::MarkEjected() {
    std::string dir = real_dir;
    clear();
    ejected_dir = dir;
    not_mounted_reason =
        "ejected; it counts as present again once its disk is mounted anew, or after 'refresh "
        "--force'";
}

void MagazineState::SetNumber(int mag, const std::string& configured) {
    number = mag;
    config_string = configured;
    clear();
}

bool MagazineState::LogFailed() const {
    LogFailure(failure_);
    return false;
}

bool MagazineState::SaveAssignment(const std::string& work_dir) {
    if (number < 0) {
        failure_.SetWithErrno(EINVAL, "cannot save state of invalid magazine %d", number);
        return LogFailed();
    }
    std::string path = BayStatePath(work_dir, number);
    // A magazine without slots (left out, or given new volumes before its first placement) has
    // no assignment to keep; a start of 0 would read as a damaged file.
    if (mountpoint.empty() || mslot.empty() || start_slot < 1) {
        unlink(path.c_str());
        // The labels of a magazine that is gone are kept for the run that tells Bacula.
        if (!mountpoint.empty())
            unlink(BayLabelsPath(work_dir, number).c_str());
        return true;
    }
    SaveLabels(work_dir);
    std::string line;
    // Earlier versions read the first three fields and ignore the digest after them.
    Format(line, "%s,%d,%d,%016llx\n", config_string.c_str(), num_slots, start_slot,
           (unsigned long long)label_digest);
    bool open_failed = false;
    Errno e = ReplaceFile(path, line, open_failed);
    if (e) {
        // The file differs from what this run assigned and reports to Bacula: kept, it would
        // hand the next run an assignment Bacula no longer has, while without it the next run
        // places the magazine anew and asks for an update.
        unlink(path.c_str());
        if (open_failed) {
            failure_.SetWithErrno(e, "cannot open magazine %d state file for writing", number);
        } else {
            failure_.SetWithErrno(e, "cannot write to magazine %d state file", number);
        }
        return LogFailed();
    }
    vlog.Info("saved state of magazine %d", number);
    return true;
}

void MagazineState::SaveLabels(const std::string& work_dir) {
    std::string path = BayLabelsPath(work_dir, number);
    bool same =
        prev_digest_known && prev_label_digest == label_digest && prev_num_slots == num_slots;
    struct stat st;
    if (same && stat(path.c_str(), &st) == 0)
        return;
    std::string line;
    for (const MagazineSlot& ms : mslot) {
        // Bacula knows no other names, and a valid one holds no blank.
        if (!IsVolumeName(ms.label))
            continue;
        if (!line.empty())
            line += ' ';
        line += ms.label;
    }
    line += '\n';
    Errno e = ReplaceFile(path, line);
    if (e)
        vlog.Warning("WARNING! cannot write magazine %d labels file (errno=%d)", number, e);
}

std::vector<std::string> MagazineState::TakeDepartedLabels(const std::string& work_dir) {
    std::vector<std::string> labels;
    std::string path = BayLabelsPath(work_dir, number);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return labels;
    FilePtr fs;
    std::string line;
    Errno e = OpenForRead(path.c_str(), fs);
    if (e == 0)
        e = ReadFirstLine(fs.get(), line);
    if (e != 0) {
        vlog.Error("ERROR! cannot read magazine %d labels file (errno=%d)", number, e);
        return labels;
    }
    fs.reset();
    unlink(path.c_str());
    RemoveEOL(line);
    size_t pos = 0;
    while (pos < line.size() && (int)labels.size() < MAX_DEPARTED_VOLUMES) {
        size_t end = line.find(' ', pos);
        std::string label =
            line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (IsVolumeName(label))
            labels.push_back(label);
        pos = end == std::string::npos ? line.size() : end + 1;
    }
    return labels;
}

bool MagazineState::ReadAssignment(const std::string& work_dir) {
    if (number < 0) {
        failure_.SetWithErrno(EINVAL, "cannot restore state of invalid magazine %d", number);
        return LogFailed();
    }
    clear();
    prev_num_slots = 0;
    prev_start_slot = 0;
    prev_label_digest = 0;
    prev_digest_known = false;
    std::string path = BayStatePath(work_dir, number);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return true;
    FilePtr fs;
    Errno e = OpenForRead(path.c_str(), fs);
    if (e != 0) {
        failure_.SetWithErrno(e, "cannot open magazine %d state file for reading", number);
        return LogFailed();
    }
    std::string line;
    e = ReadFirstLine(fs.get(), line);
    fs.reset();
    if (e) {
        failure_.SetWithErrno(e, "error reading magazine %d state file", number);
        return LogFailed();
    }
    RemoveEOL(line);
    Strip(line);
    ParseStateLine(path, line);
    return true;
}

void MagazineState::DiscardStateFile(const std::string& path, const char* fmt) {
    vlog.Warning(fmt, number);
    unlink(path.c_str());
}

void MagazineState::ParseStateLine(const std::string& path, const std::string& line) {
    std::string field[4];
    int count = 0;
    size_t pos = 0;
    // The magazine string is written as configured, so it may hold commas, quotes or runs of
    // blanks that a comma-separated reading would change: a line that starts with it is read on
    // from there.
    std::string lead = config_string + ",";
    if (line.compare(0, lead.size(), lead) == 0) {
        field[count++] = config_string;
        pos = lead.size();
    }
    while (count < 4 && ParseCSV(field[count], line, pos) == CsvToken::kField)
        ++count;

    if (count < 1) {
        DiscardStateFile(path, "WARNING! magazine %d state file was empty, deleting it");
        return;
    }
    if (field[0] != config_string) {
        unlink(path.c_str());
        return;
    }
    if (count < 2) {
        DiscardStateFile(path, "WARNING! magazine %d state file corrupt, deleting it");
        return;
    }
    long num = 0;
    if (!ParseNumberField(field[1], num) || num < 0 || num > MAX_SLOT_NUMBER) {
        DiscardStateFile(path,
                         "WARNING! magazine %d state file has invalid number of slots field, "
                         "deleting it");
        return;
    }
    if (count < 3) {
        DiscardStateFile(path, "WARNING! magazine %d state file corrupt, deleting it");
        return;
    }
    long start = 0;
    // The range must end within the bound too, or the changer would grow the slot array to it.
    if (!ParseNumberField(field[2], start) || start <= 0 || start > MAX_SLOT_NUMBER ||
        start + num - 1 > MAX_SLOT_NUMBER) {
        DiscardStateFile(path,
                         "WARNING! magazine %d state file has invalid virtual slot assignment "
                         "field, deleting it");
        return;
    }
    prev_num_slots = (int)num;
    prev_start_slot = (int)start;
    // A file without a valid digest keeps its slots; the caller asks Bacula to check them once.
    prev_digest_known = count >= 4 && ParseDigestField(field[3], prev_label_digest);
    vlog.Info("restored state of magazine %d", number);
}

void MagazineState::UpdateMagazineFormat() {
    std::vector<std::string> drive_names;
    {
        DirPtr dir(opendir(real_dir.c_str()));
        if (!dir)
            return;
        // Collected first: renaming while reading could make readdir return a moved file again.
        while (struct dirent* de = readdir(dir.get())) {
            if (IsPrefixAndDigits(de->d_name, "drive") &&
                IsRegularFile(EntryPath(real_dir, de->d_name))) {
                drive_names.push_back(de->d_name);
            }
        }
    }
    for (const std::string& name : drive_names) {
        long num = strtol(name.c_str() + 5, nullptr, 10);
        // No loaded file name can carry a number beyond int.
        if (num > INT_MAX)
            continue;
        RestoreDriveFile(name, (int)num);
    }

    DirPtr dir(opendir(real_dir.c_str()));
    if (dir) {
        while (struct dirent* de = readdir(dir.get())) {
            if (!IsPrefixAndDigits(de->d_name, "loaded"))
                continue;
            std::string path = EntryPath(real_dir, de->d_name);
            if (IsRegularFile(path))
                unlink(path.c_str());
        }
        dir.reset();
    }
    unlink(EntryPath(real_dir, "index").c_str());
    vlog.Warning(TEXT_MAGAZINE_CONVERTED, number);
}

void MagazineState::RestoreDriveFile(const std::string& drive_name, int num) {
    std::string loaded;
    Format(loaded, "%s%sloaded%d", real_dir.c_str(), "/", num);
    FilePtr fs;
    Errno e = OpenForRead(loaded.c_str(), fs);
    if (e != 0) {
        failure_.SetWithErrno(e, "failed to find loaded%d file when updating magazine %d", num,
                              number);
        LogFailure(failure_);
        return;
    }
    std::string name;
    bool got_line = ReadLine(name, fs.get()) != nullptr;
    fs.reset();
    if (!got_line) {
        failure_.Set(EINVAL, "loaded%d file empty when updating magazine %d", num, number);
        LogFailure(failure_);
        return;
    }
    RemoveEOL(name);
    Strip(name);
    // The stored name comes from the magazine and is not trusted: it must stay a file in this
    // directory, must not be a file the conversion deletes next, and must not replace a file.
    if (!IsPlainFileName(name) || IsConversionFileName(name) ||
        RenameNoReplace(EntryPath(real_dir, drive_name.c_str()),
                        EntryPath(real_dir, name.c_str())) != 0) {
        failure_.Set(EINVAL, "unable to rename 'drive%d' on magazine %d", num, number);
        LogFailure(failure_);
    }
}

MountResult MagazineState::ResolveMountpoint() {
    UuidResult found = MagazineDirectory(config_string, mountpoint);
    if (found.status == UuidStatus::kUnknown || found.status == UuidStatus::kNotMounted) {
        Format(not_mounted_reason,
               found.status == UuidStatus::kUnknown ? "no file system with UUID %s is known"
                                                    : "the file system with UUID %s is not mounted",
               config_string.c_str() + 5);
        return MountResult::kNotPresent;
    }
    if (found.status != UuidStatus::kFound) {
        failure_.Set(found.err, "system error determining mountpoint from UUID");
        LogFailure(failure_);
        not_mounted_reason = failure_.message();
        return MountResult::kFailed;
    }
    return MountResult::kMounted;
}

MountResult MagazineState::Unmount(MountResult result) {
    mountpoint.clear();
    real_dir.clear();
    return result;
}

MountResult MagazineState::Distrust(const std::string& why) {
    failure_.Set(EPERM, "magazine %d not used: %s", number, why.c_str());
    LogFailure(failure_);
    not_mounted_reason = why;
    return Unmount(MountResult::kFailed);
}

MountResult MagazineState::CheckMagazineDir(const DirOwners& owners) {
    std::string why;
    MountResult result = ResolveMagazineDir(mountpoint, real_dir, why);
    if (result == MountResult::kFailed) {
        // The directory may be a disk's link onto the host's files: nothing there is ours.
        failure_.Set(EXDEV, "magazine %d not used: %s", number, why.c_str());
        LogFailure(failure_);
        not_mounted_reason = why;
        return Unmount(MountResult::kFailed);
    }
    // Also for a directory that is missing: whoever could make it could plant volumes.
    why = PathTrustProblem(mountpoint, owners);
    if (!why.empty())
        return Distrust(why);
    if (result == MountResult::kNotPresent) {
        Format(not_mounted_reason, "%s does not exist", mountpoint.c_str());
        return Unmount(MountResult::kNotPresent);
    }
    if (access(real_dir.c_str(), W_OK) != 0) {
        // The reason tells a disk mounted read-only from a directory of the wrong owner.
        int e = errno;
        failure_.Set(e, "no write access to directory %s: %s", mountpoint.c_str(), strerror(e));
        vlog.Error("%s", failure_.message());
        not_mounted_reason = failure_.message();
        return Unmount(MountResult::kNoWriteAccess);
    }
    return MountResult::kMounted;
}

MountResult MagazineState::Mount(const DirOwners& owners, bool convert_old_layout) {
    clear();
    MountResult result = ResolveMountpoint();
    if (result == MountResult::kMounted)
        result = CheckMagazineDir(owners);
    if (result != MountResult::kMounted)
        return result;
    std::string index = EntryPath(real_dir, "index");
    struct stat st;
    if (convert_old_layout && lstat(index.c_str(), &st) == 0)
        UpdateMagazineFormat();

    // O_NOFOLLOW: the directory checked above, not a link put in its place since.
    DirPtr dir;
    int dir_fd = open(real_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd >= 0) {
        dir.reset(fdopendir(dir_fd));
        if (!dir)
            close(dir_fd);
    }
    if (!dir) {
        int e = errno;
        failure_.SetWithErrno(e, "cannot open directory '%s'", mountpoint.c_str());
        LogFailure(failure_);
        if (e == ENOTDIR)
            Format(not_mounted_reason, "%s is not a directory", mountpoint.c_str());
        else
            not_mounted_reason = failure_.message();
        if (e == ENOENT || e == ENOTDIR || e == ELOOP)
            return Unmount(MountResult::kNotPresent);
        return Unmount(e == EACCES ? MountResult::kNoWriteAccess : MountResult::kFailed);
    }
    std::map<std::string, std::string> links;
    std::string untrusted;
    std::vector<std::string> names = VolumeNames(dir.get(), owners, links, untrusted);
    dir.reset();
    if (!untrusted.empty()) {
        refused.clear();
        return Distrust(untrusted);
    }
    LogRefusedNames();
    label_digest = LabelDigest(names);
    // Filled in place: the labels move over instead of being copied twice per volume.
    mslot.resize(names.size());
    for (size_t k = 0; k < names.size(); ++k) {
        auto link = links.find(names[k]);
        if (link != links.end())
            mslot[k].file = link->second;
        mslot[k].label.swap(names[k]);
    }
    num_slots = (int)mslot.size();
    return MountResult::kMounted;
}

std::vector<std::string> MagazineState::VolumeNames(DIR* dir, const DirOwners& owners,
                                                    std::map<std::string, std::string>& links,
                                                    std::string& untrusted) {
    std::vector<std::string> names;
    // The file each volume link leads to; links are few beside the plain files.
    std::map<std::string, std::pair<dev_t, ino_t>> link_files;
    const MagazineScan scan{dirfd(dir), real_dir, owners, getuid()};
    while (struct dirent* de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        VolumeEntry entry = ClassifyVolumeEntry(scan, de->d_name, de->d_type);
        if (!entry.refusal.empty())
            refused.push_back(RefusedName{de->d_name, entry.refusal, entry.link});
        if (!entry.volume)
            continue;
        if (!entry.untrusted.empty() && untrusted.empty()) {
            Format(untrusted, "%s, and the volume link '%s' leads through it",
                   entry.untrusted.c_str(), Printable(de->d_name).c_str());
        }
        names.push_back(de->d_name);
        if (!entry.file.empty()) {
            links[de->d_name] = entry.file;
            link_files[de->d_name] = std::make_pair(entry.dev, entry.ino);
        }
    }
    // std::string compares bytes as unsigned char: B10 before B9, upper case before lower.
    std::sort(names.begin(), names.end());
    if (!link_files.empty())
        names = OneNamePerFile(std::move(names), link_files, links);
    std::sort(refused.begin(), refused.end(),
              [](const RefusedName& a, const RefusedName& b) { return a.name < b.name; });
    // More volumes than the changer has slots for could never be presented; the ones past the
    // bound in byte order are left out, so the others keep stable numbers.
    if (names.size() > (size_t)MAX_SLOT_NUMBER) {
        vlog.Error(
            "ERROR! magazine %d: %zu of its %zu volumes are left out: the changer presents at most "
            "%d slots, which the first %d in byte order take",
            number, names.size() - MAX_SLOT_NUMBER, names.size(), MAX_SLOT_NUMBER, MAX_SLOT_NUMBER);
        names.resize(MAX_SLOT_NUMBER);
    }
    return names;
}

std::vector<std::string> MagazineState::OneNamePerFile(
    std::vector<std::string> names, const std::map<std::string, std::pair<dev_t, ino_t>>& files,
    std::map<std::string, std::string>& links) {
    std::map<std::pair<dev_t, ino_t>, std::string> first;
    std::vector<std::string> kept;
    kept.reserve(names.size());
    for (std::string& name : names) {
        auto file = files.find(name);
        if (file != files.end()) {
            auto seen = first.emplace(file->second, name);
            if (!seen.second) {
                refused.push_back(RefusedName{name,
                                              "to the same file as '" +
                                                  Printable(seen.first->second) +
                                                  "', which would give that file two slots",
                                              true});
                links.erase(name);
                continue;
            }
        }
        kept.push_back(std::move(name));
    }
    return kept;
}

void MagazineState::LogRefusedNames() const {
    for (const RefusedName& r : refused) {
        if (r.link) {
            vlog.Error("WARNING! magazine %d: '%s' is a symbolic link %s, so it is not a volume",
                       number, Printable(r.name).c_str(), r.why.c_str());
        } else {
            vlog.Error("WARNING! magazine %d: '%s' %s, so it is not a volume", number,
                       Printable(r.name).c_str(), r.why.c_str());
        }
    }
}

uint64_t LabelDigest(const std::vector<std::string>& labels) {
    // A sum does not depend on the order, so volumes that CreateVolume appends and the next
    // Mount's sorted list give the same digest.
    uint64_t digest = 0;
    for (const std::string& label : labels)
        digest += LabelHash(label);
    return digest;
}

const char* MagazineState::GetVolumeLabel(int ms) const {
    if (ms < 0 || ms >= (int)mslot.size())
        return "";
    return mslot[ms].label.c_str();
}

std::string MagazineState::GetVolumeFile(int ms) const {
    if (ms < 0 || ms >= (int)mslot.size())
        return std::string();
    return mslot[ms].file.empty() ? JoinPath(real_dir, mslot[ms].label) : mslot[ms].file;
}

bool MagazineState::VolumeExists(const std::string& label) {
    failure_.Set(EEXIST, "volume %s already exists on magazine %d", label.c_str(), number);
    return false;
}

bool MagazineState::CreateVolume(const std::string& label) {
    if (mountpoint.empty() || real_dir.empty()) {
        failure_.Set(ENODEV, "magazine %d is not mounted%s%s", number,
                     not_mounted_reason.empty() ? "" : ": ", not_mounted_reason.c_str());
        vlog.Error(TEXT_VOLUME_NOT_CREATED, failure_.message());
        return false;
    }
    if (!IsPlainFileName(label) || HasControlByte(label.c_str())) {
        failure_.Set(EINVAL, "invalid volume label '%s' for magazine %d", Printable(label).c_str(),
                     number);
        vlog.Error(TEXT_VOLUME_NOT_CREATED, failure_.message());
        return false;
    }
    std::string path = EntryPath(real_dir, label.c_str());
    struct stat st;
    // lstat: a dangling symbolic link is a taken name, not a way to create a file elsewhere.
    int lstat_err = lstat(path.c_str(), &st) == 0 ? EEXIST : errno;
    if (lstat_err == EEXIST) {
        return VolumeExists(label);
    }
    if (lstat_err != ENOENT) {
        failure_.SetWithErrno(lstat_err, "error %d accessing volumes on magazine %d", lstat_err,
                              number);
        vlog.Error(TEXT_VOLUME_NOT_CREATED, failure_.message());
        return false;
    }
    // O_EXCL: a file or symbolic link that appeared since the test is never truncated or
    // written through; O_NOFOLLOW keeps a link from being followed also where O_EXCL is not
    // honoured (old NFS).
    UniqueFd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640));
    int e = 0;
    if (!fd.valid()) {
        e = errno;
        if (e == EEXIST) {
            return VolumeExists(label);
        }
    } else if ((e = fchmod(fd.get(), 0640) == 0 ? 0 : errno) != 0 || (e = fd.Close()) != 0) {
        // A volume holds a backup: 0640 whatever the umask, as nobody else may alter it.
        // Not a usable volume: leave no file the next mount would list.
        unlink(path.c_str());
    }
    if (e) {
        failure_.SetWithErrno(e, "error %d creating volume on magazine %d", e, number);
        vlog.Error(TEXT_VOLUME_NOT_CREATED, failure_.message());
        return false;
    }
    MagazineSlot ms;
    ms.label = label;
    mslot.push_back(ms);
    ++num_slots;
    label_digest += LabelHash(label);
    vlog.Notice("created volume '%s' on magazine %d (%s)", label.c_str(), number,
                config_string.c_str());
    return true;
}
