// SPDX-License-Identifier: GPL-3.0-or-later
// Many runs at once against one changer: loads, unloads and inventories over four drives, in
// parallel batches, with the work directory and the shared log checked after each batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "changer_fixture.h"

using namespace changertest;

namespace {

const int BATCHES = 4;
const int RUNS_PER_BATCH = 50;
const int DRIVES = 4;
const int SLOTS = 20;

struct Request {
    std::string cmd;
    int slot = 0;
    int drive = 0;
    std::string Name() const {
        return cmd + " " + std::to_string(slot) + " " + std::to_string(drive);
    }
};

// A batch of requests of every kind, in an order fixed by seed.
std::vector<Request> Batch(unsigned seed) {
    std::mt19937 rng(seed);
    static const char* const kinds[] = {"load", "load",    "unload", "loaded",
                                        "list", "listall", "refresh"};
    std::vector<Request> batch;
    for (int i = 0; i < RUNS_PER_BATCH; ++i) {
        Request r;
        r.cmd = kinds[rng() % 7];
        r.slot = 1 + (int)(rng() % SLOTS);
        r.drive = (int)(rng() % DRIVES);
        batch.push_back(r);
    }
    return batch;
}

// Whether text matches pattern, in which '#' stands for one or more digits, '?' for any one
// character and a final '*' for anything.
bool Matches(const std::string& text, const char* pattern) {
    const char* t = text.c_str();
    for (const char* p = pattern; *p; ++p) {
        if (*p == '*')
            return true;
        if (*p == '#') {
            if (!isdigit((unsigned char)*t))
                return false;
            while (isdigit((unsigned char)*t))
                ++t;
            continue;
        }
        if (*t == '\0' || (*p != '?' && *p != *t))
            return false;
        ++t;
    }
    return *t == '\0';
}

// The drive lines "D:drive:F:slot:label" of a listall answer: drive mapped to slot and label.
std::map<int, std::pair<int, std::string>> LoadedDrives(const std::string& listall) {
    std::map<int, std::pair<int, std::string>> drives;
    std::istringstream in(listall);
    std::string line;
    while (std::getline(in, line)) {
        int drive = 0, slot = 0, label_at = 0;
        if (sscanf(line.c_str(), "D:%d:F:%d:%n", &drive, &slot, &label_at) == 2 && label_at > 0)
            drives[drive] = {slot, line.substr((size_t)label_at)};
    }
    return drives;
}

class StressChanger : public CliChanger {
public:
    StressChanger() {
        std::vector<std::string> a, b;
        for (int i = 0; i < SLOTS / 2; ++i) {
            char name[16];
            snprintf(name, sizeof name, "A%04d", i);
            a.push_back(name);
            snprintf(name, sizeof name, "B%04d", i);
            b.push_back(name);
        }
        AddMagazine("magA", a);
        AddMagazine("magB", b);
        // The configuration is written once, before the runs share it.
        Run({"slots"});
    }

    RunResult Send(const Request& r) {
        std::vector<std::string> args = {cfg, r.cmd};
        if (r.cmd == "load" || r.cmd == "unload" || r.cmd == "loaded") {
            args.push_back(std::to_string(r.slot));
            args.push_back(work + "/" + std::to_string(r.drive));
            args.push_back(std::to_string(r.drive));
        }
        return testsupport::RunTrovadex(args);
    }
};

// The statuses and messages the storage daemon may get back while other runs change the drives.
void ExpectDocumentedOutcome(const Request& req, const RunResult& r) {
    SCOPED_TRACE(req.Name());
    if (req.cmd == "load" && r.status == 1) {
        EXPECT_TRUE(Matches(r.err, "drive # already loaded from slot #\n") ||
                    Matches(r.err, "requested slot # already loaded in drive #\n"))
            << r.err;
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (req.cmd == "list") {
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), SLOTS) << r.out;
    } else if (req.cmd == "loaded") {
        EXPECT_TRUE(Matches(r.out, "#\n")) << r.out;
    } else if (req.cmd == "listall") {
        // A volume in a drive leaves its slot empty in the same answer.
        std::set<int> in_drives;
        for (const auto& drive : LoadedDrives(r.out)) {
            int slot = drive.second.first;
            EXPECT_TRUE(in_drives.insert(slot).second) << "a slot in two drives\n" << r.out;
            EXPECT_TRUE(testsupport::Contains(r.out, "S:" + std::to_string(slot) + ":E\n"))
                << r.out;
        }
    }
}

// Each drive symlink agrees with its state file, no volume is in two drives, and nothing but
// the changer's own files is left in the work directory.
void ExpectConsistentWorkDirectory(const StressChanger& c) {
    for (const std::string& name : ListDir(c.work)) {
        bool own = Matches(name, "#") || Matches(name, "drive_state-#") ||
                   Matches(name, "bay_state-#") || Matches(name, "bay_labels-#") ||
                   name == "dynamic.conf" || name == "command.lock" || name == "console.lock";
        EXPECT_TRUE(own) << "left in the work directory: " << name;
    }
    std::set<std::string> loaded;
    for (int d = 0; d < DRIVES; ++d) {
        SCOPED_TRACE("drive " + std::to_string(d));
        std::string state = c.State("drive_state-" + std::to_string(d));
        std::string link = ReadLink(c.work + "/" + std::to_string(d));
        if (state == "<absent>") {
            EXPECT_EQ(link, "");
            continue;
        }
        size_t comma = state.rfind(',');
        ASSERT_NE(comma, std::string::npos) << state;
        ASSERT_EQ(state.back(), '\n') << state;
        std::string volume =
            state.substr(0, comma) + "/" + state.substr(comma + 1, state.size() - comma - 2);
        EXPECT_EQ(link, volume);
        EXPECT_TRUE(loaded.insert(volume).second) << volume << " is in two drives";
    }
}

// A run after the batch reports what the state files say: drive number to volume label.
void ExpectChangerAgreesWithStateFiles(StressChanger& c) {
    std::map<int, std::string> files, reported;
    for (int d = 0; d < DRIVES; ++d) {
        std::string state = c.State("drive_state-" + std::to_string(d));
        if (state != "<absent>")
            files[d] = state.substr(state.rfind(',') + 1, state.size() - state.rfind(',') - 2);
    }
    RunResult r = c.Send({"listall"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& drive : LoadedDrives(r.out))
        reported[drive.first] = drive.second.second;
    EXPECT_EQ(reported, files) << r.out;
}

// Every line of the shared log is one whole line of one run.
void ExpectWholeLogLines(const std::string& log) {
    std::string text = ReadFile(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the log ends inside a line";
    std::istringstream in(text);
    std::string line;
    int bad = 0;
    while (std::getline(in, line)) {
        // Two lines run together would show a second time stamp's end.
        bool whole =
            Matches(line, "??? # #:#:#:  [#]: *") && line.find(":  [", 16) == std::string::npos;
        if (!whole && ++bad <= 5)
            ADD_FAILURE() << "not a whole log line: " << line;
    }
    EXPECT_EQ(bad, 0);
}

TEST(Stress, ParallelRunsKeepTheChangerConsistent) {
    StressChanger c;
    double busy_sec = 0;
    int refused = 0;
    for (int b = 0; b < BATCHES; ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        std::vector<Request> batch = Batch(1000 + b);
        std::vector<RunResult> results(batch.size());
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> runs;
        for (size_t i = 0; i < batch.size(); ++i)
            runs.emplace_back([&, i] { results[i] = c.Send(batch[i]); });
        for (std::thread& t : runs)
            t.join();
        busy_sec += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (size_t i = 0; i < batch.size(); ++i) {
            ExpectDocumentedOutcome(batch[i], results[i]);
            refused += results[i].status == 1;
        }
        ExpectConsistentWorkDirectory(c);
        ExpectChangerAgreesWithStateFiles(c);
        ExpectWholeLogLines(c.log);
    }
    int total = BATCHES * RUNS_PER_BATCH;
    double rate = total / busy_sec;
    printf("[ stress   ] %d runs (%d loads refused) in %.2f s: %.0f runs per second\n", total,
           refused, busy_sec, rate);
    ::testing::Test::RecordProperty("runs_per_second", std::to_string((int)rate));
}

}  // namespace
