// SPDX-License-Identifier: GPL-3.0-or-later
// Disk rotation against the real Bacula daemons, as an administrator lives it: a disk that is
// off site when the director wants one of its volumes, a disk pulled while its volume sits in a
// drive (with nobody to tell Bacula, then with the changer's watch running), a disk swapped for
// another that holds as many volumes, a createvols run while another run's follow-up holds the
// console, and every disk out at once. After every step no volume is in Error and the catalog's
// InChanger set is what the changer lists. Where the host's storage daemon remembers the slot in
// each drive (Bareos), a step says what it does instead: a job whose disk is out waits, and a
// swap is followed by the watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "bacula_site.h"
#include "testsupport.h"

using namespace testsupport;
using e2e::BaculaSite;
using e2e::TableRow;

namespace {

const std::string kStorage = BaculaSite::kStorage;

class RotationScenario : public e2e::HostSiteTest {
protected:
    // Runs one step, then the checks that hold after every step; false ends the scenario.
    bool RunStep(const std::string& name, void (RotationScenario::*body)()) {
        SCOPED_TRACE("step: " + name);
        printf("step %s\n", name.c_str());
        fflush(stdout);
        auto start = std::chrono::steady_clock::now();
        (this->*body)();
        EXPECT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()))
            << "the changer is still busy after 90 s";
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        printf("    took %.1f s\n", took.count());
        if (HasFatalFailure())
            return false;
        ExpectCatalogMatchesChanger();
        return !HasFatalFailure();
    }

    // Label to slot, as the changer's list answers the storage daemon.
    std::map<std::string, std::string> ChangerSlots() {
        RunResult r = site->Trovadex({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> slots;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            size_t colon = line.find(':');
            if (colon != std::string::npos && colon + 1 < line.size())
                slots[line.substr(colon + 1)] = line.substr(0, colon);
        }
        EXPECT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        return slots;
    }

    std::map<std::string, TableRow> Volumes() {
        std::map<std::string, TableRow> vols;
        for (const TableRow& row : site->ListVolumes())
            vols[row.at("VolumeName")] = row;
        return vols;
    }

    // No volume in Error; InChanger at the changer's slot exactly for the volumes it lists,
    // but for the one in stale_slot (see SameSizeSwapWithoutRefresh).
    void ExpectCatalogMatchesChanger() {
        std::map<std::string, std::string> slots = ChangerSlots();
        for (const auto& v : Volumes()) {
            SCOPED_TRACE(v.first);
            const TableRow& row = v.second;
            EXPECT_TRUE(row.at("VolStatus") == "Append" || row.at("VolStatus") == "Full")
                << row.at("VolStatus");
            auto it = slots.find(v.first);
            bool listed = it != slots.end() && v.first != stale_slot;
            EXPECT_EQ(row.at("InChanger"), listed ? "1" : "0");
            EXPECT_EQ(row.at("Slot"), listed ? it->second : "0");
            printf("    %-14s slot %-2s inchanger %s  %s\n", v.first.c_str(),
                   row.at("Slot").c_str(), row.at("InChanger").c_str(),
                   row.at("VolStatus").c_str());
        }
        fflush(stdout);
    }

    int Submit(const std::string& job) {
        std::string out;
        int id = site->SubmitJob("run job=" + job + " yes", &out);
        EXPECT_GT(id, 0) << out;
        return id;
    }

    // Waits until the job's log holds text; false after timeout_sec.
    bool WaitForJobLog(int jobid, const std::string& text, int timeout_sec) {
        for (int i = 0; i < timeout_sec; ++i) {
            if (Contains(site->JobLog(jobid), text))
                return true;
            sleep(1);
        }
        return false;
    }

    void Move(const std::string& from, const std::string& to) {
        ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }

    size_t LogSize() const { return ReadFile(site->TrovadexLog()).size(); }
    std::string LogSince(size_t mark) const { return ReadFile(site->TrovadexLog()).substr(mark); }

    // createvols of two volumes labelled prefix0000 and prefix0001 on magazine mag.
    void CreateTwo(int mag, const std::string& prefix, const std::string& pool = "") {
        std::vector<std::string> args = {"createvols", std::to_string(mag), "2", "-l", prefix};
        if (!pool.empty())
            args.push_back("--pool=" + pool);
        RunResult r = site->Trovadex(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "creating label '" + prefix + "0000'\ncreating label '" + prefix +
                             "0001'\nCreated 2 volume files on magazine " + std::to_string(mag) +
                             "\n");
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
    }

    // Magazine 0 stays in the machine, its volumes in a pool of their own; magazine 1 is the
    // rotated disk, whose volumes are the only ones of the jobs' pool.
    void LabelTheDisks() {
        site->MakeMagazine(1);
        ASSERT_NO_FATAL_FAILURE(CreateTwo(0, "Local-", BaculaSite::kHoldPool));
        ASSERT_NO_FATAL_FAILURE(CreateTwo(1, "Weekly-"));
        std::map<std::string, TableRow> vols = Volumes();
        ASSERT_EQ(vols.size(), 4u);
        EXPECT_EQ(vols["Weekly-0000"].at("InChanger"), "1");
    }

    // The director falls back to a volume of the pool that is out of the changer: the storage
    // daemon asks for it to be mounted instead of marking it in Error, polls, and goes on once the
    // disk is back and the changer has told Bacula.
    void OffsiteVolumeWaitsForItsDisk() {
        Move(site->Magazine(1), site->Magazine(1) + ".weekly");
        RunResult r = site->Trovadex({"refresh"});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        EXPECT_EQ(Volumes()["Weekly-0000"].at("InChanger"), "0");

        int job = Submit(BaculaSite::kPatientJob);
        ASSERT_GT(job, 0);
        ASSERT_TRUE(WaitForJobLog(job, "Please mount append Volume \"Weekly-", 60))
            << site->JobLog(job);
        std::string log = site->JobLog(job);
        EXPECT_FALSE(Contains(log, "in Error in Catalog")) << log;
        for (const auto& v : Volumes())
            EXPECT_EQ(v.second.at("VolStatus"), "Append") << v.first;

        Move(site->Magazine(1) + ".weekly", site->Magazine(1));
        r = site->Trovadex({"refresh"});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        EXPECT_EQ(site->WaitJob(job, 180), "T");
        log = site->JobLog(job);
        EXPECT_EQ(e2e::ReportField(log, "Volume name(s)").compare(0, 7, "Weekly-"), 0) << log;
        EXPECT_EQ(e2e::ReportField(log, "Termination"), "Backup OK") << log;
    }

    // The disk goes while the last job's volume is still in a drive, and nothing tells Bacula
    // before the next job. On Bacula the changer's first run empties the drive, the storage
    // daemon's load of the departed volume fails and ends that job, and no volume is in Error;
    // once the disk is back, the next job runs.
    void DiskPulledWhileLoaded() {
        bool loaded = false;
        for (int d = 0; d < BaculaSite::kDrives; ++d)
            loaded |= ReadLink(site->WorkDir() + "/" + std::to_string(d))
                          .compare(0, site->Magazine(1).size(), site->Magazine(1)) == 0;
        EXPECT_TRUE(loaded) << "no drive holds a volume of magazine 1";
        Move(site->Magazine(1), site->Magazine(1) + ".weekly");
        size_t mark = LogSize();
        int job = Submit(BaculaSite::kBackupJob);
        ASSERT_GT(job, 0);
        if (site->host().remembers_drive_slots) {
            PulledDiskWaitsInItsDrive(job, mark);
            return;
        }
        std::string status = site->WaitJob(job, 150);
        std::string log = site->JobLog(job);
        EXPECT_NE(status, "") << log;
        EXPECT_NE(status, "T") << log;
        EXPECT_FALSE(Contains(log, "in Error in Catalog")) << log;
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        ExpectReleaseAnswered(mark);
        for (const auto& v : Volumes())
            EXPECT_EQ(v.second.at("VolStatus"), "Append") << v.first;

        Move(site->Magazine(1) + ".weekly", site->Magazine(1));
        RunResult r = site->Trovadex({"refresh"});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        job = Submit(BaculaSite::kBackupJob);
        EXPECT_EQ(site->WaitJob(job, 150), "T") << site->JobLog(job);
    }

    // A storage daemon that remembers the drive's slot wants the volume it remembers, so it
    // opens the drive without one changer call: trovadex never runs, the drive's link leads
    // nowhere while the disk is out, and the job polls it, asking for a mount. The disk put back
    // as it was, the link leads to the volume again and the job ends OK at the next poll.
    void PulledDiskWaitsInItsDrive(int job, size_t mark) {
        ASSERT_TRUE(WaitForJobLog(job, "Please mount append Volume \"Weekly-", 60))
            << site->JobLog(job);
        EXPECT_EQ(LogSince(mark), "");
        std::string log = site->JobLog(job);
        EXPECT_FALSE(Contains(log, "in Error in Catalog")) << log;
        for (const auto& v : Volumes())
            EXPECT_EQ(v.second.at("VolStatus"), "Append") << v.first;

        Move(site->Magazine(1) + ".weekly", site->Magazine(1));
        EXPECT_EQ(site->WaitJob(job, 150), "T");
        log = site->JobLog(job);
        EXPECT_EQ(e2e::ReportField(log, "Volume name(s)").compare(0, 7, "Weekly-"), 0) << log;
        EXPECT_EQ(LogSince(mark), "");
    }

    // The run since the changer's log held mark bytes that emptied a drive had the storage
    // daemon release it: the daemon looks through the changer at what the drive holds (loaded,
    // or the unload of a slot it remembers) and answers as for a drive with no volume in it.
    void ExpectReleaseAnswered(size_t mark) {
        std::string changer_log = LogSince(mark);
        EXPECT_TRUE(Contains(changer_log, "bconsole release of drive ")) << changer_log;
        size_t sent = changer_log.find("sending bconsole command 'release ");
        EXPECT_TRUE(
            sent != std::string::npos &&
            (changer_log.find("==== preforming LOADED command", sent) != std::string::npos ||
             changer_log.find("==== preforming UNLOAD command", sent) != std::string::npos))
            << changer_log;
        EXPECT_TRUE(Contains(changer_log, "already released.") ||
                    Contains(changer_log, "\" released."))
            << changer_log;
        std::istringstream lines(changer_log);
        for (std::string line; std::getline(lines, line);) {
            if (Contains(line, "released."))
                printf("    the storage daemon's answer to the release: %s\n", line.c_str());
        }
        EXPECT_FALSE(FileExists(site->WorkDir() + "/console_pending"));
    }

    // Step 3 again with the changer's watch running and nobody running trovadex: the watch
    // tells Bacula the moment the disk goes, so the next job does not fail on a load of the
    // departed volume but waits for one; the disk put back, the watch tells Bacula again and
    // the job ends OK.
    void DiskPulledWhileLoadedWithTheWatch() {
        const std::string out = site->Root() + "/watch.out";
        std::unique_ptr<testsupport::BackgroundTrovadex> watch = StartWatch(out);
        ASSERT_TRUE(watch);
        const std::string name = WatchName(1);

        size_t mark = LogSize();
        Move(site->Magazine(1), site->Magazine(1) + ".weekly");
        ASSERT_TRUE(WaitForChangerLog(name + " disappeared", mark));
        ASSERT_TRUE(WaitForChangerLog("bconsole update slots command success", mark))
            << LogSince(mark);
        ASSERT_TRUE(WaitForChangerLog("bconsole release of drive ", mark));
        ExpectReleaseAnswered(mark);
        for (const auto& v : Volumes()) {
            if (v.first.compare(0, 7, "Weekly-") == 0) {
                EXPECT_EQ(v.second.at("InChanger"), "0") << v.first;
            }
        }

        int job = Submit(BaculaSite::kPatientJob);
        ASSERT_GT(job, 0);
        ASSERT_TRUE(WaitForJobLog(job, "Please mount append Volume \"Weekly-", 60))
            << site->JobLog(job);
        mark = LogSize();
        Move(site->Magazine(1) + ".weekly", site->Magazine(1));
        ASSERT_TRUE(WaitForChangerLog(name + " appeared at " + site->Magazine(1), mark));
        EXPECT_EQ(site->WaitJob(job, 180), "T");
        std::string log = site->JobLog(job);
        EXPECT_FALSE(Contains(log, "3992 Bad autochanger")) << log;
        EXPECT_FALSE(Contains(log, "in Error in Catalog")) << log;
        EXPECT_EQ(e2e::ReportField(log, "Volume name(s)").compare(0, 7, "Weekly-"), 0) << log;
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        EXPECT_EQ(watch->Stop(SIGTERM, 30), 0) << ReadFile(out);
    }

    // Starts the changer's watch, its output into out; null (with a failure) when it does not
    // get to wait for changes.
    std::unique_ptr<testsupport::BackgroundTrovadex> StartWatch(const std::string& out) {
        size_t mark = LogSize();
        auto watch = std::make_unique<testsupport::BackgroundTrovadex>(
            std::vector<std::string>{site->TrovadexConf(), "watch"}, out);
        if (!WaitForChangerLog("watch: waiting for changes", mark))
            watch.reset();
        return watch;
    }

    // How the watch's log lines name magazine mag.
    std::string WatchName(int mag) const {
        return "watch: magazine " + std::to_string(mag) + " (" + site->Magazine(mag) + ")";
    }

    // Waits, at most 60 s, until the changer's log holds line after its first mark bytes.
    bool WaitForChangerLog(const std::string& line, size_t mark) {
        for (int i = 0; i < 600; ++i) {
            if (Contains(LogSince(mark), line))
                return true;
            usleep(100 * 1000);
        }
        ADD_FAILURE() << "no '" << line << "' in the changer's log:\n" << LogSince(mark);
        return false;
    }

    // The Offsite disk is labelled while the Weekly disk is away; then the Weekly disk replaces
    // it at the same path with no run in between. The first run of the next job tells the two
    // apart by their labels, and the job writes to a volume that is really there. A storage
    // daemon that remembers the drive's slot makes no such run (SameSizeSwapWithTheWatch).
    void SameSizeSwapWithoutRefresh() {
        Move(site->Magazine(1), site->Magazine(1) + ".weekly");
        site->MakeMagazine(1);
        ASSERT_NO_FATAL_FAILURE(CreateTwo(1, "Offsite-"));
        if (site->host().remembers_drive_slots) {
            SameSizeSwapWithTheWatch();
            return;
        }
        Move(site->Magazine(1), site->Magazine(1) + ".offsite");
        Move(site->Magazine(1) + ".weekly", site->Magazine(1));

        size_t mark = LogSize();
        std::string written = BackupToWeekly();
        std::string changer_log = LogSince(mark);
        EXPECT_TRUE(Contains(changer_log,
                             "update slots needed. magazine 1 has other volumes than before (2, "
                             "as before)"))
            << changer_log;
        EXPECT_TRUE(Contains(changer_log, "bconsole update slots command success")) << changer_log;
        // The storage daemon chose the volume before that update slots got through, and its
        // record of the job writes back the slot the volume had then: Slot 0, out of the
        // changer, until the next update slots (step 6 sends one).
        std::map<std::string, TableRow> vols = Volumes();
        if (vols.count(written) && vols[written].at("InChanger") == "0")
            stale_slot = written;
    }

    // Runs a backup that must end OK on a volume of the Weekly disk; the volume it wrote.
    std::string BackupToWeekly() {
        int job = Submit(BaculaSite::kBackupJob);
        EXPECT_EQ(site->WaitJob(job, 150), "T");
        std::string log = site->JobLog(job);
        std::string written = e2e::ReportField(log, "Volume name(s)");
        EXPECT_EQ(written.compare(0, 7, "Weekly-"), 0) << log;
        EXPECT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        return written;
    }

    // The same swap where the storage daemon remembers the slot in each drive: with nobody to
    // tell it, the next job would poll the drive that held the Offsite disk's last volume for
    // ever. The watch sees the swap (as one change or as two), empties that drive and has it
    // released, and the job writes to a volume that is really there.
    void SameSizeSwapWithTheWatch() {
        const std::string out = site->Root() + "/watch.out";
        std::unique_ptr<testsupport::BackgroundTrovadex> watch = StartWatch(out);
        ASSERT_TRUE(watch);
        size_t mark = LogSize();
        Move(site->Magazine(1), site->Magazine(1) + ".offsite");
        Move(site->Magazine(1) + ".weekly", site->Magazine(1));
        ASSERT_TRUE(WaitForWatchToFind(1, mark)) << LogSince(mark);
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        ExpectReleaseAnswered(mark);
        BackupToWeekly();
        EXPECT_EQ(watch->Stop(SIGTERM, 30), 0) << ReadFile(out);
    }

    // Waits, at most 60 s, until the watch has seen magazine mag at its place and a refresh after
    // that has sent update slots, in the changer's log after its first mark bytes.
    bool WaitForWatchToFind(int mag, size_t mark) {
        const std::string name = WatchName(mag);
        for (int i = 0; i < 600; ++i) {
            std::string log = LogSince(mark);
            size_t seen = log.rfind(name + " appeared at ");
            size_t moved = log.rfind(name + " is another directory now");
            if (moved != std::string::npos && (seen == std::string::npos || moved > seen))
                seen = moved;
            if (seen != std::string::npos &&
                log.find("bconsole update slots command success", seen) != std::string::npos)
                return true;
            usleep(100 * 1000);
        }
        return false;
    }

    // Runs createvols of count volumes labelled from prefix0000 on magazine mag into pool (the
    // default pool when empty); its result.
    RunResult CreateInto(int mag, int count, const std::string& prefix, const std::string& pool) {
        std::vector<std::string> args = {"createvols", std::to_string(mag), std::to_string(count),
                                         "-l", prefix};
        if (!pool.empty())
            args.push_back("--pool=" + pool);
        return site->Trovadex(args);
    }

    // Three createvols into three pools, the first while another run's follow-up holds the
    // console (the test holds it here), so that the second sends the first one's label with its
    // own: each labels exactly its own volumes into its own pool, nothing stays owed, and the
    // storage daemon's runs of the next job start no console.
    void CreatevolsWhileTheConsoleIsBusy() {
        stale_slot.clear();
        site->MakeMagazine(2);
        RunResult r;
        {
            testsupport::HeldLock console(site->WorkDir() + "/console.lock", true);
            ASSERT_TRUE(console.held());
            r = CreateInto(2, 2, "Inc-", BaculaSite::kHoldPool);
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "creating label 'Inc-0000'\ncreating label 'Inc-0001'\nCreated 2 volume files on "
                  "magazine 2\n");
        EXPECT_TRUE(Contains(r.err, "WARNING! the console is busy")) << r.err;
        EXPECT_TRUE(Contains(r.err, "  label storage=\"" + kStorage + "\" pool=\"" +
                                        BaculaSite::kHoldPool + "\" drive=\"0\" slots="))
            << r.err;
        EXPECT_TRUE(FileExists(site->WorkDir() + "/console_pending"));
        EXPECT_EQ(Volumes().count("Inc-0000"), 0u);

        r = CreateInto(2, 3, "Full-", BaculaSite::kSparePool);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        EXPECT_FALSE(FileExists(site->WorkDir() + "/console_pending"));
        r = CreateInto(2, 1, "Spare-", "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        EXPECT_FALSE(FileExists(site->WorkDir() + "/console_pending"));
        const std::map<std::string, std::string> pools = {
            {"Inc-0000", BaculaSite::kHoldPool},   {"Inc-0001", BaculaSite::kHoldPool},
            {"Full-0000", BaculaSite::kSparePool}, {"Full-0001", BaculaSite::kSparePool},
            {"Full-0002", BaculaSite::kSparePool}, {"Spare-0000", BaculaSite::kPool},
        };
        for (const auto& p : pools) {
            std::vector<TableRow> rows = site->ListVolumes(p.second);
            bool found = false;
            for (const TableRow& row : rows)
                found |= row.at("VolumeName") == p.first;
            EXPECT_TRUE(found) << p.first << " is not in pool " << p.second;
        }

        size_t mark = LogSize();
        int job = Submit(BaculaSite::kBackupJob);
        EXPECT_EQ(site->WaitJob(job, 150), "T") << site->JobLog(job);
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        EXPECT_FALSE(FileExists(site->WorkDir() + "/console_pending"));
        std::string changer_log = LogSince(mark);
        EXPECT_FALSE(Contains(changer_log, "running '")) << changer_log;
        std::map<std::string, TableRow> vols = Volumes();
        ASSERT_EQ(vols.count("Spare-0000"), 1u);
        EXPECT_EQ(vols["Spare-0000"].at("VolStatus"), "Append");
    }

    // All disks out: update slots would find no barcode and change nothing, so the run names
    // the departed volumes to the director itself. No volume stays InChanger in a slot that is
    // now empty, and the next job waits for a volume instead of failing on a load.
    void EveryMagazineOut() {
        for (int m = 0; m < 3; ++m)
            Move(site->Magazine(m), site->Magazine(m) + ".out");
        size_t mark = LogSize();
        RunResult r = site->Trovadex({"refresh"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        std::string changer_log = LogSince(mark);
        EXPECT_TRUE(Contains(changer_log, "volumes marked out of the changer")) << changer_log;
        // update slots is left out: with no barcode the director would change nothing.
        EXPECT_FALSE(Contains(changer_log, "'update slots' needed")) << changer_log;
        for (const auto& v : Volumes())
            EXPECT_EQ(v.second.at("InChanger"), "0") << v.first;

        int job = Submit(BaculaSite::kBackupJob);
        ASSERT_GT(job, 0);
        EXPECT_TRUE(WaitForJobLog(job, "Please mount append Volume", 60)) << site->JobLog(job);
        std::string log = site->JobLog(job);
        EXPECT_FALSE(Contains(log, "3992 Bad autochanger")) << log;
        EXPECT_FALSE(Contains(log, "in Error in Catalog")) << log;
        site->Console("cancel jobid=" + std::to_string(job) + " yes");
        EXPECT_NE(site->WaitJob(job, 60), "");
    }

    // The steps in order, until one fails: each leaves what the next one starts from.
    void RunScenario() {
        struct Step {
            const char* name;
            void (RotationScenario::*run)();
        };
        const Step steps[] = {
            {"1 label a fixed and a rotated disk", &RotationScenario::LabelTheDisks},
            {"2 a job wants a volume of the disk that is off site",
             &RotationScenario::OffsiteVolumeWaitsForItsDisk},
            {"3 the disk is pulled while its volume is in a drive",
             &RotationScenario::DiskPulledWhileLoaded},
            {"4 the disk is pulled while its volume is in a drive, the watch running",
             &RotationScenario::DiskPulledWhileLoadedWithTheWatch},
            {"5 a disk swapped for one of as many volumes, nobody running trovadex",
             &RotationScenario::SameSizeSwapWithoutRefresh},
            {"6 createvols while the console is busy",
             &RotationScenario::CreatevolsWhileTheConsoleIsBusy},
            {"7 every magazine out", &RotationScenario::EveryMagazineOut},
        };
        for (const Step& step : steps) {
            if (!RunStep(step.name, step.run))
                return;
        }
    }

    std::string stale_slot;  // a volume Bacula itself left out of the changer for one step
};

TEST_P(RotationScenario, AbsentSwappedAndPulledDisksLeaveNoVolumeInError) {
    RunScenario();
}

INSTANTIATE_TEST_SUITE_P(Hosts, RotationScenario, ::testing::ValuesIn(e2e::SuiteHosts()),
                         [](const ::testing::TestParamInfo<e2e::Host>& param) {
                             return param.param.ParamName();
                         });

}  // namespace
