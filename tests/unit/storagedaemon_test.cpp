// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a storage daemon's configuration names a changer's configuration file.
#include "storagedaemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testsupport.h"

using testsupport::MakeDir;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Sets nothing but the configuration path, leaving the daemon's other fields at their defaults.
// The caller owns why and can check that it stays empty.
DaemonUse Use(const std::string& config, const std::string& changer, std::string& why) {
    StorageDaemon d;
    d.config = config;
    return DaemonUsesChanger(d, changer, why);
}

// One storage daemon configuration file per row, and whether it names the changer's file.
TEST(StorageDaemon, FindsTheChangerDeviceLine) {
    TempDir tmp;
    const std::string changer = tmp / "trovadex.conf";
    WriteFile(changer, "magazine = /m\n");
    WriteFile(tmp / "other.conf", "");
    // The link has a different name from the changer's file, so the row that uses it passes only
    // if links are followed and not just the text compared.
    ASSERT_EQ(symlink(changer.c_str(), (tmp / "link.conf").c_str()), 0);
    struct Row {
        const char* name;
        std::string text;
        DaemonUse use;
    };
    // In these expressions / binds tighter than +, so tmp / "link.conf" + "\n" is the path
    // followed by a line end.
    const std::vector<Row> rows = {
        {"plain", "Autochanger {\n  Changer Device = " + changer + "\n}\n", DaemonUse::kNames},
        {"quoted, odd case and blanks, comment after",
         "Autochanger {\n\tchangerdevice=\"" + changer + "\"  # ours\n}\n", DaemonUse::kNames},
        {"one line with semicolons",
         "Autochanger { Name = A; Changer Device = " + changer + "; Device = D }\n",
         DaemonUse::kNames},
        {"by a symbolic link", "Changer Device = " + tmp / "link.conf" + "\n", DaemonUse::kNames},
        {"commented out", "# Changer Device = " + changer + "\n", DaemonUse::kOther},
        {"another changer", "Changer Device = " + tmp / "other.conf" + "\n", DaemonUse::kOther},
        {"the path in another directive", "Archive Device = " + changer + "\n", DaemonUse::kOther},
        {"in an included file", "@" + tmp / "inc" + "\n", DaemonUse::kNames},
        {"a relative include", "@\"inc\"\n", DaemonUse::kNames},
    };
    // Shared by both include rows. The relative one names just "inc", which has to be found
    // although the test does not change its working directory.
    WriteFile(tmp / "inc", "Changer Device = " + changer + "\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(tmp / "sd.conf", row.text);
        std::string why;
        EXPECT_EQ(Use(tmp / "sd.conf", changer, why), row.use);
        // A definite answer, whether yes or no, leaves no reason behind.
        EXPECT_EQ(why, "");
    }
}

// A Bareos daemon reads the resources below bareos-sd.d of its configuration directory.
TEST(StorageDaemon, SearchesABareosDirectoryTree) {
    TempDir tmp;
    const std::string changer = tmp / "trovadex.conf";
    WriteFile(changer, "");
    MakeDir(tmp / "bareos");
    MakeDir(tmp / "bareos/bareos-sd.d");
    MakeDir(tmp / "bareos/bareos-sd.d/autochanger");
    // Outside bareos-sd.d: not the storage daemon's.
    WriteFile(tmp / "bareos/elsewhere.conf", "Changer Device = " + changer + "\n");
    std::string why;
    // The tree grows by one file between the checks, so a changed answer can be traced to that
    // file.
    EXPECT_EQ(Use(tmp / "bareos", changer, why), DaemonUse::kOther);
    // The right directive in the right directory still does not count while the file name ends in
    // .txt; the same line in a .conf file turns the answer to kNames.
    WriteFile(tmp / "bareos/bareos-sd.d/autochanger/DiskChanger.txt",
              "Changer Device = " + changer + "\n");
    EXPECT_EQ(Use(tmp / "bareos", changer, why), DaemonUse::kOther);
    WriteFile(tmp / "bareos/bareos-sd.d/autochanger/DiskChanger.conf",
              "Autochanger {\n  Changer Device = " + changer + "\n}\n");
    EXPECT_EQ(Use(tmp / "bareos", changer, why), DaemonUse::kNames);
}

// What cannot be read may name the changer: the daemon is not ruled out.
TEST(StorageDaemon, CannotTellWithoutItsConfiguration) {
    TempDir tmp;
    const std::string changer = tmp / "trovadex.conf";
    WriteFile(changer, "");
    std::string why;
    EXPECT_EQ(Use(tmp / "missing.conf", changer, why), DaemonUse::kCannotTell);
    EXPECT_EQ(why, "cannot read " + tmp / "missing.conf" + ": " + strerror(ENOENT));
    // Cleared so that the next message is compared on its own.
    why.clear();
    // The main file is readable here but its include is not. That leaves the answer open as well,
    // and the reason names the included file.
    WriteFile(tmp / "sd.conf", "@" + tmp / "missing-inc\n");
    EXPECT_EQ(Use(tmp / "sd.conf", changer, why), DaemonUse::kCannotTell);
    EXPECT_EQ(why, "cannot read " + tmp / "missing-inc" + ": " + strerror(ENOENT));
    why.clear();
    // An include of itself ends.
    WriteFile(tmp / "loop.conf", "@" + tmp / "loop.conf\n");
    // The loop has to end in a definite kOther, not in kCannotTell, since the file could be read
    // and names no changer.
    EXPECT_EQ(Use(tmp / "loop.conf", changer, why), DaemonUse::kOther);
}

}  // namespace
