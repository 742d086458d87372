// trovadex as the changer of real Bacula 9.6 daemons on 127.0.0.1: volumes labelled through the
// console follow-up, a backup and restore through the virtual drive, and a magazine that leaves
// and comes back. Every check is on what Bacula itself reports, plus the changer's own files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "bacula_site.h"
#include "testsupport.h"

using namespace testsupport;
using e2e::BaculaSite;
using e2e::SiteOptions;
using e2e::TableRow;

namespace {

const std::string kStorage = BaculaSite::kStorage;

// The default label of volume n of magazine mag.
std::string Label(int mag, int n) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s_%04d_%04d", BaculaSite::kStorage, mag, n);
    return buf;
}

// Log lines of the changer, grouped by the pid of the run that wrote them.
std::map<int, std::vector<std::string>> LogByRun(const std::string& text) {
    std::map<int, std::vector<std::string>> runs;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t open = line.find(":  [");
        size_t close = line.find("]: ", open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos)
            continue;
        runs[atoi(line.c_str() + open + 4)].push_back(line.substr(close + 3));
    }
    return runs;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l == text)
            return true;
    return false;
}

// Every regular file and directory under root, by relative path; directories map to "/".
void CollectTree(const std::string& root, const std::string& rel,
                 std::map<std::string, std::string>* out) {
    for (const std::string& name : ListDir(root + "/" + rel)) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            (*out)[path] = "/";
            CollectTree(root, path, out);
        } else {
            (*out)[path] = ReadFile(root + "/" + path);
        }
    }
}

std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> files;
    CollectTree(root, "", &files);
    return files;
}

// Deterministic bytes that no compression shrinks.
std::string NoiseBytes(size_t n) {
    std::string s(n, '\0');
    unsigned x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return s;
}

class BaculaE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = BaculaSite::MissingPrerequisite();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        site = std::make_unique<BaculaSite>(Options());
        std::string why;
        ASSERT_TRUE(site->Start(&why)) << why;
    }

    virtual SiteOptions Options() const { return SiteOptions(); }

    // createvols on magazine mag; the changer labels them itself through the console.
    void CreateVolumes(int mag, int count) {
        RunResult r = site->Trovadex({"createvols", std::to_string(mag), std::to_string(count)});
        std::string expected;
        for (int i = 0; i < count; ++i)
            expected += "creating label '" + Label(mag, i) + "'\n";
        expected += "Created " + std::to_string(count) + " volume files on magazine " +
                    std::to_string(mag) + "\n";
        ASSERT_EQ(r.status, 0) << r.err << site->Diagnostics();
        ASSERT_EQ(r.out, expected);
    }

    // The changer's own slot map: label to slot, from its list command.
    std::map<std::string, std::string> ChangerSlots() {
        RunResult r = site->Trovadex({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> slots;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            size_t colon = line.find(':');
            if (colon != std::string::npos && colon + 1 < line.size())
                slots[line.substr(colon + 1)] = line.substr(0, colon);
        }
        return slots;
    }

    // Bacula's catalog agrees with the changer: every volume the changer holds is InChanger
    // at the changer's slot, every other volume is out of the changer. Returns the catalog.
    std::vector<TableRow> ExpectCatalogMatchesChanger(size_t volumes) {
        std::map<std::string, std::string> slots = ChangerSlots();
        std::vector<TableRow> rows = site->ListVolumes();
        EXPECT_EQ(rows.size(), volumes);
        for (const TableRow& row : rows) {
            const std::string& name = row.at("VolumeName");
            SCOPED_TRACE(name);
            auto it = slots.find(name);
            if (it != slots.end()) {
                EXPECT_EQ(row.at("Slot"), it->second);
                EXPECT_EQ(row.at("InChanger"), "1");
            } else {
                EXPECT_EQ(row.at("Slot"), "0");
                EXPECT_EQ(row.at("InChanger"), "0");
            }
        }
        return rows;
    }

    // Slot number to volume name as "status slots" shows them (empty name: empty slot).
    std::map<std::string, std::string> StatusSlots() {
        std::map<std::string, std::string> slots;
        RunResult r = site->Console("status slots storage=" + kStorage);
        for (const TableRow& row : e2e::ParseTable(r.out)) {
            std::string slot = row.count("Slot") ? row.at("Slot") : std::string();
            if (!slot.empty() && slot.back() == '*')
                slot.pop_back();
            if (!slot.empty())
                slots[slot] = row.at("Volume Name");
        }
        EXPECT_FALSE(slots.empty()) << r.out << r.err;
        return slots;
    }

    // Runs a command that queues one job, waits for it and expects Bacula's verdict; returns
    // the job's log.
    std::string RunJob(const std::string& command, const std::string& termination, int* jobid) {
        std::string out;
        *jobid = site->SubmitJob(command, &out);
        EXPECT_GT(*jobid, 0) << out;
        if (*jobid <= 0)
            return std::string();
        EXPECT_EQ(site->WaitJob(*jobid), "T") << site->Diagnostics();
        std::string log = site->JobLog(*jobid);
        EXPECT_EQ(e2e::ReportField(log, "Termination"), termination) << log;
        return log;
    }

    std::string Backup(int* jobid) {
        return RunJob("run job=" + std::string(BaculaSite::kBackupJob) + " yes", "Backup OK",
                      jobid);
    }

    std::unique_ptr<BaculaSite> site;
};

TEST_F(BaculaE2E, CreatevolsLabelsTheNewVolumesThroughTheConsole) {
    CreateVolumes(0, 3);
    // Read before anything else makes the storage daemon run the changer again.
    std::string changer_log = ReadFile(site->TrovadexLog());

    std::vector<TableRow> rows = site->ListVolumes(BaculaSite::kPool);
    ASSERT_EQ(rows.size(), 3u) << site->Diagnostics();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].at("VolumeName"), Label(0, i));
        EXPECT_EQ(rows[i].at("VolStatus"), "Append");
        EXPECT_EQ(rows[i].at("Slot"), std::to_string(i + 1));
        EXPECT_EQ(rows[i].at("InChanger"), "1");
        EXPECT_EQ(rows[i].at("MediaType"), "TrovadexFile");
        // The storage daemon wrote its label through the drive symlink into this very file.
        std::string volume = ReadFile(site->Magazine(0) + "/" + Label(0, i));
        EXPECT_TRUE(Contains(volume, "Bacula 1.0 immortal")) << volume.size() << " bytes";
        EXPECT_TRUE(Contains(volume, Label(0, i)));
    }
    std::map<std::string, std::string> status = StatusSlots();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status[std::to_string(i + 1)], Label(0, i));

    // The createvols run sent both commands; every run the storage daemon made on their behalf
    // answered and sent nothing itself.
    std::map<int, std::vector<std::string>> runs = LogByRun(changer_log);
    int outer = 0, nested_loads = 0;
    for (const auto& run : runs) {
        const std::vector<std::string>& lines = run.second;
        if (HasLine(lines, "==== preforming CREATEVOLS command")) {
            outer = run.first;
            EXPECT_TRUE(HasLine(lines, "bconsole update slots command success"));
            EXPECT_TRUE(HasLine(lines, "bconsole label barcodes command success"));
            continue;
        }
        bool nested = false;
        for (const char* cmd : {"LIST", "SLOTS", "LOAD", "UNLOAD"})
            nested |= HasLine(lines, std::string("==== preforming ") + cmd + " command");
        if (!nested)
            continue;
        SCOPED_TRACE("run " + std::to_string(run.first));
        EXPECT_TRUE(HasLine(lines, "invoked from bconsole - skipping further bconsole commands"));
        for (const std::string& l : lines)
            EXPECT_FALSE(Contains(l, "running '")) << l;
        nested_loads += HasLine(lines, "==== preforming LOAD command");
    }
    EXPECT_NE(outer, 0) << "no createvols run in the log";
    EXPECT_EQ(nested_loads, 3) << "each label needs one load by the storage daemon";
}

TEST_F(BaculaE2E, BackupThroughTheChangerRestoresIdenticalFiles) {
    CreateVolumes(0, 2);
    WriteFile(site->DataDir() + "/notes.txt", "first line\nsecond line\n");
    WriteFile(site->DataDir() + "/empty", "");
    MakeDir(site->DataDir() + "/sub");
    MakeDir(site->DataDir() + "/sub/deeper");
    WriteFile(site->DataDir() + "/sub/noise.bin", NoiseBytes(300000));
    WriteFile(site->DataDir() + "/sub/deeper/zeros", std::string(4096, '\0'));

    // Labelling left a volume in the drive; empty it, so that the job has to load one.
    RunResult unmount = site->Console("unmount storage=" + kStorage + " drive=0");
    EXPECT_TRUE(Contains(unmount.out, "3307 Issuing autochanger \"unload")) << unmount.out;
    EXPECT_FALSE(FileExists(site->WorkDir() + "/0"));

    int backup = 0;
    std::string log = Backup(&backup);
    std::string volume = e2e::ReportField(log, "Volume name(s)");
    ASSERT_TRUE(volume == Label(0, 0) || volume == Label(0, 1)) << log;
    std::string slot = volume == Label(0, 0) ? "1" : "2";
    EXPECT_TRUE(Contains(log, "3305 Autochanger \"load Volume " + volume + ", Slot " + slot +
                                  ", Drive 0\", status is OK."))
        << log;

    // The drive still holds the volume, and the data went through it onto the magazine.
    std::string path = site->Magazine(0) + "/" + volume;
    EXPECT_EQ(ReadLink(site->WorkDir() + "/0"), path);
    EXPECT_EQ(ReadFile(site->WorkDir() + "/drive_state-0"),
              site->Magazine(0) + "," + volume + "\n");
    EXPECT_GT(ReadFile(path).size(), 300000u);
    EXPECT_TRUE(Contains(ReadFile(site->TrovadexLog()),
                         "loaded drive 0 from slot " + slot + " (" + volume + ")"));

    int restore = 0;
    RunJob("restore jobid=" + std::to_string(backup) + " client=" + BaculaSite::kClient +
               " where=" + site->RestoreDir() + " all done yes",
           "Restore OK", &restore);
    std::map<std::string, std::string> original = Tree(site->DataDir());
    std::map<std::string, std::string> restored = Tree(site->RestoreDir() + site->DataDir());
    ASSERT_EQ(original.size(), 6u);
    ASSERT_EQ(restored.size(), original.size());
    for (const auto& f : original) {
        SCOPED_TRACE(f.first);
        ASSERT_TRUE(restored.count(f.first));
        EXPECT_EQ(restored[f.first].size(), f.second.size());
        EXPECT_TRUE(restored[f.first] == f.second);
    }
}

TEST_F(BaculaE2E, MagazineSwapIsReportedToBacula) {
    CreateVolumes(0, 2);
    site->MakeMagazine(1);
    CreateVolumes(1, 2);
    std::vector<TableRow> before = ExpectCatalogMatchesChanger(4);
    std::map<std::string, std::string> changer = ChangerSlots();
    ASSERT_EQ(changer.size(), 4u);
    // Labelling left the last volume of magazine 1 in the drive.
    ASSERT_EQ(ReadLink(site->WorkDir() + "/0"), site->Magazine(1) + "/" + Label(1, 1));

    std::string away = site->Magazine(1) + ".away";
    ASSERT_EQ(rename(site->Magazine(1).c_str(), away.c_str()), 0);
    RunResult r = site->Trovadex({"refresh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(site->Trovadex({"listmags"}).out, "0:2:1:" + site->Magazine(0) + "\n1:::\n");
    // The departed volume is no longer in the drive.
    EXPECT_FALSE(FileExists(site->WorkDir() + "/0"));
    EXPECT_FALSE(FileExists(site->WorkDir() + "/drive_state-0"));
    ExpectCatalogMatchesChanger(4);
    std::map<std::string, std::string> status = StatusSlots();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status[changer[Label(0, i)]], Label(0, i));
        EXPECT_EQ(status[changer[Label(1, i)]], "") << Label(1, i);
    }

    // With magazine 1 gone Bacula writes to a volume that is still there.
    WriteFile(site->DataDir() + "/file", "data\n");
    int backup = 0;
    std::string log = Backup(&backup);
    std::string volume = e2e::ReportField(log, "Volume name(s)");
    EXPECT_TRUE(volume == Label(0, 0) || volume == Label(0, 1)) << log;

    ASSERT_EQ(rename(away.c_str(), site->Magazine(1).c_str()), 0);
    r = site->Trovadex({"refresh"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<TableRow> after = ExpectCatalogMatchesChanger(4);
    for (const TableRow& row : after)
        EXPECT_EQ(row.at("InChanger"), "1") << row.at("VolumeName");
    status = StatusSlots();
    for (const auto& v : ChangerSlots())
        EXPECT_EQ(status[v.second], v.first);
}

// The storage daemon holds its autochanger lock while the changer runs. A changer call that
// finds the slot map changed must not send "update slots" from inside that call: the director
// would wait on the same lock until the console gave up. Such calls leave the console commands
// to a background process, so the update reaches the catalog once the call has ended.
class BaculaChangerLock : public BaculaE2E {
protected:
    SiteOptions Options() const override {
        SiteOptions opt;
        opt.sd_debug = 200;  // shows "Locking changer" and "Unlocking changer"
        return opt;
    }

    // The changer log from offset mark on, once a console follow-up has logged its outcome
    // (at most 90 s).
    std::string LogAfterFollowUp(size_t mark) {
        std::string log;
        for (int i = 0; i < 900; ++i) {
            log = ReadFile(site->TrovadexLog()).substr(mark);
            if (Contains(log, "bconsole update slots command success") ||
                Contains(log, "WARNING! 'update slots' needed"))
                break;
            usleep(100 * 1000);
        }
        return log;
    }
};

TEST_F(BaculaChangerLock, ChangerCallAfterAMagazineSwapDoesNotWaitOnItsOwnLock) {
    CreateVolumes(0, 2);
    site->MakeMagazine(1);
    CreateVolumes(1, 1);
    std::string away = site->Magazine(1) + ".away";
    ASSERT_EQ(rename(site->Magazine(1).c_str(), away.c_str()), 0);
    size_t mark = ReadFile(site->TrovadexLog()).size();

    // The storage daemon's slots call is the first run to see the swap.
    RunResult r = site->Console("status slots storage=" + kStorage, 90);
    EXPECT_TRUE(Contains(r.out, "3306 Issuing autochanger \"slots\" command.")) << r.out;
    std::string log = LogAfterFollowUp(mark);
    ASSERT_TRUE(Contains(log, "update slots needed")) << log;
    EXPECT_TRUE(Contains(log, "bconsole commands continue in background process")) << log;
    EXPECT_TRUE(Contains(log, "bconsole update slots command success")) << log;
    // The console's own transcript shows that the director got through to the changer.
    EXPECT_TRUE(Contains(log, "Device \"" + kStorage + "\" has"))
        << "the update slots sent after the storage daemon's changer call got no answer\n"
        << log;
    // The departed volume is out of the changer in Bacula's catalog too.
    ExpectCatalogMatchesChanger(3);
}

}  // namespace
