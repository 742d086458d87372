// SPDX-License-Identifier: GPL-3.0-or-later
// trovadex as the changer of real Bacula and Bareos daemons on 127.0.0.1 (each host of the
// suite in turn: Debian's Bacula 9.6, Bacula 13.0.3 and Bareos 25.1.0), through one rotation of
// magazines: volumes labelled through the console follow-up, a full backup that changes volumes,
// a magazine taken away and a new one brought in, a restore, a swap that only the storage
// daemon's own changer call notices, and two jobs on the two drives at once. Every check is on
// what Bacula itself reports, plus the changer's own files and log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "bacula_site.h"
#include "testsupport.h"

using namespace testsupport;
using e2e::BaculaSite;
using e2e::TableRow;

namespace {

const std::string kStorage = BaculaSite::kStorage;

// The default label of volume n of magazine mag.
std::string Label(int mag, int n) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s_%04d_%04d", BaculaSite::kStorage, mag, n);
    return buf;
}

// The magazine a default label belongs to, -1 for any other name.
int MagazineOf(const std::string& label) {
    std::string prefix = kStorage + "_";
    if (label.compare(0, prefix.size(), prefix) != 0 || label.size() < prefix.size() + 4)
        return -1;
    return atoi(label.c_str() + prefix.size());
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        size_t b = part.find_first_not_of(' ');
        size_t e = part.find_last_not_of(' ');
        if (b != std::string::npos)
            parts.push_back(part.substr(b, e - b + 1));
    }
    return parts;
}

// Log lines of the changer, grouped by the pid of the run that wrote them.
std::map<int, std::vector<std::string>> LogByRun(const std::string& text) {
    std::map<int, std::vector<std::string>> runs;
    for (const std::string& line : Split(text, '\n')) {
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

bool HasLineContaining(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (Contains(l, text))
            return true;
    return false;
}

// The Autochanger API command a run carried out ("LOAD", "LIST", ...), empty when none.
std::string RunCommand(const std::vector<std::string>& lines) {
    const std::string head = "==== preforming ";
    for (const std::string& l : lines)
        if (l.compare(0, head.size(), head) == 0)
            return l.substr(head.size(), l.find(' ', head.size()) - head.size());
    return std::string();
}

// The pid of the run that wrote the first line containing text, 0 when there is none.
int FirstRunLogging(const std::string& log, const std::string& text) {
    for (const std::string& line : Split(log, '\n')) {
        size_t open = line.find(":  [");
        if (open != std::string::npos && Contains(line, text))
            return atoi(line.c_str() + open + 4);
    }
    return 0;
}

// The number after prefix in the first line that holds it, -1 when there is none.
int NumberAfter(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
        size_t p = l.find(prefix);
        if (p != std::string::npos)
            return atoi(l.c_str() + p + prefix.size());
    }
    return -1;
}

bool CalledByStorageDaemon(const std::string& command) {
    static const std::set<std::string> api = {"LIST",   "SLOTS",  "LOAD",
                                              "UNLOAD", "LOADED", "LISTALL"};
    return api.count(command) != 0;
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

// FNV-1a, so that a failing comparison of megabytes prints two short numbers.
std::string Checksum(const std::string& bytes) {
    unsigned long long h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%016llx", h);
    return buf;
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

class BaculaScenario : public ::testing::TestWithParam<e2e::Host> {
protected:
    void SetUp() override {
        e2e::SiteOptions opt;
        opt.host = GetParam();
        e2e::StartScenarioSite(opt, &site);
    }

    void TearDown() override {
        if (!times.empty()) {
            printf("\nscenario steps:\n");
            double total = 0;
            for (const auto& t : times) {
                printf("  %-60s %6.1f s\n", t.first.c_str(), t.second);
                total += t.second;
            }
            printf("  %-60s %6.1f s\n", "all steps", total);
        }
        if (HasFailure() && site)
            printf("%s\n", site->Diagnostics().c_str());
    }

    // Runs one step of the scenario and the checks that follow every step. The step may
    // provoke changer log lines with "ERROR!" that contain one of allowed_errors; any other is a
    // fault. False when the step or its checks failed fatally, which ends the scenario.
    bool RunStep(const std::string& name, void (BaculaScenario::*body)(),
                 const std::vector<std::string>& allowed_errors) {
        SCOPED_TRACE("step: " + name);
        size_t mark = LogSize();
        printf("step %s\n", name.c_str());
        fflush(stdout);
        auto start = std::chrono::steady_clock::now();
        (this->*body)();
        bool idle = e2e::WaitForChangerIdle(site->WorkDir());
        EXPECT_TRUE(idle) << "the changer is still busy after 90 s";
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        times.emplace_back(name, took.count());
        if (took.count() > 30)
            PrintConsoleLines(LogSince(mark));
        printf("    took %.1f s; the catalog then:\n", took.count());
        fflush(stdout);
        // A job or a changer that hangs ends the scenario, so that the suite stays within its
        // time limit and the site is torn down by the fixture rather than killed by ctest.
        if (HasFatalFailure() || !idle || stuck_job)
            return false;
        ExpectDaemonsRunning();
        ExpectJobsInCatalog();
        PrintCatalog(ExpectCatalogMatchesChanger());
        ExpectNoOtherErrors(mark, allowed_errors);
        ExpectDrivesAgreeWithStateFiles();
        return !HasFatalFailure();
    }

    // The changer's log lines about commands and the console, for a step that took long.
    static void PrintConsoleLines(const std::string& log) {
        printf("    the step took long; the changer's commands and consoles:\n");
        for (const std::string& line : Split(log, '\n'))
            if (Contains(line, "==== preforming") || Contains(line, "bconsole") ||
                Contains(line, "timeout") || Contains(line, "WARNING") || Contains(line, "ERROR"))
                printf("    %s\n", line.c_str());
    }

    // What the catalog holds after a step, for the record of the run.
    static void PrintCatalog(const std::vector<TableRow>& rows) {
        for (const TableRow& row : rows) {
            printf("    %-24s slot %-2s inchanger %s  %-7s %9s bytes\n",
                   row.at("VolumeName").c_str(), row.at("Slot").c_str(),
                   row.at("InChanger").c_str(), row.at("VolStatus").c_str(),
                   row.count("VolBytes") ? row.at("VolBytes").c_str() : "?");
        }
        fflush(stdout);
    }

    size_t LogSize() const { return ReadFile(site->TrovadexLog()).size(); }
    std::string LogSince(size_t mark) const { return ReadFile(site->TrovadexLog()).substr(mark); }

    void ExpectDaemonsRunning() {
        std::string ended = site->EndedDaemons();
        EXPECT_EQ(ended, "") << "daemons ended";
    }

    // Every job the scenario ran is in the catalog and ended well.
    void ExpectJobsInCatalog() {
        std::map<std::string, std::string> status;
        for (const TableRow& row : e2e::ParseTable(site->Console("list jobs").out))
            if (row.count("JobId") && row.count("JobStatus"))
                status[row.at("JobId")] = row.at("JobStatus");
        EXPECT_EQ(status.size(), jobs.size());
        for (int id : jobs)
            EXPECT_EQ(status[std::to_string(id)], "T") << "job " << id;
    }

    // The changer's own slot map: label to slot, from its list command.
    std::map<std::string, std::string> ChangerSlots() {
        RunResult r = site->Trovadex({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::map<std::string, std::string> slots;
        for (const std::string& line : Split(r.out, '\n')) {
            size_t colon = line.find(':');
            if (colon != std::string::npos && colon + 1 < line.size())
                slots[line.substr(colon + 1)] = line.substr(0, colon);
        }
        return slots;
    }

    // Bacula's catalog agrees with the changer: every volume the changer holds is InChanger
    // at the changer's slot, every other volume is out of the changer. Returns the catalog.
    std::vector<TableRow> ExpectCatalogMatchesChanger() {
        std::map<std::string, std::string> slots = ChangerSlots();
        std::vector<TableRow> rows = site->ListVolumes();
        EXPECT_EQ(rows.size(), labelled);
        for (const TableRow& row : rows) {
            const std::string& name = row.at("VolumeName");
            SCOPED_TRACE(name);
            EXPECT_NE(row.at("VolStatus"), "Error");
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

    std::map<std::string, TableRow> VolumesByName() {
        std::map<std::string, TableRow> vols;
        for (const TableRow& row : site->ListVolumes())
            vols[row.at("VolumeName")] = row;
        return vols;
    }

    // The changer's log since mark holds no "ERROR!" line but those the step provokes.
    void ExpectNoOtherErrors(size_t mark, const std::vector<std::string>& allowed) {
        for (const std::string& line : Split(LogSince(mark), '\n')) {
            if (!Contains(line, "ERROR!"))
                continue;
            bool expected = false;
            for (const std::string& a : allowed)
                expected |= Contains(line, a);
            EXPECT_TRUE(expected) << line;
        }
    }

    // A drive symlink exists exactly when its state file does, and both name the same volume.
    void ExpectDrivesAgreeWithStateFiles() {
        for (int d = 0; d < BaculaSite::kDrives; ++d) {
            SCOPED_TRACE("drive " + std::to_string(d));
            std::string link = site->WorkDir() + "/" + std::to_string(d);
            std::string state = site->WorkDir() + "/drive_state-" + std::to_string(d);
            ASSERT_EQ(FileExists(link), FileExists(state));
            if (!FileExists(state))
                continue;
            std::vector<std::string> fields = Split(ReadFile(state), ',');
            ASSERT_EQ(fields.size(), 2u) << ReadFile(state);
            std::string label = fields[1].substr(0, fields[1].find('\n'));
            EXPECT_EQ(ReadLink(link), fields[0] + "/" + label);
            EXPECT_TRUE(FileExists(fields[0] + "/" + label)) << "the loaded volume is gone";
        }
    }

    // createvols of count volumes on magazine mag, whose labels start at number first (the
    // magazine holds first volumes already); the changer labels them itself through the
    // console, into pool when it is not empty.
    void CreateVolumes(int mag, int count, int first = 0, const std::string& pool = "") {
        size_t mark = LogSize();
        std::vector<std::string> args = {"createvols", std::to_string(mag), std::to_string(count)};
        if (!pool.empty())
            args.push_back("--pool=" + pool);
        RunResult r = site->Trovadex(args);
        std::string expected;
        for (int i = first; i < first + count; ++i)
            expected += "creating label '" + Label(mag, i) + "'\n";
        expected += "Created " + std::to_string(count) + " volume files on magazine " +
                    std::to_string(mag) + "\n";
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, expected);
        labelled += count;
        // Read before anything else makes the storage daemon run the changer again.
        ExpectLabelledThroughTheConsole(LogSince(mark), count);
    }

    // The createvols run sent both commands; every run the storage daemon made on their behalf
    // answered and sent nothing itself.
    void ExpectLabelledThroughTheConsole(const std::string& log, int count) {
        int outer = 0, nested_loads = 0;
        for (const auto& run : LogByRun(log)) {
            const std::vector<std::string>& lines = run.second;
            std::string command = RunCommand(lines);
            if (command == "CREATEVOLS") {
                outer = run.first;
                EXPECT_TRUE(HasLine(lines, "bconsole update slots command success"));
                EXPECT_TRUE(HasLine(lines, "bconsole label barcodes command success"));
                continue;
            }
            if (!CalledByStorageDaemon(command))
                continue;
            SCOPED_TRACE("run " + std::to_string(run.first));
            EXPECT_TRUE(
                HasLine(lines, "invoked from bconsole - skipping further bconsole commands"));
            EXPECT_FALSE(HasLineContaining(lines, "running '"));
            nested_loads += command == "LOAD";
        }
        EXPECT_NE(outer, 0) << "no createvols run in the log";
        EXPECT_EQ(nested_loads, count) << "each label needs one load by the storage daemon";
    }

    // Slot number to volume name as "status slots" shows them (empty name: empty slot).
    std::map<std::string, std::string> StatusSlots(std::string* output = nullptr) {
        std::map<std::string, std::string> slots;
        RunResult r = site->Console("status slots storage=" + kStorage);
        if (output)
            *output = r.out;
        for (const TableRow& row : e2e::ParseTable(r.out)) {
            std::string slot = row.count("Slot") ? row.at("Slot") : std::string();
            // Markers after the number: '*' (Bacula, Bareos) for a slot the catalog does not
            // place there, '%' (Bareos) for one loaded in a drive.
            while (!slot.empty() && !isdigit(static_cast<unsigned char>(slot.back())))
                slot.pop_back();
            // Bareos shows an empty slot as "?".
            std::string name = row.at("Volume Name") == "?" ? "" : row.at("Volume Name");
            if (!slot.empty())
                slots[slot] = name;
        }
        EXPECT_FALSE(slots.empty()) << r.out << r.err;
        return slots;
    }

    // Submits a command that queues one job; its JobId, or -1 after a failed expectation.
    int Submit(const std::string& command) {
        std::string out;
        int id = site->SubmitJob(command, &out);
        EXPECT_GT(id, 0) << out;
        if (id > 0)
            jobs.push_back(id);
        return id;
    }

    // Waits for a submitted job and expects Bacula's verdict; returns the job's log.
    std::string Finish(int jobid, const std::string& termination) {
        if (jobid <= 0)
            return std::string();
        std::string status = site->WaitJob(jobid);
        EXPECT_EQ(status, "T");
        if (status.empty()) {
            stuck_job = true;
            site->Console("cancel jobid=" + std::to_string(jobid) + " yes");
        }
        std::string log = site->JobLog(jobid);
        EXPECT_EQ(e2e::ReportField(log, "Termination"), termination) << log;
        return log;
    }

    std::string Backup(const std::string& level, int* jobid) {
        *jobid =
            Submit("run job=" + std::string(BaculaSite::kBackupJob) + " level=" + level + " yes");
        return Finish(*jobid, "Backup OK");
    }

    // The volumes a job report names, in the order written.
    static std::vector<std::string> JobVolumes(const std::string& log) {
        return Split(e2e::ReportField(log, "Volume name(s)"), '|');
    }

    // Writes a new file named name with text to the client's data and backs it up incrementally:
    // the volumes the job wrote, at least one.
    std::vector<std::string> IncrementalVolumes(const std::string& name, const std::string& text) {
        WriteFile(site->DataDir() + "/" + name, text);
        int backup = 0;
        std::vector<std::string> volumes = JobVolumes(Backup("Incremental", &backup));
        EXPECT_FALSE(volumes.empty());
        return volumes;
    }

    // The drive a job wrote with or read from, -1 when its log does not say.
    static int JobDrive(const std::string& log) {
        return NumberAfter(Split(log, '\n'), "Using Device \"" + kStorage + "-Drive-");
    }

    // The storage daemon's line for a successful load of volume into drive, at its slot in
    // the changer.
    std::string LoadedLine(const std::string& volume, const std::string& slot, int drive) const {
        return site->LoadedLine(volume, slot, drive);
    }

    // Job to drive of the jobs that "status storage" lists as running.
    static std::map<int, int> RunningDrives(const std::string& status) {
        std::map<int, int> drives;
        int job = -1;
        for (const std::string& line : Split(status, '\n')) {
            // Bacula: "Writing: Full Backup job NAME JobId=6 ..."; Bareos: "JobId=6 Level=...".
            size_t p = line.find("JobId=");
            if (p != std::string::npos && (p == 0 || line[p - 1] == ' '))
                job = atoi(line.c_str() + p + 6);
            const std::string device = "device=\"" + kStorage + "-Drive-";
            size_t d = line.find(device);
            if (d != std::string::npos && job > 0) {
                drives[job] = atoi(line.c_str() + d + device.size());
                job = -1;
            }
        }
        return drives;
    }

    // The scenario as a table of its steps, run in order until one fails: each step leaves
    // what the next one starts from.
    void RunScenario() {
        struct Step {
            const char* name;
            void (BaculaScenario::*run)();
            std::vector<std::string> allowed_errors;  // "ERROR!" log lines the step provokes
        };
        const std::vector<Step> steps = {
            {"1 createvols on two magazines", &BaculaScenario::LabelTwoMagazines, {}},
            {"2 full backup that changes volumes", &BaculaScenario::FullBackupChangesVolumes, {}},
            {"3 status slots", &BaculaScenario::StatusSlotsMatchTheChanger, {}},
            {"4 magazine 0 away, new magazine 2 in, refresh",
             &BaculaScenario::MagazineAwayNewMagazineInRefresh,
             {}},
            {"5 restore everything into a fresh directory", &BaculaScenario::RestoreEverything, {}},
            {"6 swap without refresh, then a backup",
             &BaculaScenario::SwapWithoutRefreshThenBackup,
             {}},
            {"7 second full backup onto the magazine that came back",
             &BaculaScenario::FullBackupOntoTheReturnedMagazine,
             {}},
            {"8 two jobs at once on the two drives", &BaculaScenario::TwoJobsAtOnce, {}},
            {"9 a load the changer refuses",
             &BaculaScenario::RefusedLoad,
             {"creating symlink for drive 1"}},
            {"10 a label the director refuses", &BaculaScenario::RefusedLabel, {}},
            {"11 eject of magazine 0 while a job writes on it: refused",
             &BaculaScenario::EjectWhileAJobWrites,
             {"is in use"}},
            {"12 eject of magazine 0 while idle, pull it, then a backup",
             &BaculaScenario::EjectIdlePullThenBackup,
             {}},
        };
        for (const Step& step : steps) {
            if (!RunStep(step.name, step.run, step.allowed_errors))
                return;
        }
    }

    // Bacula takes fresh volumes in the order it labelled them, so magazine 1 is labelled
    // first: the full backup lands on it and is still in the changer when magazine 0 leaves.
    void LabelTwoMagazines() {
        site->MakeMagazine(1);
        ASSERT_NO_FATAL_FAILURE(CreateVolumes(1, 4));
        ASSERT_NO_FATAL_FAILURE(CreateVolumes(0, 3));
        // Two more for the jobs that run at once, in a pool of their own.
        ASSERT_NO_FATAL_FAILURE(CreateVolumes(0, 2, 3, BaculaSite::kHoldPool));
        EXPECT_EQ(site->Trovadex({"listmags"}).out,
                  "0:5:5:" + site->Magazine(0) + "\n1:4:1:" + site->Magazine(1) + "\n2:::\n");
        std::vector<TableRow> hold = site->ListVolumes(BaculaSite::kHoldPool);
        ASSERT_EQ(hold.size(), 2u);
        EXPECT_EQ(hold[0].at("VolumeName"), Label(0, 3));
        EXPECT_EQ(hold[1].at("VolumeName"), Label(0, 4));
        std::map<std::string, TableRow> vols = VolumesByName();
        ASSERT_EQ(vols.size(), 9u);
        for (int mag = 0; mag < 2; ++mag) {
            for (int i = 0; i < (mag == 0 ? 5 : 4); ++i) {
                std::string name = Label(mag, i);
                SCOPED_TRACE(name);
                ASSERT_EQ(vols.count(name), 1u);
                const TableRow& row = vols[name];
                EXPECT_EQ(row.at("VolStatus"), "Append");
                EXPECT_EQ(row.at("Slot"), std::to_string(mag == 0 ? 5 + i : 1 + i));
                EXPECT_EQ(row.at("InChanger"), "1");
                EXPECT_EQ(row.at("MediaType"), "TrovadexFile");
                // The storage daemon wrote its label through the drive symlink into this file.
                std::string volume = ReadFile(site->Magazine(mag) + "/" + name);
                EXPECT_TRUE(Contains(volume, site->LabelMark())) << volume.size();
                EXPECT_TRUE(Contains(volume, name));
            }
        }
        std::string out;
        std::map<std::string, std::string> status = StatusSlots(&out);
        for (const auto& v : ChangerSlots())
            EXPECT_EQ(status[v.second], v.first) << out;
    }

    // The size of the file that makes a full backup span three volumes.
    size_t NoiseSize() const { return static_cast<size_t>(site->MaxVolumeBytes()) * 9 / 4; }

    void FullBackupChangesVolumes() {
        WriteFile(site->DataDir() + "/notes.txt", "first line\nsecond line\n");
        WriteFile(site->DataDir() + "/empty", "");
        MakeDir(site->DataDir() + "/sub");
        MakeDir(site->DataDir() + "/sub/deeper");
        WriteFile(site->DataDir() + "/sub/noise.bin", NoiseBytes(NoiseSize()));
        WriteFile(site->DataDir() + "/sub/deeper/zeros", std::string(4096, '\0'));
        // Labelling left a volume of magazine 0 in drive 0; the job has to load its own.
        RunResult unmount = site->Console("unmount storage=" + kStorage + " drive=0");
        EXPECT_TRUE(Contains(unmount.out, "3307 Issuing autochanger \"unload")) << unmount.out;
        EXPECT_FALSE(FileExists(site->WorkDir() + "/0"));

        full_tree = Tree(site->DataDir());
        std::string log = Backup("Full", &full);
        std::vector<std::string> full_volumes = JobVolumes(log);
        int drive = JobDrive(log);
        ASSERT_GE(drive, 0) << log;
        ASSERT_GE(full_volumes.size(), 3u) << log;
        std::map<std::string, std::string> slots = ChangerSlots();
        std::string changer_log = ReadFile(site->TrovadexLog());
        for (size_t i = 0; i < full_volumes.size(); ++i) {
            const std::string& v = full_volumes[i];
            SCOPED_TRACE(v);
            ASSERT_EQ(MagazineOf(v), 1) << log;
            EXPECT_TRUE(Contains(log, LoadedLine(v, slots[v], drive))) << log;
            if (i + 1 < full_volumes.size()) {
                EXPECT_TRUE(Contains(log, site->UnloadLine(v, slots[v], drive))) << log;
            }
            EXPECT_TRUE(Contains(changer_log, "loaded drive " + std::to_string(drive) +
                                                  " from slot " + slots[v] + " (" + v + ")"));
            EXPECT_TRUE(Contains(changer_log, "unloaded drive " + std::to_string(drive)));
        }
        std::map<std::string, TableRow> vols = VolumesByName();
        for (size_t i = 0; i + 1 < full_volumes.size(); ++i)
            EXPECT_EQ(vols[full_volumes[i]].at("VolStatus"), "Full") << full_volumes[i];
        // The drive still holds the last volume, and the data went through it onto the
        // magazine.
        std::string work_drive = site->WorkDir() + "/" + std::to_string(drive);
        EXPECT_EQ(ReadLink(work_drive), site->Magazine(1) + "/" + full_volumes.back());
        EXPECT_EQ(ReadFile(site->WorkDir() + "/drive_state-" + std::to_string(drive)),
                  site->Magazine(1) + "," + full_volumes.back() + "\n");
        size_t written = 0;
        for (const std::string& v : full_volumes)
            written += ReadFile(site->Magazine(1) + "/" + v).size();
        EXPECT_GT(written, NoiseSize());
    }

    void StatusSlotsMatchTheChanger() {
        std::string out;
        std::map<std::string, std::string> status = StatusSlots(&out);
        if (site->host().bareos) {
            // Bareos' director still knows the number of slots from the labelling.
            EXPECT_TRUE(Contains(out, "3306 Issuing autochanger \"listall\" command.")) << out;
        } else {
            EXPECT_TRUE(Contains(out, "3306 Issuing autochanger \"slots\" command.")) << out;
            EXPECT_TRUE(Contains(out, "Device \"" + kStorage + "\" has 10 slots.")) << out;
        }
        std::map<std::string, std::string> changer = ChangerSlots();
        EXPECT_EQ(changer.size(), 9u);
        for (const auto& v : changer)
            EXPECT_EQ(status[v.second], v.first) << out;
    }

    void MagazineAwayNewMagazineInRefresh() {
        // The magazine leaves with one of its volumes in a drive.
        RunResult mount = site->Console("mount storage=" + kStorage + " drive=0 slot=5");
        EXPECT_TRUE(Contains(mount.out, LoadedLine("", "5", 0))) << mount.out;
        ASSERT_EQ(ReadLink(site->WorkDir() + "/0"), site->Magazine(0) + "/" + Label(0, 0));
        ASSERT_EQ(rename(site->Magazine(0).c_str(), (site->Magazine(0) + ".away").c_str()), 0);
        // Magazine 2 is filled elsewhere and brought in whole; one of its files has a name
        // that Bacula does not accept as a volume name.
        std::string staging = site->Root() + "/mag2.staging";
        MakeDir(staging);
        site->GiveToDaemonUser(staging);
        for (const std::string& name :
             {std::string("NEW_0000"), std::string("NEW_0001"), refused}) {
            WriteFile(staging + "/" + name, "");
            site->GiveToDaemonUser(staging + "/" + name);
        }
        ASSERT_EQ(rename(staging.c_str(), site->Magazine(2).c_str()), 0);
        size_t mark = LogSize();

        RunResult r = site->Trovadex({"refresh"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::string log = LogSince(mark);
        EXPECT_TRUE(Contains(log,
                             "update slots needed. magazine 0 no longer mounted; previous: "
                             "5 volumes in slots 5-9"))
            << log;
        EXPECT_TRUE(Contains(log, "WARNING! magazine 2: '" + refused + "' is not a volume name"))
            << log;
        EXPECT_TRUE(Contains(log, "bconsole update slots command success")) << log;
        // Bacula skips the refused name and updates every other slot.
        EXPECT_TRUE(Contains(log, site->InvalidNameLine("7:" + refused))) << log;
        EXPECT_TRUE(Contains(log, "Volume \"NEW_0000\" not found in catalog. Slot=5")) << log;
        // Magazine 2 takes the first of the slots that magazine 0 left.
        EXPECT_EQ(site->Trovadex({"listmags"}).out,
                  "0:::\n1:4:1:" + site->Magazine(1) + "\n2:3:5:" + site->Magazine(2) + "\n");
        std::string out;
        std::map<std::string, std::string> status = StatusSlots(&out);
        EXPECT_EQ(status["5"], "NEW_0000") << out;
        EXPECT_EQ(status["7"], refused) << out;
        EXPECT_EQ(status["8"], "") << out;
        for (const auto& v : VolumesByName()) {
            SCOPED_TRACE(v.first);
            EXPECT_EQ(v.second.at("InChanger"), MagazineOf(v.first) == 1 ? "1" : "0");
        }
        // The departed volume is no longer in the drive.
        EXPECT_TRUE(
            Contains(log, "volume " + Label(0, 0) + " no longer available, unloading drive 0"))
            << log;
        // Through a release the storage daemon forgets the slot it may keep for the drive.
        EXPECT_TRUE(Contains(log, "bconsole release of drive 0 command success")) << log;
        for (const std::string& line : Split(log, '\n')) {
            if (Contains(line, "released.") || Contains(line, "3307 Issuing autochanger"))
                printf("    the storage daemon's answer to the release: %s\n", line.c_str());
        }
        EXPECT_FALSE(FileExists(site->WorkDir() + "/0"));
        EXPECT_FALSE(FileExists(site->WorkDir() + "/drive_state-0"));

        // With magazine 0 gone Bacula writes to a volume that is still there.
        for (const std::string& v :
             IncrementalVolumes("while-away.txt", "written while magazine 0 was away\n"))
            EXPECT_EQ(MagazineOf(v), 1) << v;
    }

    void RestoreEverything() {
        std::string where = site->Root() + "/restore-all";
        int restore =
            Submit("restore jobid=" + std::to_string(full) + " client=" + BaculaSite::kClient +
                   " where=" + where + " all done yes");
        std::string log = Finish(restore, "Restore OK");
        EXPECT_EQ(e2e::ReportField(log, "Files Restored"), "7") << log;
        std::map<std::string, std::string> restored = Tree(where + site->DataDir());
        ASSERT_EQ(full_tree.size(), 6u);
        ASSERT_EQ(restored.size(), full_tree.size());
        for (const auto& f : full_tree) {
            SCOPED_TRACE(f.first);
            ASSERT_EQ(restored.count(f.first), 1u);
            EXPECT_EQ(restored[f.first].size(), f.second.size());
            EXPECT_EQ(Checksum(restored[f.first]), Checksum(f.second));
            EXPECT_TRUE(restored[f.first] == f.second);
        }
    }

    // No refresh: the first changer call of the storage daemon finds the swap while it holds
    // its changer lock, and the console follow-up has to wait until that call has ended.
    void SwapWithoutRefreshThenBackup() {
        ASSERT_EQ(rename(site->Magazine(2).c_str(), (site->Magazine(2) + ".away").c_str()), 0);
        ASSERT_EQ(rename((site->Magazine(0) + ".away").c_str(), site->Magazine(0).c_str()), 0);
        WriteFile(site->DataDir() + "/after-swap.txt", "written after magazine 0 came back\n");
        size_t mark = LogSize();
        if (site->host().bareos) {
            // Bareos makes no changer call for a job whose volume is mounted already: the
            // storage daemon's unload of that volume is then the call that finds the swap.
            for (int d = 0; d < BaculaSite::kDrives; ++d) {
                if (!FileExists(site->WorkDir() + "/" + std::to_string(d)))
                    continue;
                RunResult r =
                    site->Console("unmount storage=" + kStorage + " drive=" + std::to_string(d));
                EXPECT_TRUE(Contains(r.out, "3307 Issuing autochanger \"unload")) << r.out;
            }
        }
        int backup = 0;
        std::string log = Backup("Incremental", &backup);
        EXPECT_FALSE(Contains(log, "Bad autochanger")) << log;
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()))
            << "the changer is still busy after 90 s";

        std::string changer_log = LogSince(mark);
        std::map<int, std::vector<std::string>> runs = LogByRun(changer_log);
        int finder = FirstRunLogging(changer_log, "update slots needed");
        ASSERT_NE(finder, 0) << changer_log;
        const std::vector<std::string>& found = runs[finder];
        EXPECT_TRUE(CalledByStorageDaemon(RunCommand(found))) << RunCommand(found);
        int child = NumberAfter(found, "bconsole commands continue in background process ");
        ASSERT_GT(child, 0) << changer_log;
        printf(
            "    the storage daemon's %s call found the swap; background process %d updated "
            "the slots\n",
            RunCommand(found).c_str(), child);
        EXPECT_TRUE(HasLine(runs[child], "bconsole update slots command success")) << changer_log;
        // The console's transcript: the director got through to the changer.
        EXPECT_TRUE(Contains(changer_log, "3306 Issuing autochanger \"list\" command."))
            << "the update slots sent after the storage daemon's changer call got no answer\n"
            << changer_log;
        EXPECT_TRUE(Contains(changer_log, "Catalog record for Volume \"" + Label(0, 0) +
                                              "\" updated to reference slot 5."))
            << changer_log;
        EXPECT_FALSE(Contains(changer_log, "timeout waiting to send command to bconsole"));
        // Every other run in the meantime left the console to that one follow-up.
        for (const auto& run : runs) {
            if (run.first == finder || run.first == child || RunCommand(run.second).empty())
                continue;
            SCOPED_TRACE("run " + std::to_string(run.first));
            EXPECT_FALSE(HasLineContaining(run.second, "continue in background"));
            EXPECT_FALSE(HasLineContaining(run.second, "running '"));
        }
        std::map<std::string, std::string> status = StatusSlots();
        for (const auto& v : ChangerSlots())
            EXPECT_EQ(status[v.second], v.first);
    }

    void FullBackupOntoTheReturnedMagazine() {
        int backup = 0;
        std::string log = Backup("Full", &backup);
        int drive = JobDrive(log);
        std::map<std::string, std::string> slots = ChangerSlots();
        std::vector<std::string> volumes = JobVolumes(log);
        ASSERT_GE(volumes.size(), 2u) << log;
        ASSERT_EQ(MagazineOf(volumes.back()), 0) << log;
        for (const std::string& v : volumes) {
            if (MagazineOf(v) == 0) {
                EXPECT_TRUE(Contains(log, LoadedLine(v, slots[v], drive))) << log;
            }
        }
        EXPECT_GT(ReadFile(site->Magazine(0) + "/" + volumes.back()).size(), 1000000u);
    }

    void TwoJobsAtOnce() {
        int a = Submit("run job=" + std::string(BaculaSite::kHoldJob) + " yes");
        int b = Submit("run job=" + std::string(BaculaSite::kHoldJob) + " yes");
        // The storage daemon's own view: both jobs running, each on its drive. While a job
        // still reserves its drive, the daemon may list it on the drive it tried first.
        std::map<int, int> running;
        auto both = [&] {
            return running.count(a) && running.count(b) && running.at(a) != running.at(b);
        };
        for (int i = 0; i < 100 && !both(); ++i) {
            running = RunningDrives(site->Console("status storage=" + kStorage).out);
            usleep(200 * 1000);
        }
        EXPECT_TRUE(both()) << "the two jobs never ran at the same time on both drives";
        std::string log_a = Finish(a, "Backup OK");
        std::string log_b = Finish(b, "Backup OK");
        std::set<int> drives = {JobDrive(log_a), JobDrive(log_b)};
        EXPECT_EQ(drives, (std::set<int>{0, 1})) << log_a << log_b;
        std::string vol_a = e2e::ReportField(log_a, "Volume name(s)");
        std::string vol_b = e2e::ReportField(log_b, "Volume name(s)");
        EXPECT_NE(vol_a, vol_b);
        std::map<std::string, std::string> slots = ChangerSlots();
        EXPECT_TRUE(Contains(log_a, LoadedLine(vol_a, slots[vol_a], JobDrive(log_a)))) << log_a;
        EXPECT_TRUE(Contains(log_b, LoadedLine(vol_b, slots[vol_b], JobDrive(log_b)))) << log_b;
        // Both drives still hold what the jobs wrote.
        for (const std::string* log : {&log_a, &log_b}) {
            std::string vol = e2e::ReportField(*log, "Volume name(s)");
            EXPECT_EQ(ReadLink(site->WorkDir() + "/" + std::to_string(JobDrive(*log))),
                      site->Magazine(0) + "/" + vol);
        }
    }

    // The storage daemon decodes exit statuses of 200 and above as its own exec errors, and
    // shows what the changer printed, on both streams, as the result.
    void RefusedLoad() {
        RunResult r = site->Console("unmount storage=" + kStorage + " drive=1");
        EXPECT_TRUE(Contains(r.out, "3307 Issuing autochanger \"unload")) << r.out;
        ASSERT_FALSE(FileExists(site->WorkDir() + "/1"));
        const std::string blocker = site->WorkDir() + "/1";
        WriteFile(blocker, "in the way of the drive symlink\n");
        size_t mark = LogSize();
        r = site->Console("mount storage=" + kStorage + " drive=1 slot=6");
        EXPECT_TRUE(Contains(r.out, site->BadLoadLine("6", 1))) << r.out;
        EXPECT_TRUE(Contains(r.out, "Results=error 17 creating symlink for drive 1")) << r.out;
        EXPECT_TRUE(Contains(LogSince(mark), "ERROR! error 17 creating symlink for drive 1"));
        EXPECT_EQ(ReadFile(blocker), "in the way of the drive symlink\n");
        EXPECT_FALSE(FileExists(site->WorkDir() + "/drive_state-1"));

        // Once the way is clear the same request succeeds.
        ASSERT_EQ(unlink(blocker.c_str()), 0);
        r = site->Console("mount storage=" + kStorage + " drive=1 slot=6");
        EXPECT_TRUE(Contains(r.out, LoadedLine("", "6", 1))) << r.out;
        EXPECT_EQ(ReadLink(site->WorkDir() + "/1"), site->Magazine(0) + "/" + Label(0, 1));
    }

    // The director does not know the pool: the console exits 0, and the changer's log holds
    // the warning and the director's own words, as the failure it is.
    void RefusedLabel() {
        size_t mark = LogSize();
        RunResult r = site->Trovadex({"createvols", "0", "1", "--pool=NoSuchPool"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "creating label '" + Label(0, 5) + "'\nCreated 1 volume files on magazine 0\n");
        std::string log = LogSince(mark);
        int outer = FirstRunLogging(log, "==== preforming CREATEVOLS command");
        ASSERT_NE(outer, 0) << log;
        std::vector<std::string> lines = LogByRun(log)[outer];
        EXPECT_TRUE(HasLine(lines, "bconsole update slots command success")) << log;
        EXPECT_TRUE(Contains(log, "bconsole: the director did not carry out 'label storage=\"" +
                                      kStorage + "\" pool=\"NoSuchPool\" drive=\"0\" slots="))
            << log;
        EXPECT_TRUE(HasLine(lines, "WARNING! 'label barcodes' needed in bconsole")) << log;
        EXPECT_FALSE(HasLine(lines, "bconsole label barcodes command success")) << log;
        EXPECT_TRUE(Contains(log, "Could not find Pool \"NoSuchPool\"")) << log;
        EXPECT_EQ(VolumesByName().count(Label(0, 5)), 0u);
    }

    // A drive that a job uses keeps its volume: eject names the drive and exits 1, and the job
    // ends well. The other drive, idle with a volume of the magazine, is released on the way.
    void EjectWhileAJobWrites() {
        int job = Submit("run job=" + std::string(BaculaSite::kHoldJob) + " yes");
        std::map<int, int> running;
        for (int i = 0; i < 100 && !running.count(job); ++i) {
            running = RunningDrives(site->Console("status storage=" + kStorage).out);
            if (!running.count(job))
                usleep(200 * 1000);
        }
        ASSERT_TRUE(running.count(job)) << "the job never ran";
        const int drive = running.at(job);
        RunResult r = site->Trovadex({"eject", "0"});
        printf("    eject while job %d writes on drive %d:\n%s%s", job, drive, r.err.c_str(),
               r.out.c_str());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "ERROR! drive " + std::to_string(drive) + " holds volume "))
            << r.err;
        EXPECT_TRUE(Contains(r.err, " of magazine 0 and is in use")) << r.err;
        EXPECT_TRUE(Contains(r.out, "magazine 0 (" + site->Magazine(0) + ") not ejected: drive " +
                                        std::to_string(drive) +
                                        " is in use; do not remove the disk\n"))
            << r.out;
        EXPECT_FALSE(FileExists(site->WorkDir() + "/ejected"));
        Finish(job, "Backup OK");
    }

    // eject empties the drives that hold the magazine's volumes and takes them out of Bacula's
    // changer; the disk is pulled, and the next backup neither fails nor puts a volume in Error.
    void EjectIdlePullThenBackup() {
        size_t mark = LogSize();
        RunResult r = site->Trovadex({"eject", site->Magazine(0)});
        printf("    eject while idle:\n%s%s", r.err.c_str(), r.out.c_str());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "magazine 0 (" + site->Magazine(0) +
                             ") ejected: unmount the file system that holds it before you "
                             "remove the disk\n");
        std::string log = LogSince(mark);
        EXPECT_TRUE(Contains(log, "bconsole release of drive ")) << log;
        for (int d = 0; d < BaculaSite::kDrives; ++d) {
            std::string target = ReadLink(site->WorkDir() + "/" + std::to_string(d));
            EXPECT_FALSE(Contains(target, site->Magazine(0) + "/")) << "drive " << d;
        }
        EXPECT_TRUE(Contains(log, "volumes marked out of the changer")) << log;
        for (const auto& v : VolumesByName()) {
            if (MagazineOf(v.first) == 0) {
                EXPECT_EQ(v.second.at("InChanger"), "0") << v.first;
            }
        }
        ASSERT_EQ(rename(site->Magazine(0).c_str(), (site->Magazine(0) + ".pulled").c_str()), 0);

        // Every volume of the pool on magazine 1 is full: the backup needs a fresh one there,
        // which takes the slots the ejected magazine left. Bareos' director labels from the slot
        // list it keeps for 30 s, which still shows the ejected volumes there: the label stays
        // owed until a later run sends it.
        RunResult made = site->Trovadex({"createvols", "1", "1"});
        ASSERT_EQ(made.status, 0) << made.err;
        ++labelled;
        ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        for (int i = 0; i < 10 && VolumesByName().count(Label(1, 4)) == 0; ++i) {
            sleep(5);
            site->Trovadex({"refresh"});
            ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
        }
        ASSERT_EQ(VolumesByName().count(Label(1, 4)), 1u) << LogSince(mark);

        for (const std::string& v :
             IncrementalVolumes("after-eject.txt", "written after magazine 0 was ejected\n"))
            EXPECT_NE(MagazineOf(v), 0) << v;
    }

    std::unique_ptr<BaculaSite> site;
    int full = 0;                                  // the job of step 2
    std::map<std::string, std::string> full_tree;  // the files as that backup saw them
    const std::string refused = "new volume 2";    // a name Bacula takes for no volume
    std::vector<int> jobs;                         // every job submitted, in order
    bool stuck_job = false;                        // a job that did not end in time
    size_t labelled = 0;                           // volumes that Bacula labelled
    std::vector<std::pair<std::string, double>> times;
};

TEST_P(BaculaScenario, LabelBackUpSwapMagazinesRestoreAndShareTheDrives) {
    RunScenario();
}

INSTANTIATE_TEST_SUITE_P(Hosts, BaculaScenario, ::testing::ValuesIn(e2e::SuiteHosts()),
                         [](const ::testing::TestParamInfo<e2e::Host>& param) {
                             return param.param.ParamName();
                         });

}  // namespace
