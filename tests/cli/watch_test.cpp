// SPDX-License-Identifier: GPL-3.0-or-later
// The watch through the real binary: magazines that are mounted, unmounted, made or renamed
// reach the console stand-in without a run of anyone's; one watch per changer; a clean end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "changer_fixture.h"
#include "testsupport.h"

using namespace testsupport;
using namespace changertest;

namespace {

std::string UpdateInput() {
    return "update slots storage=\"trovadex\" drive=\"0\"\n";
}

// Bacula's answers, so that each command counts as carried out.
const char* const ANSWER =
    "case \"$(cat \"$D/stdin.$n\")\" in\n"
    "update\\ slots*) echo 'Catalog record for Volume \"A0001\" is up to date.' ;;\n"
    "'update volume'*) for v in $(cat \"$D/stdin.$n\"); do\n"
    "    case $v in volume=*) echo 'New InChanger flag is: no'; echo 'New Slot is: 0' ;; esac\n"
    "  done ;;\n"
    "esac\n";

// The lines the log holds with pid, without their time and pid prefix.
std::vector<std::string> LinesOf(const CliChanger& c, pid_t pid) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(c.log));
    std::string line;
    const std::string tag = "[" + std::to_string(pid) + "]: ";
    while (std::getline(in, line)) {
        size_t p = line.find(tag);
        if (p != std::string::npos)
            lines.push_back(line.substr(p + tag.size()));
    }
    return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Configures c with the magazine "fixed", which keeps a volume in the changer throughout, then
// with magazine.
void FixedAnd(CliChanger& c, const std::string& magazine) {
    c.AddMagazine("fixed", {"F0001"});
    c.magazines.push_back(magazine);
}

// A disk that is mounted on the magazine's path, or on the directory above it, and unmounted
// again: the mount is the only event. When the disk held the changer's last volumes, update
// slots could say nothing, and the volumes are marked out of the changer instead.
TEST(Watch, MountAndUnmountOfAMagazineReachTheConsole) {
    SKIP_UNLESS_MOUNTING();
    struct Row {
        const char* name;
        const char* magazine;  // below the test's directory; the disk is mounted on its first part
        bool other_magazine;   // a second magazine that keeps volumes in the changer
        const char* gone_input;
    } rows[] = {
        {"magazine is the mount point", "disk", true,
         "update slots storage=\"trovadex\" drive=\"0\"\n"},
        {"magazine below the mount point, the last one", "disk/trovadex", false,
         "update volume=A0001 inchanger=no slot=0\nupdate volume=A0002 inchanger=no slot=0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliChanger c;
        const std::string mount_point = c.tmp / "disk";
        const std::string magazine = c.tmp / row.magazine;
        MakeDir(mount_point);
        if (row.other_magazine)
            FixedAnd(c, magazine);
        else
            c.magazines.push_back(magazine);
        // The prepared disk: its volumes where the magazine will be once it is mounted.
        const std::string disk = c.tmp / "prepared";
        const std::string on_disk = disk + magazine.substr(mount_point.size());
        MakeDir(disk);
        if (on_disk != disk)
            MakeDir(on_disk);
        WriteFile(on_disk + "/A0001", "");
        WriteFile(on_disk + "/A0002", "");
        c.StandIn(ANSWER);

        WatchRun watch(c);
        ASSERT_TRUE(watch.Idle()) << c.LogText() << watch.Output();
        int calls = c.Calls();
        BindMount bind(disk, mount_point);
        ASSERT_TRUE(bind.mounted()) << strerror(bind.error());
        EXPECT_EQ(CallInput(c, calls + 1, UpdateInput()), UpdateInput()) << c.LogText();
        const int mag = row.other_magazine ? 1 : 0;
        const std::string came = "watch: magazine " + std::to_string(mag) + " (" + magazine + ")";
        const char* how = row.other_magazine ? " is another directory now, at " : " appeared at ";
        EXPECT_TRUE(HasLine(c.Log(), came + how + magazine)) << c.LogText();

        ASSERT_TRUE(watch.Idle()) << c.LogText();
        calls = c.Calls();
        ASSERT_TRUE(bind.Unmount()) << strerror(errno);
        EXPECT_EQ(CallInput(c, calls + 1, row.gone_input), row.gone_input) << c.LogText();
        ASSERT_TRUE(watch.Idle()) << c.LogText();
        EXPECT_EQ(c.Calls(), calls + 1);
        EXPECT_EQ(watch.Output(), "");
        EXPECT_EQ(watch.Stop(SIGTERM), 0);
    }
}

// A magazine given by its directory, which is renamed into place, gains a volume, is removed,
// and is made again by hand: each step is noticed by inotify alone.
TEST(Watch, PlainMagazineDirectoryMadeChangedAndRemoved) {
    CliChanger c;
    const std::string magazine = c.tmp / "shelf/mag1";
    FixedAnd(c, magazine);
    c.StandIn(ANSWER);
    WatchRun watch(c);
    ASSERT_TRUE(watch.Idle()) << c.LogText() << watch.Output();

    const std::string name = "watch: magazine 1 (" + magazine + ")";
    struct Step {
        const char* name;
        std::function<void()> act;
        bool refresh;        // whether the watch sends update slots for it
        std::string notice;  // a line the watch logs for it; empty for none
    } steps[] = {
        // Nothing of a magazine changes yet: the watch looks, and does nothing more.
        {"parent made", [&] { MakeDir(c.tmp / "shelf"); }, false, ""},
        {"renamed into place",
         [&] {
             MakeDir(c.tmp / "shelf/new");
             WriteFile(c.tmp / "shelf/new/A0001", "");
             ASSERT_EQ(rename((c.tmp / "shelf/new").c_str(), magazine.c_str()), 0);
         },
         true, name + " appeared at " + magazine},
        {"volume added", [&] { WriteFile(magazine + "/A0002", ""); }, true,
         "watch: volumes came or went on magazine 1 (" + magazine + ")"},
        {"removed",
         [&] {
             unlink((magazine + "/A0001").c_str());
             unlink((magazine + "/A0002").c_str());
             ASSERT_EQ(rmdir(magazine.c_str()), 0);
         },
         true, name + " disappeared"},
        {"made by hand",
         [&] {
             MakeDir(magazine);
             WriteFile(magazine + "/A0003", "");
         },
         true, name + " appeared at " + magazine},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        int calls = c.Calls();
        // Moved away as logrotate does: the watch goes on in a new file.
        c.ClearLog();
        step.act();
        if (step.refresh) {
            EXPECT_EQ(CallInput(c, calls + 1, UpdateInput()), UpdateInput()) << c.LogText();
        } else {
            usleep(500 * 1000);
        }
        ASSERT_TRUE(watch.Idle()) << c.LogText();
        EXPECT_EQ(c.Calls(), calls + (step.refresh ? 1 : 0));
        if (!step.notice.empty()) {
            EXPECT_TRUE(HasLine(c.Log(), step.notice)) << c.LogText();
        }
    }
    EXPECT_EQ(watch.Stop(SIGTERM), 0);
}

// Without a console the watch logs what Bacula needs, as every run does, with its own pid.
TEST(Watch, WithoutAConsoleLogsWhatIsNeeded) {
    CliChanger c;
    const std::string magazine = c.tmp / "mag1";
    FixedAnd(c, magazine);
    WatchRun watch(c);
    ASSERT_TRUE(watch.Idle()) << c.LogText() << watch.Output();
    const std::string needed =
        "WARNING! 'update slots' needed in bconsole pid=" + std::to_string(watch.pid());
    auto told = [&] {
        std::vector<std::string> log = c.Log();
        return std::count(log.begin(), log.end(), needed);
    };
    // The first refresh found the fixed magazine's volume.
    EXPECT_EQ(told(), 1) << c.LogText();
    MakeDir(magazine);
    WriteFile(magazine + "/A0001", "");
    EXPECT_TRUE(Eventually([&] { return told() == 2; }, WATCH_WAIT_SEC)) << c.LogText();
    EXPECT_EQ(watch.Stop(SIGTERM), 0);
}

// One watch per changer: a second refuses at once and leaves the first alone; the first ends
// with status 0 on SIGTERM or SIGINT, saying so.
TEST(Watch, SecondWatchRefusesAndASignalEndsTheWatchCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        CliChanger c;
        c.AddMagazine("mag0", {"A0001"});
        WatchRun watch(c);
        ASSERT_TRUE(watch.Idle()) << c.LogText() << watch.Output();
        RunResult second = RunTrovadex({c.cfg, "watch"});
        EXPECT_EQ(second.status, 1);
        const std::string refusal =
            "ERROR! another watch of this changer is running: it holds " + c.work + "/watch.lock";
        EXPECT_EQ(second.err, refusal + "\n");
        EXPECT_EQ(second.out, "");
        EXPECT_TRUE(HasLine(c.Log(), refusal));
        EXPECT_EQ(LockValue(c.work + "/watch.lock"), 0);
        EXPECT_EQ(watch.Stop(sig), 0);
        EXPECT_EQ(c.Log().back(), "watch: ending on signal " + std::to_string(sig));
        EXPECT_EQ(LockValue(c.work + "/watch.lock"), 1);
        // The lock went with the watch: the next one starts.
        WatchRun next(c);
        EXPECT_TRUE(next.Idle()) << c.LogText();
        EXPECT_EQ(next.Stop(SIGTERM), 0);
    }
}

// The background process of a storage daemon command's follow-up ends where its work ends. Had
// it returned into the run instead, it would have gone on as a second copy of it: here its copy
// of the run's standard output, whose error flag the full device set before the fork, would have
// made it log the run's write error a second time, under its own pid.
TEST(BackgroundFollowUp, ChildEndsWhenItsConsoleHasFinished) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn(std::string("while [ ! -e \"$D/go\" ]; do sleep 0.05; done\n") + ANSWER);
    c.WriteConfig();
    pid_t run = fork();
    if (run == 0) {
        int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        execl(TROVADEX_BIN, TROVADEX_BIN, c.cfg.c_str(), "list", (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    // The list could not be delivered: a failure, although the console commands go on.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::vector<std::string> lines = LinesOf(c, run);
    const std::string prefix = "bconsole commands continue in background process ";
    pid_t child = 0;
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            child = atoi(line.c_str() + prefix.size());
    }
    ASSERT_GT(child, 0) << c.LogText();
    auto write_error = [](const std::string& line) {
        return line.compare(0, 13, "ERROR! error ") == 0 &&
               line.find(" writing to standard output") != std::string::npos;
    };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), write_error), 1) << c.LogText();
    c.Go();
    c.WaitForFollowUp();
    EXPECT_TRUE(Eventually([child] { return Gone(child); }, WATCH_WAIT_SEC));
    std::vector<std::string> by_child = LinesOf(c, child);
    EXPECT_EQ(std::count_if(by_child.begin(), by_child.end(), write_error), 0) << c.LogText();
    ASSERT_FALSE(by_child.empty());
    EXPECT_EQ(by_child.back(), "bconsole update slots command success") << c.LogText();
}

}  // namespace
