// SPDX-License-Identifier: GPL-3.0-or-later
// createvols through the real binary: labels, prefixes and numbers over successive runs, the
// refusals, a failure in the middle, and the next run giving the new volumes their slots.
#include "changer_fixture.h"

namespace changertest {
namespace {

std::string Creating(const std::vector<std::string>& labels) {
    std::string out;
    for (const std::string& label : labels)
        out += "creating label '" + label + "'\n";
    return out;
}

TEST(ChangerCreateVols, VolumesAcrossRuns) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0");
    const std::string m1 = chg.AddMagazine("m1", {"x"});
    const std::vector<std::string> dflt = {"trovadex_0000_0000", "trovadex_0000_0001",
                                           "trovadex_0000_0002"};
    struct Step {
        std::string name;
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> m0_files;
        std::string bay0;                  // bay_state-0 afterwards, without its digest
        std::vector<std::string> console;  // the warnings of the common ending
    };
    const std::vector<std::string> update = {"'update slots'"};
    const std::vector<std::string> both = {"'update slots'", "'label barcodes'"};
    std::vector<std::string> all = dflt;
    auto with = [&all](const std::vector<std::string>& more) {
        all.insert(all.end(), more.begin(), more.end());
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<Step> steps = {
        {"default prefix on an empty magazine",
         {"createvols", "0", "3"},
         Creating(dflt) + "Created 3 volume files on magazine 0\n",
         dflt,
         "<absent>",  // no slots yet: nothing to keep
         both},
        {"the next run gives the new volumes their slots",
         {"listmags"},
         "0:3:2:" + m0 + "\n1:1:1:" + m1 + "\n",
         dflt,
         m0 + ",3,2",
         update},
        {"a given prefix is cleaned of blanks and line ends",
         {"createvols", "0", "2", "-l", " Tape \r\n"},
         Creating({"Tape0000", "Tape0001"}) + "Created 2 volume files on magazine 0\n",
         with({"Tape0000", "Tape0001"}),
         m0 + ",5,2",
         both},
        {"the longer range from the same start is free: the magazine keeps it",
         {"list"},
         ListOut({"x", "Tape0000", "Tape0001", "trovadex_0000_0000", "trovadex_0000_0001",
                  "trovadex_0000_0002"},
                 10),
         all,
         m0 + ",5,2",
         {}},
        {"the first free number follows the highest in use",
         {"createvols", "0", "2", "-l", "Tape"},
         Creating({"Tape0002", "Tape0003"}) + "Created 2 volume files on magazine 0\n",
         with({"Tape0002", "Tape0003"}),
         m0 + ",7,2",
         both},
        {"a given start number skips the numbers in use",
         {"createvols", "0", "2", "1", "-l", "Tape"},
         Creating({"Tape0004", "Tape0005"}) + "Created 2 volume files on magazine 0\n",
         with({"Tape0004", "Tape0005"}),
         m0 + ",9,2",
         both},
        {"the largest start number gives a label with more than four digits",
         {"createvols", "0", "1", "2147483647", "-l", "Tape"},
         Creating({"Tape2147483647"}) + "Created 1 volume files on magazine 0\n",
         with({"Tape2147483647"}),
         m0 + ",10,2",
         both},
        {"the default prefix carries the magazine number",
         {"createvols", "1", "1"},
         Creating({"trovadex_0001_0000"}) + "Created 1 volume files on magazine 1\n",
         all,
         m0 + ",10,2",
         both},
        {"magazine 1 grew into magazine 0's range: it moves by first fit and the slots grow",
         {"list"},
         ListOut({"", "Tape0000", "Tape0001", "Tape0002", "Tape0003", "Tape0004", "Tape0005",
                  "Tape2147483647", "trovadex_0000_0000", "trovadex_0000_0001",
                  "trovadex_0000_0002", "trovadex_0001_0000", "x"},
                 13),
         all,
         m0 + ",10,2",
         update},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        RunResult r = chg.Run(step.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, step.out);
        EXPECT_EQ(ListDir(m0), step.m0_files);
        for (const std::string& name : ListDir(m0))
            EXPECT_EQ(ReadFile(m0 + "/" + name), "");
        EXPECT_EQ(chg.State("bay_state-0"),
                  step.bay0 == "<absent>" ? step.bay0
                                          : step.bay0 + "," + DigestField(step.m0_files) + "\n");
        EXPECT_EQ(chg.ConsoleWarnings(), step.console) << chg.LogText();
    }
    EXPECT_EQ(ListDir(m1), (std::vector<std::string>{"trovadex_0001_0000", "x"}));
    EXPECT_EQ(chg.State("bay_state-1"),
              m1 + ",2,12," + DigestField({"trovadex_0001_0000", "x"}) + "\n");
    EXPECT_EQ(chg.State("dynamic.conf"), "max_used_slot=13\n");
}

TEST(ChangerCreateVols, CreatedVolumesAreLogged) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a"});
    ASSERT_EQ(chg.Run({"listmags"}).status, 0);
    RunResult r = chg.Run({"createvols", "0", "2", "-l", "p"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> want = {
        "==== preforming CREATEVOLS command",
        "created volume 'p0000' on magazine 0 (" + m0 + ")",
        "created volume 'p0001' on magazine 0 (" + m0 + ")",
        "saved state of magazine 0",
        "2 volumes added to magazine 0",
        "  SUCCESS",
        "WARNING! 'update slots' needed in bconsole pid=" + chg.LastPid(),
        "WARNING! 'label barcodes' needed in bconsole pid=" + chg.LastPid(),
    };
    std::vector<std::string> log = chg.LastLog();
    auto first = std::find(log.begin(), log.end(), want[0]);
    EXPECT_EQ(std::vector<std::string>(first, log.end()), want) << chg.LogText();
}

// The message for a label that Bacula would not take as a volume name.
std::string BadLabel(const std::string& shown, bool derived = false) {
    return "invalid volume label '" + shown +
           "': Bacula accepts only letters, digits, ':', '.', '-' and '_', at most 127 of them" +
           (derived ? " (the prefix comes from the storage resource name; give one with -l)" : "");
}

TEST(ChangerCreateVols, Refusals) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a"});
    chg.magazines.push_back(chg.tmp / "absent");
    chg.magazines.push_back("UUID:0f3a-77c1");
    ASSERT_EQ(chg.Run({"listmags"}).status, 0);
    const std::vector<std::string> top = ListDir(chg.tmp.path());
    const std::string state = chg.State("bay_state-0");
    const std::string p123(123, 'p'), p120(120, 'p');
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string config;  // further configuration lines
    } cases[] = {
        {{"createvols", "3", "1"}, "invalid magazine", ""},
        {{"createvols", "7", "2", "5", "-l", "p"}, "invalid magazine", ""},
        // The reason follows the refusal.
        {{"createvols", "1", "1"},
         "magazine 1 is not mounted: " + chg.tmp / "absent" + " does not exist",
         ""},
        {{"createvols", "2", "1"},
         "magazine 2 is not mounted: " +
             std::string(geteuid() == 0 || access("/dev/disk/by-uuid", F_OK) == 0
                             ? "no file system with UUID 0f3a-77c1 is known"
                             : "system error determining mountpoint from UUID"),
         ""},
        {{"createvols", "0", "1", "-l", "../up"}, BadLabel("../up0000"), ""},
        {{"createvols", "0", "1", "-l", "sub/"}, BadLabel("sub/0000"), ""},
        {{"createvols", "0", "1", "-l", "two words"}, BadLabel("two words0000"), ""},
        {{"createvols", "0", "1", "-l", "tab\tin"}, BadLabel("tab\\x09in0000"), ""},
        {{"createvols", "0", "1", "-l", "line\nend"}, BadLabel("line\\x0aend0000"), ""},
        {{"createvols", "0", "1", "-l", "caf\xc3\xa9"}, BadLabel("caf\\xc3\\xa90000"), ""},
        {{"createvols", "0", "1", "-l", "semi;colon"}, BadLabel("semi;colon0000"), ""},
        // 123 + 4 digits is the longest label; one more character is too long.
        {{"createvols", "0", "1", "-l", p123 + "q"}, BadLabel(p123 + "q0000"), ""},
        // Only the second label is too long: still nothing is made.
        {{"createvols", "0", "2", "9999999", "-l", p120}, BadLabel(p120 + "10000000"), ""},
        {{"createvols", "0", "2"},
         BadLabel("Disk Store_0000_0000", true),
         "storage resource = Disk Store\n"},
        {{"createvols", "0", "1", "-l", "  "},
         BadLabel("a:b/c_0000_0000", true),
         "storage resource = a:b/c\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " (" + c.args[1] + ")");
        chg.extra_config = c.config;
        RunResult r = chg.Run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_TRUE(chg.Logged("ERROR! " + c.message)) << chg.LogText();
        EXPECT_TRUE(chg.Logged("  ERROR: " + c.message)) << chg.LogText();
        EXPECT_EQ(chg.ConsoleWarnings(), std::vector<std::string>{}) << chg.LogText();
        EXPECT_EQ(ListDir(m0), std::vector<std::string>{"a"});
        EXPECT_EQ(ListDir(chg.tmp.path()), top);
        EXPECT_EQ(chg.State("bay_state-0"), state);
    }
}

// Whatever already has the name of a new volume is never truncated or written through: a file
// or a link to one is a volume and its name is skipped; any other entry stops the run there.
TEST(ChangerCreateVols, ExistingNamesAreNeverWrittenThrough) {
    enum Kind { kFile, kLinkToFile, kDanglingLink, kLinkToDir, kFifo };
    struct Case {
        std::string name;
        Kind kind;
        bool skipped;  // counted as a volume: p0001 is created instead
    } cases[] = {
        {"a file with data", kFile, true},
        {"a link to a file outside the magazine", kLinkToFile, false},
        {"a dangling link", kDanglingLink, false},
        {"a link to a directory", kLinkToDir, false},
        {"a FIFO", kFifo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0");
        const std::string victim = chg.tmp / "victim";
        const std::string planted = m0 + "/p0000";
        switch (c.kind) {
            case kFile:
                WriteFile(planted, "precious");
                break;
            case kFifo:
                ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
                break;
            case kLinkToFile:
                WriteFile(victim, "precious");
                ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
                break;
            case kLinkToDir:
                MakeDir(victim);
                ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
                break;
            case kDanglingLink:
                ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
                break;
        }

        RunResult r = chg.Run({"createvols", "0", "1", "0", "-l", "p"});
        if (c.skipped) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, Creating({"p0001"}) + "Created 1 volume files on magazine 0\n");
            EXPECT_EQ(ListDir(m0), (std::vector<std::string>{"p0000", "p0001"}));
            EXPECT_EQ(ReadFile(m0 + "/p0001"), "");
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, Creating({"p0000"}));
            EXPECT_EQ(r.err, "volume p0000 already exists on magazine 0\n");
            EXPECT_EQ(ListDir(m0), std::vector<std::string>{"p0000"});
        }
        if (c.kind == kFile) {
            EXPECT_EQ(ReadFile(planted), "precious");
        } else if (c.kind == kLinkToFile) {
            EXPECT_EQ(ReadFile(victim), "precious");
        } else if (c.kind == kLinkToDir) {
            EXPECT_EQ(ListDir(victim), std::vector<std::string>{});
        }
        if (c.kind != kFile && c.kind != kFifo) {
            EXPECT_EQ(ReadLink(planted), victim);
        }
        // Nothing was made where a link pointed.
        EXPECT_EQ(FileExists(victim), c.kind == kLinkToFile || c.kind == kLinkToDir);
    }
}

TEST(ChangerCreateVols, FailureInTheMiddleKeepsTheVolumesCreatedBeforeIt) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a"});
    ASSERT_EQ(chg.Run({"listmags"}).status, 0);
    // A directory is not a volume, so its name is not skipped, but it is taken.
    MakeDir(m0 + "/p0002");
    RunResult r = chg.Run({"createvols", "0", "5", "-l", "p"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, Creating({"p0000", "p0001", "p0002"}));
    EXPECT_EQ(r.err, "volume p0002 already exists on magazine 0\n");
    EXPECT_EQ(ListDir(m0), (std::vector<std::string>{"a", "p0000", "p0001", "p0002"}));
    EXPECT_EQ(chg.State("bay_state-0"), m0 + ",3,1," + DigestField({"a", "p0000", "p0001"}) + "\n");
    EXPECT_TRUE(chg.Logged("  ERROR: volume p0002 already exists on magazine 0")) << chg.LogText();
    EXPECT_EQ(chg.ConsoleWarnings(), std::vector<std::string>{}) << chg.LogText();

    // The saved state already counts them: the next run keeps the range and gives them slots.
    r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ListOut({"a", "p0000", "p0001"}, 10));
    EXPECT_EQ(chg.LastLogStarting("update slots needed."), std::vector<std::string>{});
}

// A magazine holds at most as many volumes as there are slots; a larger count is refused before
// a single file is made. A directory
// in the way of the fifth label would stop a run that went ahead anyway.
TEST(ChangerCreateVols, CountBeyondTheBoundIsRefused) {
    struct Case {
        std::vector<std::string> volumes;
        std::string count, message;
        std::vector<std::string> other = {};  // volumes of magazine 1
    } cases[] = {
        {{},
         "2147483647",
         "cannot create 2147483647 volumes on magazine 0: a magazine holds at most 100000"},
        {{},
         "2000000000",
         "cannot create 2000000000 volumes on magazine 0: a magazine holds at most 100000"},
        {{},
         "100001",
         "cannot create 100001 volumes on magazine 0: a magazine holds at most 100000"},
        {{"a"},
         "100000",
         "cannot create 100000 volumes on magazine 0: a magazine holds at most 100000"},
        {{},
         "100000",
         "cannot create 100000 volumes on magazine 0: the changer presents at most 100000 slots, "
         "and its magazines hold 1 volumes",
         {"b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + c.count + " onto " + std::to_string(c.volumes.size()) + " volumes");
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0", c.volumes);
        if (!c.other.empty())
            chg.AddMagazine("m1", c.other);
        MakeDir(m0 + "/p0004");
        std::vector<std::string> files = ListDir(m0);
        RunResult r = chg.Run({"createvols", "0", c.count, "-l", "p"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(ListDir(m0), files);
        // Only the slot change that this first run found is asked for; no labelling.
        std::vector<std::string> asked;
        if (!c.volumes.empty() || !c.other.empty())
            asked.push_back("'update slots'");
        EXPECT_EQ(chg.ConsoleWarnings(), asked) << chg.LogText();
    }
}

}  // namespace
}  // namespace changertest
