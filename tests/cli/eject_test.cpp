// SPDX-License-Identifier: GPL-3.0-or-later
// eject through the real binary, with a console stand-in that plays the storage daemon: a
// release of an idle drive unloads it through the changer, one of a drive a job uses does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "changer_fixture.h"
#include "testsupport.h"

using namespace testsupport;
using namespace changertest;

namespace {

// The storage daemon's side of the console: a release unloads the drive through the changer and
// answers as Bacula does, unless calls/busy-N says a job writes on drive N; status names that
// job; updates of volumes and slots are carried out, A0002 having no catalog record, in Bareos'
// words.
std::string StorageDaemon(const CliChanger& c) {
    return "case \"$(cat \"$D/stdin.$n\")\" in\n"
           "release*) d=$(sed 's/.*drive=\"\\([0-9]*\\)\".*/\\1/' \"$D/stdin.$n\")\n"
           "  if [ -e \"$D/busy-$d\" ]; then\n"
           "    echo \"3937 Device \\\"Drive-$d\\\" (" +
           c.work +
           "/$d) is busy with writers=1 reserved=0.\"\n"
           "  else\n    " TROVADEX_BIN " '" +
           c.cfg + "' unload 1 '" + c.work +
           "'/$d $d\n"
           "    echo \"3921 Device \\\"Drive-$d\\\" (" +
           c.work +
           "/$d) already released.\"\n  fi ;;\n"
           "status*) echo 'Writing: Full Backup job Nightly JobId=7 Volume=\"A0002\"'\n"
           "  echo '    pool=\"File\" device=\"Drive-1\" (" +
           c.work +
           "/1)' ;;\n"
           "'update volume'*) for v in $(cat \"$D/stdin.$n\"); do\n"
           "    case $v in\n"
           "    volume=A0002) echo 'cats/sql_get.cc:1169 Media record for Volume \"A0002\" not "
           "found.' ;;\n"
           "    volume=*) echo 'New InChanger flag is: no'; echo 'New Slot is: 0' ;;\n"
           "    esac\n"
           "  done ;;\n"
           "update\\ slots*) echo 'Catalog record for Volume \"F0001\" is up to date.' ;;\n"
           "esac\n";
}

// The console inputs from call first on.
std::vector<std::string> Inputs(const CliChanger& c, int first = 1) {
    std::vector<std::string> in;
    for (int n = first; n <= c.Calls(); ++n)
        in.push_back(c.Call(n, "stdin"));
    return in;
}

std::string LastLine(const std::string& out) {
    std::string text = out;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t lf = text.rfind('\n');
    return lf == std::string::npos ? text : text.substr(lf + 1);
}

const char* const OUT_A =
    "update volume=A0001 inchanger=no slot=0\nupdate volume=A0002 inchanger=no slot=0\n";
const char* const UPDATE = "update slots storage=\"trovadex\" drive=\"0\"\n";

// The changer "fixed" (F0001 in slot 1) and magazine 1 (A0001, A0002 in slots 2 and 3) with
// slot 3 loaded in drive 1, settled with the storage daemon's stand-in.
struct LoadedChanger {
    CliChanger c;
    std::string mag;
    LoadedChanger() {
        c.AddMagazine("fixed", {"F0001"});
        mag = c.AddMagazine("mag1", {"A0001", "A0002"});
        c.StandIn(StorageDaemon(c));
        EXPECT_EQ(c.Run({"refresh"}).status, 0);
        EXPECT_EQ(c.Api("load", "3", "1").status, 0);
        EXPECT_NE(c.State("drive_state-1"), "<absent>");
    }
    bool Ejected(int m) {
        RunResult r = c.Run({"listmags"});
        return Contains(r.out, std::to_string(m) + ":::\n") &&
               Contains(r.err, "magazine " + std::to_string(m) + " is not mounted: ejected;");
    }
};

// An idle eject: the drive holding the magazine's volume is released (the storage daemon unloads
// it), the volumes go out of the changer, the slots are updated, and the magazine is recorded as
// ejected, named by index or by its string, until one of the record's ends.
TEST(Eject, IdleDrivesReleasedVolumesOutAndRecordedUntilAnEnd) {
    struct Row {
        const char* name;
        bool by_string;
        // Ends the record: true when the magazine is to count again.
        bool (*end)(LoadedChanger& s);
    } rows[] = {
        {"refresh --force clears the record", false,
         [](LoadedChanger& s) {
             const std::string said = "refresh --force: no magazine counts as ejected any more";
             if (s.c.Run({"refresh", "--force"}).status != 0 || !s.c.Logged(said))
                 return false;
             // With nothing ejected there is nothing to say.
             return s.c.Run({"refresh", "--force"}).status == 0 && !s.c.Logged(said);
         }},
        {"the directory replaced", true,
         [](LoadedChanger& s) {
             std::string old = s.mag + ".old";
             if (rename(s.mag.c_str(), old.c_str()) != 0)
                 return false;
             MakeDir(s.mag);
             return rename((old + "/A0001").c_str(), (s.mag + "/A0001").c_str()) == 0;
         }},
        {"the directory gone for a run, then back", false,
         [](LoadedChanger& s) {
             std::string away = s.mag + ".away";
             return rename(s.mag.c_str(), away.c_str()) == 0 && s.c.Run({"refresh"}).status == 0 &&
                    rename(away.c_str(), s.mag.c_str()) == 0;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoadedChanger s;
        const int before = s.c.Calls();
        RunResult r = s.c.Run({"eject", row.by_string ? s.mag : "1"});
        EXPECT_EQ(r.status, 0) << r.err << s.c.LogText();
        EXPECT_EQ(LastLine(r.out), "magazine 1 (" + s.mag +
                                       ") ejected: unmount the file system that holds it before "
                                       "you remove the disk");
        EXPECT_EQ(Inputs(s.c, before + 1),
                  (std::vector<std::string>{"release storage=\"trovadex\" drive=\"1\" slot=0\n",
                                            OUT_A, UPDATE}));
        EXPECT_EQ(s.c.State("drive_state-1"), "<absent>");
        EXPECT_TRUE(Contains(s.c.State("ejected"), "\t" + s.mag + "\n"));
        EXPECT_TRUE(s.Ejected(1)) << s.c.LogText();
        // Still ejected on later runs, and eject again changes nothing but says the same.
        EXPECT_EQ(s.c.Run({"list"}).out, ListOut({"F0001"}, 10));
        r = s.c.Run({"eject", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, ") ejected: unmount the file system")) << r.out;
        EXPECT_TRUE(s.Ejected(1));
        ASSERT_TRUE(row.end(s));
        EXPECT_FALSE(s.Ejected(1)) << s.c.LogText();
        EXPECT_EQ(s.c.State("ejected"), "<absent>");
    }
}

// A drive that a job uses is not touched: eject names the drive, the job and the storage
// daemon's answer, exits 1, and neither marks volumes out nor records the magazine.
TEST(Eject, BusyDriveRefusedNamingDriveAndJob) {
    LoadedChanger s;
    WriteFile(s.c.calls + "/busy-1", "");
    const int before = s.c.Calls();
    RunResult r = s.c.Run({"eject", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err,
                         "ERROR! drive 1 holds volume A0002 of magazine 1 and is in use by job "
                         "Nightly JobId=7: 3937 Device \"Drive-1\" (" +
                             s.c.work + "/1) is busy with writers=1 reserved=0.\n"))
        << r.err;
    EXPECT_EQ(LastLine(r.out),
              "magazine 1 (" + s.mag + ") not ejected: drive 1 is in use; do not remove the disk");
    std::vector<std::string> in = Inputs(s.c, before + 1);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0], "release storage=\"trovadex\" drive=\"1\" slot=0\n");
    EXPECT_EQ(in[1], "status storage=\"trovadex\"\n");
    EXPECT_EQ(s.c.State("ejected"), "<absent>");
    EXPECT_NE(s.c.State("drive_state-1"), "<absent>");
    EXPECT_FALSE(s.Ejected(1));
}

// Without a console nothing can release a loaded drive: eject says what to run in bconsole.
// An idle magazine is ejected all the same, and a magazine that is not mounted may go at once.
TEST(Eject, WithoutConsole) {
    CliChanger c;
    c.AddMagazine("fixed", {"F0001"});
    const std::string mag = c.AddMagazine("mag1", {"A0001"});
    ASSERT_EQ(c.Api("load", "2", "0").status, 0);
    RunResult r = c.Run({"eject", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR! drive 0 holds volume A0001 of magazine 1, and no console is configured to "
              "release it: run 'release storage=\"trovadex\" drive=\"0\" slot=0' in bconsole, "
              "then eject again\n");
    ASSERT_EQ(c.Api("unload", "2", "0").status, 0);
    r = c.Run({"eject", mag});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "magazine 1 (" + mag + ") ejected: ")) << r.out;
    EXPECT_EQ(c.Run({"list"}).out, ListOut({"F0001"}, 10));

    const std::string gone = mag + ".gone";
    ASSERT_EQ(rename(mag.c_str(), gone.c_str()), 0);
    r = c.Run({"eject", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "magazine 1 (" + mag + ") is not mounted: the disk may be removed now\n");
    for (const char* word : {"2", "nosuch", "01x"}) {
        r = c.Run({"eject", word});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR! no magazine " + std::string(word) + " in " + c.cfg + "\n");
    }
}

// Gives c magazine 0 "fixed" (F0001) and magazine 1 at c.tmp/disk, where the case bind mounts the
// directory returned, which holds A0001.
std::string AddDiskMagazine(CliChanger& c, std::string& disk) {
    c.AddMagazine("fixed", {"F0001"});
    const std::string prepared = c.AddMagazine("prepared", {"A0001"});
    c.magazines.pop_back();
    disk = c.tmp / "disk";
    MakeDir(disk);
    c.magazines.push_back(disk);
    return prepared;
}

// Whether path is the root of a mount.
bool MountRoot(const std::string& path) {
    struct statx stx;
    return statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &stx) == 0 &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Run by root, eject unmounts a magazine that is a mount point; it never unmounts the mount a
// magazine below a mount point is on, and a mount it cannot unmount is recorded as ejected until
// the disk is mounted anew.
TEST(Eject, RootUnmountsTheMagazinesOwnMountOnly) {
    SKIP_UNLESS_MOUNTING();
    CliChanger c;
    std::string disk;
    const std::string prepared = AddDiskMagazine(c, disk);
    c.magazines.push_back(disk + "/inner");
    MakeDir(prepared + "/inner");
    WriteFile(prepared + "/inner/B0001", "");
    BindMount bind(prepared, disk);
    ASSERT_TRUE(bind.mounted());
    ASSERT_EQ(c.Run({"refresh"}).status, 0);

    // Magazine 2 lies on magazine 1's mount: recorded, the mount left alone.
    RunResult r = c.Run({"eject", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.out), "magazine 2 (" + disk +
                                   "/inner) ejected: unmount the file system that holds it "
                                   "before you remove the disk");
    EXPECT_TRUE(MountRoot(disk));

    // A file open on the mount keeps it busy: recorded, and counted again once mounted anew.
    {
        int fd = open((disk + "/A0001").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        r = c.Run({"eject", "1"});
        close(fd);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "ERROR! cannot unmount " + disk + ": ")) << r.err;
    EXPECT_EQ(LastLine(r.out),
              "magazine 1 (" + disk + ") ejected: unmount it before you remove the disk");
    EXPECT_TRUE(MountRoot(disk));
    EXPECT_EQ(c.Run({"list"}).out, ListOut({"F0001"}, 10));
    ASSERT_EQ(umount2(disk.c_str(), 0), 0);
    BindMount again(prepared, disk);
    ASSERT_TRUE(again.mounted());
    RunResult l = c.Run({"list"});
    EXPECT_TRUE(Contains(l.out, ":A0001\n")) << l.out;

    r = c.Run({"eject", disk});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.out),
              "magazine 1 (" + disk + ") ejected and unmounted: the disk may be removed now");
    EXPECT_FALSE(MountRoot(disk));
    EXPECT_FALSE(Contains(c.State("ejected"), "\t" + disk + "\n"));
}

}  // namespace

namespace {

// A watch that sees the unmount refreshes once eject lets the command lock go, and goes on.
TEST(Eject, WorksWithAWatchRunning) {
    SKIP_UNLESS_MOUNTING();
    CliChanger c;
    std::string disk;
    const std::string prepared = AddDiskMagazine(c, disk);
    c.StandIn(StorageDaemon(c));
    BindMount bind(prepared, disk);
    ASSERT_TRUE(bind.mounted());
    ASSERT_EQ(c.Run({"refresh"}).status, 0);
    ASSERT_EQ(c.Api("load", "2", "0").status, 0);
    WatchRun watch(c);
    ASSERT_TRUE(watch.Idle()) << watch.Output();
    RunResult r = c.Run({"eject", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.out),
              "magazine 1 (" + disk + ") ejected and unmounted: the disk may be removed now");
    EXPECT_EQ(c.State("drive_state-0"), "<absent>");
    EXPECT_TRUE(watch.Idle()) << watch.Output();
    EXPECT_EQ(c.Run({"list"}).out, ListOut({"F0001"}, 10));
    EXPECT_EQ(watch.Stop(SIGTERM), 0) << watch.Output();
}

}  // namespace
