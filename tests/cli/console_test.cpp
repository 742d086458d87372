// SPDX-License-Identifier: GPL-3.0-or-later
// The console follow-up through the real binary, with a stand-in for Bacula's console program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "changer_fixture.h"
#include "testsupport.h"

using namespace testsupport;
using namespace changertest;

namespace {

// Each test's changer has the magazine mag0 holding the volume A0001, so that its first run finds
// the slot map changed and has a console command to send.

std::string UpdateInput(const std::string& storage) {
    return "update slots storage=\"" + storage + "\" drive=\"0\"\n";
}

// The label command for the slots, as the console reads it.
std::string LabelInput(const std::string& storage, const std::string& pool,
                       const std::string& slots) {
    return "label storage=\"" + storage + "\" pool=\"" + pool + "\" drive=\"0\" slots=" + slots +
           " barcodes\nyes\n\n";
}

// Both locks are free again once a run has ended.
void ExpectLocksFree(const CliChanger& c) {
    EXPECT_EQ(LockValue(c.CommandLock()), 1);
    EXPECT_EQ(LockValue(c.ConsoleLock()), 1);
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of the first log line starting with prefix, -1 when there is none.
int LineIndex(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

int CountLines(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The stand-in's answer, in Bacula's words, to the command it read: the director carried it out.
// A label creates the catalog record of every volume of the test's magazines, as a label of
// every slot would; the run must count only those it asked for.
const char* const ANSWER =
    "case \"$(cat \"$D/stdin.$n\")\" in\n"
    "update*) echo 'Catalog record for Volume \"A0001\" is up to date.' ;;\n"
    "label*) for v in $(ls \"$D\"/../mag* 2>/dev/null); do\n"
    "  echo \"Catalog record for Volume \\\"$v\\\", Slot 1  successfully created.\"; done ;;\n"
    "release*) echo '3921 Device \"Drive-0\" (/w/0) already released.' ;;\n"
    "esac\n";

const std::string QUIET_CONSOLE = std::string(ANSWER) + "echo \"console reply $n\"";

TEST(ConsoleFollowUp, ConsoleCommandLine) {
    struct Row {
        const char* name;
        bool with_config;
    } rows[] = {{"no console config", false}, {"console config", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliChanger c;
        c.AddMagazine("mag0", {"A0001"});
        std::string bcfg = c.tmp / "bconsole.conf";
        WriteFile(bcfg, "Director {\n}\n");
        c.extra_config = row.with_config ? "bconsole config = " + bcfg + "\n" : "";
        c.StandIn(QUIET_CONSOLE);
        RunResult r = c.Run({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, ListOut({"A0001"}, 10));
        ASSERT_EQ(c.Calls(), 1);
        std::string args = row.with_config ? "-c\n" + bcfg + "\n" : "";
        EXPECT_EQ(c.Call(1, "argv"), c.console + "\n" + args + "-u\n30\n");
        std::string line = c.console + (row.with_config ? " -c " + bcfg : "") + " -u 30";
        EXPECT_TRUE(HasLine(c.Log(), "running '" + line + "'"));
        ExpectLocksFree(c);
    }
}

// The storage daemon runs the Autochanger API commands under its changer lock and reads their
// output until every writer has closed it: the run must end, with its answer, while the console
// still works in the background. Administrators' commands wait for their console.
TEST(ConsoleFollowUp, StorageDaemonCommandsLeaveTheConsoleToABackgroundProcess) {
    struct Row {
        std::vector<std::string> args;
        bool background;
    } rows[] = {
        {{"list"}, true},
        {{"loaded", "0", "/dev/null", "0"}, true},
        {{"load", "1", "/dev/null", "0"}, true},
        {{"refresh"}, false},
        {{"createvols", "0", "1"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        CliChanger c;
        c.AddMagazine("mag0", {"A0001"});
        // The console finishes only once the test has looked at the lock.
        c.StandIn(std::string("while [ ! -e \"$D/go\" ]; do sleep 0.05; done\n") + ANSWER);
        if (!row.background)
            c.Go();
        c.WriteConfig();
        std::vector<std::string> all = {c.cfg};
        all.insert(all.end(), row.args.begin(), row.args.end());
        RunResult r = RunTrovadex(all);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (row.background) {
            EXPECT_EQ(LockValue(c.ConsoleLock()), 0) << "the run waited for its console";
            c.Go();
            c.WaitForFollowUp();
            EXPECT_TRUE(HasLine(c.Log(), "bconsole update slots command success"));
        } else {
            EXPECT_GE(c.Calls(), 1);
        }
        EXPECT_EQ(c.Call(1, "stdin"), UpdateInput("trovadex"));
        ExpectLocksFree(c);
    }
}

// A failed command keeps its status, but the change its initialisation found is still sent:
// the saved assignment means that no later run would find it again.
TEST(ConsoleFollowUp, FailedCommandStillSendsTheUpdateItFound) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn(QUIET_CONSOLE);
    RunResult r = c.Run({"load", "5", "/dev/null", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot load drive 0 from empty slot 5 (Source Element Address 5 is Empty)\n");
    ASSERT_EQ(c.Calls(), 1);
    EXPECT_EQ(c.Call(1, "stdin"), UpdateInput("trovadex"));
    ExpectLocksFree(c);
    // Nothing changed since: a failure then starts no console.
    r = c.Run({"load", "5", "/dev/null", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(c.Calls(), 1);
}

TEST(ConsoleFollowUp, SendsUpdateThenLabelEachThroughItsOwnConsole) {
    struct Row {
        const char* name;
        std::string config;
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> inputs;
    } rows[] = {
        {"changed slot map",
         "storage resource = DiskVault-1\n",
         {"list"},
         ListOut({"A0001"}, 10),
         {UpdateInput("DiskVault-1")}},
        {"createvols, default pool",
         "storage resource = DiskVault-1\n",
         {"createvols", "0", "2"},
         "creating label 'DiskVault-1_0000_0000'\ncreating label 'DiskVault-1_0000_0001'\n"
         "Created 2 volume files on magazine 0\n",
         {UpdateInput("DiskVault-1"), LabelInput("DiskVault-1", "Scratch", "2-3")}},
        {"createvols, configured pool",
         "storage resource = DiskVault-1\ndefault pool = Offsite\n",
         {"createvols", "0", "1"},
         "creating label 'DiskVault-1_0000_0000'\nCreated 1 volume files on magazine 0\n",
         {UpdateInput("DiskVault-1"), LabelInput("DiskVault-1", "Offsite", "2")}},
        {"createvols, --pool",
         "storage resource = DiskVault-1\ndefault pool = Offsite\n",
         {"createvols", "0", "1", "--pool", "Monthly"},
         "creating label 'DiskVault-1_0000_0000'\nCreated 1 volume files on magazine 0\n",
         {UpdateInput("DiskVault-1"), LabelInput("DiskVault-1", "Monthly", "2")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliChanger c;
        c.AddMagazine("mag0", {"A0001"});
        c.extra_config = row.config;
        c.StandIn(QUIET_CONSOLE);
        RunResult r = c.Run(row.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The console's replies only go to the log.
        EXPECT_EQ(r.out, row.out);
        ASSERT_EQ(c.Calls(), static_cast<int>(row.inputs.size()));
        for (size_t i = 0; i < row.inputs.size(); ++i)
            EXPECT_EQ(c.Call(i + 1, "stdin"), row.inputs[i]) << "console call " << i + 1;
        std::vector<std::string> lines = c.Log();
        int update_ok = LineIndex(lines, "bconsole update slots command success");
        EXPECT_GE(update_ok, 0);
        EXPECT_TRUE(Contains(ReadFile(c.log),
                             "bconsole output:\nCatalog record for Volume \"A0001\" is up to "
                             "date.\nconsole reply 1\n"));
        if (row.inputs.size() == 2) {
            EXPECT_NE(c.Call(1, "pid"), c.Call(2, "pid")) << "one console process per command";
            EXPECT_GT(LineIndex(lines, "bconsole label barcodes command success"), update_ok);
        }
        ExpectLocksFree(c);
    }
}

TEST(ConsoleFollowUp, ConsoleOnlyWhenSomethingIsNeeded) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn(QUIET_CONSOLE);
    ASSERT_EQ(c.Run({"list"}).status, 0);
    ASSERT_EQ(c.Calls(), 1);
    EXPECT_EQ(c.Call(1, "stdin"), UpdateInput("trovadex"));

    struct Step {
        std::vector<std::string> args;
        std::string out;
        bool console;
    } steps[] = {
        {{"list"}, ListOut({"A0001"}, 10), false},
        {{"slots"}, "10\n", false},
        {{"refresh"}, "", false},
        {{"refresh", "--force"}, "", true},
    };
    for (const Step& s : steps) {
        std::string name = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
        SCOPED_TRACE(name);
        c.ClearLog();
        int before = c.Calls();
        RunResult r = c.Run(s.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(c.Calls(), before + (s.console ? 1 : 0));
        EXPECT_EQ(LineIndex(c.Log(), "running '") >= 0, s.console);
        ExpectLocksFree(c);
    }
    EXPECT_EQ(c.Call(2, "stdin"), UpdateInput("trovadex"));
}

TEST(ConsoleFollowUp, FailingConsoleIsOnlyLogged) {
    struct Row {
        const char* name;
        std::string body;     // stand-in body; empty: the console path names no program
        std::string failure;  // the log line of the failing step
    } rows[] = {
        {"exits 3", "exit 3", "bconsole: exited with rc=3"},
        {"killed", "kill -9 $$", "abnormal exit of bconsole process"},
        {"no program", "", "bconsole: exited with rc=127"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliChanger c;
        c.AddMagazine("mag0", {"A0001"});
        if (row.body.empty()) {
            c.console = c.tmp / "no-such-bconsole";
        } else {
            c.StandIn(row.body);
        }
        RunResult r = c.Run({"list"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, ListOut({"A0001"}, 10));
        std::vector<std::string> lines = c.Log();
        EXPECT_EQ(c.Calls(), row.body.empty() ? 0 : 1);
        EXPECT_TRUE(HasLine(lines, row.failure)) << ReadFile(c.log);
        EXPECT_TRUE(HasLine(lines, "WARNING! 'update slots' needed in bconsole"));
        EXPECT_EQ(LineIndex(lines, "bconsole update slots command success"), -1);
        ExpectLocksFree(c);
    }
}

// What the console said about a failure is in the log at the default level 3, beside the
// warning, also when it said it on its standard error; a refusal by the director is a failure
// even though the console exits 0.
TEST(ConsoleFollowUp, RefusalIsLoggedWithTheConsolesWordsAtTheDefaultLevel) {
    struct Row {
        const char* name;
        std::string update_answer, label_answer;  // stand-in bodies per command
        std::vector<std::string> logged;          // besides the two warnings
    } rows[] = {
        {"console rejects its command line",
         "echo 'The following argument was not expected: -x' >&2; exit 41",
         "echo 'The following argument was not expected: -x' >&2; exit 41",
         {"bconsole: exited with rc=41",
          "bconsole output:\nThe following argument was not expected: -x\n"}},
        {"director carries out nothing",
         "echo 'No Volumes found to label, or no barcodes.'",
         "echo 'Select Drive:'; echo 'Expected a positive integer, got: yes'",
         {"bconsole: the director did not carry out 'update slots storage=\"trovadex\" "
          "drive=\"0\"'",
          "bconsole output:\nNo Volumes found to label, or no barcodes.\n",
          "bconsole: the director did not carry out 'label storage=\"trovadex\" "
          "pool=\"Scratch\" drive=\"0\" slots=2 barcodes' for 1 volumes, from "
          "trovadex_0000_0000",
          "bconsole output:\nSelect Drive:\nExpected a positive integer, got: yes\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliChanger c;
        c.AddMagazine("mag0", {"A0001"});
        c.extra_config = "log level = 3\n";
        c.StandIn("case \"$(cat \"$D/stdin.$n\")\" in\nupdate*) " + row.update_answer +
                  " ;;\nlabel*) " + row.label_answer + " ;;\nesac");
        RunResult r = c.Run({"createvols", "0", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The administrator is told what is still owed to Bacula.
        EXPECT_EQ(r.err.rfind("WARNING! these console commands did not reach Bacula", 0), 0u)
            << r.err;
        EXPECT_EQ(c.Calls(), 2);
        std::string log = ReadFile(c.log);
        std::vector<std::string> lines = c.Log();
        EXPECT_TRUE(HasLine(lines, "WARNING! 'update slots' needed in bconsole")) << log;
        EXPECT_TRUE(HasLine(lines, "WARNING! 'label barcodes' needed in bconsole")) << log;
        for (const std::string& text : row.logged)
            EXPECT_TRUE(Contains(log, text)) << text << "\n" << log;
        EXPECT_FALSE(Contains(log, "command success")) << log;
        ExpectLocksFree(c);
    }
}

TEST(ConsoleNesting, RunDuringAnotherFollowUpSendsNothing) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn(QUIET_CONSOLE);
    // The test process holds the console lock, as another run's follow-up would.
    HeldLock held(c.ConsoleLock());
    ASSERT_TRUE(held.held());
    struct Step {
        std::vector<std::string> args;
        std::string out;
    } steps[] = {{{"list"}, ListOut({"A0001"}, 10)}, {{"refresh", "--force"}, ""}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args[0]);
        c.ClearLog();
        RunResult r = c.Run(s.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(c.Calls(), 0);
        std::vector<std::string> lines = c.Log();
        EXPECT_TRUE(HasLine(lines, "invoked from bconsole - skipping further bconsole commands"));
        EXPECT_EQ(LineIndex(lines, "running '"), -1);
        // The console lock still belongs to its holder.
        EXPECT_EQ(LockValue(c.ConsoleLock()), 0);
        EXPECT_EQ(LockValue(c.CommandLock()), 1);
    }
    held.Release();
    EXPECT_EQ(c.Run({"refresh", "--force"}).status, 0);
    EXPECT_EQ(c.Calls(), 1);
    ExpectLocksFree(c);
}

TEST(ConsoleNesting, ConsoleStartsARunLikeTheStorageDaemon) {
    CliChanger c;
    const std::string mag = c.AddMagazine("mag0", {"A0001"});
    // A volume appears before the inner run: that run finds the slot map changed, yet must
    // leave telling Bacula to the follow-up in progress, which sends one more update slots
    // before it lets go (its inner run then finds nothing new). "timeout" keeps a run that
    // cannot get the command lock from stalling the test.
    c.StandIn(
        ": > '" + mag + "/A0002'\ntimeout 30 '" + TROVADEX_BIN + "' '" + c.cfg +
        "' list > \"$D/inner.out.$n\" 2> \"$D/inner.err.$n\"\necho $? > \"$D/inner.rc.$n\"\n" +
        ANSWER);
    RunResult r = c.Run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ListOut({"A0001"}, 10));
    ASSERT_EQ(c.Calls(), 2) << "the inner run starts no console; the outer one sends its update";
    EXPECT_EQ(c.Call(1, "inner.rc"), "0\n");
    EXPECT_EQ(c.Call(1, "inner.err"), "");
    EXPECT_EQ(c.Call(1, "inner.out"), ListOut({"A0001", "A0002"}, 10));
    std::vector<std::string> lines = c.Log();
    EXPECT_EQ(CountLines(lines, "==== preforming LIST command"), 3);
    int skipped = LineIndex(lines, "invoked from bconsole - skipping further bconsole commands");
    EXPECT_GE(skipped, 0);
    // The outer run goes on only after the console, and so the inner run, has finished.
    EXPECT_GT(LineIndex(lines, "bconsole update slots command success"), skipped);
    EXPECT_EQ(CountLines(lines, "bconsole update slots command success"), 2);
    EXPECT_FALSE(FileExists(c.tmp / "work/console_pending"));
    ExpectLocksFree(c);
}

// A storage daemon command hit by SIGTERM just after it forked its background follow-up: the
// locks are the child's by then, so the run's handler must not release them under it.
TEST(ConsoleSignals, TerminatedAtTheHandOverLeavesTheMutexesToTheChild) {
#ifdef TROVADEX_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime must be the first library, before a preloaded one";
#endif
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn("timeout 30 '" + std::string(TROVADEX_BIN) + "' '" + c.cfg +
              "' list > \"$D/inner.out.$n\" 2> \"$D/inner.err.$n\"\n" + ANSWER);
    c.WriteConfig();
    RunOptions opt;
    opt.env = {"LD_PRELOAD=" SIGTERM_AFTER_FORK_LIB, "TROVADEX_SIGTERM_AFTER_FORK=1"};
    RunResult r = RunTrovadex({c.cfg, "list"}, opt);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    c.WaitForFollowUp();
    ASSERT_EQ(c.Calls(), 1);
    EXPECT_TRUE(HasLine(c.Log(), "invoked from bconsole - skipping further bconsole commands"))
        << "the inner run got the console lock while the follow-up held it";
    EXPECT_TRUE(HasLine(c.Log(), "bconsole update slots command success"));
    ExpectLocksFree(c);
}

// A SIGTERM that reaches the console's process before it has started the console: the run's
// handler must not run there, where it would release the locks that the run still holds.
TEST(ConsoleSignals, TerminatedConsoleBeforeItsStartLeavesTheRunsMutexes) {
#ifdef TROVADEX_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime must be the first library, before a preloaded one";
#endif
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn(QUIET_CONSOLE);
    c.WriteConfig();
    RunOptions opt;
    opt.env = {"LD_PRELOAD=" SIGTERM_AFTER_FORK_LIB, "TROVADEX_SIGTERM_AFTER_FORK=child"};
    RunResult r = RunTrovadex({c.cfg, "refresh", "--force"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.Calls(), 0);
    EXPECT_TRUE(HasLine(c.Log(), "abnormal exit of bconsole process"));
    EXPECT_TRUE(HasLine(c.Log(), "WARNING! 'update slots' needed in bconsole"));
    // Neither lock is left held by the run or its children.
    ExpectLocksFree(c);
}

// Descriptors of the test process that any child inherits: number and target. A run passes
// them on untouched, so they are not its leaks.
std::map<int, std::string> InheritableDescriptors() {
    std::map<int, std::string> fds;
    for (const std::string& name : ListDir("/proc/self/fd")) {
        int fd = std::stoi(name);
        int flags = fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC))
            fds[fd] = ReadLink("/proc/self/fd/" + name);
    }
    return fds;
}

// The console sees only its three standard streams, two of them fresh pipes, besides the
// shell's own descriptor of the script and what the test process itself passes on.
void ExpectOnlyStandardStreams(const std::string& listing, const std::string& script,
                               const std::map<int, std::string>& inherited) {
    static const std::regex entry(R"(\s([0-9]+) -> (.*)$)");
    std::map<int, std::string> open;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, entry))
            open[std::stoi(m[1])] = m[2];
    }
    ASSERT_TRUE(open.count(0) && open.count(1) && open.count(2)) << listing;
    EXPECT_EQ(open[0].compare(0, 5, "pipe:"), 0) << open[0];
    EXPECT_EQ(open[1].compare(0, 5, "pipe:"), 0) << open[1];
    EXPECT_NE(open[0], open[1]);
    for (const auto& fd : open) {
        if (fd.first <= 2 || fd.second == script)
            continue;
        auto it = inherited.find(fd.first);
        if (it != inherited.end() && it->second == fd.second)
            continue;
        ADD_FAILURE() << "console inherited descriptor " << fd.first << " -> " << fd.second;
    }
}

// The storage daemon ends a changer call that takes too long with SIGTERM. The run releases
// exactly the locks it holds: here the console lock, while it waits for the command lock
// that the test itself holds.
TEST(ConsoleSignals, TerminatedRunReleasesWhatItHolds) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn(std::string("touch \"$D/started\"; while [ ! -e \"$D/go\" ]; do sleep 0.05; done\n") +
              ANSWER);
    c.WriteConfig();
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(TROVADEX_BIN, TROVADEX_BIN, c.cfg.c_str(), "refresh", "--force", (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // While the console runs, take the command lock that the run has handed over.
    for (int i = 0; i < 3000 && !FileExists(c.calls + "/started"); ++i)
        usleep(10 * 1000);
    HeldLock cmd(c.CommandLock(), true);
    ASSERT_TRUE(cmd.held());
    c.Go();
    for (int i = 0; i < 300 && !HasLine(c.Log(), "bconsole update slots command success"); ++i)
        usleep(10 * 1000);
    usleep(200 * 1000);
    EXPECT_EQ(LockValue(c.ConsoleLock()), 0);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_EQ(LockValue(c.ConsoleLock()), 1);
    EXPECT_EQ(LockValue(c.CommandLock()), 0) << "released a lock the run did not hold";
    cmd.Release();
    ExpectLocksFree(c);
}

TEST(ConsoleLeaks, ConsoleGetsOnlyItsStandardStreams) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    WriteFile(c.tmp / "bconsole.conf", "Director {\n}\n");
    c.extra_config = "bconsole config = " + c.tmp / "bconsole.conf" + "\n";
    c.StandIn(QUIET_CONSOLE);
    std::map<int, std::string> inherited = InheritableDescriptors();
    // Two consoles: the second must not get the first one's pipe ends either.
    RunResult r = c.Run({"createvols", "0", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(c.Calls(), 2);
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("console call " + std::to_string(n));
        ExpectOnlyStandardStreams(c.Call(n, "fd"), c.console, inherited);
    }
}

// What an operator is told on standard error when the follow-up of a createvols of the volumes in
// slots waits.
std::string OwedMessage(const std::string& why, const std::string& slots) {
    return "WARNING! " + why +
           "; trovadex sends them later. To send them now, run in bconsole:\n"
           "  update slots storage=\"trovadex\" drive=\"0\"\n"
           "  label storage=\"trovadex\" pool=\"Scratch\" drive=\"0\" slots=" +
           slots + " barcodes\n";
}

// The record in path with the times of its commands as "T", or "<absent>".
std::string Record(const std::string& path) {
    if (!FileExists(path))
        return "<absent>";
    std::istringstream in(ReadFile(path));
    std::string text;
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        size_t end = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (tab != std::string::npos && line.find_first_not_of("0123456789", tab + 1) == end &&
            end != tab + 1)
            line = line.substr(0, tab) + "\tT" + (end == std::string::npos ? "" : line.substr(end));
        text += line + "\n";
    }
    return text;
}

const std::string HEADER = "trovadex console_pending 2\n";

// An independent run that finds the console busy leaves its commands in the work directory;
// the next run that gets the console sends them, with its own, and the record goes.
TEST(ConsolePending, BusyConsoleLeavesTheCommandsForTheNextRun) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn(QUIET_CONSOLE);
    const std::string pending = c.tmp / "work/console_pending";
    {
        HeldLock held(c.ConsoleLock());
        ASSERT_TRUE(held.held());
        RunResult r = c.Run({"createvols", "0", "2", "-l", "B"});
        EXPECT_EQ(r.status, 0);
        // What the storage daemon or a script parses stays as it was.
        EXPECT_EQ(r.out,
                  "creating label 'B0000'\ncreating label 'B0001'\nCreated 2 volume files on "
                  "magazine 0\n");
        EXPECT_EQ(r.err, OwedMessage("the console is busy with another run's commands, so these "
                                     "wait",
                                     "2-3"));
        EXPECT_EQ(c.Calls(), 0);
        // The label names its volumes, which the slots of the next runs may not hold.
        EXPECT_EQ(Record(pending), HEADER + "update\tT\nlabel\tT\tScratch\tB0000\tB0001\n");
        EXPECT_EQ(FileMode(pending), 0640);
        // A storage daemon command in the meantime adds nothing and says nothing.
        r = c.Run({"loaded", "0", "/dev/null", "0"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Record(pending), HEADER + "update\tT\nlabel\tT\tScratch\tB0000\tB0001\n");
    }
    RunResult r = c.Run({"loaded", "0", "/dev/null", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(c.Calls(), 2);
    EXPECT_EQ(c.Call(1, "stdin"), UpdateInput("trovadex"));
    EXPECT_EQ(c.Call(2, "stdin"), LabelInput("trovadex", "Scratch", "2-3"));
    EXPECT_FALSE(FileExists(pending));
    // Sent once: the next run has nothing to send.
    c.Run({"list"});
    EXPECT_EQ(c.Calls(), 2);
    ExpectLocksFree(c);
}

// A createvols run while another run's console works: its commands are sent by that run before it
// lets go of the console, not left for whenever the next run comes.
TEST(ConsolePending, HolderSendsWhatAnotherRunLeftBeforeItLetsGo) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.extra_config = "default pool = Fresh\n";
    c.StandIn("[ $n = 1 ] && '" + std::string(TROVADEX_BIN) + "' '" + c.cfg +
              "' createvols 0 1 -l C > \"$D/inner.out\" 2> \"$D/inner.err\"\n" + ANSWER);
    RunResult r = c.Run({"refresh", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(c.calls + "/inner.out"),
              "creating label 'C0000'\nCreated 1 volume files on magazine 0\n");
    EXPECT_TRUE(Contains(ReadFile(c.calls + "/inner.err"), "the console is busy"));
    ASSERT_EQ(c.Calls(), 3);
    EXPECT_EQ(c.Call(1, "stdin"), UpdateInput("trovadex"));
    EXPECT_EQ(c.Call(2, "stdin"), UpdateInput("trovadex"));
    EXPECT_EQ(c.Call(3, "stdin"), LabelInput("trovadex", "Fresh", "2"));
    EXPECT_FALSE(FileExists(c.tmp / "work/console_pending"));
    std::vector<std::string> lines = c.Log();
    EXPECT_TRUE(HasLine(lines, "sending the console commands that another run recorded"));
    ExpectLocksFree(c);
}

// A console that fails keeps the commands owed: the administrator is told, and the next run
// that reaches the console sends them.
TEST(ConsolePending, FailedCommandsAreSentByALaterRun) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn("[ $n -le 2 ] && exit 3; " + std::string(QUIET_CONSOLE));
    RunResult r = c.Run({"createvols", "0", "1", "-l", "D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "creating label 'D0000'\nCreated 1 volume files on magazine 0\n");
    EXPECT_EQ(r.err, OwedMessage("these console commands did not reach Bacula", "2"));
    EXPECT_EQ(Record(c.tmp / "work/console_pending"),
              HEADER + "update\tT\nlabel\tT\tScratch\tD0000\n");
    r = c.Run({"listmags"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(c.Calls(), 4);
    EXPECT_EQ(c.Call(3, "stdin"), UpdateInput("trovadex"));
    EXPECT_EQ(c.Call(4, "stdin"), LabelInput("trovadex", "Scratch", "2"));
    EXPECT_FALSE(FileExists(c.tmp / "work/console_pending"));
    ExpectLocksFree(c);
}

// A damaged record is dropped with a warning instead of sending anything made up.
TEST(ConsolePending, DamagedRecordIsDeleted) {
    for (const char* content :
         {"", "2\n", "1\t\n", "x\tScratch\n", "1\tpbad\"pool\n", "1\tScratch\n", "0\tonot a name\n",
          "1\tpScratch\nextra\n", "trovadex console_pending 2\nupdate\n",
          "trovadex console_pending 2\nupdate\t-1\n", "trovadex console_pending 2\nupdate\t1",
          "trovadex console_pending 2\nlabel\t1\tbad\"pool\tV1\n",
          "trovadex console_pending 2\nlabel\t1\tP\tnot a name\n",
          "trovadex console_pending 2\nrelease\t1\t1024\n", "trovadex console_pending 2\nout\t1\n",
          "trovadex console_pending 3\nupdate\t1\n"}) {
        SCOPED_TRACE(std::string("content '") + content + "'");
        CliChanger c;
        c.AddMagazine("mag0", {"A0001"});
        c.StandIn(QUIET_CONSOLE);
        ASSERT_EQ(c.Run({"list"}).status, 0);
        const int calls = c.Calls();
        WriteFile(c.tmp / "work/console_pending", content);
        RunResult r = c.Run({"list"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(c.Calls(), calls);
        EXPECT_TRUE(HasLine(c.Log(), "WARNING! console_pending file corrupt, deleting it"));
        EXPECT_FALSE(FileExists(c.tmp / "work/console_pending"));
    }
}

// A record that cannot be read is not damaged: it is left for a later run, and nothing is sent.
TEST(ConsolePending, UnreadableRecordIsKept) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.StandIn(QUIET_CONSOLE);
    ASSERT_EQ(c.Run({"list"}).status, 0);
    const int calls = c.Calls();
    // Opened, but every read of it fails (EISDIR).
    MakeDir(c.tmp / "work/console_pending");
    WriteFile(c.tmp / "work/console_pending/kept", "");
    RunResult r = c.Run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c.Calls(), calls);
    EXPECT_TRUE(HasLine(
        c.Log(), "ERROR! cannot read console_pending file (errno=" + std::to_string(EISDIR) + ")"))
        << c.LogText();
    EXPECT_FALSE(HasLine(c.Log(), "WARNING! console_pending file corrupt, deleting it"));
    EXPECT_TRUE(FileExists(c.tmp / "work/console_pending/kept"));
}

// With every magazine out, update slots finds no barcode and changes nothing: the run names the
// volumes that left to the director itself, and only those.
TEST(ConsolePending, DepartedVolumesAreMarkedOutWhenNoBarcodeIsLeft) {
    CliChanger c;
    const std::string mag = c.AddMagazine("mag0", {"A0001"});
    WriteFile(mag + "/A0002", "");
    WriteFile(mag + "/bad name", "");
    // The first call answers as Bacula does when the volume is updated; later calls fail.
    c.StandIn(std::string(ANSWER) +
              "case \"$(cat \"$D/stdin.$n\")\" in\n"
              "'update volume'*) [ $n -gt 3 ] && exit 3\n"
              "  echo 'New InChanger flag is: no'; echo 'New Slot is: 0'\n"
              "  echo 'New InChanger flag is: no'; echo 'New Slot is: 0' ;;\n"
              "esac");
    ASSERT_EQ(c.Run({"list"}).status, 0);
    ASSERT_EQ(c.Calls(), 1);
    const std::string away = c.tmp / "mag0.away";
    ASSERT_EQ(rename(mag.c_str(), away.c_str()), 0);
    RunResult r = c.Run({"refresh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(c.Calls(), 2);
    EXPECT_EQ(c.Call(2, "stdin"),
              "update volume=A0001 inchanger=no slot=0\nupdate volume=A0002 inchanger=no "
              "slot=0\n");
    EXPECT_TRUE(HasLine(c.Log(), "bconsole: 2 volumes marked out of the changer, from A0001"));
    // Told once: the next run, magazine still out, has nothing to send.
    c.Run({"refresh"});
    EXPECT_EQ(c.Calls(), 2);

    // The magazine comes back with one volume less and leaves again; this time the console
    // fails, the administrator is told, and a later run sends the command.
    ASSERT_EQ(rename(away.c_str(), mag.c_str()), 0);
    ASSERT_EQ(unlink((mag + "/A0002").c_str()), 0);
    ASSERT_EQ(c.Run({"refresh"}).status, 0);
    ASSERT_EQ(c.Calls(), 3);
    ASSERT_EQ(rename(mag.c_str(), away.c_str()), 0);
    r = c.Run({"refresh"});
    EXPECT_EQ(r.err,
              "WARNING! these console commands did not reach Bacula; trovadex sends them later. To "
              "send them now, run in bconsole:\n  update volume=A0001 inchanger=no slot=0\n");
    EXPECT_EQ(Record(c.tmp / "work/console_pending"), HEADER + "out\tT\tA0001\n");
    c.StandIn("echo 'New InChanger flag is: no'; echo 'New Slot is: 0'");
    r = c.Run({"loaded", "0", "/dev/null", "0"});
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(c.Calls(), 5);
    EXPECT_EQ(c.Call(5, "stdin"), "update volume=A0001 inchanger=no slot=0\n");
    EXPECT_FALSE(FileExists(c.tmp / "work/console_pending"));

    // A volume recorded as departed whose disk is back by the time the record is sent stays in
    // the changer: only update slots goes.
    WriteFile(c.tmp / "work/console_pending", "0\toA0001\n");
    ASSERT_EQ(rename(away.c_str(), mag.c_str()), 0);
    c.StandIn(QUIET_CONSOLE);
    r = c.Run({"refresh"});
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(c.Calls(), 6);
    EXPECT_EQ(c.Call(6, "stdin"), UpdateInput("trovadex"));
    EXPECT_FALSE(FileExists(c.tmp / "work/console_pending"));
    ExpectLocksFree(c);
}

// A stand-in console that answers a label with label_body (a shell command list, $D and $n as in
// StandIn) and carries out every other command.
std::string LabelAnswer(const std::string& label_body) {
    return "case \"$(cat \"$D/stdin.$n\")\" in\n"
           "update\\ slots*) echo 'Catalog record for Volume \"A0001\" is up to date.' ;;\n"
           "update\\ volume*) echo 'New Slot is: 0' ;;\n"
           "label*) " +
           label_body +
           " ;;\n"
           "release*) echo '3921 Device \"Drive-1\" (/w/1) already released.' ;;\n"
           "esac\n";
}

// The label of every slot, as records of earlier versions owe it.
std::string LabelAllInput(const std::string& pool) {
    return "label storage=\"trovadex\" pool=\"" + pool + "\" drive=\"0\" barcodes\nyes\n\n";
}

// Everything the stand-in read from call from on, in order.
std::vector<std::string> Inputs(const CliChanger& c, int from) {
    std::vector<std::string> inputs;
    for (int n = from; n <= c.Calls(); ++n)
        inputs.push_back(c.Call(n, "stdin"));
    return inputs;
}

// Magazine directory names and their volumes.
using Magazines = std::map<std::string, std::vector<std::string>>;

// A changer whose first run has told Bacula its slots, so that only what a test adds is sent.
struct SettledChanger {
    CliChanger c;
    std::string pending = c.tmp / "work/console_pending";

    explicit SettledChanger(const Magazines& mags) {
        for (const auto& m : mags)
            c.AddMagazine(m.first, m.second);
        c.StandIn(QUIET_CONSOLE);
        EXPECT_EQ(c.Run({"list"}).status, 0);
    }
};

// The one-line records of earlier versions are read: their labels name no volumes, so they go
// for every slot, after the labels that name theirs; an answer that knows every volume already
// ends them.
TEST(ConsoleOwed, RecordsOfEarlierVersionsAreRead) {
    // Every volume of the magazine is in the catalog already, as after the label of another run.
    const std::string exists =
        "for v in $(ls \"$D\"/../mag0); do\n"
        "  echo \"Media record for Slot 1 Volume \\\"$v\\\" already exists.\"; done";
    struct Row {
        const char* name;
        std::string record;
        std::vector<std::string> args;
        std::vector<std::string> inputs;
    } rows[] = {
        {"a label left behind", "0\tpInc-Pool\n", {"refresh"}, {LabelAllInput("Inc-Pool")}},
        {"update and label",
         "1\tpScratch\n",
         {"refresh"},
         {UpdateInput("trovadex"), LabelAllInput("Scratch")}},
        {"two labels and a volume out",
         "0\tpInc\tpFull\toGone-1\n",
         {"refresh"},
         {"update volume=Gone-1 inchanger=no slot=0\n", LabelAllInput("Inc"),
          LabelAllInput("Full")}},
        {"createvols after a label left behind",
         "0\tpInc-Pool\n",
         {"createvols", "0", "2", "-l", "W", "--pool", "Full"},
         {UpdateInput("trovadex"), LabelInput("trovadex", "Full", "2-3"),
          LabelAllInput("Inc-Pool")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SettledChanger s(Magazines{{"mag0", {"A0001"}}});
        s.c.StandIn(LabelAnswer(exists));
        WriteFile(s.pending, row.record);
        const int before = s.c.Calls();
        RunResult r = s.c.Run(row.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Inputs(s.c, before + 1), row.inputs);
        EXPECT_EQ(Record(s.pending), "<absent>");
        // Nothing is sent twice.
        s.c.Run({"refresh"});
        EXPECT_EQ(s.c.Calls(), before + static_cast<int>(row.inputs.size()));
    }
}

// An owed label names its volumes; it is sent for the slots they are in when it is sent, in the
// console's list syntax.
TEST(ConsoleOwed, LabelsAreSentForTheSlotsTheirVolumesHaveNow) {
    SettledChanger s(Magazines{{"mag0", {"A0001", "A0002", "A0003", "A0004", "A0005"}}});
    const std::string mag = s.c.magazines[0];
    const std::string record = HEADER + "label\t1000\tOffsite\tA0005\tA0002\tA0003\n";
    WriteFile(s.pending, record);
    ASSERT_EQ(s.c.Run({"refresh"}).status, 0);
    ASSERT_EQ(s.c.Calls(), 2);
    EXPECT_EQ(s.c.Call(2, "stdin"), LabelInput("trovadex", "Offsite", "2-3,5"));
    EXPECT_EQ(Record(s.pending), "<absent>");

    // Two volumes leave: the others move down, and the label follows them.
    ASSERT_EQ(unlink((mag + "/A0001").c_str()), 0);
    ASSERT_EQ(unlink((mag + "/A0003").c_str()), 0);
    WriteFile(s.pending, record);
    ASSERT_EQ(s.c.Run({"refresh"}).status, 0);
    ASSERT_EQ(s.c.Calls(), 4);
    EXPECT_EQ(s.c.Call(3, "stdin"), UpdateInput("trovadex"));
    EXPECT_EQ(s.c.Call(4, "stdin"), LabelInput("trovadex", "Offsite", "1,3"));
    EXPECT_TRUE(
        HasLine(s.c.Log(),
                "WARNING! dropped the 'label barcodes' into pool Offsite owed for 1 volumes "
                "no longer in the changer, from A0003: label them in bconsole once their "
                "disk is back"));
}

// A label is done for the volumes the director labelled now or finds in its catalog already;
// only the others stay owed.
TEST(ConsoleOwed, ALabelIsDoneForEveryVolumeTheDirectorKnows) {
    struct Row {
        const char* name;
        std::string answer;
        std::string record;  // afterwards
    } rows[] = {
        {"both labelled before",
         "echo 'Media record for Slot 2 Volume \"W0000\" already exists.'; "
         "echo 'Media record for Slot 3 Volume \"W0001\" already exists.'",
         "<absent>"},
        {"one labelled now, one before",
         "echo 'Catalog record for Volume \"W0001\", Slot 3 successfully created.'; "
         "echo 'Media record for Slot 2 Volume \"W0000\" already exists.'",
         "<absent>"},
        {"one labelled, one failed",
         "echo 'Catalog record for Volume \"W0000\", Slot 2  successfully created.'; "
         "echo 'Label command failed for Volume W0001.'",
         HEADER + "label\tT\tScratch\tW0001\n"},
        {"another volume labelled",
         "echo 'Catalog record for Volume \"A0001\", Slot 1  successfully created.'",
         HEADER + "label\tT\tScratch\tW0000\tW0001\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SettledChanger s(Magazines{{"mag0", {"A0001"}}});
        s.c.StandIn(LabelAnswer(row.answer));
        RunResult r = s.c.Run({"createvols", "0", "2", "-l", "W"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(s.c.Call(3, "stdin"), LabelInput("trovadex", "Scratch", "2-3"));
        EXPECT_EQ(Record(s.pending), row.record);
        EXPECT_EQ(r.err.empty(), row.record == "<absent>") << r.err;
    }
}

// A label whose volumes all left with their disk is dropped, with a warning, while the marks out
// of the changer owed for that disk stay until the director has them.
TEST(ConsoleOwed, LabelsOfDepartedVolumesGoButOutMarksStay) {
    SettledChanger s(Magazines{{"mag0", {"A0001"}}});
    s.c.StandIn("exit 3");
    WriteFile(s.pending, HEADER + "label\t1000\tInc\tGone-1\tGone-2\nout\t1000\tGone-1\tGone-2\n");
    RunResult r = s.c.Run({"refresh"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(s.c.Calls(), 2);
    EXPECT_EQ(s.c.Call(2, "stdin"),
              "update volume=Gone-1 inchanger=no slot=0\nupdate volume=Gone-2 inchanger=no "
              "slot=0\n");
    EXPECT_TRUE(HasLine(s.c.Log(),
                        "WARNING! dropped the 'label barcodes' into pool Inc owed for 2 volumes no "
                        "longer in the changer, from Gone-1: label them in bconsole once their "
                        "disk is back"));
    EXPECT_EQ(Record(s.pending), HEADER + "out\tT\tGone-1\tGone-2\n");
}

// Past the bounds on owed labels the oldest goes, with an ERROR line; the newest is kept.
TEST(ConsoleOwed, OwedLabelsAreBounded) {
    std::string many_labels = HEADER;
    for (int i = 0; i < 64; ++i)
        many_labels += "label\t" + std::to_string(2000 - i) + "\tP" + std::to_string(i) + "\tV" +
                       std::to_string(i) + "\n";
    std::string many_volumes = HEADER + "label\t1000\tBig";
    for (int i = 0; i < 4096; ++i)
        many_volumes += "\tV" + std::to_string(i);
    many_volumes += "\n";
    struct Row {
        const char* name;
        std::string record;
        std::string dropped;  // the ERROR line
        size_t labels;        // label lines afterwards
    } rows[] = {
        {"64 labels", many_labels,
         "ERROR! too many 'label barcodes' waiting for the console; dropped the oldest, into pool "
         "P63 for 1 volumes from V63",
         64},
        {"4096 volumes", many_volumes,
         "ERROR! too many 'label barcodes' waiting for the console; dropped the oldest, into pool "
         "Big for 4096 volumes from V0",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SettledChanger s(Magazines{{"mag0", {"A0001"}}});
        WriteFile(s.pending, row.record);
        HeldLock held(s.c.ConsoleLock());
        ASSERT_TRUE(held.held());
        RunResult r = s.c.Run({"createvols", "0", "1", "-l", "N"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(HasLine(s.c.Log(), row.dropped)) << ReadFile(s.c.log);
        std::string record = ReadFile(s.pending);
        EXPECT_TRUE(Contains(record, "\tScratch\tN0000\n"));
        size_t labels = 0;
        for (size_t pos = 0; (pos = record.find("\nlabel\t", pos)) != std::string::npos; ++pos)
            ++labels;
        EXPECT_EQ(labels, row.labels);
    }
}

// A run that finds a drive's volume gone with its disk empties the drive and has the storage
// daemon release it, so that one which keeps the drive's slot in memory forgets it; a release
// that does not get through stays owed like the other commands.
TEST(ConsoleOwed, DriveEmptiedForADepartedVolumeIsReleased) {
    SettledChanger s(Magazines{{"mag0", {"A0001"}}, {"mag1", {"B0001"}}});
    const std::string mag = s.c.magazines[0];
    ASSERT_EQ(s.c.Api("load", "1", "1").status, 0);
    const std::string away = mag + ".away";
    ASSERT_EQ(rename(mag.c_str(), away.c_str()), 0);
    const int before = s.c.Calls();
    {
        HeldLock held(s.c.ConsoleLock());
        ASSERT_TRUE(held.held());
        RunResult r = s.c.Api("loaded", "0", "1");
        EXPECT_EQ(r.out, "0\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Record(s.pending), HEADER + "update\tT\nrelease\tT\t1\n");
    }
    RunResult r = s.c.Run({"refresh"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Inputs(s.c, before + 1),
              (std::vector<std::string>{UpdateInput("trovadex"),
                                        "release storage=\"trovadex\" drive=\"1\" slot=0\n"}));
    EXPECT_TRUE(HasLine(s.c.Log(), "bconsole release of drive 1 command success"));
    EXPECT_EQ(Record(s.pending), "<absent>");

    // The disk comes back and leaves again with its volume loaded; the storage daemon does not
    // know the drive, so the release stays owed, and the administrator is told.
    ASSERT_EQ(rename(away.c_str(), mag.c_str()), 0);
    ASSERT_EQ(s.c.Run({"refresh"}).status, 0);
    ASSERT_EQ(s.c.Api("load", "1", "1").status, 0);
    ASSERT_EQ(rename(mag.c_str(), away.c_str()), 0);
    s.c.StandIn(
        "case \"$(cat \"$D/stdin.$n\")\" in\n"
        "update*) echo 'Catalog record for Volume \"B0001\" is up to date.' ;;\n"
        "release*) echo '3999 Device \"Drive-1\" not found or could not be opened.' ;;\nesac");
    r = s.c.Run({"refresh"});
    EXPECT_EQ(
        r.err,
        "WARNING! these console commands did not reach Bacula; trovadex sends them later. To "
        "send them now, run in bconsole:\n  release storage=\"trovadex\" drive=\"1\" slot=0\n");
    EXPECT_TRUE(HasLine(s.c.Log(),
                        "WARNING! 'release storage=\"trovadex\" drive=\"1\" slot=0' needed in "
                        "bconsole"));
    EXPECT_EQ(Record(s.pending), HEADER + "release\tT\t1\n");
    ExpectLocksFree(s.c);
}

// A descriptor the run itself inherited, such as an administrator's shell's, stays with the run:
// the console of a foreground follow-up and that of a background one get their three streams.
TEST(ConsoleLeaks, DescriptorsTheRunInheritedAreNotPassedOn) {
    CliChanger c;
    const std::string mag = c.AddMagazine("mag0", {"A0001"});
    c.StandIn(QUIET_CONSOLE);
    int fd = open((c.tmp / "shell-descriptor").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 7), 7);
    close(fd);
    RunResult foreground = c.Run({"refresh", "--force"});
    // A new volume: the storage daemon's list finds the slot map changed.
    WriteFile(mag + "/A0002", "");
    RunResult background = c.Run({"list"});
    close(7);
    EXPECT_EQ(foreground.status, 0) << foreground.err;
    EXPECT_EQ(background.status, 0) << background.err;
    ASSERT_EQ(c.Calls(), 2);
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("console call " + std::to_string(n));
        ExpectOnlyStandardStreams(c.Call(n, "fd"), c.console, {});
    }
}

// A run as root, such as an administrator's createvols, reaches the console with the user's
// groups as the storage daemon has them: the configured group, and the user's own primary
// group (which opens a root:bacula bconsole.conf), and with HOME, USER and LOGNAME of the user.
TEST(ConsoleUser, RunAsRootReachesTheConsoleAsTheConfiguredUser) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    struct group* tape = getgrnam("tape");
    if (tape == nullptr)
        GTEST_SKIP() << "no group tape";
    const gid_t tape_gid = tape->gr_gid;
    CliChanger c;
    c.AddMagazine("mag0", {"A0001"});
    c.user = "nobody";
    c.group = "tape";
    c.StandIn(
        "id -u > \"$D/uid.$n\"; id -g > \"$D/gid.$n\"; id -G > \"$D/groups.$n\"\n"
        "printf '%s:%s:%s' \"$HOME\" \"$USER\" \"$LOGNAME\" > \"$D/env.$n\"");
    c.WriteConfig();
    changertest::ChownTree(c.tmp.path(), uid, gid);
    RunResult r = RunTrovadex({c.cfg, "refresh", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(c.Calls(), 1);
    EXPECT_EQ(c.Call(1, "uid"), std::to_string(uid) + "\n");
    EXPECT_EQ(c.Call(1, "gid"), std::to_string(tape_gid) + "\n");
    std::istringstream in(c.Call(1, "groups"));
    std::vector<gid_t> groups;
    for (gid_t g; in >> g;)
        groups.push_back(g);
    EXPECT_NE(std::find(groups.begin(), groups.end(), gid), groups.end()) << "nobody's own group";
    EXPECT_NE(std::find(groups.begin(), groups.end(), tape_gid), groups.end());
    EXPECT_EQ(std::find(groups.begin(), groups.end(), 0), groups.end()) << "root's group";
    EXPECT_EQ(c.Call(1, "env"), std::string(getpwnam("nobody")->pw_dir) + ":nobody:nobody");
}

// At the log level the README recommends the log says what changed (a drive loaded, a magazine
// gone, what Bacula was told), and none of the state that every run restores and saves.
TEST(ConsoleFollowUp, NoticeLevelLogsChangesWithoutPerRunBookkeeping) {
    CliChanger c;
    const std::string mag0 = c.AddMagazine("mag0", {"A0001"});
    const std::string mag1 = c.AddMagazine("mag1", {"B0001"});
    c.extra_config = "log level = 5\n";
    c.StandIn(std::string(ANSWER) +
              "case \"$(cat \"$D/stdin.$n\")\" in\n"
              "'update volume'*) echo 'New InChanger flag is: no'; echo 'New Slot is: 0' ;;\n"
              "esac");
    ASSERT_EQ(c.Run({"refresh"}).status, 0);
    c.ClearLog();
    for (const char* cmd : {"loaded", "load", "loaded", "list"})
        ASSERT_EQ(c.Api(cmd, "2", "0").status, 0) << cmd;
    EXPECT_EQ(c.Log(), (std::vector<std::string>{"loaded drive 0 from slot 2 (B0001)"}));

    c.ClearLog();
    ASSERT_EQ(rename(mag1.c_str(), (mag1 + ".away").c_str()), 0);
    ASSERT_EQ(c.Run({"refresh"}).status, 0);
    std::vector<std::string> log = c.Log();
    ASSERT_EQ(log.size(), 5u) << c.LogText();
    EXPECT_EQ(log[0].rfind("WARNING! magazine 1 is no longer mounted: ", 0), 0u) << log[0];
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
              (std::vector<std::string>{
                  "update slots needed. magazine 1 no longer mounted; previous: 1 volumes in "
                  "slots 2-2",
                  "volume B0001 no longer available, unloading drive 0",
                  "bconsole update slots command success",
                  "bconsole release of drive 0 command success"}));

    c.ClearLog();
    ASSERT_EQ(rename(mag0.c_str(), (mag0 + ".away").c_str()), 0);
    ASSERT_EQ(c.Run({"refresh"}).status, 0);
    log = c.Log();
    ASSERT_EQ(log.size(), 3u) << c.LogText();
    EXPECT_EQ(log[2], "bconsole: 1 volumes marked out of the changer, from A0001");
}

}  // namespace
