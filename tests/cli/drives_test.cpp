// SPDX-License-Identifier: GPL-3.0-or-later
// Drives through the real binary: load, unload and loaded across runs, the drive symlinks and
// state files they leave, the refusals of a load, and drives following or losing their volume.
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "changer_fixture.h"

namespace changertest {
namespace {

typedef std::map<std::string, std::string> Files;

// One request of a scenario and what it must leave.
struct DriveStep {
    std::string name;
    std::vector<std::string> args;  // command, slot, drive
    std::string out;
    Files files;                        // CliChanger::DriveFiles() afterwards
    std::vector<std::string> logged;    // lines the run must log
    std::vector<std::string> unlogged;  // lines it must not log
};

RunResult RunStep(CliChanger& chg, const std::vector<std::string>& args) {
    if (args.size() == 3)
        return chg.Api(args[0], args[1], args[2]);
    return chg.Run(args);
}

TEST(ChangerDrives, LoadUnloadAndLoadedAcrossRuns) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a", "b", "c"});
    const std::string m1 = chg.AddMagazine("m1", {"d"});
    const Files drive0 = {{"0", "-> " + m0 + "/b"}, {"drive_state-0", m0 + ",b\n"}};
    Files drives03 = drive0;
    drives03["3"] = "-> " + m1 + "/d";
    drives03["drive_state-3"] = m1 + ",d\n";
    const Files drive3 = {{"3", "-> " + m1 + "/d"}, {"drive_state-3", m1 + ",d\n"}};
    const std::vector<DriveStep> steps = {
        {"loaded on a fresh changer", {"loaded", "1", "0"}, "0\n", {}, {}, {}},
        {"load makes the symlink and the state file",
         {"load", "2", "0"},
         "",
         drive0,
         {"created symlink for drive 0 -> " + m0 + "/b", "wrote state file for drive 0",
          "loaded drive 0 from slot 2 (b)", "  SUCCESS loading slot 2 into drive 0"},
         {}},
        {"the next run restores the drive",
         {"loaded", "1", "0"},
         "2\n",
         drive0,
         {"found symlink for drive 0 -> " + m0 + "/b", "drive 0 previously loaded from slot 2 (b)"},
         {}},
        {"listall shows the drive and its slot as empty",
         {"listall"},
         "D:0:F:2:b\n" + SlotLines({"a", "", "c", "d"}, 10),
         drive0,
         {},
         {}},
        {"list keeps the label of a slot in a drive",
         {"list"},
         ListOut({"a", "b", "c", "d"}, 10),
         drive0,
         {},
         {}},
        {"loading the slot the drive holds changes nothing",
         {"load", "2", "0"},
         "",
         drive0,
         {"  SUCCESS loading slot 2 into drive 0"},
         {"wrote state file for drive 0", "loaded drive 0 from slot 2 (b)"}},
        {"load into drive 3 creates drives 1 to 3",
         {"load", "4", "3"},
         "",
         drives03,
         {"loaded drive 3 from slot 4 (d)"},
         {}},
        {"the next run has four drives",
         {"listall"},
         "D:0:F:2:b\nD:1:E\nD:2:E\nD:3:F:4:d\n" + SlotLines({"a", "", "c"}, 10),
         drives03,
         {"drive 1 previously unloaded", "drive 2 previously unloaded"},
         {}},
        {"loaded of an empty drive", {"loaded", "1", "1"}, "0\n", drives03, {}, {}},
        {"loaded of drive 3", {"loaded", "1", "3"}, "4\n", drives03, {}, {}},
        {"loaded of a drive beyond the table", {"loaded", "1", "7"}, "0\n", drives03, {}, {}},
        {"unload removes symlink and state file",
         {"unload", "2", "0"},
         "",
         drive3,
         {"deleted symlink for drive 0", "deleted state file for drive 0", "unloaded drive 0",
          "  SUCCESS unloading slot 2 from drive 0"},
         {}},
        {"unload names a slot that is not compared",
         {"unload", "9", "3"},
         "",
         {},
         {"unloaded drive 3", "  SUCCESS unloading slot 9 from drive 3"},
         {}},
        {"without drive state files one drive is left",
         {"listall"},
         "D:0:E\n" + SlotLines({"a", "b", "c", "d"}, 10),
         {},
         {},
         {}},
        {"unload of an empty drive beyond the table",
         {"unload", "1", "5"},
         "",
         {},
         {"  SUCCESS unloading slot 1 from drive 5"},
         {"unloaded drive 5"}},
    };
    for (const DriveStep& step : steps) {
        SCOPED_TRACE(step.name);
        RunResult r = RunStep(chg, step.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, step.out);
        EXPECT_EQ(chg.DriveFiles(), step.files);
        for (const auto& f : step.files) {
            if (f.first.compare(0, 12, "drive_state-") == 0) {
                EXPECT_EQ(FileMode(chg.work + "/" + f.first), 0640) << f.first;
            }
        }
        for (const std::string& line : step.logged)
            EXPECT_TRUE(chg.Logged(line)) << line << "\n" << chg.LogText();
        for (const std::string& line : step.unlogged)
            EXPECT_FALSE(chg.Logged(line)) << line << "\n" << chg.LogText();
    }
}

TEST(ChangerDrives, LoadRefusalsInTheirOrder) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a", "b", "c"});
    ASSERT_EQ(chg.Api("load", "2", "1").status, 0) << chg.LogText();
    const Files files = chg.DriveFiles();
    ASSERT_EQ(files.size(), 2u);
    const std::vector<std::string> names = ListDir(chg.work);
    struct Case {
        std::string slot, drive, message;
    } cases[] = {
        // The drive number is checked first, the slot next, then the drive's own slot, then
        // the other drives, and those before the slot's content.
        {"11", "1024", "invalid drive number 1024: drives 0 to 1023 are supported"},
        {"1", "2147483647", "invalid drive number 2147483647: drives 0 to 1023 are supported"},
        {"11", "0", "cannot load drive 0 from invalid slot 11"},
        {"11", "1", "cannot load drive 1 from invalid slot 11"},
        {"99", "1", "cannot load drive 1 from invalid slot 99"},
        {"3", "1", "drive 1 already loaded from slot 2"},
        {"5", "1", "drive 1 already loaded from slot 2"},
        {"2", "0", "requested slot 2 already loaded in drive 1"},
        {"2", "4", "requested slot 2 already loaded in drive 1"},
        {"5", "0", "cannot load drive 0 from empty slot 5 (Source Element Address 5 is Empty)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("load slot " + c.slot + " into drive " + c.drive);
        RunResult r = chg.Api("load", c.slot, c.drive);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{"ERROR! " + c.message})
            << chg.LogText();
        EXPECT_TRUE(chg.Logged("  ERROR loading slot " + c.slot + " into drive " + c.drive))
            << chg.LogText();
        EXPECT_EQ(chg.DriveFiles(), files);
        EXPECT_EQ(ListDir(chg.work), names);
    }
    // Refused loads did not create drives: the next run still has drives 0 and 1.
    RunResult r = chg.Run({"listall"});
    EXPECT_EQ(r.out, "D:0:E\nD:1:F:2:b\n" + SlotLines({"a", "", "c"}, 10));
}

// The failed run has saved the new slot assignment, so no later run finds the change again:
// the failed run itself still asks for the update, and keeps its failure status.
TEST(ChangerDrives, FailedLoadStillAsksForTheUpdateItFound) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a"});
    ASSERT_EQ(chg.Run({"listmags"}).status, 0);
    WriteFile(m0 + "/b", "");
    RunResult r = chg.Api("load", "5", "0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot load drive 0 from empty slot 5 (Source Element Address 5 is Empty)\n");
    EXPECT_TRUE(chg.Logged("update slots needed. magazine 0 has 2 volumes, previously had 1"))
        << chg.LogText();
    EXPECT_EQ(chg.ConsoleWarnings(), std::vector<std::string>{"'update slots'"}) << chg.LogText();
    r = chg.Api("load", "2", "0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chg.LastLogStarting("update slots needed."), std::vector<std::string>{});
    EXPECT_EQ(chg.ConsoleWarnings(), std::vector<std::string>{}) << chg.LogText();
    // A failure with nothing to tell Bacula asks for nothing.
    r = chg.Api("load", "7", "0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(chg.ConsoleWarnings(), std::vector<std::string>{}) << chg.LogText();
}

TEST(ChangerDrives, RegularFileWhereTheDriveSymlinkBelongs) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a"});
    MakeDir(chg.work, 0750);
    const std::string file1 = chg.work + "/1";
    const std::string file0 = chg.work + "/0";
    auto exists = [](int drv) {
        return "error 17 creating symlink for drive " + std::to_string(drv) + ": " +
               std::string(strerror(EEXIST));
    };

    // Load into a drive that the run has not restored: refused, the file kept, no state file.
    WriteFile(file1, "precious");
    RunResult r = chg.Api("load", "1", "1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, exists(1) + "\n");
    EXPECT_TRUE(chg.Logged("ERROR! " + exists(1))) << chg.LogText();
    EXPECT_EQ(chg.DriveFiles(), (Files{{"1", "precious"}}));
    ASSERT_EQ(unlink(file1.c_str()), 0);

    // At restore: the drive comes back empty, the file and the state file stay for a later run.
    ASSERT_EQ(chg.Api("load", "1", "0").status, 0);
    ASSERT_EQ(unlink(file0.c_str()), 0);
    WriteFile(file0, "precious");
    r = chg.Api("loaded", "1", "0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_TRUE(chg.Logged("ERROR! " + exists(0))) << chg.LogText();
    EXPECT_EQ(chg.DriveFiles(), (Files{{"0", "precious"}, {"drive_state-0", m0 + ",a\n"}}));

    // Once the file is gone the drive is restored from its state file.
    ASSERT_EQ(unlink(file0.c_str()), 0);
    r = chg.Api("loaded", "1", "0");
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(chg.DriveFiles(), (Files{{"0", "-> " + m0 + "/a"}, {"drive_state-0", m0 + ",a\n"}}));

    // A drive without a state file has a stale symlink cleared on every run, but a regular
    // file in that place is somebody's data and stays, with a warning.
    ASSERT_EQ(chg.Api("unload", "1", "0").status, 0);
    WriteFile(file0, "precious");
    r = chg.Api("loaded", "1", "0");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_TRUE(
        chg.Logged("WARNING! will not delete " + file0 + " for drive 0: it is not a symbolic link"))
        << chg.LogText();
    EXPECT_EQ(chg.DriveFiles(), (Files{{"0", "precious"}}));
}

TEST(ChangerDrives, DriveFollowsItsVolumeAndComesBackEmptyWithoutIt) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a", "b", "c"});
    const std::string m1 = chg.AddMagazine("m1", {"d", "e"});
    const std::string m2 = chg.AddMagazine("m2", {"g"});
    const Files loaded_e = {{"0", "-> " + m1 + "/e"}, {"drive_state-0", m1 + ",e\n"}};
    struct Step {
        std::string name;
        std::function<void()> change;
        std::vector<std::string> args;
        std::string out;
        Files files;
        std::vector<std::string> logged;
    };
    const std::vector<Step> steps = {
        {"load the second volume of magazine 1", [] {}, {"load", "5", "0"}, "", loaded_e, {}},
        {"magazine 1 grows and moves past magazine 2: the drive follows to slot 8",
         [&] { WriteFile(m1 + "/f", ""); },
         {"loaded", "1", "0"},
         "8\n",
         loaded_e,
         {"drive 0 previously loaded from slot 8 (e)"}},
        {"listall after the move",
         [] {},
         {"listall"},
         "D:0:F:8:e\n" + SlotLines({"a", "b", "c", "", "", "g", "d", "", "f"}, 10),
         loaded_e,
         {}},
        {"magazine 0 leaves and magazine 1 grows again: it moves down into the first gap, and "
         "the drive follows to slot 2",
         [&] {
             ASSERT_EQ(rename(m0.c_str(), (m0 + ".away").c_str()), 0);
             WriteFile(m1 + "/h", "");
         },
         {"loaded", "1", "0"},
         "2\n",
         loaded_e,
         {"drive 0 previously loaded from slot 2 (e)"}},
        {"listall after the move down",
         [] {},
         {"listall"},
         "D:0:F:2:e\n" + SlotLines({"d", "", "f", "h", "", "g"}, 10),
         loaded_e,
         {}},
        {"the volume is gone: the drive comes back empty, its files removed",
         [&] { ASSERT_EQ(unlink((m1 + "/e").c_str()), 0); },
         {"loaded", "1", "0"},
         "0\n",
         {},
         {"volume e no longer available, unloading drive 0", "deleted symlink for drive 0"}},
        {"and stays empty",
         [] {},
         {"listall"},
         "D:0:E\n" + SlotLines({"d", "f", "h", "", "", "g"}, 10),
         {},
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        RunResult r = RunStep(chg, step.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, step.out);
        EXPECT_EQ(chg.DriveFiles(), step.files);
        for (const std::string& line : step.logged)
            EXPECT_TRUE(chg.Logged(line)) << line << "\n" << chg.LogText();
    }
}

// A file name may exist on two magazines. The drive comes back on the magazine its state file
// names, and only when that volume is gone on another one with the label.
TEST(ChangerDrives, DriveComesBackOnTheMagazineItWasLoadedFrom) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"x"});
    const std::string m1 = chg.AddMagazine("m1", {"x"});
    ASSERT_EQ(chg.Api("load", "2", "0").status, 0);
    RunResult r = chg.Api("loaded", "1", "0");
    EXPECT_EQ(r.out, "2\n");
    r = chg.Run({"listall"});
    EXPECT_EQ(r.out, "D:0:F:2:x\n" + SlotLines({"x"}, 10));
    EXPECT_EQ(chg.DriveFiles(), (Files{{"0", "-> " + m1 + "/x"}, {"drive_state-0", m1 + ",x\n"}}));

    ASSERT_EQ(unlink((m1 + "/x").c_str()), 0);
    r = chg.Api("loaded", "1", "0");
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(chg.DriveFiles(), (Files{{"0", "-> " + m0 + "/x"}, {"drive_state-0", m1 + ",x\n"}}));
}

}  // namespace
}  // namespace changertest
