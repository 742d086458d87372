// SPDX-License-Identifier: GPL-3.0-or-later
// Magazines named by file-system UUID, on real file systems in images attached to loop devices.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "changer_fixture.h"

namespace changertest {
namespace {

using testsupport::Run;

const char kByUuid[] = "/dev/disk/by-uuid";

bool HaveUdevLinks() {
    struct stat st;
    return stat(kByUuid, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RandomHex(int digits) {
    static std::mt19937_64 gen{std::random_device{}()};
    std::string s;
    for (int i = 0; i < digits; ++i)
        s += "0123456789abcdef"[gen() % 16];
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// Every other letter upper case: neither form that a file system reports.
std::string Mixed(std::string s) {
    bool up = false;
    for (char& c : s) {
        if (isalpha((unsigned char)c)) {
            c = (char)(up ? toupper((unsigned char)c) : tolower((unsigned char)c));
            up = !up;
        }
    }
    return s;
}

std::string RandomExt4Uuid() {
    return RandomHex(8) + "-" + RandomHex(4) + "-4" + RandomHex(3) + "-8" + RandomHex(3) + "-" +
           RandomHex(12);
}

// A file system made in an image file and attached to a loop device. It is mounted where the
// test asks; every mount is undone and the device detached on destruction, also after a failed
// assertion. The suite runs in a mount namespace of its own (UsingPrivateMounts), which the
// trovadex children share, so the mounts are theirs to see and never reach the host's table.
class LoopFs {
public:
    std::string uuid;    // as the file system reports it
    std::string device;  // /dev/loopN
    std::string why;     // why the file system could not be made, when device is empty

    // type "ext4" or "vfat"
    LoopFs(const std::string& image, const std::string& type) : type_(type) {
        if (SizeImage(image, 4 << 20) && Make(image) && Attach(image))
            Settle();
    }
    ~LoopFs() {
        for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m)
            umount2(m->c_str(), MNT_DETACH);
        if (!device.empty())
            Run("/usr/sbin/losetup", {"-d", device});
    }
    LoopFs(const LoopFs&) = delete;
    LoopFs& operator=(const LoopFs&) = delete;

    // Mounts the file system on dir (created): 0 or the errno value of mount.
    int Mount(const std::string& dir) {
        MakeDir(dir);
        if (mount(device.c_str(), dir.c_str(), type_.c_str(), 0, nullptr) != 0)
            return errno;
        mounts_.push_back(dir);
        return 0;
    }
    // Binds dir (a directory of a mount of this file system) on target (created).
    void Bind(const std::string& dir, const std::string& target) {
        MakeDir(target);
        ASSERT_EQ(mount(dir.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        mounts_.push_back(target);
    }
    void Unmount(const std::string& dir) {
        ASSERT_EQ(umount(dir.c_str()), 0) << dir << ": " << strerror(errno);
        mounts_.erase(std::find(mounts_.begin(), mounts_.end(), dir));
    }
    // The device name the lookup logs for this file system.
    std::string LoggedName() const {
        return HaveUdevLinks() ? std::string(kByUuid) + "/" + uuid : device;
    }

private:
    std::string type_;
    std::vector<std::string> mounts_;

    bool SizeImage(const std::string& image, off_t size) {
        WriteFile(image, "");
        if (::truncate(image.c_str(), size) == 0)
            return true;
        why = "cannot size " + image + ": " + strerror(errno);
        return false;
    }
    // A missing tool is a host that cannot run the test; a tool that fails is a failure.
    bool Tool(const std::string& path) {
        if (access(path.c_str(), X_OK) == 0)
            return true;
        why = "no " + path;
        return false;
    }
    bool Make(const std::string& image) {
        const std::string mkfs = "/usr/sbin/mkfs." + type_;
        if (!Tool(mkfs))
            return false;
        RunResult r;
        if (type_ == "vfat") {
            std::string serial = RandomHex(8);
            uuid = Upper(serial.substr(0, 4) + "-" + serial.substr(4));
            r = Run(mkfs, {"-i", serial, image});
        } else {
            uuid = RandomExt4Uuid();
            r = Run(mkfs, {"-q", "-F", "-U", uuid, image});
        }
        if (r.status == 0)
            return true;
        why = mkfs + " exited " + std::to_string(r.status) + ": " + r.err;
        ADD_FAILURE() << why;
        return false;
    }
    bool Attach(const std::string& image) {
        if (!Tool("/usr/sbin/losetup"))
            return false;
        RunResult r = Run("/usr/sbin/losetup", {"-f", "--show", image});
        if (r.status != 0 || r.out.empty()) {
            why = "losetup exited " + std::to_string(r.status) + ": " + r.err;
            return false;
        }
        device = r.out.substr(0, r.out.find('\n'));
        return true;
    }
    // Where udev runs, its link for the new file system appears a moment after the attach.
    void Settle() {
        if (HaveUdevLinks() && access("/usr/bin/udevadm", X_OK) == 0)
            Run("/usr/bin/udevadm", {"settle", "--timeout=10"});
    }
};

#define SKIP_UNLESS_LOOP_FS(fs)                                                         \
    do {                                                                                \
        if ((fs).device.empty())                                                        \
            GTEST_SKIP() << "cannot make a file system on a loop device: " << (fs).why; \
    } while (0)

#define SKIP_UNLESS_ROOT()                                                    \
    do {                                                                      \
        if (!testsupport::IsRoot())                                           \
            GTEST_SKIP() << "needs root to attach loop devices and to mount"; \
    } while (0)

std::string NotMountedLine(const LoopFs& fs, const std::string& configured) {
    return "GetMountpointFromUUID: UUID " + configured + " is " + fs.LoggedName() +
           ", which is not mounted";
}

const std::vector<std::string> kNoErrors;

TEST(UuidMagazines, FoundInAnyCaseWhereverMountedWithTheirSlots) {
    SKIP_UNLESS_ROOT();
    CliChanger chg;
    LoopFs a(chg.tmp / "a.img", "ext4");
    LoopFs b(chg.tmp / "b.img", "ext4");
    SKIP_UNLESS_LOOP_FS(a);
    SKIP_UNLESS_LOOP_FS(b);
    const std::string ma = chg.tmp / "ma", mb = chg.tmp / "mb";
    ASSERT_EQ(a.Mount(ma), 0);
    ASSERT_EQ(b.Mount(mb), 0);
    WriteFile(ma + "/a2", "");
    WriteFile(ma + "/a1", "");
    WriteFile(mb + "/b1", "");
    const std::string unknown = RandomExt4Uuid();
    const std::string a_conf = Upper(a.uuid);
    chg.magazines = {"UUID:" + a_conf, "Uuid:" + Mixed(b.uuid), "uuid:" + unknown};

    // lost+found, the directory that mkfs.ext4 leaves, is not a volume.
    RunResult r = chg.Run({"listmags"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string unknown_line =
        "magazine 2 is not mounted: no file system with UUID " + unknown + " is known";
    EXPECT_EQ(r.err, unknown_line + "\n");
    EXPECT_EQ(r.out, "0:2:1:" + ma + "\n1:1:3:" + mb + "\n2:::\n");
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), kNoErrors) << chg.LogText();
    EXPECT_TRUE(chg.Logged("GetMountpointFromUUID: no file system with UUID " + unknown))
        << chg.LogText();
    EXPECT_TRUE(chg.Logged(unknown_line)) << chg.LogText();
    r = chg.Run({"list"});
    EXPECT_EQ(r.out, ListOut({"a1", "a2", "b1"}, 10));

    // Unplugged as far as the changer can tell: known to the system, mounted nowhere.
    a.Unmount(ma);
    r = chg.Run({"listmags"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:::\n1:1:3:" + mb + "\n2:::\n");
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), kNoErrors) << chg.LogText();
    EXPECT_TRUE(chg.Logged(NotMountedLine(a, a_conf))) << chg.LogText();
    // Said at the default level too, once, as the volumes go away.
    const std::string gone = "the file system with UUID " + a_conf + " is not mounted";
    EXPECT_TRUE(chg.Logged("magazine 0 is not mounted: " + gone)) << chg.LogText();
    EXPECT_TRUE(chg.Logged("WARNING! magazine 0 is no longer mounted: " + gone)) << chg.LogText();
    r = chg.Run({"listmags"});
    EXPECT_FALSE(chg.Logged("WARNING! magazine 0 is no longer mounted: " + gone)) << chg.LogText();
    r = chg.Run({"list"});
    EXPECT_EQ(r.out, ListOut({"", "", "b1"}, 10));

    // Back on another directory, after a bind mount of one of its subdirectories that comes
    // first in the mount table and must not be taken for the magazine.
    const std::string mc = chg.tmp / "mc", md = chg.tmp / "md";
    ASSERT_EQ(a.Mount(mc), 0);
    MakeDir(mc + "/sub");
    WriteFile(mc + "/sub/s1", "");
    a.Bind(mc + "/sub", chg.tmp / "bound");
    a.Unmount(mc);
    ASSERT_EQ(a.Mount(md), 0);
    r = chg.Run({"listmags"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:2:1:" + md + "\n1:1:3:" + mb + "\n2:::\n");
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), kNoErrors) << chg.LogText();
    r = chg.Run({"list"});
    EXPECT_EQ(r.out, ListOut({"a1", "a2", "b1"}, 10));
}

// The watch finds the disk of a magazine named by UUID wherever it is mounted, and notices it
// go: the mount table's notice is the only event.
TEST(UuidMagazines, WatchSeesTheDiskWhereverItIsMounted) {
    SKIP_UNLESS_ROOT();
    CliChanger chg;
    LoopFs a(chg.tmp / "a.img", "ext4");
    SKIP_UNLESS_LOOP_FS(a);
    const std::string first = chg.tmp / "first", later = chg.tmp / "later";
    ASSERT_EQ(a.Mount(first), 0);
    WriteFile(first + "/A0001", "");
    a.Unmount(first);
    chg.AddMagazine("fixed", {"F0001"});
    const std::string name = "UUID:" + a.uuid;
    chg.magazines.push_back(name);
    chg.StandIn("echo 'Catalog record for Volume \"A0001\" is up to date.'");
    const std::string update = "update slots storage=\"trovadex\" drive=\"0\"\n";

    WatchRun watch(chg);
    ASSERT_TRUE(watch.Idle()) << chg.LogText() << watch.Output();
    int calls = chg.Calls();
    ASSERT_EQ(a.Mount(later), 0);
    EXPECT_EQ(CallInput(chg, calls + 1, update), update) << chg.LogText();
    std::vector<std::string> log = chg.Log();
    const std::string came = "watch: magazine 1 (" + name + ") appeared at " + later;
    EXPECT_NE(std::find(log.begin(), log.end(), came), log.end()) << chg.LogText();
    ASSERT_TRUE(watch.Idle()) << chg.LogText();
    EXPECT_EQ(chg.Run({"list"}).out, ListOut({"F0001", "A0001"}, 10));

    calls = chg.Calls();
    a.Unmount(later);
    EXPECT_EQ(CallInput(chg, calls + 1, update), update) << chg.LogText();
    log = chg.Log();
    const std::string went = "watch: magazine 1 (" + name + ") disappeared";
    EXPECT_NE(std::find(log.begin(), log.end(), went), log.end()) << chg.LogText();
    EXPECT_EQ(watch.Stop(SIGTERM), 0);
}

// A FAT serial is upper case: configured in lower case it must still be found.
TEST(UuidMagazines, FatSerialInLowerCase) {
    SKIP_UNLESS_ROOT();
    CliChanger chg;
    LoopFs fat(chg.tmp / "fat.img", "vfat");
    SKIP_UNLESS_LOOP_FS(fat);
    const std::string conf = Lower(fat.uuid);
    chg.magazines = {"uuid:" + conf};

    RunResult r = chg.Run({"listmags"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:::\n");
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), kNoErrors) << chg.LogText();
    EXPECT_TRUE(chg.Logged(NotMountedLine(fat, conf))) << chg.LogText();

    const std::string dir = chg.tmp / "fat";
    int err = fat.Mount(dir);
    if (err == ENODEV)
        GTEST_SKIP() << "this kernel cannot mount vfat; the lookup of the serial was checked";
    ASSERT_EQ(err, 0) << strerror(err);
    WriteFile(dir + "/vol-1", "");
    r = chg.Run({"listmags"});
    EXPECT_EQ(r.out, "0:1:1:" + dir + "\n");
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), kNoErrors) << chg.LogText();
}

// Without udev's links an unprivileged user finds file systems only on the devices it may read.
TEST(UuidMagazines, UnprivilegedLookupWithoutUdevLinksNeedsReadAccess) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    if (HaveUdevLinks())
        GTEST_SKIP() << "udev's links in " << kByUuid << " answer without probing";
    CliChanger chg;
    LoopFs fs(chg.tmp / "a.img", "ext4");
    SKIP_UNLESS_LOOP_FS(fs);
    const std::string dir = chg.tmp / "m";
    ASSERT_EQ(fs.Mount(dir), 0);
    WriteFile(dir + "/v", "");
    ChownTree(chg.tmp.path(), uid, gid);
    chg.user = "nobody";
    chg.group = "nogroup";
    chg.magazines = {"UUID:" + fs.uuid};

    struct stat st;
    ASSERT_EQ(stat(fs.device.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & S_IROTH, 0u) << "the test needs a device that nobody cannot read";
    RunResult r = chg.Run({"-u", "nobody", "-g", "nogroup", "listmags"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:::\n");
    std::vector<std::string> errors = chg.LastLogStarting("ERROR!");
    ASSERT_EQ(errors.size(), 2u) << chg.LogText();
    const std::string head = "ERROR! GetMountpointFromUUID: no read access to /dev/";
    const std::string tail = " to look for UUID " + fs.uuid +
                             ": without udev's links in /dev/disk/by-uuid the lookup needs read "
                             "access to the block devices";
    EXPECT_EQ(errors[0].compare(0, head.size(), head), 0) << errors[0];
    EXPECT_TRUE(errors[0].size() > tail.size() &&
                errors[0].compare(errors[0].size() - tail.size(), tail.size(), tail) == 0)
        << errors[0];
    EXPECT_EQ(errors[1], "ERROR! system error determining mountpoint from UUID");
    // check names the file system's own device, which it finds with root's rights, and why the
    // runs cannot read it.
    r = chg.Run({"check"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(testsupport::Contains(
        r.out, "\nerror: magazine 0 (UUID:" + fs.uuid +
                   ") is not used: the file system with UUID " + fs.uuid + " is on " + fs.device +
                   ", which a storage daemon started with -u nobody -g nogroup cannot read: " +
                   strerror(EACCES) + "; without udev's links in " + kByUuid +
                   " the lookup needs read access to the block devices\n"))
        << r.out;

    // Read access to that one device is enough, whatever the others are.
    ASSERT_EQ(chmod(fs.device.c_str(), st.st_mode | S_IROTH), 0);
    r = chg.Run({"-u", "nobody", "-g", "nogroup", "listmags"});
    chmod(fs.device.c_str(), st.st_mode);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:1:1:" + dir + "\n");
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), kNoErrors) << chg.LogText();
}

// The UUID libraries are loaded only for a UUID magazine; one that cannot be loaded is a system
// error of that magazine alone, never of the run.
TEST(UuidMagazines, LibraryThatCannotBeLoadedFailsOnlyItsMagazine) {
    CliChanger chg;
    const std::string libs = chg.tmp / "libs";
    MakeDir(libs);
    WriteFile(libs + "/libmount.so.1", "");
    WriteFile(libs + "/libblkid.so.1", "");
    chg.env = {"LD_LIBRARY_PATH=" + libs};
    const std::string m0 = chg.AddMagazine("m0", {"v1", "v2"});

    RunResult r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ListOut({"v1", "v2"}, 10));
    EXPECT_TRUE(chg.LastLogStarting("ERROR!").empty()) << chg.LogText();

    chg.magazines.push_back("UUID:0f3a-77c1");
    r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ListOut({"v1", "v2"}, 10));
    const std::vector<std::string> errors = chg.LastLogStarting("ERROR!");
    ASSERT_EQ(errors.size(), 2u) << chg.LogText();
    EXPECT_EQ(errors[0].rfind("ERROR! GetMountpointFromUUID: cannot load lib", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "ERROR! system error determining mountpoint from UUID");
    EXPECT_TRUE(
        chg.Logged("magazine 1 is not mounted: system error determining mountpoint from UUID"))
        << chg.LogText();
}

// A crafted disk is outside input like any other: its hard-linked files are no volumes, and a
// directory on it that others may write, which a volume link leads through, refuses the magazine.
TEST(UuidMagazines, CraftedDiskIsJudgedByTheTrustRules) {
    SKIP_UNLESS_ROOT();
    CliChanger chg;
    chg.extra_config = "log level = 3\n";
    LoopFs fs(chg.tmp / "a.img", "ext4");
    SKIP_UNLESS_LOOP_FS(fs);
    const std::string dir = chg.tmp / "m";
    ASSERT_EQ(fs.Mount(dir), 0);
    WriteFile(dir + "/V0", "");
    WriteFile(dir + "/V1", "");
    ASSERT_EQ(link((dir + "/V0").c_str(), (dir + "/HL0").c_str()), 0);
    chg.magazines = {"UUID:" + fs.uuid};

    RunResult r = chg.Run({"listmags"});
    EXPECT_EQ(r.out, "0:1:1:" + dir + "\n") << r.err;
    EXPECT_EQ(chg.LastLogStarting("WARNING! magazine"),
              (std::vector<std::string>{
                  "WARNING! magazine 0: 'HL0' is a file with 2 hard links, which could give it "
                  "several slots, so it is not a volume",
                  "WARNING! magazine 0: 'V0' is a file with 2 hard links, which could give it "
                  "several slots, so it is not a volume"}));

    MakeDir(dir + "/sub", 0777);
    WriteFile(dir + "/sub/f", "");
    ASSERT_EQ(symlink("sub/f", (dir + "/L").c_str()), 0);
    const std::string why = "the directory " + dir +
                            "/sub is writable by others (mode 0777), and the volume link 'L' "
                            "leads through it";
    r = chg.Run({"listmags"});
    EXPECT_EQ(r.out, "0:::\n");
    EXPECT_EQ(r.err, "magazine 0 is not mounted: " + why + "\n");
    EXPECT_TRUE(chg.Logged("ERROR! magazine 0 not used: " + why)) << chg.LogText();
}

}  // namespace
}  // namespace changertest
