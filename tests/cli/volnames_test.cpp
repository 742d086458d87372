// SPDX-License-Identifier: GPL-3.0-or-later
// Volume files whose names Bacula will not take as volume names: the changer still presents them
// in their slots, warns about each in its log (at the default log level too, with bytes outside
// printable ASCII shown as \xHH so that no terminal control reaches it) and keeps its
// answers to the storage daemon clean, since the daemon reads standard error with them.
#include "changer_fixture.h"

namespace changertest {
namespace {

struct NameCase {
    std::string name;
    bool accepted;      // by Bacula's volume name rule
    std::string shown;  // as the log shows it, when that differs
};

const std::vector<NameCase> kNames = {
    {"A.b-c_d:1", true, ""},
    {std::string(127, 'v'), true, ""},
    {std::string(128, 'w'), false, ""},
    {"new volume", false, ""},
    {"semi;colon", false, ""},
    {"quote'd", false, ""},
    {"caf\xc3\xa9", false, "caf\\xc3\\xa9"},
    {"esc\x1b[31m", false, "esc\\x1b[31m"},
    {"100%", false, ""},
};

std::string Warning(const std::string& name) {
    return "WARNING! magazine 0: '" + name +
           "' is not a volume name Bacula accepts, so 'update slots' and 'label barcodes' skip it";
}

std::vector<std::string> SortedNames() {
    std::vector<std::string> names;
    for (const NameCase& c : kNames)
        names.push_back(c.name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(VolumeNames, RefusedNamesAreWarnedAboutAndStillHaveTheirSlots) {
    CliChanger chg;
    std::vector<std::string> names = SortedNames();
    const std::string mag = chg.AddMagazine("m0", names);

    RunResult r = chg.Api("list", "0", "0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ListOut(names, 10));
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chg.Logged(Warning(c.shown.empty() ? c.name : c.shown)), !c.accepted)
            << chg.LogText();
    }

    // A refused name is loaded like any other volume.
    int slot = 0;
    while (names[slot] != "new volume")
        ++slot;
    r = chg.Api("load", std::to_string(slot + 1), "0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadLink(chg.work + "/0"), mag + "/new volume");
    r = chg.Api("loaded", "0", "0");
    EXPECT_EQ(r.out, std::to_string(slot + 1) + "\n");
    EXPECT_EQ(r.err, "");
}

// Every answer the storage daemon parses stays alone on its stream while the run warns: the
// daemon reads the first line of `slots` and `loaded`, so one stray line there would be read as
// the answer.
TEST(VolumeNames, StorageDaemonAnswersStayCleanWhileTheRunWarns) {
    CliChanger chg;
    chg.AddMagazine("m0", {"good", "bad name"});
    // Default log level: the warning is an error-level line.
    chg.extra_config = "log level = 3\n";
    struct ApiCase {
        std::string cmd, slot, out;
    };
    const std::vector<ApiCase> cases = {
        {"slots", "0", "10\n"},
        {"list", "0", ListOut({"bad name", "good"}, 10)},
        {"listall", "0", "D:0:E\n" + SlotLines({"bad name", "good"}, 10)},
        {"loaded", "0", "0\n"},
        {"load", "1", ""},
        {"loaded", "0", "1\n"},
        {"unload", "1", ""},
    };
    for (const ApiCase& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.slot);
        RunResult r = chg.Api(c.cmd, c.slot, "0");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(chg.Logged(Warning("bad name"))) << chg.LogText();
        EXPECT_TRUE(chg.LastLogStarting("==== preforming").empty()) << "not the default level";
    }
}

}  // namespace
}  // namespace changertest
