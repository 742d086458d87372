// SPDX-License-Identifier: GPL-3.0-or-later
// A removable disk is outside input: its names, links and modes must never make the storage
// daemon write outside the magazine, nor make a drive come back with another disk's volume.

#include "changer_fixture.h"

namespace changertest {
namespace {

std::string LinkWarning(int mag, const std::string& name, const std::string& why) {
    return "WARNING! magazine " + std::to_string(mag) + ": '" + name + "' is a symbolic link " +
           why + ", so it is not a volume";
}

const char* const OUTSIDE = "that leads outside the magazine directory";

TEST(TrustRules, LinksAreVolumesOnlyWhenTheyLeadIntoTheMagazine) {
    CliChanger chg;
    // At the default log level: whoever plugs in the disk must be told.
    chg.extra_config = "log level = 3\n";
    const std::string m0 = chg.AddMagazine("m0", {"Vol0009"});
    MakeDir(m0 + "/sub");
    WriteFile(m0 + "/sub/Vol0003.data", "");
    WriteFile(m0 + "/sub/x", "");
    MakeDir(chg.tmp / "host");
    const std::string catalog = chg.tmp / "host/bacula.db";
    WriteFile(catalog, "catalog");
    // A sibling whose name begins with the magazine's: inside is a matter of whole components.
    MakeDir(chg.tmp / "m0x");
    MakeDir(chg.tmp / "m0x/sub");
    WriteFile(chg.tmp / "m0x/sub/f", "");
    struct Link {
        std::string name, target, refusal;  // refusal empty: a volume
    } links[] = {
        {"Vol0001", catalog, OUTSIDE},
        {"Vol0002", "Vol0009",
         "to another file of the magazine directory, which would give "
         "that file two slots"},
        {"Vol0003", "sub/Vol0003.data", ""},
        {"Vol0004", "nowhere", "that leads nowhere"},
        {"Vol0005", "sub", "that leads to no regular file the changer may write"},
        {"Vol0006", "../m0/sub/x", ""},
        {"Vol0007", "sub/../../host/bacula.db", OUTSIDE},
        {"Vol0008", "Vol0008", "that leads nowhere"},
        {"Vol000A", "../m0x/sub/f", OUTSIDE},
        {"Vol000B", chg.tmp / "m0x/sub/f", OUTSIDE},
    };
    for (const Link& l : links)
        ASSERT_EQ(symlink(l.target.c_str(), (m0 + "/" + l.name).c_str()), 0) << l.name;

    RunResult r = chg.Api("list", "0", "0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ListOut({"Vol0003", "Vol0006", "Vol0009"}, 10));
    std::vector<std::string> expected;
    for (const Link& l : links)
        if (!l.refusal.empty())
            expected.push_back(LinkWarning(0, l.name, l.refusal));
    std::vector<std::string> warned = chg.LastLogStarting("WARNING! magazine");
    std::sort(warned.begin(), warned.end());
    EXPECT_EQ(warned, expected) << chg.LogText();

    // The drive points at the file that was checked, not at the disk's link.
    r = chg.Api("load", "1", "0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadLink(chg.work + "/0"), m0 + "/sub/Vol0003.data");
    EXPECT_EQ(chg.State("drive_state-0"), m0 + ",Vol0003\n");

    // The link is re-pointed at the catalog while loaded: the next run refuses it, and the
    // drive comes back empty instead of following it.
    ASSERT_EQ(unlink((m0 + "/Vol0003").c_str()), 0);
    ASSERT_EQ(symlink(catalog.c_str(), (m0 + "/Vol0003").c_str()), 0);
    r = chg.Api("loaded", "0", "0");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_FALSE(FileExists(chg.work + "/0"));
    EXPECT_EQ(chg.State("drive_state-0"), "<absent>");
    EXPECT_TRUE(chg.Logged(LinkWarning(0, "Vol0003", OUTSIDE))) << chg.LogText();
    EXPECT_EQ(ReadFile(catalog), "catalog");
}

// One file has one slot, whatever names lead to it, so that Bacula never labels or writes one
// volume under two names: of several links to it the first in byte order is the volume, run after
// run, and a file with hard links is no volume at all.
TEST(TrustRules, OneFileHasOneSlot) {
    CliChanger chg;
    chg.extra_config = "log level = 3\n";
    const std::string m0 = chg.AddMagazine("m0", {"V0"});
    ASSERT_EQ(link((m0 + "/V0").c_str(), (m0 + "/HL0").c_str()), 0);
    MakeDir(m0 + "/sub");
    WriteFile(m0 + "/sub/f", "");
    // A volume of another changer on the same disk, hard-linked into this one.
    const std::string other = chg.tmp / "other";
    MakeDir(other);
    WriteFile(other + "/W0", "");
    ASSERT_EQ(link((other + "/W0").c_str(), (m0 + "/W0").c_str()), 0);
    ASSERT_EQ(link((other + "/W0").c_str(), (m0 + "/sub/w").c_str()), 0);
    struct Link {
        std::string name, target;
    } links[] = {
        {"L1", "sub/f"},
        {"L2", m0 + "/sub/f"},
        {"L3", "sub/../sub/f"},
        {"L4", "L1"},
        {"L5", "/proc/self/root" + m0 + "/sub/f"},
        {"L6", "sub/w"},
    };
    for (const Link& l : links)
        ASSERT_EQ(symlink(l.target.c_str(), (m0 + "/" + l.name).c_str()), 0) << l.name;
    const std::string same = "to the same file as 'L1', which would give that file two slots";
    const std::vector<std::string> expected = {
        "WARNING! magazine 0: 'HL0' is a file with 2 hard links, which could give it several "
        "slots, so it is not a volume",
        LinkWarning(0, "L2", same),
        LinkWarning(0, "L3", same),
        LinkWarning(0, "L4", same),
        LinkWarning(0, "L5", same),
        LinkWarning(0, "L6", "to a file with 3 hard links, which could give it several slots"),
        "WARNING! magazine 0: 'V0' is a file with 2 hard links, which could give it several "
        "slots, so it is not a volume",
        "WARNING! magazine 0: 'W0' is a file with 3 hard links, which could give it several "
        "slots, so it is not a volume",
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        RunResult r = chg.Api("list", "0", "0");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, ListOut({"L1"}, 10));
        // One warning per refused name and run.
        EXPECT_EQ(chg.LastLogStarting("WARNING! magazine"), expected) << chg.LogText();
    }
    RunResult r = chg.Api("load", "1", "0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadLink(chg.work + "/0"), m0 + "/sub/f");
    r = chg.Run({"check"});
    EXPECT_NE(r.out.find("warning: magazine 0: files that are not volumes (3): 'HL0' is a file "
                         "with 2 hard links"),
              std::string::npos)
        << r.out;
}

// Whoever may write a volume could alter a backup, and whoever may write the log could forge
// its lines: both are 0640 whatever the umask of the run.
TEST(TrustRules, VolumesAndLogAreCreatedWithTheirOwnMode) {
    for (mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        Umask umask_of_runs(mask);
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0");
        RunResult r = chg.Run({"createvols", "0", "2", "-l", "V"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FileMode(m0 + "/V0000"), 0640);
        EXPECT_EQ(FileMode(m0 + "/V0001"), 0640);
        EXPECT_EQ(FileMode(chg.log), 0640);
    }
}

// An unload removes the drive's link by name and never touches what it points at.
TEST(TrustRules, UnloadNeverFollowsTheDriveLink) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"Vol0001"});
    ASSERT_EQ(chg.Api("load", "1", "0").status, 0);
    ASSERT_EQ(ReadLink(chg.work + "/0"), m0 + "/Vol0001");
    RunResult r = chg.Api("unload", "1", "0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(FileExists(chg.work + "/0"));
    EXPECT_TRUE(FileExists(m0 + "/Vol0001"));
}

// A drive comes back with the very volume it was loaded with, whatever bytes its name holds: a
// name cut short at a comma or trimmed of its blanks would be another disk's volume.
TEST(TrustRules, DriveStateKeepsTheLabelByteForByte) {
    CliChanger chg;
    const std::vector<std::string> tricky = {"Vol0001,x",   " Vol0002",  "Vol0003 ",    "Vol  0004",
                                             "\"Vol0005\"", "Vol0006\\", "'Vol0007',,", "Vol0008"};
    std::vector<std::string> sorted = tricky;
    std::sort(sorted.begin(), sorted.end());
    const std::string m0 = chg.AddMagazine("m0", tricky);
    // What a name cut short or trimmed would find instead.
    chg.AddMagazine(
        "m1", {"Vol0001", "Vol0002", "Vol0003", "Vol 0004", "Vol0005", "Vol0006\\", "Vol0007'"});
    for (size_t k = 0; k < sorted.size(); ++k) {
        const std::string& name = sorted[k];
        const std::string slot = std::to_string(k + 1);
        SCOPED_TRACE(name);
        RunResult r = chg.Api("load", slot, "0");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(chg.State("drive_state-0"), m0 + "," + name + "\n");
        r = chg.Api("loaded", "0", "0");
        EXPECT_EQ(r.out, slot + "\n");
        EXPECT_EQ(ReadLink(chg.work + "/0"), m0 + "/" + name);
        EXPECT_TRUE(chg.Logged("drive 0 previously loaded from slot " + slot + " (" + name + ")"))
            << chg.LogText();
        ASSERT_EQ(chg.Api("unload", slot, "0").status, 0);
    }
}

TEST(TrustRules, MagazineDirectoryBehindALink) {
    SKIP_UNLESS_MOUNTING();
    struct Case {
        std::string name;
        std::string magazine;  // relative to the test directory
        std::string link, target;
        std::string refused_to;  // where the refused link leads; empty: mounted
    } cases[] = {
        {"a disk's link back onto the host", "disk/trovadex", "disk/trovadex", "host/bacula",
         "host/bacula"},
        {"a disk's link onto another disk", "disk/trovadex", "disk/trovadex", "disk2/vols",
         "disk2/vols"},
        {"a disk's link on the disk", "disk/trovadex", "disk/trovadex", "disk/vols", ""},
        {"the host's link down onto a disk", "mag0", "mag0", "disk/vols", ""},
        {"a disk's link inside the path", "disk/link/vols", "disk/link", "host", "host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChanger chg;
        chg.extra_config = "log level = 3\n";
        // Two file systems standing for removable disks.
        MakeDir(chg.tmp / "disk");
        MakeDir(chg.tmp / "disk2");
        testsupport::TmpfsMount disk(chg.tmp / "disk", "mode=0755");
        testsupport::TmpfsMount disk2(chg.tmp / "disk2", "mode=0755");
        ASSERT_TRUE(disk.mounted() && disk2.mounted());
        for (const char* dir : {"host", "host/bacula", "host/vols", "disk/vols", "disk2/vols"}) {
            MakeDir(chg.tmp / dir);
            WriteFile(chg.tmp / dir + "/Vol0001", "precious");
        }
        ASSERT_EQ(symlink((chg.tmp / c.target).c_str(), (chg.tmp / c.link).c_str()), 0);
        const std::string mag = chg.tmp / c.magazine;
        chg.magazines = {mag};

        RunResult r = chg.Run({"listmags"});
        EXPECT_EQ(r.status, 0);
        if (!c.refused_to.empty()) {
            EXPECT_EQ(r.out, "0:::\n");
            EXPECT_EQ(chg.LastLog(),
                      std::vector<std::string>{"ERROR! magazine 0 not used: the symbolic link " +
                                               chg.tmp / c.link + " leads off its file system to " +
                                               chg.tmp / c.refused_to});
            r = chg.Run({"createvols", "0", "1"});
            EXPECT_EQ(r.status, 255);
            for (const char* dir : {"host/bacula", "host/vols", "disk/vols", "disk2/vols"})
                EXPECT_EQ(ListDir(chg.tmp / dir), std::vector<std::string>{"Vol0001"}) << dir;
            continue;
        }
        EXPECT_EQ(r.out, "0:1:1:" + mag + "\n");
        EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{});
        r = chg.Api("load", "1", "0");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadLink(chg.work + "/0"), chg.tmp / c.target + "/Vol0001");
    }
}

// A link that stays under the magazine directory but crosses onto a file system mounted there
// is not the magazine's own file.
TEST(TrustRules, LinkOntoAFileSystemMountedInTheMagazine) {
    SKIP_UNLESS_MOUNTING();
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"Vol0001"});
    MakeDir(m0 + "/same");
    WriteFile(m0 + "/same/Vol0002", "");
    MakeDir(m0 + "/other");
    testsupport::TmpfsMount other(m0 + "/other", "mode=0755");
    ASSERT_TRUE(other.mounted());
    WriteFile(m0 + "/other/Vol0003", "");
    ASSERT_EQ(symlink("same/Vol0002", (m0 + "/Vol0002").c_str()), 0);
    ASSERT_EQ(symlink("other/Vol0003", (m0 + "/Vol0003").c_str()), 0);
    RunResult r = chg.Api("list", "0", "0");
    EXPECT_EQ(r.out, ListOut({"Vol0001", "Vol0002"}, 10));
    EXPECT_TRUE(chg.Logged(LinkWarning(0, "Vol0003", "that leads to another file system")))
        << chg.LogText();
}

}  // namespace
}  // namespace changertest
