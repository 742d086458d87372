// SPDX-License-Identifier: GPL-3.0-or-later
#include "bconsole.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "changerconfig.h"
#include "loghandler.h"
#include "testsupport.h"

// Names a console result in a failure message.
void PrintTo(const ConsoleResult& r, std::ostream* os) {
    // The table is indexed by the numeric value of the outcome, so its order has to follow the
    // enumerators of ConsoleOutcome, and a new outcome needs a name here or the index runs past
    // the end. The function stands in the global namespace, beside ConsoleResult, because gtest
    // finds PrintTo by argument-dependent lookup and would miss it in the unnamed namespace.
    static const char* const names[] = {"done", "failed", "killed", "exited", "refused"};
    *os << names[static_cast<int>(r.outcome)] << " " << r.code;
}

namespace {

// Both time limits, the one on sending the command and the one on output and exit, end in this
// same result. Only the log line tells them apart, so the tests check that line as well.
const ConsoleResult TIMED_OUT = {ConsoleOutcome::kFailed, ETIMEDOUT};

using testsupport::Contains;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const char* const UPDATE_CMD = "update slots storage=\"diskvault-1\" drive=\"0\"\n";
// The command line is followed by its answers on the same input: "yes" for the director's question
// whether to label the volumes, then an empty line. The comparison covers these bytes too.
const char* const LABEL_CMD =
    "label storage=\"diskvault-1\" pool=\"Offsite\" drive=\"0\" barcodes\nyes\n\n";

// The stand-in's answer, in Bacula's words, to the command it read: the director carried it out.
const char* const ANSWER =
    "case \"$(cat \"$D/stdin.$n\")\" in\n"
    "update*) echo 'Catalog record for Volume \"A0001\" is up to date.' ;;\n"
    "label*) echo 'Catalog record for Volume \"A0001\", Slot 1  successfully created.' ;;\n"
    "esac\n";

// A configuration whose console is a stand-in in a temporary directory, and the log at a file at
// level 7; the settings and the log are put back afterwards.
class BconsoleTest : public ::testing::Test {
protected:
    // The globals are saved before the assertion that can end SetUp early. gtest runs TearDown
    // even then, and it would otherwise put back the zeros the members start with.
    void SetUp() override {
        saved_input_ = bconsole_input_timeout;
        saved_output_ = bconsole_output_timeout;
        saved_level_ = vlog.level();
        // The run ignores SIGPIPE, so a console that has gone makes the write fail with EPIPE.
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        log_ = fopen((dir_ / "log").c_str(), "w");
        ASSERT_NE(log_, nullptr);
        vlog.OpenLog(log_, 7);
        // Only the name is set here. The file comes into being when a test calls StandIn, which
        // writes to whatever conf.bconsole names at that moment.
        conf.bconsole = dir_ / "bconsole";
        conf.bconsole_config = "";
        conf.storage_name = "diskvault-1";
    }
    void TearDown() override {
        // The global log must stop using log_ before the file is closed, or the next message would
        // go to a closed stream. log_ is null when SetUp could not open the file.
        vlog.OpenLog(stderr, saved_level_);
        if (log_)
            fclose(log_);
        signal(SIGPIPE, saved_pipe_);
        bconsole_input_timeout = saved_input_;
        bconsole_output_timeout = saved_output_;
    }

    // Writes the stand-in: it records its arguments of call N to argv.N in record_dir (by
    // default the test's directory), one per line, and its pid to pid.N, then runs body, in
    // which $D is that directory and $n the call number.
    void StandIn(const std::string& body, const std::string& record_dir = "") {
        // The script picks the first N without an argv.N file, so numbering runs on across calls
        // and across rewrites of the script while record_dir stays the same. The first line of
        // argv.N is the program path itself. The pid written is that of the shell, which "exec" in
        // a body keeps, so pid.N still names the process after "exec sleep 30". The directory sits
        // in single quotes and so must not contain one.
        WriteFile(conf.bconsole,
                  "#!/bin/sh\nD='" + (record_dir.empty() ? dir_.path() : record_dir) +
                      "'\nn=1\nwhile [ -e \"$D/argv.$n\" ]; do n=$((n+1)); done\n"
                      "printf '%s\\n' \"$0\" \"$@\" > \"$D/argv.$n\"\necho $$ > \"$D/pid.$n\"\n" +
                      body + "\n",
                  0755);
    }
    // cat ends only at end of file, so a body that starts with this goes on only after the run has
    // closed its end of the console's input. The shell expands $D and $n, not C++.
    static std::string RecordStdin() { return "cat > \"$D/stdin.$n\"\n"; }

    // Returns everything logged since SetUp. The rows of a table share this one file, so a text
    // found here may stem from an earlier row, and a text that must be absent has to be absent for
    // the earlier rows too.
    std::string Log() const { return ReadFile(dir_ / "log"); }
    // Reads record N, counted from 1, of the kind named by what: "argv", "stdin" or "pid". The
    // stdin record exists only when the body included RecordStdin.
    std::string Call(int n, const char* what) const {
        return ReadFile(dir_ / (std::string(what) + "." + std::to_string(n)));
    }
    // The number of calls recorded in record_dir (by default the test's directory).
    int Calls(const std::string& record_dir = "") const {
        std::string d = record_dir.empty() ? dir_.path() : record_dir;
        int n = 0;
        // Counts up from argv.1 and stops at the first gap, the same walk the script makes to
        // choose its number: with argv.1 and argv.2 present the result is 2, and the next call
        // becomes 3.
        while (FileExists(d + "/argv." + std::to_string(n + 1))) {
            ++n;
        }
        return n;
    }

    TempDir dir_;
    FILE* log_ = nullptr;
    // gtest builds a new fixture for each test, so changes to conf end with the test and need no
    // restoring, unlike the global timeouts.
    TrovadexConfig conf;

private:
    int saved_input_ = 0, saved_output_ = 0, saved_level_ = 0;
    // The SIGPIPE disposition is state of the whole process, so it has to be put back for the
    // tests that follow.
    void (*saved_pipe_)(int) = SIG_DFL;
};

TEST_F(BconsoleTest, StartsTheConsoleWithItsCommandLine) {
    StandIn(RecordStdin());
    struct Row {
        const char* config;
        std::string args;
        std::string logged;  // the console's configuration as the command line shows it
    };
    // An empty configuration name leaves out -c altogether instead of passing an empty word.
    const Row rows[] = {
        {"", "-u\n30\n", ""},
        {"/etc/bacula/bconsole.conf", "-c\n/etc/bacula/bconsole.conf\n-u\n30\n",
         " -c /etc/bacula/bconsole.conf"},
        // A file name with blanks or quotes still reaches the console as one word.
        {"/etc/my bacula/it's.conf", "-c\n/etc/my bacula/it's.conf\n-u\n30\n",
         " -c '/etc/my bacula/it\\'s.conf'"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        conf.bconsole_config = row.config;
        EXPECT_TRUE(RunBconsoleCommand(conf, "status").ok());
        // With one argument per line, a name split at its blank would show as an extra line. The
        // third row expects five lines: the program, -c, the whole file name, -u and 30.
        EXPECT_EQ(Call(++n, "argv"), conf.bconsole + "\n" + row.args);
        // The log shows the command line with shell quoting, while argv holds the bare words. That
        // is why the row with a blank and a quote needs different texts for the two.
        std::string line = conf.bconsole + row.logged + " -u 30";
        EXPECT_TRUE(Contains(Log(), "running '" + line + "'")) << Log();
    }
}

TEST_F(BconsoleTest, SendsEachCommandToItsOwnConsole) {
    struct Row {
        const char* what;
        // The lambdas capture the fixture, so conf is read when send runs and not when the table
        // is built.
        std::function<bool()> send;
        const char* input;
        const char* logged;
    };
    const Row rows[] = {
        {"update slots", [this] { return SendUpdateSlots(conf); }, UPDATE_CMD,
         "bconsole update slots command success"},
        {"label barcodes", [this] { return SendLabelBarcodes(conf, "Offsite"); }, LABEL_CMD,
         "bconsole label barcodes command success"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A directory for each row restarts the numbering at 1, so a count of exactly 1 shows that
        // this send started one console and did not share or repeat it.
        TempDir calls;
        // The order matters: ANSWER chooses its reply by reading stdin.N back, so RecordStdin has
        // to have written that file first. The last echo shows that the console's output reaches
        // the log after a success too.
        StandIn(RecordStdin() + ANSWER + "echo \"console saw call $n\"", calls.path());
        EXPECT_TRUE(row.send());
        ASSERT_EQ(Calls(calls.path()), 1);
        EXPECT_EQ(ReadFile(calls / "stdin.1"), row.input);
        EXPECT_TRUE(Contains(Log(), row.logged)) << row.logged;
        EXPECT_TRUE(Contains(Log(), "console saw call 1\n")) << Log();
    }
}

TEST_F(BconsoleTest, FailingConsoleIsLoggedWithTheWarnings) {
    struct Row {
        const char* what;
        std::string body;
        ConsoleResult result;
        const char* line;
    };
    // A console that was killed is reported with code 0, so the outcome alone tells it from a
    // normal exit.
    const Row rows[] = {
        {"exits 3",
         RecordStdin() + "exit 3",
         {ConsoleOutcome::kExited, 3},
         "bconsole: exited with rc=3"},
        {"killed",
         RecordStdin() + "kill -9 $$",
         {ConsoleOutcome::kKilled, 0},
         "abnormal exit of bconsole process"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StandIn(row.body);
        // The records of both rows pile up in the test's directory, so the count is taken relative
        // to this value: 0 for the first row and 3 for the second.
        int before = Calls();
        EXPECT_EQ(RunBconsoleCommand(conf, "update slots"), row.result);
        EXPECT_TRUE(Contains(Log(), row.line)) << Log();
        // Each command is warned about on its own.
        EXPECT_FALSE(SendUpdateSlots(conf));
        EXPECT_FALSE(SendLabelBarcodes(conf, "Offsite"));
        EXPECT_EQ(Calls(), before + 3);
        // The label command is the third call of a row, so its input is in stdin.3 and then
        // stdin.6. It is sent in full although the update before it failed.
        EXPECT_EQ(Call(before + 3, "stdin"), LABEL_CMD);
        EXPECT_TRUE(Contains(Log(), "WARNING! 'update slots' needed in bconsole"));
        EXPECT_TRUE(Contains(Log(), "WARNING! 'label barcodes' needed in bconsole"));
        EXPECT_FALSE(Contains(Log(), "command success"));
    }
}

TEST_F(BconsoleTest, ConsoleThatIsNoProgram) {
    conf.bconsole = dir_ / "no-such-bconsole";
    // A program that cannot be started is not an outcome of its own. It looks like a console that
    // exited with 127, the code shells use for a command not found.
    EXPECT_EQ(RunBconsoleCommand(conf, "update slots"),
              (ConsoleResult{ConsoleOutcome::kExited, 127}));
    EXPECT_TRUE(Contains(Log(), "bconsole: exited with rc=127")) << Log();
}

// A console that ends before it reads its input, with a command larger than a pipe holds, so
// that the write always meets the console gone (EPIPE): the console is reaped and reported by
// how it ended, as when it ends after the write.
TEST_F(BconsoleTest, ConsoleGoneBeforeTheWriteIsReapedAndReported) {
    struct Row {
        const char* what;
        const char* body;
        ConsoleResult result;
        const char* line;
    };
    // How the console ended takes precedence over the failed write when it was killed or exited
    // with an error. An exit with 0 must not hide that the command was not delivered, so the last
    // row keeps EPIPE as its result.
    const Row rows[] = {
        {"killed", "kill -9 $$", {ConsoleOutcome::kKilled, 0}, "abnormal exit of bconsole process"},
        {"exits 3", "exit 3", {ConsoleOutcome::kExited, 3}, "bconsole: exited with rc=3"},
        {"exits 0",
         "exit 0",
         {ConsoleOutcome::kFailed, EPIPE},
         "bconsole: bconsole terminated normally"},
    };
    // 1 << 20 is 1048576 bytes, well above the 65536 a Linux pipe holds by default, so the write
    // cannot finish by filling the pipe's buffer.
    const std::string huge(1 << 20, 'u');
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StandIn(row.body);
        EXPECT_EQ(RunBconsoleCommand(conf, huge.c_str()), row.result);
        // 32 is the Linux value of EPIPE.
        EXPECT_TRUE(Contains(Log(), "send to bconsole's stdin failed errno=32")) << Log();
        EXPECT_TRUE(Contains(Log(), row.line)) << Log();
        pid_t pid = std::stoi(Call(++n, "pid"));
        errno = 0;
        // For a child not yet reaped, waitpid would return its pid if it had ended, or 0 if it
        // still ran. Only -1 with ECHILD shows that the run has collected it. errno is cleared
        // first so that an old value cannot pass the check.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the console is reaped";
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST_F(BconsoleTest, NoConsoleConfiguredSendsNothing) {
    conf.bconsole = "";
    // An empty program name counts as success, and the empty log, at level 7, shows that not even
    // a command line was announced.
    EXPECT_TRUE(RunBconsoleCommand(conf, "update slots").ok());
    EXPECT_EQ(Log(), "");
}

TEST_F(BconsoleTest, CollectsOutputLargerThanAPipe) {
    StandIn(RecordStdin() + "head -c 100000 /dev/zero | tr '\\0' x");
    EXPECT_TRUE(RunBconsoleCommand(conf, "list volumes").ok());
    EXPECT_TRUE(Contains(Log(), "bconsole output:\n" + std::string(100000, 'x') + "\n"));
}

TEST_F(BconsoleTest, ConsoleThatDoesNotReadItsInputTimesOut) {
    // An empty pipe always takes a short command; a command larger than the pipe can hold is
    // what leaves the run waiting on a console that does not read.
    StandIn("exec sleep 30");
    // One second against a console that sleeps for 30: the test ends quickly, and the console can
    // be gone by then only because the run killed it.
    bconsole_input_timeout = 1;
    std::string huge(1 << 20, 'u');
    EXPECT_EQ(RunBconsoleCommand(conf, huge.c_str()), TIMED_OUT);
    EXPECT_TRUE(Contains(Log(), "timeout waiting to send command to bconsole"));
    pid_t pid = std::stoi(Call(1, "pid"));
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the process exists. A killed but unreaped
    // child still exists as a zombie, so ESRCH shows both that it was killed and that it was
    // reaped.
    EXPECT_EQ(kill(pid, 0), -1) << "the console is killed and reaped";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(BconsoleTest, ConsoleThatNeverFinishesIsKilled) {
    bconsole_output_timeout = 1;
    struct Row {
        const char* what;
        std::string body;
        const char* line;
    };
    // The rows hold up the two waits in turn. In the first, the output stays open and the reading
    // never meets end of file. In the second, both streams are closed, so the reading ends at once
    // and the wait for the exit is what runs out. The one limit set above covers both.
    const Row rows[] = {
        {"keeps its output open", RecordStdin() + "exec sleep 30",
         "timeout reading bconsole stdout"},
        {"closes its output, never exits", RecordStdin() + "exec >&- 2>&-\nexec sleep 30",
         "timeout waiting for bconsole to exit"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StandIn(row.body);
        EXPECT_EQ(RunBconsoleCommand(conf, "update slots"), TIMED_OUT);
        EXPECT_TRUE(Contains(Log(), row.line)) << Log();
        pid_t pid = std::stoi(Call(++n, "pid"));
        errno = 0;
        EXPECT_EQ(kill(pid, 0), -1) << "the console is killed and reaped";
        EXPECT_EQ(errno, ESRCH);
    }
}

}  // namespace

// Answers of the real consoles, cut to the lines after the command echo. Rows name the console
// that gave them.
TEST(BconsoleAnswers, TellsCarriedOutFromRefused) {
    // Each row gives a captured answer to one check. For labels there are two checks:
    // LabelBarcodesCarriedOut wants a volume newly labelled, so an answer with only "already
    // exists" lines is false, whereas LabelBarcodesAnswered takes that same answer as true. A
    // failed volume makes both false, even beside a successful one.
    struct Row {
        const char* name;
        BconsoleAnswerCheck check;
        const char* output;
        bool carried_out;
    };
    // For an update, a line about a single volume decides, including one that the catalog does not
    // know; the autochanger listing alone does not. For a label, the wording differs in blanks,
    // two before "successfully" from Bacula and one from Bareos, and both must match. For a
    // release, a drive already released (3921) and one busy with a job (3937) both count as
    // answered, while an unknown device (3999) does not.
    const Row rows[] = {
        {"Bacula 9.6 update: volumes up to date and unknown", UpdateSlotsCarriedOut,
         "Device \"DiskChanger\" has 10 slots.\n"
         "3306 Issuing autochanger \"list\" command.\n"
         "Catalog record for Volume \"DiskChanger_0000_0000\" is up to date.\n"
         "Volume \"DiskChanger_0001_0003\" not found in catalog. Slot=6 InChanger set to zero.\n",
         true},
        {"Bacula 9.6 update: only unknown volumes", UpdateSlotsCarriedOut,
         "3306 Issuing autochanger \"list\" command.\n"
         "Volume \"DiskChanger_0000_0000\" not found in catalog. Slot=1 InChanger set to zero.\n",
         true},
        {"Bacula 9.6 update: moved volume", UpdateSlotsCarriedOut,
         "Catalog record for Volume \"DiskChanger_0000_0000\" updated to reference slot 5.\n",
         true},
        {"Bacula 9.6 update: no usable barcode", UpdateSlotsCarriedOut,
         "Device \"DiskChanger\" has 10 slots.\n"
         "3306 Issuing autochanger \"list\" command.\n"
         "No Volumes found to label, or no barcodes.\n",
         false},
        {"Bacula 9.6 update: not an update command", UpdateSlotsCarriedOut,
         "Update choice:\n     1: Volume parameters\n     3: Slots from autochanger\n"
         "Choose catalog item to update (1-5): \nExpected a positive integer, got: \n",
         false},
        {"Bacula 9.6 console: director unreachable", UpdateSlotsCarriedOut,
         "Connecting to Director 127.0.0.1:1\n", false},
        {"Bacula 9.6 label: two labelled", LabelBarcodesCarriedOut,
         "Do you want to label these Volumes? (yes|no): yes\n"
         "Media record for Slot 1 Volume \"DiskChanger_0000_0000\" already exists.\n"
         "3000 OK label. VolBytes=232 VolABytes=0 VolType=1 Volume=\"DiskChanger_0001_0003\" "
         "Device=\"DiskChanger-Drive-0\" (/tmp/work/0)\n"
         "Catalog record for Volume \"DiskChanger_0001_0003\", Slot 6  successfully created.\n"
         "Catalog record for Volume \"DiskChanger_0001_0004\", Slot 7  successfully created.\n"
         "\n",
         true},
        {"Bacula 9.6 label: all volumes known", LabelBarcodesCarriedOut,
         "Do you want to label these Volumes? (yes|no): yes\n"
         "Media record for Slot 1 Volume \"DiskChanger_0000_0000\" already exists.\n"
         "Media record for Slot 2 Volume \"DiskChanger_0000_0001\" already exists.\n",
         false},
        {"Bacula 9.6 label: unknown pool", LabelBarcodesCarriedOut,
         "Do you want to label these Volumes? (yes|no): yes\n"
         "Could not find Pool \"NoPool\": ERR=Pool record not found in Catalog.\n"
         "Defined Pools:\n     1: E2EHoldPool\n     2: E2EPool\nSelect the Pool (1-2): \n",
         false},
        {"Bacula 9.6 label: one of two failed", LabelBarcodesCarriedOut,
         "Catalog record for Volume \"DiskChanger_0001_0003\", Slot 6  successfully created.\n"
         "Label command failed for Volume DiskChanger_0001_0004.\n",
         false},
        {"Bacula 9.6 label: an update answer is no label", LabelBarcodesCarriedOut,
         "Catalog record for Volume \"DiskChanger_0000_0000\" is up to date.\n", false},
        {"Bacula 13 update: unknown volumes", UpdateSlotsCarriedOut,
         "Device \"DiskChanger\" has 10 slots.\n"
         "3306 Issuing autochanger \"list\" command.\n"
         "Volume \"DiskChanger_0000_0000\" not found in catalog. Slot=1 InChanger set to zero.\n",
         true},
        {"Bacula 13 label: two labelled", LabelBarcodesCarriedOut,
         "3000 OK label. VolBytes=228 VolABytes=0 VolType=1 Volume=\"DiskChanger_0000_0000\" "
         "Device=\"DiskChanger-Drive-0\" (/tmp/work/0)\n"
         "Catalog record for Volume \"DiskChanger_0000_0000\", Slot 1  successfully created.\n"
         "Catalog record for Volume \"DiskChanger_0000_0001\", Slot 2  successfully created.\n",
         true},
        {"Bacula 13 label without a drive: all volumes known", LabelBarcodesCarriedOut,
         "Enter autochanger drive[0]: yes\n"
         "Do you want to label these Volumes? (yes|no): yes\n"
         "Media record for Slot 1 Volume \"DiskChanger_0000_0000\" already exists.\n",
         false},
        {"Bareos 25 update: unknown volumes", UpdateSlotsCarriedOut,
         "3306 Issuing autochanger \"list\" command.\n"
         "Volume \"DiskChanger_0000_0000\" not found in catalog. Slot=1 InChanger set to zero.\n"
         "Volume \"DiskChanger_0000_0001\" not found in catalog. Slot=2 InChanger set to zero.\n",
         true},
        {"Bareos 25 update: up to date", UpdateSlotsCarriedOut,
         "Storage resource \"Nope\": not found\nAutomatically selected Storage: DiskChanger\n"
         "Catalog record for Volume \"DiskChanger_0000_0000\" is up to date.\n",
         true},
        {"Bareos 25 update: not an update command", UpdateSlotsCarriedOut,
         "Update choice:\n1: Volume parameters\n3: Slots from autochanger\n"
         "Choose catalog item to update (1-4): \nExpected a positive integer, got: \n",
         false},
        {"Bareos 25 label: two labelled", LabelBarcodesCarriedOut,
         "3305 Autochanger \"load slot 1, drive 0\", status is OK.\n"
         "3000 OK label. VolFiles=0 VolBytes=207 Volume=\"DiskChanger_0000_0000\" "
         "Device=\"DiskChanger-Drive-0\" (/tmp/work/0)\n"
         "Catalog record for Volume \"DiskChanger_0000_0000\", Slot 1 successfully created.\n"
         "Catalog record for Volume \"DiskChanger_0000_0001\", Slot 2 successfully created.\n",
         true},
        {"Bareos 25 label without a drive: the drive menu", LabelBarcodesCarriedOut,
         "Select Drive:\n1: Drive 0\n2: Drive 1\nSelect drive (1-2): yes\n"
         "Expected a positive integer, got: yes\nSelect drive (1-2): \n",
         false},
        {"Bareos 25 label: all volumes known", LabelBarcodesCarriedOut,
         "Do you want to label these Volumes? (yes|no): yes\n"
         "Media record for Slot 1 Volume \"DiskChanger_0000_0000\" already exists.\n"
         "Media record for Slot 2 Volume \"DiskChanger_0000_0001\" already exists.\n",
         false},
        {"Bareos 25 console: -n", UpdateSlotsCarriedOut,
         "ERROR: /usr/bin/bconsole: The following argument was not expected: -n\n"
         "The Bareos Console.\n",
         false},
        {"CR LF line ends", LabelBarcodesCarriedOut,
         "Catalog record for Volume \"V1\", Slot 1  successfully created.\r\n", true},
        {"Bacula 9.6 label of every slot: all volumes known", LabelBarcodesAnswered,
         "Do you want to label these Volumes? (yes|no): yes\n"
         "Media record for Slot 1 Volume \"DiskChanger_0000_0000\" already exists.\n",
         true},
        {"Bacula 9.6 label of every slot: one of two failed", LabelBarcodesAnswered,
         "Catalog record for Volume \"DiskChanger_0001_0003\", Slot 6  successfully created.\n"
         "Label command failed for Volume DiskChanger_0001_0004.\n",
         false},
        {"Bacula 9.6 label of every slot: unknown pool", LabelBarcodesAnswered,
         "Could not find Pool \"NoPool\": ERR=Pool record not found in Catalog.\n", false},
        {"Bacula 9.6 release without a slot", ReleaseCarriedOut,
         "release storage=\"DiskChanger\" drive=\"0\"\n"
         "Automatically selected Catalog: E2ECatalog\nUsing Catalog \"E2ECatalog\"\n"
         "Enter autochanger slot: \n",
         false},
        {"Bacula 9.6 release of an empty drive", ReleaseCarriedOut,
         "3921 Device \"\"DiskChanger-Drive-0\" (/tmp/work/0)\" already released.\n", true},
        {"Bacula 13 release of an idle loaded drive", ReleaseCarriedOut,
         "3307 Issuing autochanger \"unload Volume DiskChanger_0001_0002, Slot 3, Drive 1\" "
         "command.\n3921 Device \"\"DiskChanger-Drive-1\" (/tmp/work/1)\" already released.\n",
         true},
        {"Bacula release of a drive a job writes on", ReleaseCarriedOut,
         "3937 Device \"\"DiskChanger-Drive-0\" (/tmp/work/0)\" is busy with writers=1 "
         "reserved=0.\n",
         true},
        {"release of a drive the storage daemon does not know", ReleaseCarriedOut,
         "3999 Device \"Drive-9\" not found or could not be opened.\n", false},
        {"release: storage daemon unreachable", ReleaseCarriedOut,
         "Failed to connect to Storage daemon.\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.check(row.output), row.carried_out);
    }
}

// Which of its volumes a label's answer shows done: labelled now, known already, or a catalog
// record without bytes updated after the storage daemon's label; never one that failed, nor one
// the label was not for.
TEST(BconsoleAnswers, TellsWhichVolumesALabelCarriedOut) {
    // The volumes the label was for. A0001, which the answer below also reports as created, is
    // left out on purpose and must not appear in the result.
    const std::vector<std::string> names = {"W0000", "W0001", "W0002", "W0003"};
    // W0000 counts as known already, W0001 by its catalog record and W0002 by the storage daemon's
    // "3000 OK label" alone. W0003 has such a line too, but the later failure line takes it out
    // again. The list at the top names the four volumes before anything is done, so a mere mention
    // proves nothing.
    const std::string output =
        "The following Volumes will be labeled:\nSlot  Volume\n==============\n"
        "   2  W0000\n   3  W0001\n   4  W0002\n   5  W0003\n"
        "Do you want to label these Volumes? (yes|no): yes\n"
        "Media record for Slot 2 Volume \"W0000\" already exists.\n"
        "Catalog record for Volume \"W0001\", Slot 3  successfully created.\n"
        "3000 OK label. VolFiles=0 VolBytes=207 Volume=\"W0002\" Device=\"Drive-0\" (/w/0)\n"
        "3000 OK label. VolBytes=232 VolABytes=0 VolType=1 Volume=\"W0003\" Device=\"D\" (/w/0)\n"
        "Label command failed for Volume W0003.\n"
        "Catalog record for Volume \"A0001\", Slot 1 successfully created.\n";
    EXPECT_EQ(VolumesLabelled(output, names),
              (std::vector<std::string>{"W0000", "W0001", "W0002"}));
    // An answer that reports no volume gives an empty list, not the names asked for.
    EXPECT_EQ(VolumesLabelled("No Volumes found to label, or no barcodes.\n", names),
              std::vector<std::string>());
}

TEST(BconsoleAnswers, SlotListsInTheConsolesSyntax) {
    struct Row {
        std::vector<int> slots;
        const char* list;
    } rows[] = {
        {{7}, "7"},
        {{3, 5, 6, 7}, "3,5-7"},
        {{12, 2, 3, 2, 10, 11}, "2-3,10-12"},
        {{1, 3, 5}, "1,3,5"},
    };
    // The input may be unsorted and hold duplicates: 12, 2, 3, 2, 10, 11 becomes 2, 3, 10, 11, 12
    // and is written as 2-3,10-12. A run of two is already written as a range, and a slot without
    // a neighbour stands alone.
    for (const Row& row : rows) {
        EXPECT_EQ(SlotList(row.slots), row.list);
        // The function returns the bare command line, without the line end and the "yes" that
        // LABEL_CMD carries.
        EXPECT_EQ(
            LabelSlotsCommand("DiskChanger", "Inc-Pool", row.slots),
            std::string("label storage=\"DiskChanger\" pool=\"Inc-Pool\" drive=\"0\" slots=") +
                row.list + " barcodes");
    }
}

// The console's words about a failure, on either of its output streams, reach the log at the
// default level 3 beside the step that failed.
TEST_F(BconsoleTest, RefusalIsLoggedWithTheConsolesWords) {
    // Reopens the same file at a lower level than SetUp chose, so that lines logged only at higher
    // levels cannot satisfy the checks. TearDown restores the level.
    vlog.OpenLog(log_, 3);
    struct Row {
        const char* what;
        std::string body;
        ConsoleResult result;
        std::vector<std::string> logged;
    };
    // The first console exits with 0 and is refused only because the check finds no success in its
    // words; the second is reported by its exit code. In logged, the step that failed comes first
    // and the console's words second, an order the comparison by index below relies on. The
    // refusal quotes only the first line of the command, without the "yes".
    const Row rows[] = {
        {"director refuses",
         RecordStdin() + "echo 'No Volumes found to label, or no barcodes.'",
         {ConsoleOutcome::kRefused, 0},
         {"bconsole: the director did not carry out 'update slots storage=\"x\"'",
          "bconsole output:\nNo Volumes found to label, or no barcodes.\n"}},
        {"console rejects its command line",
         RecordStdin() + "echo 'The following argument was not expected: -n' >&2; exit 41",
         {ConsoleOutcome::kExited, 41},
         {"bconsole: exited with rc=41",
          "bconsole output:\nThe following argument was not expected: -n\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StandIn(row.body);
        std::string output;
        EXPECT_EQ(RunBconsoleCommand(conf, "update slots storage=\"x\"\nyes\n",
                                     UpdateSlotsCarriedOut, &output),
                  row.result);
        // Compares the text handed back to the caller exactly, not just as a part. In the second
        // row the words come from standard error, which shows that this stream is collected into
        // output too.
        EXPECT_EQ("bconsole output:\n" + output, row.logged[1]);
        for (const std::string& line : row.logged)
            EXPECT_TRUE(Contains(Log(), line)) << line << "\n" << Log();
    }
}
