// SPDX-License-Identifier: GPL-3.0-or-later
#include "uuidlookup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport.h"

using testsupport::TempDir;
using testsupport::WriteFile;

// Names the answer in a failed expectation.
void PrintTo(const UuidResult& r, std::ostream* os) {
    // Indexed by the numeric value of the status, so the order must follow the enumerators of
    // UuidStatus. The function stands outside the unnamed namespace because gtest finds it by
    // argument-dependent lookup, through the namespace of UuidResult.
    static const char* const names[] = {"kFound", "kUnknown", "kNotMounted", "kSystemError"};
    *os << names[static_cast<int>(r.status)];
    if (r.status == UuidStatus::kSystemError)
        *os << " " << strerror(r.err);
}

namespace {

const UuidResult kFound = {UuidStatus::kFound, 0};
const UuidResult kUnknown = {UuidStatus::kUnknown, 0};
const UuidResult kNotMounted = {UuidStatus::kNotMounted, 0};

UuidResult SystemError(int err) {
    return {UuidStatus::kSystemError, err};
}

// Some block device node of this host, for links to lead to; empty when there is none.
std::string AnyBlockDevice(dev_t& devno) {
    // lstat does not follow links, so the path returned is a device node itself. The number taken
    // is st_rdev, the device the node stands for, and devno is left alone when no node is found.
    for (const std::string& name : testsupport::ListDir("/dev")) {
        std::string path = "/dev/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            devno = st.st_rdev;
            return path;
        }
    }
    return "";
}

// A system error, not an answer that Mount would take for "not mounted".
bool IsSystemError(UuidResult rc) {
    // For cases where the test fixes only the kind of answer and not the particular error number.
    return rc.status == UuidStatus::kSystemError && rc.err > 0;
}

// The path of target relative to dir, as udev writes its links ("../../loop0").
std::string RelativeTo(const std::string& dir, const std::string& target) {
    // Adds one "../" for each slash in dir, which climbs up to the root: from "/tmp/x" to
    // "/dev/loop0" gives "../../dev/loop0". Both paths must be absolute, and dir must not end in a
    // slash.
    std::string up;
    for (char c : dir)
        if (c == '/')
            up += "../";
    return up + target.substr(1);
}

TEST(UuidLinks, MatchesTheWholeLinkNameIgnoringCaseAndOnlyForABlockDevice) {
    dev_t blk = 0;
    const std::string dev = AnyBlockDevice(blk);
    if (dev.empty())
        GTEST_SKIP() << "no block device node under /dev";
    TempDir dir;
    // Only this link leads to a block device. The others are dangling or lead to a regular file or
    // a character device, so their names match while their targets must be refused.
    ASSERT_EQ(symlink(RelativeTo(dir.path(), dev).c_str(), (dir / "0F3A-77C1").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/dev", (dir / "dead-beef").c_str()), 0);
    WriteFile(dir / "plain", "");
    ASSERT_EQ(symlink((dir / "plain").c_str(), (dir / "feed-face").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "0000-0001").c_str()), 0);

    struct Case {
        const char* uuid;
        UuidResult rc;
    } cases[] = {
        {"0F3A-77C1", kFound},    {"0f3a-77c1", kFound},
        {"0f3A-77C1", kFound},    {"0F3A-77C", kUnknown},  // a prefix of the name
        {"0F3A-77C12", kUnknown},                          // an extension of the name
        {"DEAD-BEEF", kUnknown},                           // dangling link
        {"feed-face", kUnknown},                           // regular file
        {"0000-0001", kUnknown},                           // character device
        {"", kUnknown},           {".", kUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        // A new object for each case, so that a device found earlier cannot pass for an answer
        // here.
        UuidDevices found;
        EXPECT_EQ(FindUuidLink(dir.path().c_str(), c.uuid, found), c.rc);
        if (c.rc == kFound) {
            EXPECT_EQ(found.devnos, std::vector<dev_t>{blk});
            // The name is the one the link has in the directory, not the spelling asked for:
            // "0f3a-77c1" also yields "0F3A-77C1".
            EXPECT_EQ(found.name, dir / "0F3A-77C1");
        } else {
            EXPECT_TRUE(found.devnos.empty());
        }
    }
}

TEST(UuidLinks, MissingDirectoryIsToldApartFromAMissingLink) {
    TempDir dir;
    UuidDevices found;
    EXPECT_EQ(FindUuidLink((dir / "by-uuid").c_str(), "0F3A-77C1", found), SystemError(ENOENT));
}

// Mount 101 binds a subdirectory of 7:0 before its root is mounted at all; 7:0 is then mounted
// twice and 7:1 once, 7:2 not at all.
const char kTable[] =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "101 28 7:0 /sub /srv/bind rw,relatime - ext4 /dev/loop0 rw\n"
    "102 28 7:0 / /srv/first\\040disk rw,relatime - ext4 /dev/loop0 rw\n"
    "103 28 7:1 / /media/b rw,relatime - vfat /dev/loop1 rw\n"
    "104 28 7:0 / /srv/second rw,relatime - ext4 /dev/loop0 rw\n";

TEST(UuidMountTable, TakesTheFirstMountOfTheFileSystemRootAndKeepsToTheBuffer) {
    TempDir dir;
    const std::string table = dir / "mountinfo";
    WriteFile(table, kTable);
    // These numbers correspond to the major:minor column of the table. No row carries 7:2, so d2
    // stands for a device that exists but is not mounted.
    const dev_t d0 = makedev(7, 0), d1 = makedev(7, 1), d2 = makedev(7, 2);
    struct Case {
        const char* what;
        std::vector<dev_t> devnos;
        size_t size;
        UuidResult rc;
        std::string mountp;
    } cases[] = {
        {"root mount after a bind mount, blank decoded", {d0}, 64, kFound, "/srv/first disk"},
        {"a mount after one of another device", {d1}, 64, kFound, "/media/b"},
        {"not mounted", {d2}, 64, kNotMounted, ""},
        {"the first found of several devices", {d2, d1, d0}, 64, kFound, "/srv/first disk"},
        {"no device", {}, 64, kNotMounted, ""},
        {"exactly fits", {d1}, 9, kFound, "/media/b"},
        {"one byte short", {d1}, 8, SystemError(ENAMETOOLONG), ""},
        {"room for nothing", {d1}, 1, SystemError(ENAMETOOLONG), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[64];
        // The filler makes each byte that FindRootMount writes visible.
        memset(buf, '#', sizeof buf);
        ASSERT_LE(c.size, sizeof buf);
        EXPECT_EQ(FindRootMount(table.c_str(), c.devnos, buf, c.size), c.rc);
        if (c.rc == kFound) {
            EXPECT_STREQ(buf, c.mountp.c_str());
        }
        // On success the path and its terminator may be written, 9 bytes for "/media/b". On any
        // other answer the count is 0, so the whole buffer must still hold the filler, including
        // the part beyond the size that was passed.
        size_t written = c.rc == kFound ? c.mountp.size() + 1 : 0;
        for (size_t i = written; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " overwritten";
    }
}

// btrfs shows an anonymous device number in the mount table; its source names the disk.
TEST(UuidMountTable, FindsAFileSystemByItsSourceDevice) {
    // The number of the real node is needed because the table names the source only by its path.
    struct stat st;
    if (stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode))
        GTEST_SKIP() << "needs the block device /dev/loop0 as a mount source";
    TempDir dir;
    const std::string table = dir / "mountinfo";
    WriteFile(table,
              "60 28 0:45 /sub /srv/sub rw,relatime - btrfs /dev/loop0 rw\n"
              "61 28 0:45 / /mnt/btr rw,relatime - btrfs /dev/loop0 rw\n");
    char buf[64] = "";
    // The device column says 0:45, so only the source can match. The first line mounts /sub and
    // not the root of the file system, so the answer has to come from the second.
    EXPECT_EQ(FindRootMount(table.c_str(), {st.st_rdev}, buf, sizeof buf), kFound);
    EXPECT_STREQ(buf, "/mnt/btr");
    EXPECT_EQ(FindRootMount(table.c_str(), {makedev(7, 200)}, buf, sizeof buf), kNotMounted);
}

TEST(UuidMountTable, UnreadableTableIsASystemError) {
    TempDir dir;
    char buf[64] = "";
    EXPECT_PRED1(IsSystemError,
                 FindRootMount((dir / "missing").c_str(), {makedev(7, 0)}, buf, sizeof buf));
}

TEST(UuidLookup, WritesNothingForArgumentsItCannotAnswer) {
    // The initial text must outlast all three calls. The one check at the end therefore covers the
    // zero size, the null UUID and the empty UUID together.
    char buf[8] = "keep";
    EXPECT_PRED1(IsSystemError, GetMountpointFromUUID(buf, 0, "0F3A-77C1"));
    EXPECT_PRED1(IsSystemError, GetMountpointFromUUID(buf, sizeof buf, nullptr));
    // "uuid:" with nothing after it names no file system.
    EXPECT_EQ(GetMountpointFromUUID(buf, sizeof buf, ""), kUnknown);
    EXPECT_STREQ(buf, "keep");
}

}  // namespace
