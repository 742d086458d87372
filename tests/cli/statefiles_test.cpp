// SPDX-License-Identifier: GPL-3.0-or-later
// State files through the real binary: dynamic.conf, the magazine state files bay_state-N and the
// drive state files drive_state-N as a run finds them, damaged or not, and what it leaves; the
// conversion of magazines in the older layout.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <regex>

#include "changer_fixture.h"

namespace changertest {
namespace {

typedef std::map<std::string, std::string> Files;

// The inode of path, 0 when it is missing: a replaced file gets a new one.
ino_t Inode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names in a directory that a run leaves when it is stopped while replacing a state file.
bool IsTempName(const std::string& name) {
    static const std::regex temp(
        R"((dynamic\.conf|console_pending|bay_state-\d+|bay_labels-\d+|drive_state-\d+)\.tmp\.[A-Za-z0-9]{6})");
    return std::regex_match(name, temp);
}

std::vector<std::string> TempFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& name : ListDir(dir))
        if (IsTempName(name))
            names.push_back(name);
    return names;
}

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
        EXPECT_EQ(ListDir(chg.work), (std::vector<std::string>{"bay_labels-0", "bay_state-0",
                                                               "command.lock", "dynamic.conf"}));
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
    const std::string kEarlier =
        "update slots needed. magazine 0 state file from an earlier version has no digest of its "
        "volume labels";
    const std::string kOther =
        "update slots needed. magazine 0 has other volumes than before (2, as before)";
    const std::string digest = DigestField({"a", "b"});
    struct Case {
        std::string name;
        std::string content;  // {0} is the magazine's path, {d} the digest of its volumes
        std::string listmags;
        std::vector<std::string> warnings;  // "WARNING! magazine" and "update slots" lines
        bool restored;                      // "restored state of magazine 0" logged
    } cases[] = {
        {"valid", "{0},2,5,{d}\n", "0:2:5:{0}\n", {}, true},
        {"fields after the fourth ignored", "{0},2,5,{d},x,y\n", "0:2:5:{0}\n", {}, true},
        {"surrounding blanks and CRLF", "  {0},2,5,{d} \r\n", "0:2:5:{0}\n", {}, true},
        {"ends at the highest slot allowed", "{0},2,99999,{d}\n", "0:2:99999:{0}\n", {}, true},
        {"an earlier version's file without digest", "{0},2,5\n", "0:2:5:{0}\n", {kEarlier}, true},
        {"not a digest", "{0},2,5,x\n", "0:2:5:{0}\n", {kEarlier}, true},
        {"another set of volumes", "{0},2,5,0000000000000000\n", "0:2:5:{0}\n", {kOther}, true},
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
        std::string content = c.content;
        if (content.find("{d}") != std::string::npos)
            content.replace(content.find("{d}"), 3, digest);
        WriteFile(chg.work + "/bay_state-0", Subst(content, {m0}));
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
        EXPECT_EQ(chg.State("bay_state-0"), m0 + ",2," + start + "," + digest + "\n");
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
        {"CRLF line end", "{0},b\r\n", "2", true, "drive 0 previously loaded from slot 2 (b)"},
        // The rest of the line is the label, byte for byte (trust_test.cpp).
        {"a comma belongs to the label", "{0},b,junk\n", "0", false,
         "volume b,junk no longer available, unloading drive 0"},
        {"a blank belongs to the label", "{0},b \n", "0", false,
         "volume b  no longer available, unloading drive 0"},
        {"volume no longer there", "{0},zz\n", "0", false,
         "volume zz no longer available, unloading drive 0"},
        {"empty", "", "0", false, kCorrupt},
        {"blank line", "  \t\n", "0", false, kCorrupt},
        {"device only", "{0}\n", "0", false, kCorrupt},
        {"empty label", "{0},\n", "0", false, kCorrupt},
        {"empty device", ",b\n", "0", false, kCorrupt},
        {"unclosed quote", "\"{0},b\n", "0", false, kCorrupt},
        // Left for the administrator: what cannot be read is not known to be corrupt.
        {"a directory", "<dir>", "0", false,
         "ERROR! error 21 reading state file for drive 0: " + std::string(strerror(EISDIR))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
        MakeDir(chg.work, 0750);
        const std::string content = Subst(c.content, {m0});
        const bool dir = content == "<dir>";
        if (dir)
            MakeDir(chg.work + "/drive_state-0");
        else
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
        Files files = chg.DriveFiles();
        if (dir) {
            EXPECT_EQ(files.erase("drive_state-0"), 1u);
        }
        EXPECT_EQ(files, want);
        EXPECT_TRUE(chg.Logged(c.logged)) << chg.LogText();
        std::vector<std::string> errors;
        if (c.logged.compare(0, 7, "ERROR! ") == 0)
            errors.push_back(c.logged);
        EXPECT_EQ(chg.LastLogStarting("ERROR!"), errors) << chg.LogText();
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
    chg.user = "nobody";
    chg.group = "nogroup";
    // Owned by root without any permission: unreadable for nobody, but in nobody's directory.
    WriteFile(chg.work + "/bay_state-0", m0 + ",2,5\n", 0);
    WriteFile(chg.work + "/drive_state-0", m0 + ",b\n", 0);
    WriteFile(chg.work + "/dynamic.conf", "max_used_slot=20\n", 0);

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
    EXPECT_EQ(chg.State("bay_state-0"), m0 + ",2,1," + DigestField({"a", "b"}) + "\n");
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

// Most runs find the state they would write already on disk; such a file is left as it is (no
// write, no sync) while its log line still appears. A changed file, or one with another mode,
// is replaced.
TEST(ChangerStateFiles, UnchangedFilesAreNotRewritten) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
    ASSERT_EQ(chg.Run({"list"}).status, 0);
    const std::string bay = chg.work + "/bay_state-0", dyn = chg.work + "/dynamic.conf";
    struct Step {
        std::string name;
        std::string volume;  // added to the magazine before the run
        int bay_mode;        // bay_state-0 is given this mode before the run
        bool bay_replaced, dyn_replaced;
        std::string bay_content;
    } steps[] = {
        {"nothing changed", "", 0640, false, false, m0 + ",2,1," + DigestField({"a", "b"}) + "\n"},
        {"a third volume", "c", 0640, true, false,
         m0 + ",3,1," + DigestField({"a", "b", "c"}) + "\n"},
        {"same content, other mode", "", 0644, true, false,
         m0 + ",3,1," + DigestField({"a", "b", "c"}) + "\n"},
        {"more volumes than slots", "d e f g h i j k", 0640, true, true,
         m0 + ",11,1," + DigestField({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}) +
             "\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::istringstream names(step.volume);
        for (std::string v; names >> v;)
            WriteFile(m0 + "/" + v, "");
        ASSERT_EQ(chmod(bay.c_str(), step.bay_mode), 0);
        const ino_t bay_before = Inode(bay), dyn_before = Inode(dyn);
        RunResult r = chg.Run({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(Inode(bay), 0u);
        EXPECT_EQ(Inode(bay) != bay_before, step.bay_replaced);
        EXPECT_EQ(Inode(dyn) != dyn_before, step.dyn_replaced);
        EXPECT_EQ(chg.State("bay_state-0"), step.bay_content);
        EXPECT_EQ(FileMode(bay), 0640);
        EXPECT_TRUE(chg.Logged("saved state of magazine 0")) << chg.LogText();
        EXPECT_EQ(chg.LastLogStarting("saved dynamic configuration").size(), 1u) << chg.LogText();
    }
}

// Uses up what is left of a file system: its data blocks (one growing file) or its inodes
// (empty files). The names all begin with "filler".
void FillUp(const std::string& dir, bool inodes) {
    if (inodes) {
        for (int n = 0;; ++n) {
            int fd = open((dir + "/filler" + std::to_string(n)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            close(fd);
        }
        return;
    }
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string chunk(512, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
}

void RemoveFillers(const std::string& dir) {
    for (const std::string& name : ListDir(dir))
        if (name.compare(0, 6, "filler") == 0)
            unlink((dir + "/" + name).c_str());
}

// The work directory without the fillers and the lock.
std::vector<std::string> WorkFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& name : ListDir(dir))
        if (name.compare(0, 6, "filler") != 0 && name != "command.lock")
            names.push_back(name);
    return names;
}

// The changer's DriveFiles() without the fillers.
Files DriveFilesBesideFillers(const CliChanger& chg) {
    Files files = chg.DriveFiles();
    for (auto it = files.begin(); it != files.end();)
        it = it->first.compare(0, 6, "filler") == 0 ? files.erase(it) : std::next(it);
    return files;
}

// Adds the magazine m1 of twelve volumes after the magazine m0 holding a and b, which raises
// the highest slot to 14; the labels of the slots from 1 on.
std::vector<std::string> AddMagazineOfTwelve(CliChanger& chg) {
    std::vector<std::string> vols;
    for (int v = 1; v <= 12; ++v)
        vols.push_back("v" + std::to_string(100 + v));
    chg.AddMagazine("m1", vols);
    std::vector<std::string> labels = {"a", "b"};
    labels.insert(labels.end(), vols.begin(), vols.end());
    return labels;
}

// The work directory on a tiny tmpfs that is full, once of data and once of inodes: a state file
// that cannot be replaced keeps its previous content (the temporary file is removed), the
// failure is logged, and only load and unload fail the run. A magazine state file that is not
// current any more is removed instead, so that the next run places the magazine anew.
TEST(ChangerStateFiles, FullWorkDirectory) {
    if (!testsupport::IsRoot())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    const std::string nospc = strerror(ENOSPC);
    struct Mode {
        std::string name, options;
        bool inodes;
        std::string bay_error;  // with %d for the magazine
        std::string dyn_error, load_error;
    } modes[] = {
        {"no data blocks left", "size=64k,mode=0750", false,
         "ERROR! cannot write to magazine %d state file: " + nospc,
         "ERROR! i/o error writing dynamic.conf file (errno=28)",
         "error 28 writing state file for drive 1: " + nospc},
        {"no inodes left", "size=1m,nr_inodes=24,mode=0750", true,
         "ERROR! cannot open magazine %d state file for writing: " + nospc,
         "ERROR! cannot open dynamic.conf file for writing (errno=28)",
         "error 28 creating symlink for drive 1: " + nospc},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        CliChanger chg;
        const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
        MakeDir(chg.work, 0750);
        testsupport::TmpfsMount tmpfs(chg.work, mode.options);
        if (!tmpfs.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(tmpfs.error());
        auto bay_error = [&mode](int bay) {
            std::string msg = mode.bay_error;
            return msg.replace(msg.find("%d"), 2, std::to_string(bay));
        };
        ASSERT_EQ(chg.Api("load", "1", "0").status, 0);
        const Files drive0 = {{"0", "-> " + m0 + "/a"}, {"drive_state-0", m0 + ",a\n"}};
        ASSERT_EQ(chg.DriveFiles(), drive0);
        const std::vector<std::string> files = {"0", "bay_labels-0", "bay_state-0", "drive_state-0",
                                                "dynamic.conf"};

        // A new magazine: its state file and the higher slot count cannot be written.
        const std::vector<std::string> labels = AddMagazineOfTwelve(chg);
        FillUp(chg.work, mode.inodes);
        const ino_t bay0 = Inode(chg.work + "/bay_state-0");
        RunResult r = chg.Run({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, ListOut(labels, 14));
        EXPECT_EQ(chg.LastLogStarting("ERROR!"),
                  (std::vector<std::string>{bay_error(1), mode.dyn_error}))
            << chg.LogText();
        EXPECT_EQ(WorkFiles(chg.work), files);
        EXPECT_EQ(chg.State("dynamic.conf"), "max_used_slot=10\n");
        EXPECT_EQ(Inode(chg.work + "/bay_state-0"), bay0) << "an unchanged file is not rewritten";
        EXPECT_EQ(DriveFilesBesideFillers(chg), drive0);

        // A load fails with its own message; the drive's files stay as they were.
        FillUp(chg.work, mode.inodes);
        r = chg.Api("load", "3", "1");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, mode.load_error + "\n");
        EXPECT_EQ(
            chg.LastLogStarting("ERROR!"),
            (std::vector<std::string>{bay_error(1), mode.dyn_error, "ERROR! " + mode.load_error}))
            << chg.LogText();
        EXPECT_EQ(WorkFiles(chg.work), files);
        EXPECT_EQ(DriveFilesBesideFillers(chg), drive0);

        // A magazine whose count changed: its old state file would be false, so it goes.
        chg.magazines.pop_back();
        WriteFile(m0 + "/c", "");
        FillUp(chg.work, mode.inodes);
        r = chg.Run({"list"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, ListOut({"a", "b", "c"}, 10));
        EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{bay_error(0)})
            << chg.LogText();
        EXPECT_EQ(WorkFiles(chg.work),
                  (std::vector<std::string>{"0", "bay_labels-0", "drive_state-0", "dynamic.conf"}));

        // With room again, the next run places the magazine anew and asks for an update.
        RemoveFillers(chg.work);
        r = chg.Run({"list"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{}) << chg.LogText();
        EXPECT_TRUE(chg.Logged("update slots needed. magazine 0 has 3 volumes, previously had 0"))
            << chg.LogText();
        EXPECT_EQ(chg.State("bay_state-0"), m0 + ",3,1," + DigestField({"a", "b", "c"}) + "\n");
        EXPECT_EQ(WorkFiles(chg.work), files);
        EXPECT_EQ(DriveFilesBesideFillers(chg), drive0);
    }
}

// Every entry of a directory: name mapped to "-> target" for a symbolic link, else to the bytes
// of the file.
Files Snapshot(const std::string& dir) {
    Files files;
    for (const std::string& name : ListDir(dir)) {
        const std::string path = dir + "/" + name;
        const std::string target = ReadLink(path);
        files[name] = target.empty() ? ReadFile(path) : "-> " + target;
    }
    return files;
}

// The LD_PRELOAD value that makes a run's syncs in the work directory fail; empty when a
// sanitizer build does not know its runtime, which must come first.
std::string FailFsyncPreload() {
#if defined(TROVADEX_SANITIZED) && defined(ASAN_RUNTIME_LIB)
    return std::string(ASAN_RUNTIME_LIB) + ":" + FAIL_FSYNC_LIB;
#elif defined(TROVADEX_SANITIZED)
    return "";
#else
    return FAIL_FSYNC_LIB;
#endif
}

// A disk that does not keep what was written: every fsync in the work directory fails with EIO.
// No state file is renamed into place unsynced: each keeps its previous bytes, no temporary file
// is left, the failure is logged, and only load fails the run. A magazine state file that is not
// current any more is removed instead, as when the disk is full.
TEST(ChangerStateFiles, FailedSyncKeepsThePreviousStateFile) {
    const std::string preload = FailFsyncPreload();
    if (preload.empty())
        GTEST_SKIP() << "the sanitizer runtime, which must be preloaded first, was not found";
    const std::string eio = strerror(EIO);
    const std::string bay1_error = "ERROR! cannot write to magazine 1 state file: " + eio;
    const std::string dyn_error = "ERROR! i/o error writing dynamic.conf file (errno=5)";
    const std::string load_error = "error 5 writing state file for drive 1: " + eio;
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
    ASSERT_EQ(chg.Api("load", "1", "0").status, 0);
    const Files before = Snapshot(chg.work);
    for (const char* name : {"0", "bay_labels-0", "bay_state-0", "drive_state-0", "dynamic.conf"})
        ASSERT_EQ(before.count(name), 1u) << name;
    chg.env = {"LD_PRELOAD=" + preload, "TROVADEX_FAIL_FSYNC_DIR=" + chg.work};

    // A new magazine that raises the highest slot: neither its files nor dynamic.conf change.
    const std::vector<std::string> labels = AddMagazineOfTwelve(chg);
    RunResult r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ListOut(labels, 14));
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), (std::vector<std::string>{bay1_error, dyn_error}))
        << chg.LogText();
    EXPECT_TRUE(chg.Logged("WARNING! cannot write magazine 1 labels file (errno=5)"))
        << chg.LogText();
    EXPECT_EQ(Snapshot(chg.work), before);

    // A load fails with its own message and leaves the drive as it was.
    r = chg.Api("load", "3", "1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, load_error + "\n");
    EXPECT_EQ(chg.LastLogStarting("ERROR!"),
              (std::vector<std::string>{bay1_error, dyn_error, "ERROR! " + load_error}))
        << chg.LogText();
    EXPECT_EQ(Snapshot(chg.work), before);

    // A magazine whose count changed: its old state file would be false, so it goes.
    chg.magazines.pop_back();
    WriteFile(m0 + "/c", "");
    r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(chg.LastLogStarting("ERROR!"),
              std::vector<std::string>{"ERROR! cannot write to magazine 0 state file: " + eio})
        << chg.LogText();
    Files expected = before;
    expected.erase("bay_state-0");
    EXPECT_EQ(Snapshot(chg.work), expected);

    // Once syncs work again, the next run writes what changed.
    chg.env.clear();
    r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{}) << chg.LogText();
    EXPECT_EQ(chg.State("bay_state-0"), m0 + ",3,1," + DigestField({"a", "b", "c"}) + "\n");
    EXPECT_EQ(chg.State("bay_labels-0"), "a b c\n");
}

// Starts the binary with args, its standard streams on /dev/null; the child's pid.
pid_t Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TROVADEX_BIN));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            dup2(null_fd, fd);
        execv(TROVADEX_BIN, argv.data());
        _exit(127);
    }
    return pid;
}

// True when the killed process had already exited by itself.
bool KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status);
}

// Every entry of the work directory is one that a run may leave at any moment: a whole state
// file, the drive symlink, or a temporary file. Returns the number of temporary files.
int CheckWorkDirectory(const std::string& work, const std::string& m0) {
    static const std::regex dyn("max_used_slot=1[0-9]\n");
    int temps = 0;
    for (const std::string& name : ListDir(work)) {
        const std::string path = work + "/" + name;
        const std::string content = ReadFile(path);
        if (IsTempName(name)) {
            ++temps;
        } else if (name == "dynamic.conf") {
            EXPECT_TRUE(std::regex_match(content, dyn)) << "torn dynamic.conf: " << content;
        } else if (name == "bay_state-0") {
            EXPECT_TRUE(content == m0 + ",2,1," + DigestField({"a", "b"}) + "\n" ||
                        content == m0 + ",3,1," + DigestField({"a", "b", "c"}) + "\n")
                << "torn bay_state-0: " << content;
        } else if (name == "bay_labels-0") {
            EXPECT_TRUE(content == "a b\n" || content == "a b c\n")
                << "torn bay_labels-0: " << content;
        } else if (name == "drive_state-0") {
            EXPECT_EQ(content, m0 + ",a\n") << "torn drive_state-0";
        } else if (name == "0") {
            EXPECT_EQ(ReadLink(path), m0 + "/a");
        } else if (name != "command.lock") {
            ADD_FAILURE() << "unexpected " << name << " in the work directory";
        }
    }
    return temps;
}

// Runs that each change every state file are killed (SIGKILL, so nothing of theirs runs) at
// random moments. Whenever one dies, each state file is either its old or its new self; the
// temporary files that runs die with are removed, with a warning, by the next run that gets
// through.
TEST(ChangerStateFiles, RunsKilledAtRandomMomentsLeaveWholeStateFiles) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a", "b"});
    ASSERT_EQ(chg.Api("load", "1", "0").status, 0);
    // Kills are spread over the time that a whole run takes here (the longest of a few).
    long run_us = 1000;
    for (const char* cmd : {"unload", "load", "unload", "load"}) {
        const auto begin = std::chrono::steady_clock::now();
        pid_t pid = Start({chg.cfg, cmd, "1", chg.work + "/0", "0"});
        ASSERT_GT(pid, 0);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const auto took = std::chrono::steady_clock::now() - begin;
        run_us = std::max<long>(
            run_us, (long)std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<long> delay(0, run_us);
    int finished = 0, temps_seen = 0;
    const int kRuns = 150;
    for (int i = 0; i < kRuns; ++i) {
        // Every run changes the magazine state (two or three volumes) and the drive state.
        if (i % 2 == 0) {
            WriteFile(m0 + "/c", "");
        } else {
            unlink((m0 + "/c").c_str());
        }
        const char* cmd = i % 2 == 0 ? "unload" : "load";
        pid_t pid = Start({chg.cfg, cmd, "1", chg.work + "/0", "0"});
        ASSERT_GT(pid, 0);
        usleep((useconds_t)delay(rng));
        if (KillAndReap(pid))
            ++finished;
        temps_seen += CheckWorkDirectory(chg.work, m0);
        if (HasFailure())
            break;
    }
    std::cout << "[ killed   ] " << kRuns - finished << " of " << kRuns << " runs, " << temps_seen
              << " temporary files seen\n";

    const std::vector<std::string> left = TempFiles(chg.work);
    RunResult r = chg.Api("load", "1", "0");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> removed;
    for (const std::string& name : left)
        removed.push_back("WARNING! removed " + name + ", left behind by an interrupted run");
    std::vector<std::string> warnings = chg.LastLogStarting("WARNING! removed");
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, removed);
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), std::vector<std::string>{}) << chg.LogText();
    EXPECT_EQ(chg.LastLogStarting("WARNING! magazine"), std::vector<std::string>{})
        << chg.LogText();
    EXPECT_EQ(TempFiles(chg.work), std::vector<std::string>{});
    EXPECT_EQ(chg.DriveFiles(), (Files{{"0", "-> " + m0 + "/a"}, {"drive_state-0", m0 + ",a\n"}}));
}

// Only the temporary files of state files are removed; whatever else a work directory holds
// stays, and a temporary file never counts as a drive.
TEST(ChangerStateFiles, OnlyAbandonedTemporaryStateFilesAreRemoved) {
    CliChanger chg;
    chg.AddMagazine("m0", {"a"});
    MakeDir(chg.work, 0750);
    const std::vector<std::string> ours = {"bay_state-0.tmp.Ab12Cd", "dynamic.conf.tmp.000000",
                                           "drive_state-3.tmp.zzzzzz", "ejected.tmp.Xy12Zw"};
    for (const std::string& name : ours)
        WriteFile(chg.work + "/" + name, "torn", 0600);
    const std::vector<std::string> others = {"notes.tmp.abcdef",        "bay_state-0.tmp.abc",
                                             "bay_state-x.tmp.abcdef",  "dynamic.conf.tmp.ab-def",
                                             "bay_state-0.tmp.abcdefg", "drive_state-0.tmp.qwerty",
                                             "bay_state-1.tmp.linked"};
    for (size_t i = 0; i + 2 < others.size(); ++i)
        WriteFile(chg.work + "/" + others[i], "keep");
    MakeDir(chg.work + "/drive_state-0.tmp.qwerty");
    ASSERT_EQ(
        symlink((chg.tmp / "elsewhere").c_str(), (chg.work + "/bay_state-1.tmp.linked").c_str()),
        0);

    RunResult r = chg.Run({"listall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "D:0:E\n" + SlotLines({"a"}, 10));
    std::vector<std::string> want;
    for (const std::string& name : ours)
        want.push_back("WARNING! removed " + name + ", left behind by an interrupted run");
    std::sort(want.begin(), want.end());
    std::vector<std::string> warnings = chg.LastLogStarting("WARNING! removed");
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, want);
    std::vector<std::string> left = others;
    left.insert(left.end(), {"bay_labels-0", "bay_state-0", "command.lock", "dynamic.conf"});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(ListDir(chg.work), left);
}

}  // namespace
}  // namespace changertest
