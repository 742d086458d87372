// SPDX-License-Identifier: GPL-3.0-or-later
// Magazines an operator ejected that are still there: they count as absent until their directory
// is another one (the disk mounted again, the directory replaced) or a forced refresh.
#ifndef TROVADEX_EJECTED_H
#define TROVADEX_EJECTED_H

#include <cstdint>

#include "failure.h"
#include "text.h"

// Which directory a magazine is at the moment: its file system, its inode and the mount it is
// reached through. Mounting a disk again gives another mount, replacing the directory another
// inode.
struct DirIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t mnt_id = 0;  // 0 on a kernel that does not tell it

    bool operator==(const DirIdentity& b) const {
        return dev == b.dev && ino == b.ino && mnt_id == b.mnt_id;
    }
};

// The identity of the directory dir, without following a final symbolic link; mount_root, when
// given, tells whether dir is the root of a mount. 0, or the errno value.
Errno ReadDirIdentity(const std::string& dir, DirIdentity& id, bool* mount_root = nullptr);

// One ejected magazine: the magazine string as configured and its directory's identity then.
struct EjectedMagazine {
    std::string config_string;
    DirIdentity id;
};

// The magazines recorded in <work_dir>/ejected; a damaged record is deleted with a warning.
// Callers hold the command lock.
std::vector<EjectedMagazine> ReadEjected(const std::string& work_dir);
// Replaces the record in work_dir atomically with ejected, or deletes it when ejected is empty;
// false on failure, recorded in failure (code: the errno value) and logged. Callers hold the
// command lock.
bool WriteEjected(const std::string& work_dir, const std::vector<EjectedMagazine>& ejected,
                  Failure* failure);
// Adds the magazine config_string, at the directory of identity id, to the record in work_dir,
// in place of an earlier entry for it; fails as WriteEjected. Callers hold the command lock.
bool RecordEjected(const std::string& work_dir, const std::string& config_string,
                   const DirIdentity& id, Failure* failure);

#endif
