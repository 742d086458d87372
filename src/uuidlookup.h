// SPDX-License-Identifier: GPL-3.0-or-later
// Mount point lookup for magazines given by file-system UUID.
#ifndef TROVADEX_UUIDLOOKUP_H
#define TROVADEX_UUIDLOOKUP_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "failure.h"

// What a UUID lookup, or a step of it, found.
enum class UuidStatus {
    kFound,        // the devices, or the mount point
    kUnknown,      // no file system with that UUID is known
    kNotMounted,   // the file system is known but not mounted
    kSystemError,  // the lookup failed; UuidResult::err says why
};

// The answer of a UUID lookup or of a step of it.
struct UuidResult {
    UuidStatus status;
    Errno err;  // the errno value of a kSystemError, else 0

    bool operator==(const UuidResult& other) const {
        return status == other.status && err == other.err;
    }
};

// kFound with the mount directory of the file system uuid_str in mountp (at most mountp_sz
// bytes, the terminator included); kUnknown when no file system with that UUID is known;
// kNotMounted when it is known but not mounted; kSystemError, logged, otherwise (EINVAL for
// arguments it cannot answer). UUIDs are compared ignoring case. Of several mounts the first
// mount of the file system's root directory in the mount table is taken, so a bind mount of a
// subdirectory never is. libblkid and libmount are loaded at the first call; ELIBACC when they
// cannot be.
UuidResult GetMountpointFromUUID(char* mountp, size_t mountp_sz, const char* uuid_str);

// Whether configured, a magazine as the configuration names it, is a file system's UUID
// ("UUID:<uuid>", in any case).
bool IsUuidMagazine(const std::string& configured);

// The directory the magazine configured names now, in dir: configured itself, or where the file
// system of its UUID is mounted (both kFound); else GetMountpointFromUUID's answer, dir empty.
UuidResult MagazineDirectory(const std::string& configured, std::string& dir);

// The block devices that hold a file system with a given UUID.
struct UuidDevices {
    std::vector<dev_t> devnos;  // device numbers, in the order found
    std::string name;           // path of the first device found, for log lines
    std::string denied;         // first device that could not be read for lack of permission
};

// Looks in dir, a directory of udev's by-uuid links, for a link named uuid (ignoring case) that
// leads to a block device and adds that device to found: kFound; kUnknown when there is none;
// kSystemError with ENOENT when dir does not exist, another errno value when it cannot be read.
UuidResult FindUuidLink(const char* dir, const char* uuid, UuidDevices& found);

// Probes every block device of the system with libblkid and adds each whose file system has
// the UUID uuid (ignoring case) to found: kFound; kUnknown when there is none; kSystemError with
// EACCES when there is none and some device could not be read for lack of permission
// (found.denied names the first), ELIBACC, logged, when libblkid cannot be loaded, another
// errno value when the devices cannot be listed.
UuidResult ProbeUuid(const char* uuid, UuidDevices& found);

// Finds the block devices of the file system uuid into found as GetMountpointFromUUID does:
// through udev's links in /dev/disk/by-uuid where they exist (probed false), else by probing
// every block device (probed true), for which the caller needs read access to them. The answer
// of FindUuidLink or ProbeUuid.
UuidResult FindUuidDevices(const char* uuid, UuidDevices& found, bool& probed);

// Looks in table, a file in the format of /proc/self/mountinfo, for the first mount of the root
// directory of a file system on one of devnos and copies its mount directory into mountp (at
// most mountp_sz bytes): kFound; kNotMounted when there is none; kSystemError with ENAMETOOLONG,
// mountp untouched, when it does not fit, ELIBACC, logged, when libmount cannot be loaded,
// another errno value when table cannot be read.
UuidResult FindRootMount(const char* table, const std::vector<dev_t>& devnos, char* mountp,
                         size_t mountp_sz);

#endif
