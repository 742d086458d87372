// State files through the real binary: dynamic.conf, the magazine state files bay_state-N and the
// drive state files drive_state-N as a run finds them, damaged or not, and what it leaves; the
// conversion of magazines in the older layout.
#include "changer_fixture.h"

namespace changertest {
namespace {

typedef std::map<std::string, std::string> Files;

TEST(ChangerStateFiles, DynamicConf) {
    const char kDeleted[] = "WARNING! dynamic.conf file has invalid max used slot, deleting it";
    struct Case {
        std::string name, content, slots, warning;
    } cases[] = {
        {"keyword, '=' and a number", "max_used_slot=25\n", "25", ""},
        {"keyword in capitals", "MAX_USED_SLOT=25\n", "25", ""},
        {"keyword in mixed case, a blank as separator", "Max_Used_Slot 25\n", "25", ""},
        {"any separator character", "max_used_slot:25\n", "25", ""},
        {"surrounding blanks and CRLF", "  max_used_slot=25 \t\r\n", "25", ""},
        {"no line end", "max_used_slot=30", "30", ""},
        {"blanks before the number", "max_used_slot=  12x\n", "12", ""},
        {"a blank before the separator", "max_used_slot =25\n", "10", ""},
        {"below ten", "max_used_slot=3\n", "10", ""},
        {"negative", "max_used_slot=-40\n", "10", ""},
        {"nothing after the separator", "max_used_slot=\n", "10", ""},
        {"the keyword alone", "max_used_slot\n", "10", ""},
        {"only the first line counts", "max_used_slot=25\nmax_used_slot=50\n", "25", ""},
        {"first line without the keyword", "slots=50\nmax_used_slot=25\n", "10", ""},
        {"keyword not at the start", "# max_used_slot=25\n", "10", ""},
        {"empty file", "", "10", ""},
        {"the highest slot allowed", "max_used_slot=100000\n", "100000", ""},
        {"beyond the highest slot allowed", "max_used_slot=100001\n", "10", kDeleted},
        {"beyond the range of long", "max_used_slot=99999999999999999999999\n", "10", kDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChanger chg;
        chg.AddMagazine("m0", {"a"});
        MakeDir(chg.work, 0750);
        WriteFile(chg.work + "/dynamic.conf", c.content, 0644);
        RunResult r = chg.Run({"slots"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.slots + "\n");
        std::vector<std::string> warnings;
        if (!c.warning.empty())
            warnings.push_back(c.warning);
        EXPECT_EQ(chg.LastLogStarting("WARNING! dynamic.conf"), warnings) << chg.LogText();
        EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{}) << chg.LogText();
        // Rewritten by every run, replaced as a whole.
        EXPECT_EQ(chg.State("dynamic.conf"), "max_used_slot=" + c.slots + "\n");
        EXPECT_EQ(FileMode(chg.work + "/dynamic.conf"), 0640);
        EXPECT_EQ(ListDir(chg.work), (std::vector<std::string>{"bay_state-0", "dynamic.conf"}));
    }
}

TEST(ChangerStateFiles, MagazineStateFile) {
    const std::string kNew = "update slots needed. magazine 0 has 2 volumes, previously had 0";
    const std::string kEmpty = "WARNING! magazine 0 state file was empty, deleting it";
    const std::string kCorrupt = "WARNING! magazine 0 state file corrupt, deleting it";
    const std::string kCount =
        "WARNING! magazine 0 state file has invalid number of slots field, deleting it";
    const std::string kStart =
        "WARNING! magazine 0 state file has invalid virtual slot assignment field, deleting it";
    struct Case {
        std::string name;
        std::string content;  // {0} is the magazine's path
        std::string listmags;
        std::vector<std::string> warnings;  // "WARNING! magazine" and "update slots" lines
        bool restored;                      // "restored state of magazine 0" logged
    } cases[] = {
        {"valid", "{0},2,5\n", "0:2:5:{0}\n", {}, true},
        {"fields after the third ignored", "{0},2,5,x,y\n", "0:2:5:{0}\n", {}, true},
        {"surrounding blanks and CRLF", "  {0},2,5 \r\n", "0:2:5:{0}\n", {}, true},
        {"ends at the highest slot allowed", "{0},2,99999\n", "0:2:99999:{0}\n", {}, true},
        {"count changed",
         "{0},3,5\n",
         "0:2:1:{0}\n",
         {"update slots needed. magazine 0 has 2 volumes, previously had 3"},
         true},
        {"empty", "", "0:2:1:{0}\n", {kEmpty, kNew}, false},
        {"blank line", " \n", "0:2:1:{0}\n", {kEmpty, kNew}, false},
        {"another magazine's file, deleted silently",
         "/elsewhere,2,5\n",
         "0:2:1:{0}\n",
         {kNew},
         false},
        {"magazine string only", "{0}\n", "0:2:1:{0}\n", {kCorrupt, kNew}, false},
        {"no start slot", "{0},2\n", "0:2:1:{0}\n", {kCorrupt, kNew}, false},
        {"count not a number", "{0},x,3\n", "0:2:1:{0}\n", {kCount, kNew}, false},
        {"negative count", "{0},-2,3\n", "0:2:1:{0}\n", {kCount, kNew}, false},
        {"count beyond the highest slot", "{0},100001,1\n", "0:2:1:{0}\n", {kCount, kNew}, false},
        {"start slot 0", "{0},2,0\n", "0:2:1:{0}\n", {kStart, kNew}, false},
        {"start not a number", "{0},2,y\n", "0:2:1:{0}\n", {kStart, kNew}, false},
        {"range beyond the highest slot", "{0},2,100000\n", "0:2:1:{0}\n", {kStart, kNew}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
        MakeDir(chg.work, 0750);
        WriteFile(chg.work + "/bay_state-0", Subst(c.content, {m0}));
        RunResult r = chg.Run({"listmags"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string listmags = Subst(c.listmags, {m0});
        EXPECT_EQ(r.out, listmags);
        std::vector<std::string> warnings;
        for (const std::string& line : chg.LastLog())
            if (line.compare(0, 17, "WARNING! magazine") == 0 ||
                line.compare(0, 12, "update slots") == 0)
                warnings.push_back(line);
        EXPECT_EQ(warnings, c.warnings) << chg.LogText();
        EXPECT_EQ(chg.Logged("restored state of magazine 0"), c.restored) << chg.LogText();
        // The file now records what this run assigned: "0:2:S:..." gives "m0,2,S".
        std::string start = listmags.substr(4, listmags.find(':', 4) - 4);
        EXPECT_EQ(chg.State("bay_state-0"), m0 + ",2," + start + "\n");
        EXPECT_EQ(FileMode(chg.work + "/bay_state-0"), 0640);
    }
}

TEST(ChangerStateFiles, DriveStateFile) {
    const std::string kCorrupt = "ERROR! deleting corrupt state file for drive 0";
    struct Case {
        std::string name;
        std::string content;  // {0} is the magazine's path
        std::string loaded;
        bool kept;  // the drive comes back loaded, its state file untouched
        std::string logged;
    } cases[] = {
        {"names a volume", "{0},b\n", "2", true, "drive 0 previously loaded from slot 2 (b)"},
        {"the device is not compared", "/elsewhere,b\n", "2", true,
         "drive 0 previously loaded from slot 2 (b)"},
        {"fields after the label ignored", "{0},b,junk\n", "2", true,
         "drive 0 previously loaded from slot 2 (b)"},
        {"surrounding blanks and CRLF", " {0},b \r\n", "2", true,
         "drive 0 previously loaded from slot 2 (b)"},
        {"volume no longer there", "{0},zz\n", "0", false,
         "volume zz no longer available, unloading drive 0"},
        {"empty", "", "0", false, kCorrupt},
        {"device only", "{0}\n", "0", false, kCorrupt},
        {"empty label", "{0},\n", "0", false, kCorrupt},
        {"empty device", ",b\n", "0", false, kCorrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
        MakeDir(chg.work, 0750);
        const std::string content = Subst(c.content, {m0});
        WriteFile(chg.work + "/drive_state-0", content);
        // A leftover link to the other volume: replaced or removed.
        ASSERT_EQ(symlink((m0 + "/a").c_str(), (chg.work + "/0").c_str()), 0);
        RunResult r = chg.Api("loaded", "1", "0");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.loaded + "\n");
        Files want;
        if (c.kept)
            want = {{"0", "-> " + m0 + "/b"}, {"drive_state-0", content}};
        EXPECT_EQ(chg.DriveFiles(), want);
        EXPECT_TRUE(chg.Logged(c.logged)) << chg.LogText();
    }
}

// Files that the run's user may not read, as user nobody (root reads everything).
TEST(ChangerStateFiles, UnreadableStateFiles) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
    MakeDir(chg.work, 0750);
    ASSERT_EQ(symlink((m0 + "/b").c_str(), (chg.work + "/0").c_str()), 0);
    ChownTree(chg.tmp.path(), uid, gid);
    // Owned by root without any permission: unreadable for nobody, but in nobody's directory.
    WriteFile(chg.work + "/bay_state-0", m0 + ",2,5\n", 0);
    WriteFile(chg.work + "/drive_state-0", m0 + ",b\n", 0);
    WriteFile(chg.work + "/dynamic.conf", "max_used_slot=20\n", 0);
    SemaphoresForOtherUser semaphores;

    RunResult r = chg.Run({"-u", "nobody", "-g", "nogroup", "listall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "D:0:E\n" + SlotLines({"a", "b"}, 10));
    const std::vector<std::string> errors = {
        "ERROR! cannot open dynamic.conf file for restore (errno=13)",
        "ERROR! cannot open magazine 0 state file for reading: " + std::string(strerror(EACCES)),
        "ERROR! drive 0 state file is not readable",
    };
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), errors) << chg.LogText();
    EXPECT_TRUE(chg.Logged("update slots needed. magazine 0 has 2 volumes, previously had 0"))
        << chg.LogText();
    // The drive's files are left for a later run; the other two are replaced by what this run
    // presented and assigned.
    EXPECT_EQ(chg.DriveFiles(), (Files{{"0", "-> " + m0 + "/b"}, {"drive_state-0", m0 + ",b\n"}}));
    EXPECT_EQ(FileMode(chg.work + "/drive_state-0"), 0);
    EXPECT_EQ(chg.State("bay_state-0"), m0 + ",2,1\n");
    EXPECT_EQ(chg.State("dynamic.conf"), "max_used_slot=10\n");
}

TEST(ChangerStateFiles, OlderMagazineLayoutIsConverted) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0");
    const Files before = {
        {"index", "whatever\n"},
        {"drive0", "data0"},
        {"loaded0", "vol1\n"},  // moved back to vol1
        {"drive007", "data7"},
        {"loaded7", "  vol7 \r\n"},  // leading zeros pair with loaded7
        {"drive1", "data1"},         // no loaded1: stays as it is
        {"loaded9", "gone\n"},       // no drive9: deleted
        {"drive", "d"},
        {"driveX", "x"},
        {"Drive1", "D"},
        {"loaded", "l"},
        {"a", "A"},
    };
    for (const auto& f : before)
        WriteFile(m0 + "/" + f.first, f.second);
    RunResult r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              ListOut({"Drive1", "a", "drive", "drive1", "driveX", "loaded", "vol1", "vol7"}, 10));
    Files after;
    for (const std::string& name : ListDir(m0))
        after[name] = ReadFile(m0 + "/" + name);
    EXPECT_EQ(after, (Files{{"Drive1", "D"},
                            {"a", "A"},
                            {"drive", "d"},
                            {"drive1", "data1"},
                            {"driveX", "x"},
                            {"loaded", "l"},
                            {"vol1", "data0"},
                            {"vol7", "data7"}}));
    EXPECT_EQ(
        chg.LastLogStarting("ERROR!"),
        std::vector<std::string>{"ERROR! failed to find loaded1 file when updating magazine 0: " +
                                 std::string(strerror(ENOENT))})
        << chg.LogText();
    EXPECT_TRUE(chg.Logged("magaine 0 updated from old format")) << chg.LogText();

    // Converted once: the next run lists the same volumes and converts nothing.
    r = chg.Run({"list"});
    EXPECT_EQ(r.out,
              ListOut({"Drive1", "a", "drive", "drive1", "driveX", "loaded", "vol1", "vol7"}, 10));
    EXPECT_FALSE(chg.Logged("magaine 0 updated from old format")) << chg.LogText();
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{}) << chg.LogText();
}

}  // namespace
}  // namespace changertest
