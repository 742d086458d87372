// SPDX-License-Identifier: GPL-3.0-or-later
// Slot assignment through the real binary, over successive runs against one changer: ranges kept,
// freed, refilled by first fit and moved, with the state files each run leaves.
#include <fcntl.h>
#include <stdio.h>

#include <functional>

#include "changer_fixture.h"

namespace changertest {
namespace {

// Passed to `LastLogStarting` as a prefix, final full stop included, so each expected warning in
// the tables below has to begin with exactly this text.
const char kUpdateNeeded[] = "update slots needed.";

// One run of a scenario: what changes before it and what `listmags` must then find.
struct SlotStep {
    std::string name;
    // Runs just before the step's first command. It may alter files on disk as well as the
    // changer's own list of magazines.
    std::function<void()> change;
    // Exact output, one line per magazine as index:count:first slot:path. "1:4:4:" plus a path
    // means four volumes in slots 4 to 7, "0:::" a magazine that is absent, and "3:0:0:" plus a
    // path one that is present but empty.
    std::string listmags;
    // The number given to `ListOut` in each step equals the max_used_slot in that step's state, so
    // a change to one needs the same change to the other.
    std::string list;                          // of a second run right after
    // Left empty, it demands that the run logs no such line and raises no console warning either.
    std::vector<std::string> warnings;         // the run's "update slots needed" lines
    // A bay_state-N with no entry here must not exist after the run. dynamic.conf needs an entry
    // in every step, since it is looked up with `at()`, which throws on a missing key.
    std::map<std::string, std::string> state;  // bay_state-N and dynamic.conf contents
};

// Checks one run of `listmags` and a following run of `list`, which must find nothing changed.
void CheckStep(CliChanger& chg, const SlotStep& step, int magazines) {
    // This first command is the one that meets the change and records the new assignment. The
    // order matters: the warnings belong to this run, and the second run can be quiet only because
    // this one saved its state.
    RunResult r = chg.Run({"listmags"});
    EXPECT_EQ(r.status, 0);
    ExpectNotMountedReasons(r.out, r.err);
    EXPECT_EQ(r.out, step.listmags);
    EXPECT_EQ(chg.LastLogStarting(kUpdateNeeded), step.warnings) << chg.LogText();
    std::vector<std::string> console;
    // However many magazines changed, one console warning is expected. The first scenario step
    // logs two lines, for magazines 0 and 1, yet still expects a single 'update slots' entry.
    if (!step.warnings.empty())
        console.push_back("'update slots'");
    EXPECT_EQ(chg.ConsoleWarnings(), console) << chg.LogText();
    // Walks every configured magazine and not just the entries of `step.state`, so that a state
    // file left behind for a removed magazine fails the step. The mode is checked only where a
    // file is expected.
    for (int m = 0; m < magazines; ++m) {
        std::string name = "bay_state-" + std::to_string(m);
        auto it = step.state.find(name);
        EXPECT_EQ(chg.State(name), it == step.state.end() ? "<absent>" : it->second) << name;
        if (it != step.state.end()) {
            EXPECT_EQ(FileMode(chg.work + "/" + name), 0640) << name;
        }
    }
    EXPECT_EQ(chg.State("dynamic.conf"), step.state.at("dynamic.conf"));
    EXPECT_EQ(FileMode(chg.work + "/dynamic.conf"), 0640);

    // Nothing has changed since the run above, so this one must take its numbers from the saved
    // state and log nothing about slots. A failure here but not above points at what was written
    // and not at the assignment.
    r = chg.Run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, step.list);
    EXPECT_EQ(chg.LastLogStarting(kUpdateNeeded), std::vector<std::string>{}) << chg.LogText();
    EXPECT_EQ(chg.ConsoleWarnings(), std::vector<std::string>{}) << chg.LogText();
}

// The steps are cumulative: each starts from the directories and state files the one before left.
// Moving, dropping or inserting a step therefore alters what all later ones must expect.
TEST(ChangerSlots, AssignmentAcrossRuns) {
    CliChanger chg;
    const std::string m0 = chg.AddMagazine("m0", {"a1", "a2", "a3"});
    const std::string m1 = chg.AddMagazine("m1", {"b1", "b2", "b3", "b4"});
    // Only paths so far. m2 and m3 are created and added to the changer by their own steps, and
    // the ".away" names are where a magazine's directory is moved to make it look unmounted.
    const std::string m2 = chg.tmp / "m2";
    const std::string away0 = chg.tmp / "m0.away";
    const std::string away2 = chg.tmp / "m2.away";
    const std::string m3 = chg.tmp / "m3";
    // The digests are worked out from the volume labels alone, before any step runs. `d1` and
    // `d1_other` cover four labels each, so only the digest can tell the two disks apart.
    const std::string d0 = DigestField({"a1", "a2", "a3"});
    const std::string d1 = DigestField({"b1", "b2", "b3", "b4"});
    const std::string d2_2 = DigestField({"c1", "c2"});
    const std::string d2_4 = DigestField({"c1", "c2", "c3", "c4"});
    const std::string d0_renamed = DigestField({"a1", "a2-renamed", "a3"});
    const std::string d1_other = DigestField({"e1", "e2", "e3", "e4"});
    // The expected strings are built here in one go, while the lambdas capture by reference and
    // act only when their step is reached. In the first step three volumes take slots 1 to 3 and
    // four take 4 to 7; the highest slot is 10 although only seven are in use.
    const std::vector<SlotStep> steps = {
        {"first run: two magazines numbered in order",
         [] {},
         "0:3:1:" + m0 + "\n1:4:4:" + m1 + "\n",
         ListOut({"a1", "a2", "a3", "b1", "b2", "b3", "b4"}, 10),
         {"update slots needed. magazine 0 has 3 volumes, previously had 0",
          "update slots needed. magazine 1 has 4 volumes, previously had 0"},
         {{"bay_state-0", m0 + ",3,1," + d0 + "\n"},
          {"bay_state-1", m1 + ",4,4," + d1 + "\n"},
          {"dynamic.conf", "max_used_slot=10\n"}}},
        {"nothing changed: same numbers, no warning",
         [] {},
         "0:3:1:" + m0 + "\n1:4:4:" + m1 + "\n",
         ListOut({"a1", "a2", "a3", "b1", "b2", "b3", "b4"}, 10),
         {},
         {{"bay_state-0", m0 + ",3,1," + d0 + "\n"},
          {"bay_state-1", m1 + ",4,4," + d1 + "\n"},
          {"dynamic.conf", "max_used_slot=10\n"}}},
        {"magazine 0 removed: its slots stay listed empty, its state file goes",
         [&] { ASSERT_EQ(rename(m0.c_str(), away0.c_str()), 0); },
         "0:::\n1:4:4:" + m1 + "\n",
         ListOut({"", "", "", "b1", "b2", "b3", "b4"}, 10),
         {"update slots needed. magazine 0 no longer mounted; previous: 3 volumes in slots 1-3"},
         {{"bay_state-1", m1 + ",4,4," + d1 + "\n"}, {"dynamic.conf", "max_used_slot=10\n"}}},
        {"magazine 0 still absent: nothing more to tell",
         [] {},
         "0:::\n1:4:4:" + m1 + "\n",
         ListOut({"", "", "", "b1", "b2", "b3", "b4"}, 10),
         {},
         {{"bay_state-1", m1 + ",4,4," + d1 + "\n"}, {"dynamic.conf", "max_used_slot=10\n"}}},
        {"a new magazine takes the freed slots by first fit",
         [&] {
             // Slots 1 to 3 are free since magazine 0 went. Two volumes fit there, so the range
             // starts at 1 and slot 3 stays listed as empty.
             MakeDir(m2);
             WriteFile(m2 + "/c1", "");
             WriteFile(m2 + "/c2", "");
             chg.magazines.push_back(m2);
         },
         "0:::\n1:4:4:" + m1 + "\n2:2:1:" + m2 + "\n",
         ListOut({"c1", "c2", "", "b1", "b2", "b3", "b4"}, 10),
         {"update slots needed. magazine 2 has 2 volumes, previously had 0"},
         {{"bay_state-1", m1 + ",4,4," + d1 + "\n"},
          {"bay_state-2", m2 + ",2,1," + d2_2 + "\n"},
          {"dynamic.conf", "max_used_slot=10\n"}}},
        {"a magazine whose count changed moves to a range that fits, growing the slots",
         [&] {
             // Four volumes no longer fit in slots 1 to 3, magazine 1 holds 4 to 7, and 8 to 10 is
             // one slot short. The range becomes 8 to 11, which raises the highest slot from 10 to
             // 11 and frees slots 1 and 2.
             WriteFile(m2 + "/c3", "");
             WriteFile(m2 + "/c4", "");
         },
         "0:::\n1:4:4:" + m1 + "\n2:4:8:" + m2 + "\n",
         ListOut({"", "", "", "b1", "b2", "b3", "b4", "c1", "c2", "c3", "c4"}, 11),
         {"update slots needed. magazine 2 has 4 volumes, previously had 2"},
         {{"bay_state-1", m1 + ",4,4," + d1 + "\n"},
          {"bay_state-2", m2 + ",4,8," + d2_4 + "\n"},
          {"dynamic.conf", "max_used_slot=11\n"}}},
        {"magazine 0 returns as a new magazine into the first gap",
         [&] { ASSERT_EQ(rename(away0.c_str(), m0.c_str()), 0); },
         "0:3:1:" + m0 + "\n1:4:4:" + m1 + "\n2:4:8:" + m2 + "\n",
         ListOut({"a1", "a2", "a3", "b1", "b2", "b3", "b4", "c1", "c2", "c3", "c4"}, 11),
         {"update slots needed. magazine 0 has 3 volumes, previously had 0"},
         {{"bay_state-0", m0 + ",3,1," + d0 + "\n"},
          {"bay_state-1", m1 + ",4,4," + d1 + "\n"},
          {"bay_state-2", m2 + ",4,8," + d2_4 + "\n"},
          {"dynamic.conf", "max_used_slot=11\n"}}},
        {"slot numbers never shrink when the highest magazine goes",
         [&] { ASSERT_EQ(rename(m2.c_str(), away2.c_str()), 0); },
         "0:3:1:" + m0 + "\n1:4:4:" + m1 + "\n2:::\n",
         ListOut({"a1", "a2", "a3", "b1", "b2", "b3", "b4"}, 11),
         {"update slots needed. magazine 2 no longer mounted; previous: 4 volumes in slots 8-11"},
         {{"bay_state-0", m0 + ",3,1," + d0 + "\n"},
          {"bay_state-1", m1 + ",4,4," + d1 + "\n"},
          {"dynamic.conf", "max_used_slot=11\n"}}},
        {"magazine 1 swapped for a disk holding as many other volumes: same slots, one update",
         [&] {
             // The new directory has the same path and the same number of volumes as the old one,
             // so path, count and range in the state file stay equal and only the digest differs.
             ASSERT_EQ(rename(m1.c_str(), (m1 + ".first").c_str()), 0);
             MakeDir(m1);
             for (const char* v : {"e1", "e2", "e3", "e4"})
                 WriteFile(m1 + "/" + v, "");
         },
         "0:3:1:" + m0 + "\n1:4:4:" + m1 + "\n2:::\n",
         ListOut({"a1", "a2", "a3", "e1", "e2", "e3", "e4"}, 11),
         {"update slots needed. magazine 1 has other volumes than before (4, as before)"},
         {{"bay_state-0", m0 + ",3,1," + d0 + "\n"},
          {"bay_state-1", m1 + ",4,4," + d1_other + "\n"},
          {"dynamic.conf", "max_used_slot=11\n"}}},
        {"a volume renamed: same slots, one update",
         [&] { ASSERT_EQ(rename((m0 + "/a2").c_str(), (m0 + "/a2-renamed").c_str()), 0); },
         "0:3:1:" + m0 + "\n1:4:4:" + m1 + "\n2:::\n",
         ListOut({"a1", "a2-renamed", "a3", "e1", "e2", "e3", "e4"}, 11),
         {"update slots needed. magazine 0 has other volumes than before (3, as before)"},
         {{"bay_state-0", m0 + ",3,1," + d0_renamed + "\n"},
          {"bay_state-1", m1 + ",4,4," + d1_other + "\n"},
          {"dynamic.conf", "max_used_slot=11\n"}}},
        {"a state file as an earlier version wrote it keeps its range and asks for one update",
         [&] { WriteFile(chg.work + "/bay_state-0", m0 + ",3,1\n"); },
         "0:3:1:" + m0 + "\n1:4:4:" + m1 + "\n2:::\n",
         ListOut({"a1", "a2-renamed", "a3", "e1", "e2", "e3", "e4"}, 11),
         {"update slots needed. magazine 0 state file from an earlier version has no digest of "
          "its volume labels"},
         {{"bay_state-0", m0 + ",3,1," + d0_renamed + "\n"},
          {"bay_state-1", m1 + ",4,4," + d1_other + "\n"},
          {"dynamic.conf", "max_used_slot=11\n"}}},
        {"an empty magazine gets no slots and asks for nothing",
         [&] {
             // With no volumes there is no range to record: bay_state-3 is missing from the
             // expected state, so `CheckStep` insists that it is absent.
             MakeDir(m3);
             chg.magazines.push_back(m3);
         },
         "0:3:1:" + m0 + "\n1:4:4:" + m1 + "\n2:::\n3:0:0:" + m3 + "\n",
         ListOut({"a1", "a2-renamed", "a3", "e1", "e2", "e3", "e4"}, 11),
         {},
         {{"bay_state-0", m0 + ",3,1," + d0_renamed + "\n"},
          {"bay_state-1", m1 + ",4,4," + d1_other + "\n"},
          {"dynamic.conf", "max_used_slot=11\n"}}},
    };
    for (const SlotStep& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // The magazine count is read after `change()`, because two of the steps append a magazine
        // and its state file has to be checked too.
        CheckStep(chg, step, (int)chg.magazines.size());
    }
}

// A run that starts from state files left as a previous run (or an administrator) wrote them.
struct PreparedCase {
    std::string name;
    // The length of this list sets how many magazines the case has.
    std::vector<int> volumes;                   // number of volumes on magazine i
    // {dN} stands for the digest of magazine N's labels. An entry without it, such as "{0},2,7",
    // has the form the tests ascribe to an earlier version.
    std::map<std::string, std::string> before;  // work dir files; {i} is magazine i's path
    // Only {i} is replaced here, not {dN}, because this text goes through `Subst` and not through
    // `fill`.
    std::string listmags;
    // Output of `slots`, which in each case is the same number as max_used_slot in `after`.
    std::string slots;
    std::vector<std::string> warnings;
    // Only the files named here are compared. Unlike in `SlotStep`, a file left out of the map is
    // not required to be absent.
    std::map<std::string, std::string> after;
};

TEST(ChangerSlots, AssignmentFromStateFiles) {
    // A range ends at first slot + count - 1: ten volumes from slot 50 reach 59. In the last case
    // slots 2 and 5 to 6 are taken, which leaves 1, 3 to 4, and 7 onwards. Magazine 2 needs three
    // and gets 7 to 9, magazine 3 gets 3 to 4, magazine 4 gets 1, and magazine 5 gets 10 to 11, so
    // the highest slot grows to 11.
    const std::vector<PreparedCase> cases = {
        {"a range beyond the highest slot is kept and grows the slots",
         {10},
         {{"bay_state-0", "{0},10,50,{d0}\n"}},
         "0:10:50:{0}\n",
         "59\n",
         {},
         {{"bay_state-0", "{0},10,50,{d0}\n"}, {"dynamic.conf", "max_used_slot=59\n"}}},
        {"overlapping ranges: the lower-numbered magazine keeps its range",
         {2, 2},
         {{"bay_state-0", "{0},2,5,{d0}\n"}, {"bay_state-1", "{1},2,6,{d1}\n"}},
         "0:2:5:{0}\n1:2:1:{1}\n",
         "10\n",
         {"update slots needed. magazine 1 previous slots 6-7 are not available"},
         {{"bay_state-0", "{0},2,5,{d0}\n"},
          {"bay_state-1", "{1},2,1,{d1}\n"},
          {"dynamic.conf", "max_used_slot=10\n"}}},
        {"the highest slot of an earlier run stays presented",
         {3},
         {{"dynamic.conf", "max_used_slot=40\n"}},
         "0:3:1:{0}\n",
         "40\n",
         {"update slots needed. magazine 0 has 3 volumes, previously had 0"},
         {{"bay_state-0", "{0},3,1,{d0}\n"}, {"dynamic.conf", "max_used_slot=40\n"}}},
        {"a recorded range away from the start is kept",
         {2},
         {{"bay_state-0", "{0},2,7,{d0}\n"}},
         "0:2:7:{0}\n",
         "10\n",
         {},
         {{"bay_state-0", "{0},2,7,{d0}\n"}, {"dynamic.conf", "max_used_slot=10\n"}}},
        {"a state file of an earlier version keeps its range and asks for one update",
         {2},
         {{"bay_state-0", "{0},2,7\n"}},
         "0:2:7:{0}\n",
         "10\n",
         {"update slots needed. magazine 0 state file from an earlier version has no digest of "
          "its volume labels"},
         {{"bay_state-0", "{0},2,7,{d0}\n"}, {"dynamic.conf", "max_used_slot=10\n"}}},
        {"recorded ranges are kept up to the end of the slots they grow to",
         {2, 3},
         {{"bay_state-0", "{0},2,9,{d0}\n"}, {"bay_state-1", "{1},3,11,{d1}\n"}},
         "0:2:9:{0}\n1:3:11:{1}\n",
         "13\n",
         {},
         {{"bay_state-0", "{0},2,9,{d0}\n"},
          {"bay_state-1", "{1},3,11,{d1}\n"},
          {"dynamic.conf", "max_used_slot=13\n"}}},
        {"first fit skips a gap that is too small",
         {1, 3, 3},
         {{"bay_state-0", "{0},1,1,{d0}\n"}, {"bay_state-1", "{1},3,4,{d1}\n"}},
         "0:1:1:{0}\n1:3:4:{1}\n2:3:7:{2}\n",
         "10\n",
         {"update slots needed. magazine 2 has 3 volumes, previously had 0"},
         {{"bay_state-2", "{2},3,7,{d2}\n"}, {"dynamic.conf", "max_used_slot=10\n"}}},
        {"new magazines take the gaps in turn, each by first fit after the one before",
         {1, 2, 3, 2, 1, 2},
         {{"bay_state-0", "{0},1,2,{d0}\n"}, {"bay_state-1", "{1},2,5,{d1}\n"}},
         "0:1:2:{0}\n1:2:5:{1}\n2:3:7:{2}\n3:2:3:{3}\n4:1:1:{4}\n5:2:10:{5}\n",
         "11\n",
         {"update slots needed. magazine 2 has 3 volumes, previously had 0",
          "update slots needed. magazine 3 has 2 volumes, previously had 0",
          "update slots needed. magazine 4 has 1 volumes, previously had 0",
          "update slots needed. magazine 5 has 2 volumes, previously had 0"},
         {{"bay_state-3", "{3},2,3,{d3}\n"},
          {"bay_state-5", "{5},2,10,{d5}\n"},
          {"dynamic.conf", "max_used_slot=11\n"}}},
    };
    for (const PreparedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new changer for each case, so that no state file or slot number carries over from the
        // case before.
        CliChanger chg;
        std::vector<std::string> digests;
        for (size_t m = 0; m < c.volumes.size(); ++m) {
            std::vector<std::string> vols;
            // Numbering from 10 keeps every label at two digits, so byte order equals creation
            // order: ten volumes on magazine 0 are v0_10 to v0_19.
            for (int k = 0; k < c.volumes[m]; ++k)
                vols.push_back("v" + std::to_string(m) + "_" + std::to_string(10 + k));
            chg.AddMagazine("m" + std::to_string(m), vols);
            digests.push_back(DigestField(vols));
        }
        // The work directory has to be there before the state files are planted in it, which
        // happens ahead of the changer's first run.
        MakeDir(chg.work, 0750);
        // Takes its text by value and so leaves the shared case table untouched. Digest tokens are
        // replaced first, then `Subst` puts in the magazine paths. It serves both the files
        // planted before the run and those expected after it.
        auto fill = [&](std::string text) {
            for (size_t m = 0; m < digests.size(); ++m) {
                std::string token = "{d" + std::to_string(m) + "}";
                // Searches afresh after each replacement until the token is gone, so repeated
                // tokens are all filled in.
                for (size_t at; (at = text.find(token)) != std::string::npos;)
                    text.replace(at, token.size(), digests[m]);
            }
            return Subst(text, chg.magazines);
        };
        for (const auto& f : c.before)
            WriteFile(chg.work + "/" + f.first, fill(f.second));
        RunResult r = chg.Run({"listmags"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, Subst(c.listmags, chg.magazines));
        EXPECT_EQ(chg.LastLogStarting(kUpdateNeeded), c.warnings) << chg.LogText();
        for (const auto& f : c.after)
            EXPECT_EQ(chg.State(f.first), fill(f.second)) << f.first;
        // A separate run, made after the state files were compared, so it reports the highest slot
        // as the first run left it.
        r = chg.Run({"slots"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.slots);
    }
}

// The slot bound holds for the changer as a whole: what cannot be presented is left out with an
// error line at the default log level, and the state files written are the ones the next run
// keeps, so that slot numbers stay stable.
TEST(ChangerSlots, BoundHoldsForTheWholeChanger) {
    CliChanger chg;
    chg.extra_config = "log level = 3\n";
    const std::string m0 = chg.AddMagazine("m0");
    std::vector<std::string> presented;
    // The bound is inclusive, which makes 100001 files, one more than can be presented. Six digits
    // keep byte order equal to numeric order, so V100000 sorts last and is the one left out;
    // `presented` holds V000000 to V099999.
    for (int n = 0; n <= 100000; ++n) {
        char name[16];
        snprintf(name, sizeof name, "V%06d", n);
        if (n < 100000)
            presented.push_back(name);
        // Each descriptor is closed at once, since keeping them would run into the limit on open
        // files long before the loop ends.
        int fd = open((m0 + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    // Magazine 0 already fills all the slots, so this single volume finds none free.
    const std::string m1 = chg.AddMagazine("m1", {"W0001"});

    RunResult r = chg.Run({"listmags"});
    EXPECT_EQ(r.status, 0);
    // Magazine 0 is listed with the 100000 volumes presented, not the 100001 on disk. Magazine 1
    // keeps its count of 1 but has 0 as its first slot, which marks it as having no range.
    EXPECT_EQ(r.out, "0:100000:1:" + m0 + "\n1:1:0:" + m1 + "\n");
    const std::vector<std::string> left_out = {
        "ERROR! magazine 0: 1 of its 100001 volumes are left out: the changer presents at most "
        "100000 slots, which the first 100000 in byte order take",
        "ERROR! magazine 1: its 1 volumes are left out: the changer presents at most 100000 "
        "slots, and no 1 free ones in a row remain"};
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), left_out);
    const std::string bay0 = chg.State("bay_state-0");
    // Count and digest cover the presented labels only. Were V100000 part of either, the next run
    // would compare unlike things and ask for another update.
    EXPECT_EQ(bay0, m0 + ",100000,1," + DigestField(presented) + "\n");
    EXPECT_EQ(chg.State("bay_state-1"), "<absent>");
    EXPECT_EQ(chg.State("dynamic.conf"), "max_used_slot=100000\n");

    // The higher level lets less severe lines into the log too, so that finding no update or
    // warning lines below means the run had none to write.
    chg.extra_config = "log level = 7\n";
    r = chg.Api("list", "0", "0");
    EXPECT_EQ(r.status, 0);
    // One line per slot, so the count of line ends is the count of slots.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 100000);
    // Slots count from 1 and labels from 0, so slot 100000 holds V099999. The line ends on both
    // sides make the match cover a whole line.
    EXPECT_TRUE(testsupport::Contains(r.out, "\n100000:V099999\n")) << "the last slot";
    EXPECT_FALSE(testsupport::Contains(r.out, "V100000"));
    // The volumes are still left out, so the errors come again on this run, whereas the update
    // request, already made, must not.
    EXPECT_EQ(chg.LastLogStarting("ERROR!"), left_out);
    EXPECT_EQ(chg.LastLogStarting("update slots needed"), std::vector<std::string>{});
    EXPECT_EQ(chg.LastLogStarting("WARNING! magazine"), std::vector<std::string>{});
    EXPECT_EQ(chg.ConsoleWarnings(), std::vector<std::string>{});
    // The second run must leave the record exactly as the first wrote it, or slot numbers could
    // drift from run to run.
    EXPECT_EQ(chg.State("bay_state-0"), bay0);
    EXPECT_EQ(chg.State("dynamic.conf"), "max_used_slot=100000\n");
}

}  // namespace
}  // namespace changertest
