// SPDX-License-Identifier: GPL-3.0-or-later
#include "diskchanger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "changerconfig.h"
#include "loghandler.h"
#include "testsupport.h"

using testsupport::DigestField;
using testsupport::FileExists;
using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::MakeDir;
using testsupport::ReadFile;
using testsupport::ReadLink;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The using-declarations make these members of DiskChanger public, so that tests can call single
// steps of loading and unloading directly. The inherited constructors let a changer be built
// straight from the fixture's configuration.
class TestChanger : public DiskChanger {
public:
    using DiskChanger::ClearFailure;
    using DiskChanger::CreateDriveSymlink;
    using DiskChanger::DiskChanger;
    using DiskChanger::RemoveDriveSymlink;
    using DiskChanger::RestoreDriveState;
    using DiskChanger::SaveDriveState;
    using DiskChanger::SetMaxDrive;
};

// What CreateVolumes announces, one label per volume it starts, collected in labels.
std::function<void(const std::string&)> Collect(std::vector<std::string>& labels) {
    // The vector is captured by reference, so it must outlive the returned function. The tests
    // pass the result straight to CreateVolumes with a local vector that lives longer than the
    // call.
    return [&labels](const std::string& label) { labels.push_back(label); };
}

// A work directory and magazine directories under a temporary directory, a configuration
// pointed at them for the changers of the case, and the log captured at level 7.
class DiskChangerTest : public ::testing::Test {
protected:
    // The level and stream of vlog outlive a single test, so they are saved before anything that
    // can fail; TearDown relies on them even if the log file could not be opened.
    void SetUp() override {
        saved_level_ = vlog.level();
        saved_stream_ = vlog.stream();
        work_ = tmp_ / "work";
        MakeDir(work_, 0770);
        conf.work_dir = work_;
        conf.storage_name = "store1";
        logfile_ = tmp_ / "log";
        // Append mode matters for ClearLog: after the file is cut to nothing, the next write lands
        // at its new end, offset 0, instead of leaving a gap of null bytes.
        logfs_ = fopen(logfile_.c_str(), "a");
        ASSERT_NE(logfs_, nullptr);
        vlog.OpenLog(logfs_, 7);
    }

    void TearDown() override {
        // The old stream goes back before fclose, so vlog doesn't keep a pointer to a closed FILE.
        // The null check covers a SetUp that stopped at its assertion.
        vlog.OpenLog(saved_stream_, saved_level_);
        if (logfs_)
            fclose(logfs_);
    }

    // Creates magazine directory name holding empty volume files and configures it.
    std::string AddMagazine(const std::string& name, const std::vector<std::string>& volumes) {
        std::string dir = tmp_ / name;
        MakeDir(dir);
        for (const std::string& v : volumes)
            WriteFile(dir + "/" + v, "");
        // The position in conf.magazine is the magazine number, so the order of AddMagazine calls
        // decides the numbering. Tests call it before they build the changer.
        conf.magazine.push_back(dir);
        return dir;
    }

    // Counting from 100 keeps the numbers at three digits for up to 900 names, so sorting by name
    // and by number agree: Volumes("a", 3) gives a100, a101 and a102.
    static std::vector<std::string> Volumes(const std::string& stem, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
            names.push_back(stem + std::to_string(100 + i));
        return names;
    }

    std::vector<std::string> Log() const { return testsupport::LogMessages(logfile_); }
    void ClearLog() const { ASSERT_EQ(truncate(logfile_.c_str(), 0), 0); }
    // Compares whole messages, whereas CountLogged looks for a part of a line. Use this one when
    // the full wording matters and CountLogged to show how often something was reported.
    bool Logged(const std::string& msg) const {
        for (const std::string& line : Log())
            if (line == msg)
                return true;
        return false;
    }
    int CountLogged(const std::string& part) const {
        int n = 0;
        for (const std::string& line : Log())
            if (line.find(part) != std::string::npos)
                ++n;
        return n;
    }
    std::string LogText() const {
        std::string text;
        for (const std::string& line : Log())
            text += "  " + line + "\n";
        return text;
    }

    // Initialises chg from a cleared log and checks that it succeeds.
    void Init(TestChanger& chg) {
        ClearLog();
        // A failed assertion here returns from Init alone, not from the calling test, which
        // carries on with a changer that isn't initialised.
        ASSERT_TRUE(chg.Initialize()) << chg.failure().message();
    }

    std::string DriveStateFile(int drv) const {
        return work_ + "/drive_state-" + std::to_string(drv);
    }
    // The link is named by the bare drive number, so drive 0 is the entry "0" in the listings of
    // the work directory.
    std::string DriveLink(int drv) const { return work_ + "/" + std::to_string(drv); }

    TempDir tmp_;
    std::string work_;
    std::string logfile_;
    FILE* logfs_ = nullptr;
    TrovadexConfig conf;

private:
    int saved_level_ = 3;
    FILE* saved_stream_ = stderr;
};

const char kUpdate[] = "update slots needed.";

TEST_F(DiskChangerTest, LogsMountStateAndAssignments) {
    std::string m0 = AddMagazine("m0", Volumes("a", 3));
    conf.magazine.push_back(tmp_ / "missing");
    TestChanger chg(conf);
    Init(chg);
    EXPECT_TRUE(Logged("magazine 0 has 3 volumes on " + m0)) << LogText();
    EXPECT_TRUE(Logged("3 volumes on magazine 0 assigned slots 1-3")) << LogText();
    EXPECT_TRUE(Logged("magazine 1 is not mounted: " + tmp_ / "missing" + " does not exist"))
        << LogText();
    // One request for an update covers the whole run, though two magazines are configured.
    EXPECT_EQ(CountLogged(kUpdate), 1) << LogText();
}

TEST_F(DiskChangerTest, QueriesOutsideTheirRange) {
    std::string m0 = AddMagazine("m0", {"a", "b"});
    TestChanger chg(conf);
    Init(chg);
    // Two volumes still give ten slots, so slots 3 to 10 exist but are empty and 11 is the first
    // one out of range. The cases below depend on this and on there being a single drive.
    ASSERT_EQ(chg.NumSlots(), 10);
    ASSERT_EQ(chg.NumDrives(), 1);
    struct IntCase {
        const char* expr;
        int got;
        int want;
    };
    // GetDriveSlot tells two situations apart: -1 for a drive that exists but is empty, 0 for a
    // drive that doesn't exist. GetSlotDrive gives -1 for both an unloaded and an unknown slot.
    const std::vector<IntCase> ints = {
        {"GetDriveSlot(0)", chg.GetDriveSlot(0), -1},
        {"GetDriveSlot(1)", chg.GetDriveSlot(1), 0},
        {"GetDriveSlot(-1)", chg.GetDriveSlot(-1), 0},
        {"GetSlotDrive(0)", chg.GetSlotDrive(0), -1},
        {"GetSlotDrive(1)", chg.GetSlotDrive(1), -1},
        {"GetSlotDrive(11)", chg.GetSlotDrive(11), -1},
        {"SlotEmpty(0)", chg.SlotEmpty(0), true},
        {"SlotEmpty(1)", chg.SlotEmpty(1), false},
        {"SlotEmpty(2)", chg.SlotEmpty(2), false},
        {"SlotEmpty(3)", chg.SlotEmpty(3), true},
        {"SlotEmpty(11)", chg.SlotEmpty(11), true},
        {"SlotEmpty(-1)", chg.SlotEmpty(-1), true},
        {"DriveEmpty(0)", chg.DriveEmpty(0), true},
        {"DriveEmpty(1)", chg.DriveEmpty(1), true},
        {"MagazineEmpty(0)", chg.MagazineEmpty(0), false},
        {"MagazineEmpty(-1)", chg.MagazineEmpty(-1), true},
        {"MagazineEmpty(1)", chg.MagazineEmpty(1), true},
        {"GetMagazineSlots(0)", chg.GetMagazineSlots(0), 2},
        {"GetMagazineSlots(1)", chg.GetMagazineSlots(1), 0},
        {"GetMagazineStartSlot(0)", chg.GetMagazineStartSlot(0), 1},
        {"GetMagazineStartSlot(-1)", chg.GetMagazineStartSlot(-1), 0},
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(c.got, c.want) << c.expr;
    EXPECT_EQ(std::string(chg.GetMagazineMountpoint(0)), m0);
    EXPECT_EQ(std::string(chg.GetMagazineMountpoint(1)), "");
    EXPECT_EQ(std::string(chg.GetMagazineMountpoint(-1)), "");
    EXPECT_EQ(std::string(chg.GetVolumeLabel(2)), "b");
    // An existing empty slot yields an empty string, while a slot outside 1 to 10 yields null, as
    // the cases below check.
    EXPECT_EQ(std::string(chg.GetVolumeLabel(3)), "");
    // None of the out-of-range queries so far has recorded a failure; they answer with a neutral
    // value instead.
    EXPECT_EQ(chg.failure().code(), 0);

    struct BadSlot {
        int slot;
        std::string msg;
    };
    const std::vector<BadSlot> bad = {
        {0, "volume label request from invalid slot 0"},
        {11, "volume label request from invalid slot 11"},
        {-3, "volume label request from invalid slot -3"},
    };
    for (const BadSlot& b : bad) {
        ClearLog();
        // Clearing first keeps the EINVAL of the previous case from satisfying the check of this
        // one.
        chg.ClearFailure();
        EXPECT_EQ(chg.GetVolumeLabel(b.slot), nullptr) << b.msg;
        EXPECT_EQ(chg.failure().code(), EINVAL) << b.msg;
        EXPECT_EQ(std::string(chg.failure().message()), b.msg);
        EXPECT_EQ(Log(), std::vector<std::string>{"ERROR! " + b.msg});
    }
}

TEST_F(DiskChangerTest, DriveCountFromStateFileNames) {
    std::string m0 = AddMagazine("m0", {"a", "b"});
    // The highest usable number in a state file name sets the drive count: 2 here, so drives 0 to
    // 2 exist. The names ending in "x1" and in nothing are passed over, and the two huge numbers
    // lie above the limit of 1023.
    WriteFile(DriveStateFile(2), m0 + ",b\n");
    WriteFile(work_ + "/drive_state-x1", m0 + ",a\n");
    WriteFile(work_ + "/drive_state-", m0 + ",a\n");
    WriteFile(work_ + "/drive_state-2000000000", m0 + ",a\n");
    WriteFile(work_ + "/drive_state-99999999999999999999", m0 + ",a\n");
    // Two kinds of wrong link: drive 2 has a state file but its link points elsewhere, so it must
    // be replaced; drive 1 has a link without a state file, so it must go.
    ASSERT_EQ(symlink("/nowhere/else", DriveLink(2).c_str()), 0);
    ASSERT_EQ(symlink(m0.c_str(), DriveLink(1).c_str()), 0);
    TestChanger chg(conf);
    Init(chg);
    ASSERT_EQ(chg.NumDrives(), 3);
    EXPECT_TRUE(chg.DriveEmpty(0));
    EXPECT_TRUE(chg.DriveEmpty(1));
    // Volume b is the second one in m0, which starts at slot 1, so the drive comes back in slot 2.
    EXPECT_EQ(chg.GetDriveSlot(2), 2);
    EXPECT_EQ(chg.GetSlotDrive(2), 2);
    EXPECT_EQ(ReadLink(DriveLink(2)), m0 + "/b");
    EXPECT_FALSE(FileExists(DriveLink(1))) << "leftover symlink of an unloaded drive";
    EXPECT_EQ(ReadFile(DriveStateFile(2)), m0 + ",b\n");
    for (const char* line : {"drive 0 previously unloaded", "drive 1 previously unloaded",
                             "deleted symlink for drive 1", "deleted symlink for drive 2",
                             "drive 2 previously loaded from slot 2 (b)"})
        EXPECT_TRUE(Logged(line)) << line << "\n" << LogText();
    EXPECT_TRUE(Logged("created symlink for drive 2 -> " + m0 + "/b")) << LogText();
    EXPECT_TRUE(
        Logged("WARNING! ignoring drive state file drive_state-2000000000: drive numbers "
               "above 1023 are not supported"))
        << LogText();
    // The two warnings belong to the two oversized numbers, one of which doesn't even fit 64 bits.
    // Names without a plain number are skipped without a warning.
    EXPECT_EQ(CountLogged("WARNING! ignoring drive state file"), 2);
    EXPECT_TRUE(FileExists(work_ + "/drive_state-2000000000")) << "left for the administrator";

    // A second run finds the link already right and leaves it alone.
    Init(chg);
    EXPECT_TRUE(Logged("found symlink for drive 2 -> " + m0 + "/b")) << LogText();
    // The arrow in the searched text matches both the "found" and the "created" message, so a
    // count of one shows that the link wasn't made again.
    EXPECT_EQ(CountLogged("symlink for drive 2 ->"), 1);
}

// Magazine strings are written into the state files as they stand; commas, quotes and runs of
// blanks in them must not cost the magazine its slots or the drive its volume.
TEST_F(DiskChangerTest, MagazineNamesWithCommasQuotesAndBlanksSurviveRestarts) {
    AddMagazine("plain", {"p1"});
    std::string odd = AddMagazine("odd,\"name\"  two", {"v1", "v2"});
    TestChanger chg(conf);
    Init(chg);
    // The plain magazine holds one volume and takes slot 1, so this one starts at 2 and its v2
    // sits in slot 3, the slot loaded next.
    ASSERT_EQ(chg.GetMagazineStartSlot(1), 2);
    ASSERT_TRUE(chg.LoadDrive(0, 3)) << chg.failure().message();
    // The fields after the magazine string are its volume count and start slot, both 2 here, and a
    // digest of the volume names. The string itself contains a comma and quotes and is written
    // without escaping, so a reader can't simply split at the first comma.
    EXPECT_EQ(ReadFile(work_ + "/bay_state-1"), odd + ",2,2," + DigestField({"v1", "v2"}) + "\n");
    Init(chg);
    // No update needed means the saved line was matched to the magazine again and its slots were
    // kept, rather than handed out anew.
    EXPECT_FALSE(chg.NeedsUpdate()) << LogText();
    EXPECT_EQ(chg.GetMagazineStartSlot(1), 2);
    EXPECT_EQ(chg.GetDriveSlot(0), 3);
    EXPECT_EQ(ReadLink(DriveLink(0)), odd + "/v2");
}

TEST_F(DiskChangerTest, TwoStateFilesNamingOneVolumeDoNotShareItsSlot) {
    std::string m0 = AddMagazine("m0", {"v1"});
    WriteFile(DriveStateFile(0), m0 + ",v1\n");
    WriteFile(DriveStateFile(1), m0 + ",v1\n");
    TestChanger chg(conf);
    Init(chg);
    // Drives are restored in ascending order as far as this shows: drive 0 claims the slot, and
    // drive 1, finding the volume taken, is treated as if the volume were missing. Its state file
    // and link are removed, so the conflict doesn't return at the next start.
    EXPECT_EQ(chg.GetDriveSlot(0), 1);
    EXPECT_EQ(chg.GetDriveSlot(1), -1);
    EXPECT_EQ(chg.GetSlotDrive(1), 0);
    EXPECT_FALSE(FileExists(DriveStateFile(1)));
    EXPECT_FALSE(FileExists(DriveLink(1)));
    EXPECT_TRUE(Logged("volume v1 no longer available, unloading drive 1")) << LogText();
}

TEST_F(DiskChangerTest, InitializeFailsWithoutWorkDirectory) {
    AddMagazine("m0", {"a"});
    conf.work_dir = tmp_ / "no-such-dir";
    TestChanger chg(conf);
    ClearLog();
    // Called directly because the Init helper asserts success.
    EXPECT_FALSE(chg.Initialize());
    EXPECT_EQ(chg.failure().code(), ENOENT);
    EXPECT_EQ(std::string(chg.failure().message()),
              "error 2 accessing work directory: " + std::string(strerror(ENOENT)));
    // After the failure the changer has no drives, yet queries still answer: slot 1 reports no
    // drive.
    EXPECT_EQ(chg.NumDrives(), 0);
    EXPECT_EQ(chg.GetSlotDrive(1), -1);
    EXPECT_TRUE(Logged("ERROR! " + std::string(chg.failure().message()))) << LogText();
}

TEST_F(DiskChangerTest, LoadRefusalsInOrder) {
    std::string m0 = AddMagazine("m0", {"a", "b", "c"});
    TestChanger chg(conf);
    Init(chg);
    // Loading drive 1 creates it beside the empty drive 0. The refusals below must leave this
    // loaded drive, its link and its state file as they are.
    ASSERT_TRUE(chg.LoadDrive(1, 2)) << chg.failure().message();
    struct Case {
        int drv, slot;
        bool done;
        int code;
        std::string msg;  // empty: success without a log line
    };
    // In the first row both numbers are bad and the message names the drive, so the drive is
    // checked before the slot. The second row has a valid drive and reaches the slot check.
    const std::vector<Case> cases = {
        {-1, 0, false, EINVAL, "invalid drive number -1"},
        {0, 0, false, EINVAL, "cannot load drive 0 from invalid slot 0"},
    };
    const std::vector<std::string> files = ListDir(work_);
    const std::string state1 = ReadFile(DriveStateFile(1));
    for (const Case& c : cases) {
        SCOPED_TRACE("load drive " + std::to_string(c.drv) + " slot " + std::to_string(c.slot));
        ClearLog();
        chg.ClearFailure();
        EXPECT_EQ(chg.LoadDrive(c.drv, c.slot), c.done);
        EXPECT_EQ(chg.failure().code(), c.code);
        EXPECT_EQ(std::string(chg.failure().message()), c.msg);
        std::vector<std::string> want;
        if (!c.msg.empty())
            want.push_back("ERROR! " + c.msg);
        EXPECT_EQ(Log(), want);
        EXPECT_EQ(chg.NumDrives(), 2);
        // A refusal leaves no trace on disk: the directory listing and the state text match what
        // was taken before the loop, and the drive count stays at 2.
        EXPECT_EQ(ListDir(work_), files);
        EXPECT_EQ(ReadFile(DriveStateFile(1)), state1);
        EXPECT_EQ(ReadLink(DriveLink(1)), m0 + "/b");
        EXPECT_TRUE(chg.DriveEmpty(0));
        EXPECT_EQ(chg.GetSlotDrive(2), 1);
    }
}

TEST_F(DiskChangerTest, LoadCreatesMissingDrivesAndPersists) {
    std::string m0 = AddMagazine("m0", {"a", "b"});
    TestChanger chg(conf);
    Init(chg);
    ClearLog();
    // The changer starts with one drive. Loading drive 3 adds drives 1 to 3, which makes four, and
    // those in between stay empty.
    ASSERT_TRUE(chg.LoadDrive(3, 1)) << chg.failure().message();
    ASSERT_EQ(chg.NumDrives(), 4);
    for (int d = 0; d < 3; ++d)
        EXPECT_TRUE(chg.DriveEmpty(d)) << d;
    EXPECT_EQ(chg.GetDriveSlot(3), 1);
    EXPECT_EQ(chg.GetSlotDrive(1), 3);
    EXPECT_EQ(ReadLink(DriveLink(3)), m0 + "/a");
    EXPECT_EQ(ReadFile(DriveStateFile(3)), m0 + ",a\n");
    EXPECT_EQ(FileMode(DriveStateFile(3)), 0640);
    // Just the loaded drive gets a link and a state file. Drives 0 to 2 were empty throughout and
    // leave nothing in the directory.
    EXPECT_EQ(ListDir(work_), (std::vector<std::string>{"3", "bay_labels-0", "bay_state-0",
                                                        "drive_state-3", "dynamic.conf"}));
    // The order of the messages is the order of the steps: link first, then state file, then the
    // report of success. If the state file fails, there is a link to take back, which a later test
    // checks.
    EXPECT_EQ(Log(), (std::vector<std::string>{"created symlink for drive 3 -> " + m0 + "/a",
                                               "wrote state file for drive 3",
                                               "loaded drive 3 from slot 1 (a)"}));
    Init(chg);
    // The name drive_state-3 alone is enough to bring back four drives after a restart.
    EXPECT_EQ(chg.NumDrives(), 4);
    EXPECT_EQ(chg.GetDriveSlot(3), 1);
}

TEST_F(DiskChangerTest, LoadReplacesAStaleSymlink) {
    std::string m0 = AddMagazine("m0", {"a", "b"});
    TestChanger chg(conf);
    Init(chg);
    // The link is planted after Init, because Initialize itself removes leftover links of unloaded
    // drives and LoadDrive would then find nothing to replace.
    ASSERT_EQ(symlink((m0 + "/b").c_str(), DriveLink(0).c_str()), 0);
    ClearLog();
    ASSERT_TRUE(chg.LoadDrive(0, 1)) << chg.failure().message();
    EXPECT_EQ(ReadLink(DriveLink(0)), m0 + "/a");
    EXPECT_TRUE(Logged("deleted symlink for drive 0")) << LogText();
}

TEST_F(DiskChangerTest, LoadRefusesARegularFileInPlaceOfTheSymlink) {
    std::string m0 = AddMagazine("m0", {"a"});
    TestChanger chg(conf);
    Init(chg);
    // Placed after Init so that LoadDrive is what meets the file. A stale symlink is replaced, but
    // a regular file is not deleted, and creating the link then fails with EEXIST.
    WriteFile(DriveLink(0), "precious");
    ClearLog();
    EXPECT_FALSE(chg.LoadDrive(0, 1));
    std::string msg = "error 17 creating symlink for drive 0: " + std::string(strerror(EEXIST));
    EXPECT_EQ(std::string(chg.failure().message()), msg);
    EXPECT_EQ(chg.failure().code(), EEXIST);
    // The error is the sole log line, so no deletion was attempted and reported before the
    // failure.
    EXPECT_EQ(Log(), std::vector<std::string>{"ERROR! " + msg});
    EXPECT_TRUE(chg.DriveEmpty(0));
    EXPECT_EQ(chg.GetSlotDrive(1), -1);
    EXPECT_EQ(ReadFile(DriveLink(0)), "precious");
    // The state file is written after the link, so a failed link means there is no state file to
    // clean up.
    EXPECT_FALSE(FileExists(DriveStateFile(0)));
}

TEST_F(DiskChangerTest, LoadUndoesTheSymlinkWhenTheStateFileCannotBeWritten) {
    std::string m0 = AddMagazine("m0", {"a"});
    TestChanger chg(conf);
    Init(chg);
    // A directory where the state file goes makes the final rename fail.
    MakeDir(DriveStateFile(0));
    // With an entry inside, the directory can't be removed by a plain rmdir either, so the
    // obstacle stays put whatever the code tries.
    WriteFile(DriveStateFile(0) + "/x", "");
    ClearLog();
    EXPECT_FALSE(chg.LoadDrive(0, 1));
    std::string msg = "error 21 writing state file for drive 0: " + std::string(strerror(EISDIR));
    EXPECT_EQ(std::string(chg.failure().message()), msg);
    EXPECT_EQ(chg.failure().code(), EISDIR);
    EXPECT_TRUE(Logged("ERROR! " + msg)) << LogText();
    EXPECT_TRUE(chg.DriveEmpty(0));
    EXPECT_EQ(chg.GetSlotDrive(1), -1);
    // The link had already been made when the state file failed. LoadDrive takes it back, so that
    // disk and memory agree that the drive is empty.
    EXPECT_FALSE(FileExists(DriveLink(0)));
    EXPECT_EQ(ListDir(work_), (std::vector<std::string>{"bay_labels-0", "bay_state-0",
                                                        "drive_state-0", "dynamic.conf"}))
        << "no temporary file left behind";
}

// The work directory on a tiny tmpfs that is filled up, so that writes fail with ENOSPC.
TEST_F(DiskChangerTest, FullDiskNeverTearsTheDriveStateFile) {
    std::string m0 = AddMagazine("m0", {"a", "b"});
    // Mounting needs privileges that an ordinary test run may lack, so the test is skipped instead
    // of failed. The new file system covers the work directory made by SetUp.
    if (mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=64k,mode=0770") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    // The destructor unmounts on every way out of the test, including a failed assertion, and
    // before the fixture's temporary directory is destroyed. MNT_DETACH lets this succeed even if
    // a file there is still open.
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{work_};
    TestChanger chg(conf);
    Init(chg);
    ASSERT_TRUE(chg.LoadDrive(0, 1)) << chg.failure().message();
    // Another text in the file, rewritten in place, so that saving the drive must replace it.
    WriteFile(DriveStateFile(0), m0 + ",b\n");
    int fd = open((work_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    // With 64k available, at most 16 chunks of 4096 bytes fit. The loop ends at the first write
    // that stores nothing, which leaves no room for a new state file.
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
    ClearLog();
    // Called directly because LoadDrive would also touch the link, and this test is about the
    // state file alone.
    EXPECT_FALSE(chg.SaveDriveState(0));
    EXPECT_EQ(chg.failure().code(), ENOSPC);
    EXPECT_EQ(std::string(chg.failure().message()),
              "error 28 writing state file for drive 0: " + std::string(strerror(ENOSPC)));
    // The old text is intact because the new one is written to a separate file and renamed over
    // the old one once complete. Writing in place would have cut the file before the error.
    EXPECT_EQ(ReadFile(DriveStateFile(0)), m0 + ",b\n") << "the previous state survives";
    // The listing also shows that the half-written temporary file was removed. The entry "0" is
    // the link from the earlier load.
    EXPECT_EQ(ListDir(work_),
              (std::vector<std::string>{"0", "bay_labels-0", "bay_state-0", "drive_state-0",
                                        "dynamic.conf", "filler"}));
}

TEST_F(DiskChangerTest, UnloadRemovesLinkAndStateFile) {
    std::string m0 = AddMagazine("m0", {"a", "b"});
    TestChanger chg(conf);
    Init(chg);
    ASSERT_TRUE(chg.LoadDrive(0, 2)) << chg.failure().message();
    ClearLog();
    ASSERT_TRUE(chg.UnloadDrive(0)) << chg.failure().message();
    EXPECT_TRUE(chg.DriveEmpty(0));
    EXPECT_EQ(chg.GetSlotDrive(2), -1);
    EXPECT_FALSE(FileExists(DriveLink(0)));
    EXPECT_FALSE(FileExists(DriveStateFile(0)));
    // The link goes first and the state file second. UnloadFailures depends on this order: it
    // decides whether a failed unload leaves the drive loaded.
    EXPECT_EQ(Log(),
              (std::vector<std::string>{"deleted symlink for drive 0",
                                        "deleted state file for drive 0", "unloaded drive 0"}));
    // With the state file gone, a restart has nothing to restore from.
    Init(chg);
    EXPECT_TRUE(chg.DriveEmpty(0));
}

TEST_F(DiskChangerTest, UnloadOfEmptyOrUnknownDrives) {
    AddMagazine("m0", {"a"});
    TestChanger chg(conf);
    Init(chg);
    const std::vector<std::string> files = ListDir(work_);
    struct Case {
        int drv;
        int code;  // of the failure, 0 for success
        int drives_after;
        std::string msg;
    };
    // The rows share one changer, so their order matters. Unloading the unknown drive 5 succeeds
    // and extends the drives to 0 to 5, which makes six; the two refused numbers must then leave
    // the count at six.
    const std::vector<Case> cases = {
        {0, 0, 1, ""},
        {5, 0, 6, ""},
        {-1, EINVAL, 6, "invalid drive number -1"},
        {5000, EINVAL, 6, "invalid drive number 5000: drives 0 to 1023 are supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("unload drive " + std::to_string(c.drv));
        ClearLog();
        chg.ClearFailure();
        EXPECT_EQ(chg.UnloadDrive(c.drv), c.code == 0);
        EXPECT_EQ(chg.failure().code(), c.code);
        EXPECT_EQ(chg.NumDrives(), c.drives_after);
        EXPECT_EQ(std::string(chg.failure().message()), c.msg);
        std::vector<std::string> want;
        if (!c.msg.empty())
            want.push_back("ERROR! " + c.msg);
        // Unloading an empty drive is a silent success: no message, and no file created or
        // removed, even when new drives were added.
        EXPECT_EQ(Log(), want);
        EXPECT_EQ(ListDir(work_), files);
    }
}

TEST_F(DiskChangerTest, UnloadFailures) {
    std::string m0 = AddMagazine("m0", {"a"});
    struct Case {
        const char* name;
        bool block_link;  // a non-empty directory in place of the symlink, else of the state file
        int code;
        std::string msg;
        bool still_loaded;
    };
    // The two rows stop at different steps. If the link can't be removed, nothing has changed and
    // the drive stays loaded. If the state file can't be deleted, the link is already gone, so the
    // drive counts as empty although UnloadDrive returns false.
    const std::vector<Case> cases = {
        {"something other than a symlink at the drive's path", true, EEXIST,
         "will not delete " + DriveLink(0) + " for drive 0: it is not a symbolic link", true},
        {"state file cannot be deleted", false, EISDIR,
         "error 21 deleting state file for drive 0: " + std::string(strerror(EISDIR)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestChanger chg(conf);
        Init(chg);
        ASSERT_TRUE(chg.LoadDrive(0, 1)) << chg.failure().message();
        std::string blocked = c.block_link ? DriveLink(0) : DriveStateFile(0);
        // LoadDrive has just created the real link or state file here, so it must go before a
        // directory can take its name. The file put inside keeps that directory from being empty.
        unlink(blocked.c_str());
        MakeDir(blocked);
        WriteFile(blocked + "/x", "");
        ClearLog();
        EXPECT_FALSE(chg.UnloadDrive(0));
        EXPECT_EQ(chg.failure().code(), c.code);
        EXPECT_EQ(std::string(chg.failure().message()), c.msg);
        EXPECT_TRUE(Logged("ERROR! " + c.msg)) << LogText();
        EXPECT_EQ(chg.DriveEmpty(0), !c.still_loaded);
        if (c.block_link) {
            // The state file must survive in this row, since the drive is still loaded and a
            // restart has to find it.
            EXPECT_EQ(ReadFile(DriveStateFile(0)), m0 + ",a\n");
        }
        // Both rows use the same work directory, so the obstacle and whatever the failed unload
        // left are cleared before the next changer starts. Unlinking a name that is already gone
        // does no harm.
        unlink((blocked + "/x").c_str());
        rmdir(blocked.c_str());
        unlink(DriveLink(0).c_str());
        unlink(DriveStateFile(0).c_str());
    }
}

TEST_F(DiskChangerTest, SaveAndSymlinkRejectInvalidDrives) {
    AddMagazine("m0", {"a"});
    TestChanger chg(conf);
    Init(chg);
    struct Case {
        std::function<bool()> call;
        int code;
        std::string msg;
    };
    // There is one drive, so 1 is the first number past the end. Drive 0 is valid but empty: a
    // link for it is refused with ENOENT because there is no volume to point at, while saving its
    // state succeeds.
    const std::vector<Case> cases = {
        {[&] { return chg.SaveDriveState(1); }, EINVAL, "cannot save state of invalid drive 1"},
        {[&] { return chg.RestoreDriveState(-1); }, EINVAL,
         "cannot restore state of invalid drive -1"},
        {[&] { return chg.CreateDriveSymlink(1); }, EINVAL,
         "cannot create symlink for invalid drive 1"},
        {[&] { return chg.RemoveDriveSymlink(-2); }, EINVAL,
         "cannot delete symlink for invalid drive -2"},
        {[&] { return chg.CreateDriveSymlink(0); }, ENOENT,
         "cannot create symlink for unloaded drive 0"},
        {[&] { return chg.SaveDriveState(0); }, 0, ""},
    };
    for (const Case& c : cases) {
        chg.ClearFailure();
        ClearLog();
        EXPECT_EQ(c.call(), c.code == 0) << c.msg;
        EXPECT_EQ(chg.failure().code(), c.code) << c.msg;
        EXPECT_EQ(std::string(chg.failure().message()), c.msg);
        // These inner steps record a failure without logging it. The "ERROR!" line seen in the
        // load and unload tests comes from the calls around them, so a failure is logged once.
        EXPECT_EQ(Log(), std::vector<std::string>{}) << c.msg;
    }
    // Unlike LoadDrive and UnloadDrive, these calls don't add a drive that is missing.
    EXPECT_EQ(chg.NumDrives(), 1);
}

TEST_F(DiskChangerTest, CreateVolumesLabels) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        int count;
        int start;
        const char* prefix;
        std::vector<std::string> created;
    };
    // A start of -1 searches for the highest number in use, beginning at five times the count. For
    // count 2 that begins at 10 and finds p0004, so numbering goes on at 5; for count 1 it begins
    // at 5 and misses p0030, so it starts at 0. A given start is used as it stands, skipping names
    // in use: from 3, with 3, 4 and 6 taken, the new ones are 5, 7 and 8. Four digits are a
    // minimum, so 12345 is kept whole.
    const std::vector<Case> cases = {
        {"default prefix on an empty magazine",
         {},
         3,
         -1,
         "",
         {"store1_0001_0000", "store1_0001_0001", "store1_0001_0002"}},
        {"search from five times the count finds the highest",
         {"p0001", "p0002", "p0003", "p0004"},
         2,
         -1,
         "p",
         {"p0005", "p0006"}},
        {"numbers above the window are not seen", {"p0030"}, 1, -1, "p", {"p0000"}},
        {"number 0 in use is skipped", {"p0000"}, 2, -1, "p", {"p0001", "p0002"}},
        {"given start skips existing numbers",
         {"p0003", "p0004", "p0006"},
         3,
         3,
         "p",
         {"p0005", "p0007", "p0008"}},
        {"prefix trimmed of blanks and line end", {}, 1, -1, "  p:x \t\r\n", {"p:x0000"}},
        {"blank prefix means the default", {}, 1, 7, " \n", {"store1_0001_0007"}},
        {"count below 1 means 1", {}, 0, 12345, "p", {"p12345"}},
        {"other prefixes do not count", {"q0004", "p0001x"}, 1, -1, "p", {"p0000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each row keeps volumes and state files of earlier rows out of the
        // numbering. The log stays in the fixture's own directory.
        TempDir dir;
        conf.work_dir = dir / "work";
        MakeDir(conf.work_dir);
        // The volumes go to the second magazine, which is why the default prefix reads
        // store1_0001: storage name, then magazine number in four digits.
        conf.magazine = {dir / "m0", dir / "m1"};
        MakeDir(conf.magazine[0]);
        MakeDir(conf.magazine[1]);
        for (const std::string& v : c.existing)
            WriteFile(conf.magazine[1] + "/" + v, "");
        TestChanger chg(conf);
        Init(chg);
        ClearLog();
        std::vector<std::string> tried;
        ASSERT_TRUE(chg.CreateVolumes(1, c.count, c.start, c.prefix, Collect(tried)))
            << chg.failure().message();
        EXPECT_EQ(tried, c.created);
        // On success the labels announced beforehand and the labels recorded as created are the
        // same; CreateVolumesThirdOfFiveFails shows them differ after a failure.
        EXPECT_EQ(chg.created(), c.created);
        for (const std::string& label : c.created) {
            std::string path = conf.magazine[1] + "/" + label;
            EXPECT_TRUE(FileExists(path)) << path;
            EXPECT_EQ(ReadFile(path), "");
        }
        int total = (int)(c.existing.size() + c.created.size());
        // The count takes in the new volumes at once, without another Initialize. With three
        // existing and three created it is 6.
        EXPECT_EQ(chg.GetMagazineSlots(1), total);
        EXPECT_TRUE(chg.NeedsUpdate());
        EXPECT_TRUE(chg.NeedsLabel());
        EXPECT_TRUE(Logged(std::to_string(c.created.size()) + " volumes added to magazine 1"))
            << LogText();
        std::string state = ReadFile(conf.work_dir + "/bay_state-1");
        // A magazine without slots yet keeps no state file, whose start of 0 would read as
        // damaged; the next run places it.
        if (c.existing.empty()) {
            EXPECT_FALSE(FileExists(conf.work_dir + "/bay_state-1")) << state;
        } else {
            EXPECT_NE(state.find("," + std::to_string(total) + ","), std::string::npos) << state;
        }
        // The next run gives the new volumes slots.
        Init(chg);
        EXPECT_EQ(chg.GetMagazineSlots(1), total);
        EXPECT_GE(chg.GetMagazineStartSlot(1), 1);
    }
}

TEST_F(DiskChangerTest, CreateVolumesRefusals) {
    std::string m0 = AddMagazine("m0", {"a"});
    conf.magazine.push_back(tmp_ / "absent");
    TestChanger chg(conf);
    Init(chg);
    // The second run keeps the slots, so that a refusal asking for an update would show.
    Init(chg);
    // The first Init assigned slots and so asked for an update itself; without the second run the
    // checks in the loop couldn't tell that request from one made by a refusal.
    ASSERT_FALSE(chg.NeedsUpdate()) << LogText();
    const std::vector<std::string> files = ListDir(m0);
    struct Case {
        int mag;
        int count;
        const char* prefix;
        std::string msg;
    };
    // Magazines 0 and 1 are configured, so 2 is the first number out of range. The label
    // "../up0000" would name a file outside the magazine, and the blank in "p x" sits inside,
    // where trimming doesn't reach. The last count is the largest int: adding the existing volume
    // to it would overflow, so the limit has to be tested without that sum.
    const std::vector<Case> cases = {
        {-1, 2, "", "invalid magazine"},
        {2, 2, "", "invalid magazine"},
        {1, 2, "", "magazine 1 is not mounted: " + tmp_ / "absent" + " does not exist"},
        {0, 2, "../up",
         "invalid volume label '../up0000': Bacula accepts only letters, digits, ':', '.', '-' "
         "and '_', at most 127 of them"},
        {0, 2, "p x",
         "invalid volume label 'p x0000': Bacula accepts only letters, digits, ':', '.', '-' "
         "and '_', at most 127 of them"},
        // One volume is already there, so the magazine has room for one fewer than the bound.
        {0, MAX_SLOT_NUMBER, "",
         "cannot create 100000 volumes on magazine 0: a magazine holds at most 100000"},
        {0, 2147483647, "",
         "cannot create 2147483647 volumes on magazine 0: a magazine holds at most 100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        ClearLog();
        chg.ClearFailure();
        std::vector<std::string> tried;
        EXPECT_FALSE(chg.CreateVolumes(c.mag, c.count, -1, c.prefix, Collect(tried)));
        // The callback hasn't run, so the refusal comes before the first volume is started, not
        // partway through.
        EXPECT_EQ(tried, std::vector<std::string>{});
        EXPECT_EQ(chg.created(), std::vector<std::string>{});
        EXPECT_EQ(std::string(chg.failure().message()), c.msg);
        EXPECT_EQ(Log(), std::vector<std::string>{"ERROR! " + c.msg});
        EXPECT_FALSE(chg.NeedsUpdate());
        EXPECT_FALSE(chg.NeedsLabel());
        EXPECT_EQ(ListDir(m0), files);
        // A label that climbed out of m0 would have left its file in this parent directory. The
        // absent magazine isn't created either.
        EXPECT_EQ(ListDir(tmp_.path()), (std::vector<std::string>{"log", "m0", "work"}));
    }
}

TEST_F(DiskChangerTest, CreateVolumesThirdOfFiveFails) {
    std::string m0 = AddMagazine("m0", {});
    // Not a volume, so not skipped, but its name is taken.
    MakeDir(m0 + "/p0002");
    TestChanger chg(conf);
    Init(chg);
    std::vector<std::string> tried;
    EXPECT_FALSE(chg.CreateVolumes(0, 5, -1, "p", Collect(tried)));
    // The third label is in the list although its volume was not made, because the callback runs
    // before the attempt.
    EXPECT_EQ(tried, (std::vector<std::string>{"p0000", "p0001", "p0002"}));
    // After a failure created() is empty, yet p0000 and p0001 stay on disk, as the listing below
    // shows. A caller can't use created() to find what a failed run left behind.
    EXPECT_EQ(chg.created(), std::vector<std::string>{});
    EXPECT_EQ(chg.failure().code(), EEXIST);
    EXPECT_EQ(std::string(chg.failure().message()), "volume p0002 already exists on magazine 0");
    EXPECT_EQ(ListDir(m0), (std::vector<std::string>{"p0000", "p0001", "p0002"}));
    EXPECT_FALSE(chg.NeedsUpdate());
    EXPECT_FALSE(chg.NeedsLabel());
    EXPECT_FALSE(FileExists(work_ + "/bay_state-0")) << "no slots yet, so nothing to keep";
    Init(chg);
    // The next start finds the two volumes that were made and gives them slots from 1. The
    // directory p0002 isn't counted as a volume.
    EXPECT_EQ(chg.GetMagazineSlots(0), 2);
    EXPECT_EQ(chg.GetMagazineStartSlot(0), 1);
}

}  // namespace
