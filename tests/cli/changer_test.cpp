// SPDX-License-Identifier: GPL-3.0-or-later
// The changer through the real binary: the inventory commands' output byte for byte, what a
// magazine's directory contributes as volumes, and the bounds that keep damaged state files and
// huge command-line numbers from costing memory, output or a wrong answer.
#include <sys/stat.h>

#include "buildconfig.h"
#include "changer_fixture.h"

namespace changertest {
namespace {

// Runs the real changer binary on temporary magazines and compares exit status, standard output,
// standard error, log lines and state files with exact expectations. A CliChanger supplies
// configuration, magazines, work directory and log; a test plants files, sends commands through
// Run or Api, then reads back what they left. The work directory carries state from one run to the
// next, so the rows of the inventory tables depend on their order, while the table of damaged
// state files builds a fresh changer per row. Files maps a file name in the work directory to its
// contents, for planting state and for comparing it afterwards.
typedef std::map<std::string, std::string> Files;

// The rows run in order on one changer. After the load row, listall moves A0002 from its slot line
// to "D:1:F:4:A0002", while list still names it in slot 4, so both list rows expect the same text.
// The loaded rows need that load as well, and the unload row undoes it.
TEST(ChangerInventory, OutputOfEachCommand) {
    CliChanger chg;
    // Volumes A0001 and A0002 in slots 3 and 4, magazine 1 not mounted.
    const std::string m0 = chg.AddMagazine("m0", {"A0001", "A0002"});
    // This directory is not created, so magazine 1 is configured but not mounted: listmags prints
    // it as "1:::" and gives the reason on standard error.
    chg.magazines.push_back(chg.tmp / "absent");
    MakeDir(chg.work, 0750);
    // The fields are the magazine's path, its volume count (2), its first slot (3) and a digest of
    // the volume names. Planted before the first run, the record keeps the volumes in slots 3 and
    // 4, where a new assignment would start at slot 1. Slots 1 and 2 therefore stay empty in the
    // expected lists.
    WriteFile(chg.work + "/bay_state-0", m0 + ",2,3," + DigestField({"A0001", "A0002"}) + "\n");
    const std::string list = ListOut({"", "", "A0001", "A0002"}, 10);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> logged;  // lines of the handler, in order
    } cases[] = {
        {{"slots"}, "10\n", {"==== preforming SLOTS command", "  SUCCESS reporting 10 slots"}},
        {{"list"}, list, {"==== preforming LIST command", "  SUCCESS sent list to stdout"}},
        {{"listmags"},
         "0:2:3:" + m0 + "\n1:::\n",
         {"==== preforming LISTMAGS command", "  SUCCESS listing magazine info to stdout"}},
        {{"listall"},
         "D:0:E\n" + SlotLines({"", "", "A0001", "A0002"}, 10),
         {"==== preforming LISTALL command", "  SUCCESS sent listall to stdout"}},
        {{"load", "4", "1"},
         "",
         {"==== preforming LOAD command", "loaded drive 1 from slot 4 (A0002)",
          "  SUCCESS loading slot 4 into drive 1"}},
        {{"listall"},
         "D:0:E\nD:1:F:4:A0002\n" + SlotLines({"", "", "A0001"}, 10),
         {"==== preforming LISTALL command", "  SUCCESS sent listall to stdout"}},
        {{"list"}, list, {"==== preforming LIST command", "  SUCCESS sent list to stdout"}},
        {{"loaded", "1", "0"},
         "0\n",
         {"==== preforming LOADED command", "  SUCCESS reporting drive 0 loaded from slot 0"}},
        {{"loaded", "1", "1"},
         "4\n",
         {"==== preforming LOADED command", "  SUCCESS reporting drive 1 loaded from slot 4"}},
        {{"loaded", "1", "7"},
         "0\n",
         {"==== preforming LOADED command", "  SUCCESS reporting drive 7 loaded from slot 0"}},
        {{"refresh"}, "", {"==== preforming REFRESH command"}},
        {{"unload", "4", "1"},
         "",
         {"==== preforming UNLOAD command", "unloaded drive 1",
          "  SUCCESS unloading slot 4 from drive 1"}},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        // Rows of three words are command, slot and drive and go through Api; the others are
        // passed to Run as they stand.
        RunResult r =
            c.args.size() == 3 ? chg.Api(c.args[0], c.args[1], c.args[2]) : chg.Run(c.args);
        EXPECT_EQ(r.status, 0);
        if (c.args[0] == "listmags")
            ExpectNotMountedReasons(r.out, r.err);
        else
            EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        // The handler's lines in order, the last of them ending the run's log.
        std::vector<std::string> log = chg.LastLog();
        // The search resumes at the previous match, so other log lines may lie between the
        // expected ones, but their order is fixed. In the load row, "loaded drive 1" has to be
        // found before the SUCCESS line is looked for.
        auto at = log.begin();
        for (const std::string& line : c.logged) {
            at = std::find(at, log.end(), line);
            // A missing line ends the whole test, since later rows build on this row's state. It
            // also guarantees that the log is not empty when log.back() is read below.
            ASSERT_NE(at, log.end()) << line << "\n" << chg.LogText();
        }
        EXPECT_EQ(log.back(), c.logged.back()) << chg.LogText();
    }
}

// Each step is judged against the slots that the step before it left recorded. The first run has
// no record and warns, an unchanged magazine does not, and adding b beside a changes the slots and
// warns once more. Reordering the steps would change the expected warnings.
TEST(ChangerInventory, RefreshPrintsNothingAndWarnsOnlyWhenTheSlotsChanged) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a"});
    struct Step {
        std::string name;
        std::string volume;  // created before the run when not empty
        std::vector<std::string> args;
        bool warned;
    } steps[] = {
        {"first run", "", {"refresh"}, true},
        {"nothing changed", "", {"refresh"}, false},
        {"forced without a console", "", {"refresh", "--force"}, false},
        {"a volume added", "b", {"refresh"}, true},
        {"stable again", "", {"refresh"}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.volume.empty())
            WriteFile(m0 + "/" + step.volume, "");
        RunResult r = chg.Run(step.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // The whole list is compared, so a repeated or unexpected warning fails as well as a
        // missing one.
        std::vector<std::string> want;
        if (step.warned)
            want.push_back("'update slots'");
        EXPECT_EQ(chg.ConsoleWarnings(), want) << chg.LogText();
    }
}

TEST(ChangerVolumes, WhatCountsAsAVolumeAndInWhichOrder) {
    CliChanger chg;
    // The names are given unsorted, because the expected order is by byte value: '.' comes before
    // capitals and capitals before small letters. Digits are not read as numbers, so B10 precedes
    // B9 because '1' is less than '9'.
    const std::string m0 = chg.AddMagazine("m0", {"b", "A", "a", "B10", "B9", ".hidden"});
    // Symbolic links have suites of their own (trust_test.cpp).
    MakeDir(m0 + "/sub");
    // Only regular files are to count here: with the directory and this FIFO present, the magazine
    // must still report 6 volumes.
    ASSERT_EQ(mkfifo((m0 + "/fifo").c_str(), 0600), 0);
    chg.magazines.push_back(chg.tmp / "missing");
    // The prefix is taken in capitals and in small letters, and the messages expected below show
    // the UUID without it.
    chg.magazines.push_back("UUID:0f3a-77c1");
    chg.magazines.push_back("uuid:9b2e");
    // A mounted magazine without volumes has to stay distinct from an unmounted one: listmags
    // shows "4:0:0:" and its path, not "4:::".
    const std::string empty = chg.AddMagazine("empty");

    RunResult r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ListOut({".hidden", "A", "B10", "B9", "a", "b"}, 10));
    // Unknown file-system UUIDs are plain unmounted magazines. Unprivileged without udev's
    // links the lookup cannot probe the disks, which it reports as an error instead.
    // Each magazine that is not mounted says why, in the log and beside listmags' lines.
    const std::string missing =
        "magazine 1 is not mounted: " + chg.tmp / "missing" + " does not exist";
    EXPECT_TRUE(chg.Logged(missing)) << chg.LogText();
    // When neither condition holds, the exact UUID messages are not checked, and listmags'
    // standard error goes to the looser ExpectNotMountedReasons.
    const bool lookups = geteuid() == 0 || access("/dev/disk/by-uuid", F_OK) == 0;
    const std::string unknown[] = {
        "magazine 2 is not mounted: no file system with UUID 0f3a-77c1 is known",
        "magazine 3 is not mounted: no file system with UUID 9b2e is known"};
    if (lookups) {
        EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{}) << chg.LogText();
        EXPECT_TRUE(chg.Logged("GetMountpointFromUUID: no file system with UUID 0f3a-77c1"));
        EXPECT_TRUE(chg.Logged("GetMountpointFromUUID: no file system with UUID 9b2e"));
        for (const std::string& line : unknown)
            EXPECT_TRUE(chg.Logged(line)) << chg.LogText();
    }

    r = chg.Run({"listmags"});
    EXPECT_EQ(r.out, "0:6:1:" + m0 + "\n1:::\n2:::\n3:::\n4:0:0:" + empty + "\n");
    if (lookups)
        EXPECT_EQ(r.err, missing + "\n" + unknown[0] + "\n" + unknown[1] + "\n");
    else
        ExpectNotMountedReasons(r.out, r.err);
}

// Write permission decides, which root always has: the run switches to user nobody.
TEST(ChangerVolumes, UnwritableFilesAndMagazinesAsAnotherUser) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"own", "readonly", "rootonly", "shared"});
    const std::string m1 = chg.AddMagazine("m1", {"v"});
    // This has to come before the chown calls below: run later, it would give root's files to
    // nobody and undo the setup.
    ChownTree(chg.tmp.path(), uid, gid);
    chg.user = "nobody";
    chg.group = "nogroup";
    // The four files separate ownership from write access. "readonly" belongs to nobody but has no
    // write bit, "rootonly" is root's and writable by root alone, and "shared" is root's but
    // writable by everyone. Only "own" and "shared" should be listed, in slots 1 and 2.
    ASSERT_EQ(chmod((m0 + "/readonly").c_str(), 0444), 0);
    ASSERT_EQ(chown((m0 + "/rootonly").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((m0 + "/rootonly").c_str(), 0644), 0);
    ASSERT_EQ(chown((m0 + "/shared").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((m0 + "/shared").c_str(), 0666), 0);
    // Without write permission on the directory the whole magazine counts as not mounted, so its
    // volume v gets no slot.
    ASSERT_EQ(chmod(m1.c_str(), 0555), 0);

    RunResult r = chg.Run({"-u", "nobody", "-g", "nogroup", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ListOut({"own", "shared"}, 10));
    EXPECT_TRUE(chg.Logged("no write access to directory " + m1 + ": " + strerror(EACCES)))
        << chg.LogText();
    r = chg.Run({"-u", "nobody", "-g", "nogroup", "listmags"});
    EXPECT_EQ(r.out, "0:2:1:" + m0 + "\n1:::\n");
}

// Each case starts from a work directory holding one damaged file.
TEST(ChangerBounds, HugeNumbersInStateFiles) {
    // The expected listall output when drive 1023 is loaded. Drives are listed from 0 up to the
    // highest one with a state file, which gives 1023 empty drives and then the loaded one. Its
    // volume came from slot 1, so the slot lines are all empty.
    std::string drives_1024 = "";
    for (int d = 0; d < 1023; ++d)
        drives_1024 += "D:" + std::to_string(d) + ":E\n";
    drives_1024 += "D:1023:F:1:a\n" + SlotLines({}, 10);
    // Two outcomes are covered. A drive state file with too high a number is skipped and left on
    // disk as it was. A bad dynamic.conf or bay_state file is deleted and written anew from what
    // is really there: one volume from slot 1, and 10 slots.
    struct Case {
        std::string name;
        Files before;  // {0} is the magazine's path
        std::string command;
        std::string out;
        std::string warning;
        Files after;  // of the files in before
    } cases[] = {
        {"a drive state file of drive 2000000000 is ignored",
         {{"drive_state-2000000000", "{0},a\n"}},
         "listall",
         "D:0:E\n" + SlotLines({"a"}, 10),
         "WARNING! ignoring drive state file drive_state-2000000000: drive numbers above 1023 "
         "are not supported",
         {{"drive_state-2000000000", "{0},a\n"}}},
        {"a drive number beyond int is ignored",
         {{"drive_state-99999999999999999999", "{0},a\n"}},
         "listall",
         "D:0:E\n" + SlotLines({"a"}, 10),
         "WARNING! ignoring drive state file drive_state-99999999999999999999: drive numbers "
         "above 1023 are not supported",
         {{"drive_state-99999999999999999999", "{0},a\n"}}},
        {"drive 1023 is the highest drive",
         {{"drive_state-1023", "{0},a\n"}},
         "listall",
         drives_1024,
         "",
         {{"drive_state-1023", "{0},a\n"}}},
        {"dynamic.conf claiming two billion slots",
         {{"dynamic.conf", "max_used_slot=2000000000\n"}},
         "slots",
         "10\n",
         "WARNING! dynamic.conf file has invalid max used slot, deleting it",
         {{"dynamic.conf", "max_used_slot=10\n"}}},
        {"a magazine state file claiming slots from two billion",
         {{"bay_state-0", "{0},1,2000000000\n"}},
         "slots",
         "10\n",
         "WARNING! magazine 0 state file has invalid virtual slot assignment field, deleting it",
         {{"bay_state-0", "{0},1,1," + DigestField({"a"}) + "\n"},
          {"dynamic.conf", "max_used_slot=10\n"}}},
        {"a magazine state file claiming two billion volumes",
         {{"bay_state-0", "{0},2000000000,1\n"}},
         "slots",
         "10\n",
         "WARNING! magazine 0 state file has invalid number of slots field, deleting it",
         {{"bay_state-0", "{0},1,1," + DigestField({"a"}) + "\n"},
          {"dynamic.conf", "max_used_slot=10\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0", {"a"});
        // The planted files need the work directory before the first run, which would otherwise
        // make it.
        MakeDir(chg.work, 0750);
        for (const auto& f : c.before)
            WriteFile(chg.work + "/" + f.first, Subst(f.second, {m0}));
        RunResult r = chg.Run({c.command});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        std::vector<std::string> warnings;
        if (!c.warning.empty())
            warnings.push_back(c.warning);
        std::vector<std::string> got;
        // A run that finds new slots also logs that an update is needed in bconsole. Those lines
        // are dropped so that the rest can be compared exactly, including the drive 1023 row,
        // which expects no warning.
        for (const std::string& line : chg.LastLogStarting("WARNING! "))
            if (line.find("needed in bconsole") == std::string::npos)
                got.push_back(line);
        EXPECT_EQ(got, warnings) << chg.LogText();
        for (const auto& f : c.after)
            EXPECT_EQ(chg.State(f.first), Subst(f.second, {m0}));
    }
}

// A number too large for an int is refused, never aliased onto a small valid one (4294967297 is
// 1 modulo 2^32); one within int but beyond the changer's bounds is refused by the changer.
TEST(ChangerBounds, HugeNumbersOnTheCommandLine) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
    // One loaded drive gives the refused commands something to damage: DriveFiles is captured
    // after it and compared after every row.
    ASSERT_EQ(chg.Api("load", "1", "1").status, 0);
    const Files files = chg.DriveFiles();
    // Parameters are counted from the configuration file: command 2, slot 3, device 4, drive 5.
    const std::string bad_slot = "invalid slot number in parameter 3";
    const std::string bad_drive = "invalid drive index in parameter 5";
    struct Case {
        std::vector<std::string> args;  // command, slot, drive
        bool usage;                     // refused by the command line, with the usage text
        std::string err;
    } cases[] = {
        {{"load", "4294967298", "0"}, true, bad_slot},
        {{"load", "2147483647", "0"}, false, "cannot load drive 0 from invalid slot 2147483647"},
        {{"load", "100001", "0"}, false, "cannot load drive 0 from invalid slot 100001"},
        {{"load", "2", "4294967297"}, true, bad_drive},
        {{"load", "2", "1024"}, false, "invalid drive number 1024: drives 0 to 1023 are supported"},
        {{"unload", "1", "2147483647"},
         false,
         "invalid drive number 2147483647: drives 0 to 1023 are supported"},
        {{"unload", "1", "99999999999999999999"}, true, bad_drive},
        {{"loaded", "1", "4294967297"}, true, bad_drive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " slot " + c.args[1] + " drive " + c.args[2]);
        RunResult r = chg.Api(c.args[0], c.args[1], c.args[2]);
        EXPECT_EQ(r.status, 1);
        // Searching back from position 0 tests only whether the output starts with this text.
        // Comparing with c.usage checks both ways: the usage text must also be absent when the
        // changer itself refuses.
        EXPECT_EQ(r.out.rfind("trovadex version " TROVADEX_VERSION "\n\nUSAGE:", 0) == 0, c.usage)
            << r.out;
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(chg.DriveFiles(), files);
    }
    RunResult r = chg.Run({"listall"});
    EXPECT_EQ(r.out, "D:0:E\nD:1:F:1:a\n" + SlotLines({"", "b"}, 10));
}

// A caller may start the run with standard streams closed; the files the run opens (its log, the
// mutexes' lock files) must not take their numbers and receive the answer or an error message.
TEST(ChangerCli, ClosedStandardStreamsDoNotRedirectOutputIntoOpenFiles) {
    CliChanger chg;
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i)
        names.push_back("A" + std::to_string(10000 + i));
    chg.AddMagazine("m0", names);
    // This run creates the log and the state files before the log's length is taken, so the text
    // after that length comes from the runs under test.
    ASSERT_EQ(chg.Run({"slots"}).status, 0);
    const std::string log_before = ReadFile(chg.log);
    struct Case {
        // An open takes the lowest free descriptor. With 0 and 1 closed, the first two files
        // opened would get those numbers, and whatever is printed would land in the second.
        const char* redirections;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"0<&- 1>&-", {"list"}, 0},
        {"0<&- 2>&-", {"load", "99999", "/dev/null", "0"}, 1},
        {"0<&- 1>&- 2>&-", {"listall"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirections);
        // The word "sh" becomes $0, so "$@" starts at the binary. exec replaces the shell, so the
        // status that comes back is the changer's own.
        std::vector<std::string> args = {"-c", std::string("exec \"$@\" ") + c.redirections, "sh",
                                         TROVADEX_BIN, chg.cfg};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = testsupport::Run("/bin/sh", args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Output written into the lock file could change this value, so it is checked after every
        // row.
        EXPECT_EQ(LockValue(chg.CommandLock()), 1);
        std::string log = ReadFile(chg.log).substr(log_before.size());
        // "1:A10000" is how list prints slot 1, so finding it in the new log text means the answer
        // went to the wrong file.
        EXPECT_EQ(log.find("1:A10000"), std::string::npos) << "the answer went into the log";
    }
    RunResult r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ListOut(names, 2000));
}

}  // namespace
}  // namespace changertest
