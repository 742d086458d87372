// SPDX-License-Identifier: GPL-3.0-or-later
#include "ejected.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "loghandler.h"
#include "util.h"

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace {

// The first line of the record; one line per magazine follows: device, inode and mount id in
// decimal, a tab, the magazine string (which holds no line end, as the configuration has none).
const char* const EJECTED_HEADER = "trovadex ejected 1";

// Largest record read: far more magazines than a changer has.
const size_t MAX_EJECTED_BYTES = 1 << 20;

std::string EjectedPath(const std::string& work_dir) {
    return work_dir + "/ejected";
}

// One line of the record into m; false when it is not one.
bool ParseEjectedLine(const std::string& line, EjectedMagazine& m) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab + 1 >= line.size())
        return false;
    unsigned long long dev = 0, ino = 0, mnt = 0;
    char end = 0;
    std::string ids = line.substr(0, tab);
    if (sscanf(ids.c_str(), "%llu %llu %llu%c", &dev, &ino, &mnt, &end) != 3)
        return false;
    m.id = {dev, ino, mnt};
    m.config_string = line.substr(tab + 1);
    return true;
}

// Reads the record's text into text: false when there is none or it cannot be read (logged).
bool ReadRecordText(const std::string& path, std::string& text) {
    FilePtr fs;
    Errno e = OpenForRead(path.c_str(), fs);
    if (e != 0) {
        if (e != ENOENT)
            vlog.Error("ERROR! cannot read %s (errno=%d)", path.c_str(), e);
        return false;
    }
    e = ReadToEnd(fileno(fs.get()), text, MAX_EJECTED_BYTES);
    if (e != 0) {
        vlog.Error("ERROR! cannot read %s (errno=%d)", path.c_str(), e);
        return false;
    }
    return true;
}

}  // namespace

Errno ReadDirIdentity(const std::string& dir, DirIdentity& id, bool* mount_root) {
    struct statx stx;
    // The unique mount id where the kernel has it (6.8 on): the short one is handed out again
    // once a mount is gone, so a disk mounted anew may get the id it had.
    unsigned mask = STATX_INO | STATX_MNT_ID | STATX_MNT_ID_UNIQUE;
    if (statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, mask, &stx) != 0)
        return errno;
    id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    id.ino = stx.stx_ino;
    id.mnt_id = (stx.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) ? stx.stx_mnt_id : 0;
    if (mount_root != nullptr)
        *mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return 0;
}

std::vector<EjectedMagazine> ReadEjected(const std::string& work_dir) {
    std::vector<EjectedMagazine> ejected;
    std::string path = EjectedPath(work_dir);
    std::string text;
    if (!ReadRecordText(path, text))
        return ejected;
    // The header, then one line per magazine; every line ends in a line feed.
    size_t lf = text.find('\n');
    bool valid = text.size() < MAX_EJECTED_BYTES && !text.empty() && text.back() == '\n' &&
                 text.compare(0, lf, EJECTED_HEADER) == 0;
    for (size_t pos = lf + 1; valid && pos < text.size(); pos = text.find('\n', pos) + 1) {
        EjectedMagazine m;
        valid = ParseEjectedLine(text.substr(pos, text.find('\n', pos) - pos), m);
        if (valid)
            ejected.push_back(m);
    }
    if (!valid) {
        vlog.Error("WARNING! deleting damaged record of ejected magazines %s", path.c_str());
        unlink(path.c_str());
        ejected.clear();
    }
    return ejected;
}

bool WriteEjected(const std::string& work_dir, const std::vector<EjectedMagazine>& ejected,
                  Failure* failure) {
    std::string path = EjectedPath(work_dir);
    if (ejected.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            int e = errno;
            failure->Set(e, "cannot delete %s (errno=%d)", path.c_str(), e);
            LogFailure(*failure);
            return false;
        }
        return true;
    }
    std::string text = std::string(EJECTED_HEADER) + "\n";
    for (const EjectedMagazine& m : ejected) {
        std::string line;
        Format(line, "%" PRIu64 " %" PRIu64 " %" PRIu64 "\t", m.id.dev, m.id.ino, m.id.mnt_id);
        text += line + m.config_string + "\n";
    }
    Errno e = ReplaceFile(path, text);
    if (e != 0) {
        failure->Set(e, "cannot write %s (errno=%d)", path.c_str(), e);
        LogFailure(*failure);
        return false;
    }
    return true;
}

bool RecordEjected(const std::string& work_dir, const std::string& config_string,
                   const DirIdentity& id, Failure* failure) {
    std::vector<EjectedMagazine> ejected = ReadEjected(work_dir);
    std::vector<EjectedMagazine> kept;
    for (const EjectedMagazine& m : ejected) {
        if (m.config_string != config_string)
            kept.push_back(m);
    }
    kept.push_back({config_string, id});
    return WriteEjected(work_dir, kept, failure);
}
