// SPDX-License-Identifier: GPL-3.0-or-later
#include "uuidlookup.h"

#include <blkid/blkid.h>
#include <dlfcn.h>
#include <libmount/libmount.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "kepttexts.h"
#include "loghandler.h"
#include "util.h"

namespace {

const char kByUuidDir[] = "/dev/disk/by-uuid";
const char kMountTable[] = "/proc/self/mountinfo";

// The libraries' functions that the lookup calls, one list per library.
#define TROVADEX_BLKID_FUNCTIONS(X) \
    X(blkid_get_cache);             \
    X(blkid_put_cache);             \
    X(blkid_probe_all);             \
    X(blkid_dev_iterate_begin);     \
    X(blkid_dev_next);              \
    X(blkid_dev_iterate_end);       \
    X(blkid_dev_devname);           \
    X(blkid_tag_iterate_begin);     \
    X(blkid_tag_next);              \
    X(blkid_tag_iterate_end)
#define TROVADEX_MOUNT_FUNCTIONS(X) \
    X(mnt_new_table);               \
    X(mnt_unref_table);             \
    X(mnt_new_iter);                \
    X(mnt_free_iter);               \
    X(mnt_table_parse_file);        \
    X(mnt_table_next_fs);           \
    X(mnt_fs_get_root);             \
    X(mnt_fs_get_target);           \
    X(mnt_fs_get_srcpath);          \
    X(mnt_fs_get_devno)

struct DlCloser {
    void operator()(void* lib) const { dlclose(lib); }
};
using DlHandle = std::unique_ptr<void, DlCloser>;

// libblkid and libmount bring libselinux and libpcre2 along, and loading them costs more than
// the rest of a short run, so they are loaded at the first UUID lookup: a changer whose
// magazines are all directories never pays for them. Each pointer has the type of the function
// in the library's header, so a call through it is checked as a direct call would be.
class UtilLinux {
public:
// The member takes the function's own name. NOLINTNEXTLINE(bugprone-macro-parentheses)
#define TROVADEX_DECLARE(fn) decltype(&::fn) fn = nullptr
    TROVADEX_BLKID_FUNCTIONS(TROVADEX_DECLARE);
    TROVADEX_MOUNT_FUNCTIONS(TROVADEX_DECLARE);
#undef TROVADEX_DECLARE

    // Loads both libraries and resolves every function; when that fails, error says what is
    // missing and the pointers are not to be called.
    UtilLinux();
    std::string error;

private:
    DlHandle blkid_;
    DlHandle mount_;  // after blkid_, so closed before the library it needs

    bool Open(DlHandle& lib, const char* soname);
    template <typename F>
    void Resolve(const DlHandle& lib, const char* soname, const char* name, F& fn);
};

// dlerror() is null when nothing failed since it was last asked.
std::string DlError() {
    const char* why = dlerror();
    return why ? why : "unknown error";
}

bool UtilLinux::Open(DlHandle& lib, const char* soname) {
    lib.reset(dlopen(soname, RTLD_NOW | RTLD_LOCAL));
    if (!lib)
        error = std::string("cannot load ") + soname + ": " + DlError();
    return bool(lib);
}

template <typename F>
void UtilLinux::Resolve(const DlHandle& lib, const char* soname, const char* name, F& fn) {
    if (!error.empty())
        return;
    fn = reinterpret_cast<F>(dlsym(lib.get(), name));
    if (!fn)
        error = std::string("cannot find ") + name + " in " + soname + ": " + DlError();
}

UtilLinux::UtilLinux() {
    if (!Open(blkid_, TROVADEX_BLKID_SONAME) || !Open(mount_, TROVADEX_MOUNT_SONAME))
        return;
#define TROVADEX_RESOLVE_BLKID(fn) Resolve(blkid_, TROVADEX_BLKID_SONAME, #fn, fn)
#define TROVADEX_RESOLVE_MOUNT(fn) Resolve(mount_, TROVADEX_MOUNT_SONAME, #fn, fn)
    TROVADEX_BLKID_FUNCTIONS(TROVADEX_RESOLVE_BLKID);
    TROVADEX_MOUNT_FUNCTIONS(TROVADEX_RESOLVE_MOUNT);
#undef TROVADEX_RESOLVE_BLKID
#undef TROVADEX_RESOLVE_MOUNT
}

const UuidResult kFound = {UuidStatus::kFound, 0};
const UuidResult kUnknown = {UuidStatus::kUnknown, 0};
const UuidResult kNotMounted = {UuidStatus::kNotMounted, 0};
// Returned when the libraries cannot be loaded.
const UuidResult kNoLibrary = {UuidStatus::kSystemError, ELIBACC};

// The loaded libraries, or null after logging why they cannot be loaded. They are loaded once
// per process and stay until its end.
const UtilLinux* Libs() {
    static const UtilLinux libs;
    if (libs.error.empty())
        return &libs;
    LogHandler_write(3, "ERROR! " TEXT_UUID_LOOKUP "%s", libs.error.c_str());
    return nullptr;
}

// An object of the libraries, freed with the library's own function.
template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

// The answer for a failure with the errno value err. A missing errno is told as EIO; so are
// ESRCH and EINTR, whose negated values were once the answers "not known" and "not mounted",
// so that the log and the magazine's error record say what they always said for them.
UuidResult SystemError(int err) {
    return {UuidStatus::kSystemError, err <= 0 || err == ESRCH || err == EINTR ? EIO : err};
}

// ASCII case folding only: UUIDs are hex digits and dashes, and strcasecmp would follow the
// locale that the program takes from its environment.
bool SameUuid(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? *a - 'A' + 'a' : *a;
        char y = *b >= 'A' && *b <= 'Z' ? *b - 'A' + 'a' : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

// Adds path to found when it is, or leads to, a block device.
void AddBlockDevice(const char* path, UuidDevices& found) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
        return;
    if (found.devnos.empty())
        found.name = path;
    found.devnos.push_back(st.st_rdev);
}

bool HasUuid(const UtilLinux& lib, blkid_dev dev, const char* uuid) {
    Owned<blkid_struct_tag_iterate> it(lib.blkid_tag_iterate_begin(dev), lib.blkid_tag_iterate_end);
    const char* type;
    const char* value;
    while (it && lib.blkid_tag_next(it.get(), &type, &value) == 0)
        if (strcmp(type, "UUID") == 0 && SameUuid(value, uuid))
            return true;
    return false;
}

// libblkid lists a device it cannot open as one without tags and does not say why; this tells
// that case from a device that holds no file system.
bool NoReadPermission(const char* path) {
    if (access(path, R_OK) == 0)
        return false;
    int err = errno;
    return err == EACCES || err == EPERM;
}

void LogNotFound(UuidResult rc, const char* uuid, const UuidDevices& found) {
    if (rc.status == UuidStatus::kUnknown) {
        LogHandler_write(7, TEXT_UUID_LOOKUP "no file system with UUID %s", uuid);
    } else if (rc.err == EACCES) {
        LogHandler_write(3,
                         "ERROR! " TEXT_UUID_LOOKUP
                         "no read access to %s to look for UUID "
                         "%s: without udev's links in %s the lookup needs read access to the "
                         "block devices",
                         found.denied.c_str(), uuid, kByUuidDir);
    } else {
        LogHandler_write(3, "ERROR! " TEXT_UUID_LOOKUP "cannot list the block devices: %s",
                         strerror(rc.err));
    }
}

void LogMountResult(UuidResult rc, const char* uuid, const UuidDevices& found, const char* mountp,
                    size_t mountp_sz) {
    if (rc.status == UuidStatus::kFound) {
        LogHandler_write(7, TEXT_UUID_LOOKUP "UUID %s is %s, mounted on %s", uuid,
                         found.name.c_str(), mountp);
    } else if (rc.status == UuidStatus::kNotMounted) {
        LogHandler_write(7, TEXT_UUID_LOOKUP "UUID %s is %s, which is not mounted", uuid,
                         found.name.c_str());
    } else if (rc.err == ENAMETOOLONG) {
        LogHandler_write(3,
                         "ERROR! " TEXT_UUID_LOOKUP
                         "the mount point of UUID %s is longer "
                         "than %zu bytes",
                         uuid, mountp_sz - 1);
    } else {
        LogHandler_write(3, "ERROR! " TEXT_UUID_LOOKUP "cannot read %s: %s", kMountTable,
                         strerror(rc.err));
    }
}

}  // namespace

UuidResult FindUuidLink(const char* dir, const char* uuid, UuidDevices& found) {
    DirPtr d(opendir(dir));
    if (!d)
        return SystemError(errno);
    std::string path;
    while (struct dirent* e = readdir(d.get())) {
        if (!SameUuid(e->d_name, uuid))
            continue;
        path = std::string(dir) + "/" + e->d_name;
        AddBlockDevice(path.c_str(), found);
    }
    return found.devnos.empty() ? kUnknown : kFound;
}

// udev keeps a link for every file system it has seen, so where its links exist they are the
// answer, and probing (which opens every disk, waking sleeping ones) is left to systems without.
UuidResult FindUuidDevices(const char* uuid, UuidDevices& found, bool& probed) {
    UuidResult rc = FindUuidLink(kByUuidDir, uuid, found);
    probed = rc.status == UuidStatus::kSystemError;
    return probed ? ProbeUuid(uuid, found) : rc;
}

UuidResult ProbeUuid(const char* uuid, UuidDevices& found) {
    const UtilLinux* lib = Libs();
    if (!lib)
        return kNoLibrary;
    blkid_cache raw = nullptr;
    // No cache file: libblkid hands back a cached entry unverified when it cannot open the
    // device, and that entry may describe a disk unplugged since.
    if (lib->blkid_get_cache(&raw, "/dev/null") != 0)
        return SystemError(ENOMEM);
    Owned<blkid_struct_cache> cache(raw, lib->blkid_put_cache);
    if (lib->blkid_probe_all(cache.get()) != 0)
        return SystemError(EIO);
    Owned<blkid_struct_dev_iterate> it(lib->blkid_dev_iterate_begin(cache.get()),
                                       lib->blkid_dev_iterate_end);
    if (!it)
        return SystemError(ENOMEM);
    blkid_dev dev;
    while (lib->blkid_dev_next(it.get(), &dev) == 0) {
        const char* name = lib->blkid_dev_devname(dev);
        if (HasUuid(*lib, dev, uuid))
            AddBlockDevice(name, found);
        else if (found.denied.empty() && NoReadPermission(name))
            found.denied = name;
    }
    if (!found.devnos.empty())
        return kFound;
    return found.denied.empty() ? kUnknown : SystemError(EACCES);
}

namespace {

// True when fs is a mount of one of the devices. btrfs shows an anonymous device number in the
// mount table, never its disk's, so the source device is checked as well.
bool MountOfDevice(const UtilLinux& lib, libmnt_fs* fs, const std::vector<dev_t>& devnos) {
    if (std::find(devnos.begin(), devnos.end(), lib.mnt_fs_get_devno(fs)) != devnos.end())
        return true;
    const char* src = lib.mnt_fs_get_srcpath(fs);
    struct stat st;
    return src && src[0] == '/' && stat(src, &st) == 0 && S_ISBLK(st.st_mode) &&
           std::find(devnos.begin(), devnos.end(), st.st_rdev) != devnos.end();
}

}  // namespace

UuidResult FindRootMount(const char* table, const std::vector<dev_t>& devnos, char* mountp,
                         size_t mountp_sz) {
    const UtilLinux* lib = Libs();
    if (!lib)
        return kNoLibrary;
    Owned<libmnt_table> tb(lib->mnt_new_table(), lib->mnt_unref_table);
    Owned<libmnt_iter> it(lib->mnt_new_iter(MNT_ITER_FORWARD), lib->mnt_free_iter);
    if (!tb || !it)
        return SystemError(ENOMEM);
    int rc = lib->mnt_table_parse_file(tb.get(), table);
    if (rc != 0)
        return SystemError(-rc);
    libmnt_fs* fs;
    while (lib->mnt_table_next_fs(tb.get(), it.get(), &fs) == 0) {
        const char* root = lib->mnt_fs_get_root(fs);
        const char* target = lib->mnt_fs_get_target(fs);
        if (!root || !target || strcmp(root, "/") != 0 || !MountOfDevice(*lib, fs, devnos))
            continue;
        size_t len = strlen(target);
        if (len >= mountp_sz)
            return SystemError(ENAMETOOLONG);
        memcpy(mountp, target, len + 1);
        return kFound;
    }
    return kNotMounted;
}

UuidResult GetMountpointFromUUID(char* mountp, size_t mountp_sz, const char* uuid_str) {
    if (!mountp || mountp_sz == 0 || !uuid_str)
        return SystemError(EINVAL);
    // Loaded before anything else, so that a missing library is told as such and not as a
    // device or mount table that cannot be read.
    if (*uuid_str && !Libs())
        return kNoLibrary;
    UuidDevices found;
    bool probed = false;
    UuidResult rc = *uuid_str ? FindUuidDevices(uuid_str, found, probed) : kUnknown;
    if (rc.status != UuidStatus::kFound) {
        LogNotFound(rc, uuid_str, found);
        return rc;
    }
    rc = FindRootMount(kMountTable, found.devnos, mountp, mountp_sz);
    LogMountResult(rc, uuid_str, found, mountp, mountp_sz);
    return rc;
}

bool IsUuidMagazine(const std::string& configured) {
    return strncasecmp(configured.c_str(), "uuid:", 5) == 0;
}

UuidResult MagazineDirectory(const std::string& configured, std::string& dir) {
    dir.clear();
    if (!IsUuidMagazine(configured)) {
        dir = configured;
        return {UuidStatus::kFound, 0};
    }
    char buf[PATH_MAX];
    buf[0] = '\0';
    UuidResult found = GetMountpointFromUUID(buf, sizeof(buf), configured.c_str() + 5);
    if (found.status == UuidStatus::kFound) {
        buf[sizeof(buf) - 1] = '\0';
        dir = buf;
    }
    return found;
}
