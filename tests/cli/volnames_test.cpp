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
    {"100%", false, ""},
};

std::string Warning(const std::string& name) {
    return "WARNING! magazine 0: '" + name +
           "' is not a volume name Bacula accepts, so 'update slots' and 'label barcodes' skip it";
}

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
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

// A name with control characters could drive the terminal of whoever reads `list` or the log:
// no volume, and the warning shows the bytes escaped.
TEST(VolumeNames, NamesWithControlCharactersAreNoVolumes) {
    CliChanger chg;
    chg.extra_config = "log level = 3\n";
    const std::vector<std::pair<std::string, std::string>> names = {
        {"bel\a", "bel\\x07"},           {"bs\bx", "bs\\x08x"}, {"del\x7f", "del\\x7f"},
        {"esc\x1b[31m", "esc\\x1b[31m"}, {"nl\nx", "nl\\x0ax"}, {"tab\tx", "tab\\x09x"},
    };
    std::vector<std::string> files = {"Vol0001"};
    for (const auto& n : names)
        files.push_back(n.first);
    const std::string m0 = chg.AddMagazine("m0", files);
    ASSERT_EQ(symlink("Vol0001", (m0 + "/link\x1b").c_str()), 0);
    MakeDir(m0 + "/sub");
    WriteFile(m0 + "/sub/f", "");
    ASSERT_EQ(symlink("sub/f", (m0 + "/cr\rlink").c_str()), 0);

    RunResult r = chg.Api("list", "0", "0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ListOut({"Vol0001"}, 10));
    std::vector<std::string> expected = {
        "WARNING! magazine 0: 'cr\\x0dlink' holds a control character, so it is not a volume",
        "WARNING! magazine 0: 'link\\x1b' is a symbolic link to another file of the magazine "
        "directory, which would give that file two slots, so it is not a volume"};
    for (const auto& n : names) {
        expected.push_back("WARNING! magazine 0: '" + n.second +
                           "' holds a control character, so it is not a volume");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chg.LastLogStarting("WARNING! magazine"), expected) << chg.LogText();
    for (const std::string& line : chg.LastLog())
        EXPECT_FALSE(HasControlCharacter(line)) << line;
    r = chg.Run({"createvols", "0", "1", "-l", "new\x1b"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(ListDir(m0).size(), files.size() + 3);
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
