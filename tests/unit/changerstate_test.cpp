// SPDX-License-Identifier: GPL-3.0-or-later
#include "changerstate.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "loghandler.h"
#include "testsupport.h"

using testsupport::DigestField;
using testsupport::FileExists;
using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::MakeDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Names = std::vector<std::string>;

// Names a mount result in a failed expectation.
void PrintTo(MountResult result, std::ostream* os) {
    // Indexed by the enumerator's value, so the names must stand in the order of MountResult and a
    // new result needs its name here. The function is outside the unnamed namespace because
    // GoogleTest finds PrintTo through the namespace of its argument type.
    static const char* const names[] = {"kMounted", "kNotPresent", "kNoWriteAccess", "kFailed"};
    *os << names[static_cast<int>(result)];
}

namespace {

// Log lines without their time stamp and pid prefix.
Names StripLogPrefixes(const std::string& text) {
    // Cuts after the first "]: " in a line, so "x[12]: saved" becomes "saved". A line without that
    // mark is kept whole, which lets text that a child prints itself pass through among the log
    // lines.
    Names lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find("]: ");
        lines.push_back(p == std::string::npos ? line : line.substr(p + 3));
    }
    return lines;
}

// Compares whole lines, so extra text before or after the message makes it fail. HasLineContaining
// is for messages whose remainder varies.
bool HasLine(const Names& lines, const std::string& want) {
    for (const std::string& l : lines) {
        if (l == want)
            return true;
    }
    return false;
}

bool HasLineContaining(const Names& lines, const std::string& part) {
    for (const std::string& l : lines) {
        if (l.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// Lays the lines out for a failed expectation, one indented line each.
std::string Join(const Names& lines) {
    std::string s;
    for (const std::string& l : lines)
        s += "  " + l + "\n";
    return s;
}

// Points vlog at a file at level 7 for the lifetime of the object.
class LogCapture {
public:
    LogCapture() : path_(dir_ / "log") {
        fs_ = fopen(path_.c_str(), "w+");
        // The stream and level in use before are remembered, so that the destructor can give them
        // back.
        old_fs_ = vlog.stream();
        old_level_ = vlog.level();
        vlog.OpenLog(fs_, 7);
    }
    ~LogCapture() {
        // The old stream goes back before the capture file is closed, so vlog is not left with a
        // closed stream.
        vlog.OpenLog(old_fs_, old_level_);
        if (fs_)
            fclose(fs_);
    }
    // A copy would close the same stream and restore the old one twice.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns everything logged since construction, not just what is new. It reads the file by its
    // path and so does not move the position vlog writes at, which allows repeated calls. Tests
    // with several rows note the count before a row and look at the lines after it.
    Names Lines() const {
        fflush(fs_);
        return StripLogPrefixes(ReadFile(path_));
    }

private:
    // Declared before path_, which is built from it in the constructor. Being destroyed last, it
    // also outlives the open log file.
    TempDir dir_;
    std::string path_;
    FILE* fs_ = nullptr;
    FILE* old_fs_ = nullptr;
    int old_level_ = 3;
};

// Carries a child's outcome back to the parent. Memory is not shared after fork, so what a test
// wants to know has to travel as exit status or as text.
struct ChildResult {
    int status = -1;  // exit status; -1 when the child was killed
    Names lines;      // what the child wrote to its stream (log lines without prefix)
};

// Runs fn in a forked child whose vlog and output stream is a pipe to the parent; fn's result is
// the child's exit status. With as_nobody, a root parent's child becomes user nobody first, so
// that permission checks apply to it (status 99 when that fails). A watchdog alarm ends a child
// that blocks, so a regression cannot hang the suite.
ChildResult RunInChild(const std::function<int(FILE*)>& fn, bool as_nobody = false) {
    ChildResult res;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return res;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return res;
    }
    if (pid == 0) {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        if (!out)
            _exit(98);
        // Groups are changed before the user id, because a process that has given up root may no
        // longer change them. When the parent is not root the child simply keeps the user it has.
        if (as_nobody && geteuid() == 0) {
            struct passwd* pw = getpwnam("nobody");
            if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
                setuid(pw->pw_uid) != 0) {
                _exit(99);
            }
        }
        vlog.OpenLog(out, 7);
        // A child ended by this alarm dies of a signal, so its status comes back as -1 and not as
        // an exit code.
        alarm(60);
        int rc = fn(out);
        // _exit does not flush stdio, so without this the buffered log lines would be lost.
        fflush(out);
        // An exit status keeps eight bits, so a result must lie between 0 and 255 to arrive
        // unchanged.
        _exit(rc & 0xff);
    }
    // While the parent holds a write end of its own, the loop below would not see end of file
    // after the child exits.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // The pipe is drained before waitpid(). With the order reversed, a child that fills the pipe
    // would block in its write while the parent waits for it to exit.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // -1 stands for a child that a signal ended; no exit status can have that value.
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    res.lines = StripLogPrefixes(text);
    return res;
}

// Makes writes to regular files fail with EFBIG, as a full disk would, in the calling process.
void ForbidFileGrowth() {
    // Going over the size limit raises SIGXFSZ, which kills the process by default. With the
    // signal ignored, write() fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // The hard limit drops to zero too, and an unprivileged process cannot raise it again, so this
    // belongs in a child. Pipes are not subject to it, so the log still reaches the parent.
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_FSIZE, &rl);
}

// Binds a unix socket at path: stat sees it, but open() fails with ENXIO even for root.
bool MakeSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array and strcpy below also needs room for the terminating zero. A
    // path that is too long gives false instead of an overflow.
    if (path.size() >= sizeof(addr.sun_path)) {
        close(fd);
        return false;
    }
    strcpy(addr.sun_path, path.c_str());
    bool ok = bind(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0;
    // Closing the descriptor leaves the socket's name in the file system, and that name is what
    // the tests need.
    close(fd);
    return ok;
}

// The labels in the order of mslot, so an expectation on them also checks the order of the
// volumes.
Names Labels(const MagazineState& mag) {
    Names labels;
    for (const MagazineSlot& ms : mag.mslot)
        labels.push_back(ms.label);
    return labels;
}

// A work directory and a log capture for each case.
class StateFixture : public ::testing::Test {
protected:
    // Receives the state files. The log capture writes to a temporary directory of its own, so a
    // listing of this one shows just what the code under test put there.
    TempDir work_;
    LogCapture log_;
};

// A magazine whose members say it is mounted on dir with the given volumes.
MagazineState MountedMagazine(int number, const std::string& dev, const std::string& dir,
                              int volumes, int start) {
    // Fills the members by hand instead of calling Mount(), so neither dev nor dir has to exist.
    // The volumes are labelled v0, v1 and so on: 12 volumes give v0 to v11.
    MagazineState mag;
    mag.SetNumber(number, dev.c_str());
    mag.mountpoint = dir;
    mag.real_dir = dir;
    for (int k = 0; k < volumes; ++k) {
        MagazineSlot ms;
        ms.label = "v" + std::to_string(k);
        mag.mslot.push_back(ms);
    }
    // The count, the list and the digest have to agree, because SaveAssignment() is tested against
    // a line made of the count, the start slot and the digest of the labels.
    mag.num_slots = volumes;
    mag.start_slot = start;
    std::vector<std::string> labels;
    for (const MagazineSlot& ms : mag.mslot)
        labels.push_back(ms.label);
    mag.label_digest = LabelDigest(labels);
    return mag;
}

// ---- dynamic.conf

using DynamicConfigTest = StateFixture;

// No file is the normal state of a new installation directory: the value stays at its default of
// 10, and that is not worth a log line.
TEST_F(DynamicConfigTest, MissingFileGivesTenAndLogsNothing) {
    DynamicConfig dc;
    dc.ReadHighestSlot(work_.path());
    EXPECT_EQ(dc.max_slot, 10);
    EXPECT_TRUE(log_.Lines().empty()) << Join(log_.Lines());
}

TEST_F(DynamicConfigTest, RestoreParsesFirstLine) {
    // The keyword matches in either letter case, must begin the first line apart from leading
    // blanks, and is followed by one separator. Hence "max_used_slot 25" gives 25 while
    // "max_used_slot =25" gives 10. Values below 10 are raised to 10. A line with another keyword
    // leaves the value alone, as the row starting at 50 shows. 100000 is the highest value
    // accepted; 100001 marks the file as damaged. 4294967321 is 2^32 + 25, so a number cut to 32
    // bits would pass as 25.
    struct Row {
        const char* content;
        int initial;
        int expected;
        bool damaged;  // warned about and deleted
    } rows[] = {
        {"max_used_slot=25\n", 0, 25, false},
        {"MAX_USED_SLOT=25\n", 0, 25, false},
        {"Max_Used_Slot=25", 0, 25, false},
        {"max_used_slot 25\n", 0, 25, false},
        {"  max_used_slot=30 \t\r\n", 0, 30, false},
        {"max_used_slot =25\n", 0, 10, false},
        {"max_used_slot=3\n", 0, 10, false},
        {"max_used_slot=-40\n", 0, 10, false},
        {"max_used_slot=\n", 0, 10, false},
        {"max_used_slot\n", 0, 10, false},
        {"max_used_slot=25x\n", 0, 25, false},
        {"used_slot=25\n", 0, 10, false},
        {"x max_used_slot=25\n", 0, 10, false},
        {"slots=25\n", 50, 50, false},
        {"\nmax_used_slot=25\n", 0, 10, false},
        {"max_used_slot=25\nmax_used_slot=40\n", 0, 25, false},
        {"", 0, 10, false},
        {"max_used_slot=100000\n", 0, 100000, false},
        {"max_used_slot=100001\n", 0, 10, true},
        {"max_used_slot=2000000000\n", 0, 10, true},
        {"max_used_slot=99999999999999999999\n", 0, 10, true},
        {"max_used_slot=4294967321\n", 0, 10, true},
    };
    std::string path = work_ / "dynamic.conf";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("content '") + row.content + "'");
        WriteFile(path, row.content);
        // The capture holds the lines of earlier rows too. Remembering the count lets the slice
        // below contain this row's lines alone.
        size_t before = log_.Lines().size();
        DynamicConfig dc;
        dc.max_slot = row.initial;
        dc.ReadHighestSlot(work_.path());
        EXPECT_EQ(dc.max_slot, row.expected);
        // A file with an out-of-range number is deleted with a warning. One that merely holds
        // nothing usable stays and is passed over in silence.
        EXPECT_EQ(FileExists(path), !row.damaged);
        Names lines = log_.Lines();
        Names added(lines.begin() + before, lines.end());
        if (row.damaged) {
            EXPECT_TRUE(HasLineContaining(added, "WARNING! dynamic.conf")) << Join(added);
        } else {
            EXPECT_TRUE(added.empty()) << Join(added);
        }
    }
}

TEST_F(DynamicConfigTest, RestoreOpenFailureIsLoggedAndKeepsValue) {
    std::string path = work_ / "dynamic.conf";
    // A socket makes open() itself fail, and does so for root as well, which a file without
    // permissions would not.
    ASSERT_TRUE(MakeSocket(path));
    DynamicConfig dc;
    // A value other than the default of 10 shows that a failed open keeps what was there and does
    // not reset it.
    dc.max_slot = 33;
    dc.ReadHighestSlot(work_.path());
    EXPECT_EQ(dc.max_slot, 33);
    EXPECT_TRUE(HasLine(log_.Lines(), "ERROR! cannot open dynamic.conf file for restore (errno=" +
                                          std::to_string(ENXIO) + ")"))
        << Join(log_.Lines());
}

TEST_F(DynamicConfigTest, RestoreReadErrorIsLogged) {
    // A directory can be opened for reading but not read, so this reaches the read error, where
    // the socket above stops at the open.
    MakeDir(work_ / "dynamic.conf");
    DynamicConfig dc;
    dc.ReadHighestSlot(work_.path());
    EXPECT_EQ(dc.max_slot, 10);
    EXPECT_TRUE(HasLine(log_.Lines(), "ERROR! i/o error reading dynamic.conf file (errno=" +
                                          std::to_string(EISDIR) + ")"))
        << Join(log_.Lines());
}

TEST_F(DynamicConfigTest, SaveWritesOneLineWithModeAndNoTemporaryFile) {
    std::string path = work_ / "dynamic.conf";
    // The older file is longer and has another mode. Writing over its start would leave the second
    // line behind and keep 0600, so the expectations below require new content and mode 0640.
    WriteFile(path, "max_used_slot=7777\nleftover line of an older file\n", 0600);
    DynamicConfig dc;
    dc.SaveHighestSlot(work_.path());
    EXPECT_EQ(dc.max_slot, 10);
    EXPECT_EQ(ReadFile(path), "max_used_slot=10\n");
    EXPECT_EQ(FileMode(path), 0640);
    // The single name in the listing shows that no temporary file remains after the save.
    EXPECT_EQ(ListDir(work_.path()), Names{"dynamic.conf"});
    EXPECT_TRUE(HasLine(log_.Lines(), "saved dynamic configuration (max used slot: 10)"));

    dc.max_slot = 23;
    dc.SaveHighestSlot(work_.path());
    // A new object starts at 10, so 23 can only have come from the file.
    DynamicConfig back;
    back.ReadHighestSlot(work_.path());
    EXPECT_EQ(back.max_slot, 23);
}

TEST_F(DynamicConfigTest, SaveIntoMissingDirectoryLogsOpenError) {
    DynamicConfig dc;
    dc.max_slot = 12;
    // The directory is missing, so the save fails when it opens its file, and the log must name
    // that step and the error number.
    dc.SaveHighestSlot(work_ / "missing");
    EXPECT_TRUE(HasLine(log_.Lines(), "ERROR! cannot open dynamic.conf file for writing (errno=" +
                                          std::to_string(ENOENT) + ")"))
        << Join(log_.Lines());
}

TEST_F(DynamicConfigTest, FailedWriteKeepsPreviousFile) {
    std::string path = work_ / "dynamic.conf";
    WriteFile(path, "max_used_slot=40\n");
    ChildResult res = RunInChild([&](FILE*) {
        // Runs in the child because the limit cannot be taken back and would make later writes of
        // the test process fail.
        ForbidFileGrowth();
        DynamicConfig dc;
        dc.max_slot = 41;
        dc.SaveHighestSlot(work_.path());
        return 0;
    });
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(HasLine(res.lines, "ERROR! i/o error writing dynamic.conf file (errno=" +
                                       std::to_string(EFBIG) + ")"))
        << Join(res.lines);
    // The old line must survive the failed save of 41. The new content therefore may not be
    // written into the existing file, and the listing below shows that the unfinished one is
    // cleaned up.
    EXPECT_EQ(ReadFile(path), "max_used_slot=40\n");
    EXPECT_EQ(ListDir(work_.path()), Names{"dynamic.conf"});
}

// ---- bay_state-N

using MagazineStateFileTest = StateFixture;

TEST_F(MagazineStateFileTest, SaveAndRestoreRoundTrip) {
    // Twelve volumes starting at slot 1 give a state line of the form "/mnt/m0,12,1,digest":
    // device, number of slots, first slot, and the digest of the labels.
    MagazineState mag = MountedMagazine(0, "/mnt/m0", "/mnt/m0", 12, 1);
    ASSERT_TRUE(mag.SaveAssignment(work_.path()));
    std::string path = work_ / "bay_state-0";
    std::vector<std::string> labels;
    for (const MagazineSlot& ms : mag.mslot)
        labels.push_back(ms.label);
    EXPECT_EQ(ReadFile(path), "/mnt/m0,12,1," + DigestField(labels) + "\n");
    EXPECT_EQ(FileMode(path), 0640);
    // Saving writes two files for a magazine, the assignment and a list of its labels.
    EXPECT_EQ(ListDir(work_.path()), (Names{"bay_labels-0", "bay_state-0"}));
    EXPECT_TRUE(HasLine(log_.Lines(), "saved state of magazine 0"));

    MagazineState back;
    back.SetNumber(0, "/mnt/m0");
    // Leftovers of an earlier mount. Reading the assignment must clear them, because what it
    // restores describes the previous run and goes into the prev_ members; whether the magazine is
    // mounted now is for Mount() to find out.
    back.mountpoint = "/stale";
    back.num_slots = 4;
    ASSERT_TRUE(back.ReadAssignment(work_.path()));
    EXPECT_EQ(back.prev_num_slots, 12);
    EXPECT_EQ(back.prev_start_slot, 1);
    EXPECT_TRUE(back.prev_digest_known);
    EXPECT_EQ(back.prev_label_digest, mag.label_digest);
    EXPECT_TRUE(back.mountpoint.empty());
    EXPECT_EQ(back.num_slots, 0);
    // The configured device is kept, since Mount() still needs it after the read.
    EXPECT_EQ(back.config_string, "/mnt/m0");
    EXPECT_TRUE(HasLine(log_.Lines(), "restored state of magazine 0"));
}

TEST_F(MagazineStateFileTest, SaveDeletesFileOfUnmountedOrEmptyMagazine) {
    // Both rows have no volumes and so no slots worth remembering. The save has to remove the old
    // file, or the next run would restore an assignment that no longer holds, and doing so counts
    // as success.
    struct Row {
        const char* name;
        const char* mountpoint;
        int volumes;
    } rows[] = {{"unmounted", "", 0}, {"mounted without volumes", "/mnt/m3", 0}};
    std::string path = work_ / "bay_state-3";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(path, "/mnt/m3,2,5\n");
        MagazineState mag = MountedMagazine(3, "/mnt/m3", row.mountpoint, row.volumes, 0);
        EXPECT_TRUE(mag.SaveAssignment(work_.path()));
        EXPECT_FALSE(FileExists(path));
    }
}

TEST_F(MagazineStateFileTest, InvalidMagazineNumberIsAnError) {
    // The magazine has a mountpoint and a volume, so its number of -1 is the one thing that can
    // make the save fail.
    MagazineState mag = MountedMagazine(-1, "/mnt/x", "/mnt/x", 1, 1);
    EXPECT_FALSE(mag.SaveAssignment(work_.path()));
    std::string msg = std::string("cannot save state of invalid magazine -1: ") + strerror(EINVAL);
    EXPECT_EQ(mag.failure().code(), EINVAL);
    EXPECT_EQ(mag.failure().message(), msg);
    EXPECT_TRUE(HasLine(log_.Lines(), "ERROR! " + msg));

    // Set to values that a reset would change. A read refused for its number must leave them and
    // the mountpoint alone, whereas a read that finds no file sets both to 0.
    mag.prev_num_slots = 4;
    mag.prev_start_slot = 9;
    EXPECT_FALSE(mag.ReadAssignment(work_.path()));
    EXPECT_EQ(mag.failure().code(), EINVAL);
    EXPECT_EQ(mag.failure().message(),
              std::string("cannot restore state of invalid magazine -1: ") + strerror(EINVAL));
    EXPECT_EQ(mag.prev_num_slots, 4);
    EXPECT_EQ(mag.prev_start_slot, 9);
    EXPECT_EQ(mag.mountpoint, "/mnt/x");
}

TEST_F(MagazineStateFileTest, SaveOpenFailureIsReported) {
    MagazineState mag = MountedMagazine(2, "/mnt/m2", "/mnt/m2", 1, 1);
    // The failure has to be available twice, through failure() for the caller and as an "ERROR! "
    // line in the log, with the same text.
    EXPECT_FALSE(mag.SaveAssignment(work_ / "missing"));
    EXPECT_EQ(mag.failure().code(), ENOENT);
    std::string msg =
        std::string("cannot open magazine 2 state file for writing: ") + strerror(ENOENT);
    EXPECT_EQ(mag.failure().message(), msg);
    EXPECT_TRUE(HasLine(log_.Lines(), "ERROR! " + msg)) << Join(log_.Lines());
}

TEST_F(MagazineStateFileTest, FailedWriteLeavesNoStateFile) {
    std::string path = work_ / "bay_state-0";
    // An assignment from an earlier run. Its removal, not its survival, is what the end of the
    // test expects, unlike dynamic.conf, which keeps its old content when a write fails.
    WriteFile(path, "/mnt/m0,12,1\n");
    ChildResult res = RunInChild([&](FILE* out) {
        ForbidFileGrowth();
        MagazineState mag = MountedMagazine(0, "/mnt/m0", "/mnt/m0", 13, 24);
        bool saved = mag.SaveAssignment(work_.path());
        // The Failure object exists in the child's memory alone, so its code and text are printed
        // to the pipe for the parent to compare.
        fprintf(out, "failure=%d %s\n", mag.failure().code(), mag.failure().message());
        // The error number doubles as the exit status; EFBIG is small enough to fit in its eight
        // bits.
        return saved ? 0 : mag.failure().code();
    });
    EXPECT_EQ(res.status, EFBIG);
    std::string msg = std::string("cannot write to magazine 0 state file: ") + strerror(EFBIG);
    EXPECT_TRUE(HasLine(res.lines, "failure=" + std::to_string(EFBIG) + " " + msg))
        << Join(res.lines);
    EXPECT_TRUE(HasLine(res.lines, "ERROR! " + msg)) << Join(res.lines);
    // Neither a torn file nor the previous assignment, which Bacula may no longer have.
    EXPECT_TRUE(ListDir(work_.path()).empty()) << Join(ListDir(work_.path()));
}

TEST_F(MagazineStateFileTest, RestoreValidatesContent) {
    // An empty file, a missing field, a bad slot count and a bad start slot each have a warning of
    // their own. A line for another device gets none: the file is just deleted, since a changed
    // configuration is not damage.
    const char* empty = "WARNING! magazine 0 state file was empty, deleting it";
    const char* corrupt = "WARNING! magazine 0 state file corrupt, deleting it";
    const char* count =
        "WARNING! magazine 0 state file has invalid number of slots field, deleting it";
    const char* start =
        "WARNING! magazine 0 state file has invalid virtual slot assignment field, deleting it";
    // Slot numbers end at 100000, and the last slot of the range counts, not just the first. 10
    // slots from 99991 end at 99991 + 10 - 1 = 100000 and are kept; from 99992 they would end at
    // 100001 and are refused. The device must match exactly, so "/mnt/m0/" is already another one.
    // Fields after the third do not invalidate the line, and a count of 0 is allowed where a start
    // of 0 is not.
    struct Row {
        const char* content;
        int prev_num;
        int prev_start;
        bool kept;
        const char* warning;  // nullptr: no warning
    } rows[] = {
        {"/mnt/m0,12,1\n", 12, 1, true, nullptr},
        {"/mnt/m0,0,7\n", 0, 7, true, nullptr},
        {"/mnt/m0,5,3,extra,fields\n", 5, 3, true, nullptr},
        {"  /mnt/m0,4,9 \t\r\n", 4, 9, true, nullptr},
        {"/mnt/m0,100000,1\n", 100000, 1, true, nullptr},
        {"/mnt/m0,10,99991\n", 10, 99991, true, nullptr},
        {"", 0, 0, false, empty},
        {"\n", 0, 0, false, empty},
        {"/mnt/other,12,1\n", 0, 0, false, nullptr},
        {"/mnt/m0/,12,1\n", 0, 0, false, nullptr},
        {"/mnt/m0\n", 0, 0, false, corrupt},
        {"/mnt/m0,x,3\n", 0, 0, false, count},
        {"/mnt/m0,-1,3\n", 0, 0, false, count},
        {"/mnt/m0,,3\n", 0, 0, false, count},
        {"/mnt/m0,100001,1\n", 0, 0, false, count},
        {"/mnt/m0,2000000000,1\n", 0, 0, false, count},
        {"/mnt/m0,99999999999999999999,1\n", 0, 0, false, count},
        {"/mnt/m0,5\n", 0, 0, false, corrupt},
        {"/mnt/m0,5,0\n", 0, 0, false, start},
        {"/mnt/m0,5,x\n", 0, 0, false, start},
        {"/mnt/m0,5,-2\n", 0, 0, false, start},
        {"/mnt/m0,1,2000000000\n", 0, 0, false, start},
        {"/mnt/m0,10,99992\n", 0, 0, false, start},
        {"/mnt/m0,100000,100000\n", 0, 0, false, start},
    };
    std::string path = work_ / "bay_state-0";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("content '") + row.content + "'");
        WriteFile(path, row.content);
        size_t before = log_.Lines().size();
        MagazineState mag;
        mag.SetNumber(0, "/mnt/m0");
        // Values that stand in no row, so a read that forgets to set or clear the previous
        // assignment is noticed.
        mag.prev_num_slots = 99;
        mag.prev_start_slot = 99;
        // Unusable content is not an error for the caller: the read succeeds with nothing
        // restored. False is left for files that cannot be opened or read.
        EXPECT_TRUE(mag.ReadAssignment(work_.path()));
        EXPECT_EQ(mag.prev_num_slots, row.prev_num);
        EXPECT_EQ(mag.prev_start_slot, row.prev_start);
        EXPECT_EQ(FileExists(path), row.kept);
        Names lines = log_.Lines();
        Names added(lines.begin() + before, lines.end());
        if (row.warning) {
            // Compares the complete list of new lines, so a second message beside the warning
            // would fail too.
            EXPECT_EQ(added, Names{row.warning});
        } else if (row.kept) {
            EXPECT_EQ(added, Names{"restored state of magazine 0"});
        } else {
            EXPECT_TRUE(added.empty()) << Join(added);
        }
    }
}

TEST_F(MagazineStateFileTest, RestoreReadsTheLabelDigest) {
    // The digest counts as known when the fourth field is exactly 16 lowercase hexadecimal digits.
    // "0ff" is too short, "FF" at the end has the wrong case and "fg" has a letter that is no
    // digit. Later fields do not matter, so ",later,fields" is accepted.
    struct Row {
        const char* content;
        bool known;
        uint64_t digest;
    } rows[] = {
        {"/mnt/m0,12,1,00000000000000ff\n", true, 0xff},
        {"/mnt/m0,12,1,ffffffffffffffff,later,fields\n", true, ~0ull},
        {"/mnt/m0,12,1\n", false, 0},
        {"/mnt/m0,12,1,\n", false, 0},
        {"/mnt/m0,12,1,0ff\n", false, 0},
        {"/mnt/m0,12,1,00000000000000FF\n", false, 0},
        {"/mnt/m0,12,1,00000000000000fg\n", false, 0},
        {"/mnt/m0,12,1,extra\n", false, 0},
    };
    std::string path = work_ / "bay_state-0";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("content '") + row.content + "'");
        WriteFile(path, row.content);
        MagazineState mag;
        mag.SetNumber(0, "/mnt/m0");
        // Preset to the opposite of the expected value, so the read has to set the flag in both
        // directions.
        mag.prev_digest_known = !row.known;
        EXPECT_TRUE(mag.ReadAssignment(work_.path()));
        // Without a digest the assignment still counts: only Bacula's names are checked anew.
        EXPECT_EQ(mag.prev_num_slots, 12);
        EXPECT_EQ(mag.prev_start_slot, 1);
        EXPECT_TRUE(FileExists(path));
        EXPECT_EQ(mag.prev_digest_known, row.known);
        if (row.known) {
            EXPECT_EQ(mag.prev_label_digest, row.digest);
        }
    }
}

TEST(LabelDigestTest, TellsSetsApartWhateverTheirOrder) {
    // The digest stands for a set of labels, so their order must not show. The boundaries must:
    // "ab","c" and "a","bc" join to the same "abc" and still have to differ. The Weekly and
    // Offsite row is the case the slot count cannot detect, another disk with just as many
    // volumes.
    struct Row {
        const char* name;
        std::vector<std::string> a, b;
        bool same;
    } rows[] = {
        {"order does not count",
         {"Weekly-0000", "Weekly-0001"},
         {"Weekly-0001", "Weekly-0000"},
         true},
        {"another disk of as many volumes",
         {"Weekly-0000", "Weekly-0001"},
         {"Offsite-0000", "Offsite-0001"},
         false},
        {"one volume renamed", {"a", "b", "c"}, {"a", "b", "d"}, false},
        {"labels split differently", {"ab", "c"}, {"a", "bc"}, false},
        {"one label twice is not two others", {"a", "a"}, {"b", "c"}, false},
        {"no volumes", {}, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares the two results with each other and not with fixed numbers, so the test does
        // not depend on how the digest is calculated.
        EXPECT_EQ(LabelDigest(row.a) == LabelDigest(row.b), row.same);
    }
}

TEST_F(MagazineStateFileTest, RestoreWithoutFileClearsPreviousAssignment) {
    MagazineState mag;
    mag.SetNumber(1, "/mnt/m1");
    // With no file there is no previous assignment, so these values must be reset to 0 without a
    // log line. A magazine used for the first time takes this path.
    mag.prev_num_slots = 3;
    mag.prev_start_slot = 4;
    EXPECT_TRUE(mag.ReadAssignment(work_.path()));
    EXPECT_EQ(mag.prev_num_slots, 0);
    EXPECT_EQ(mag.prev_start_slot, 0);
    EXPECT_TRUE(log_.Lines().empty()) << Join(log_.Lines());
}

TEST_F(MagazineStateFileTest, UnopenableFileIsAnErrorAndKept) {
    std::string path = work_ / "bay_state-0";
    // open() on a socket fails with ENXIO. Nothing is known about the content then, so the file
    // must be kept and the read must return false, while damaged content is deleted and returns
    // true.
    ASSERT_TRUE(MakeSocket(path));
    MagazineState mag;
    mag.SetNumber(0, "/mnt/m0");
    EXPECT_FALSE(mag.ReadAssignment(work_.path()));
    std::string msg =
        std::string("cannot open magazine 0 state file for reading: ") + strerror(ENXIO);
    EXPECT_EQ(mag.failure().code(), ENXIO);
    EXPECT_EQ(mag.failure().message(), msg);
    EXPECT_TRUE(HasLine(log_.Lines(), "ERROR! " + msg)) << Join(log_.Lines());
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(mag.prev_start_slot, 0);
}

TEST_F(MagazineStateFileTest, UnreadableFileIsAnErrorAndKept) {
    std::string path = work_ / "bay_state-0";
    // The directory opens but cannot be read, which gives the "error reading" message and not the
    // "cannot open" one. Here too the entry has to stay.
    MakeDir(path);
    MagazineState mag;
    mag.SetNumber(0, "/mnt/m0");
    EXPECT_FALSE(mag.ReadAssignment(work_.path()));
    EXPECT_EQ(mag.failure().code(), EISDIR);
    std::string msg = std::string("error reading magazine 0 state file: ") + strerror(EISDIR);
    EXPECT_EQ(mag.failure().message(), msg);
    EXPECT_TRUE(HasLine(log_.Lines(), "ERROR! " + msg)) << Join(log_.Lines());
    EXPECT_TRUE(FileExists(path));
}

TEST_F(MagazineStateFileTest, FifoInPlaceOfStateFileDoesNotBlock) {
    std::string path = work_ / "bay_state-0";
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does here. The read has to come back regardless and treat it as an empty file.
    ASSERT_EQ(mkfifo(path.c_str(), 0640), 0);
    // Run in a child so that a blocked open is ended by the alarm and shows as status -1 in place
    // of a test that hangs.
    ChildResult res = RunInChild([&](FILE*) {
        MagazineState mag;
        mag.SetNumber(0, "/mnt/m0");
        return mag.ReadAssignment(work_.path()) ? 0 : 1;
    });
    EXPECT_EQ(res.status, 0) << "restore blocked or failed on a FIFO";
    EXPECT_TRUE(HasLine(res.lines, "WARNING! magazine 0 state file was empty, deleting it"))
        << Join(res.lines);
}

// ---- old magazine layout

using MagazineStateUpgradeTest = StateFixture;

TEST_F(MagazineStateUpgradeTest, MovesDriveFilesBackAndRemovesLayoutFiles) {
    // In the old layout a volume's data sits in driveN and loadedN holds its name; mounting
    // renames the file back and removes the loadedN and index files. The number is compared by
    // value, so drive007 belongs to loaded7. A name is refused if it is blank, has a slash, is "."
    // or "..", is taken already, or is one the conversion would delete. The drive file then stays
    // under its old name, and the data with it. Names such as driveX or Loaded1 are no part of the
    // layout and stay.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        Names after;                                             // directory afterwards
        const char* error;  // expected "ERROR! ..." line (prefix), nullptr for none
    } rows[] = {
        {"drive file moved back",
         {{"drive0", "data0"}, {"loaded0", "vol1\n"}, {"a", ""}},
         {"a", "vol1"},
         nullptr},
        {"number without leading zeros",
         {{"drive007", "d"}, {"loaded7", "old7\n"}},
         {"old7"},
         nullptr},
        {"name trimmed", {{"drive2", "d"}, {"loaded2", "  vol2 \t\r\n"}}, {"vol2"}, nullptr},
        {"no loaded file",
         {{"drive1", "d"}},
         {"drive1"},
         "ERROR! failed to find loaded1 file when updating magazine 0: "},
        {"empty loaded file",
         {{"drive0", "d"}, {"loaded0", ""}},
         {"drive0"},
         "ERROR! loaded0 file empty when updating magazine 0"},
        {"blank name",
         {{"drive0", "d"}, {"loaded0", "   \n"}},
         {"drive0"},
         "ERROR! unable to rename 'drive0' on magazine 0"},
        {"name with slash",
         {{"drive0", "d"}, {"loaded0", "sub/x\n"}, {"sub/keep", ""}},
         {"drive0", "sub"},
         "ERROR! unable to rename 'drive0' on magazine 0"},
        {"parent directory",
         {{"drive0", "d"}, {"loaded0", "..\n"}},
         {"drive0"},
         "ERROR! unable to rename 'drive0' on magazine 0"},
        {"current directory",
         {{"drive0", "d"}, {"loaded0", ".\n"}},
         {"drive0"},
         "ERROR! unable to rename 'drive0' on magazine 0"},
        {"escape upwards",
         {{"drive0", "d"}, {"loaded0", "../escaped\n"}},
         {"drive0"},
         "ERROR! unable to rename 'drive0' on magazine 0"},
        {"existing volume not replaced",
         {{"drive0", "d"}, {"loaded0", "vol1\n"}, {"vol1", "keep"}},
         {"drive0", "vol1"},
         "ERROR! unable to rename 'drive0' on magazine 0"},
        {"name the conversion deletes: index",
         {{"drive0", "d"}, {"loaded0", "index\n"}},
         {"drive0"},
         "ERROR! unable to rename 'drive0' on magazine 0"},
        {"name the conversion deletes: loaded",
         {{"drive0", "d"}, {"loaded0", "loaded3\n"}},
         {"drive0"},
         "ERROR! unable to rename 'drive0' on magazine 0"},
        {"look-alike names untouched",
         {{"drive", "x"},
          {"driveX", "x"},
          {"Drive1", "x"},
          {"drive1x", "x"},
          {"loaded", "x\n"},
          {"loadedX", "x\n"},
          {"Loaded1", "Drive1\n"},
          {"loaded1", "Drive1\n"},
          {"loaded05", "zz\n"}},
         {"Drive1", "Loaded1", "drive", "drive1x", "driveX", "loaded", "loadedX"},
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        std::string dir = top / "mag";
        MakeDir(dir);
        // Made for every row so that the files with "sub/" in their names can be written.
        MakeDir(dir + "/sub");
        WriteFile(dir + "/index", "old index\n");
        for (const auto& f : row.files)
            WriteFile(dir + "/" + f.first, f.second);
        // Rows that put nothing into the subdirectory lose it again, or "sub" would turn up in the
        // listing they expect.
        if (!FileExists(dir + "/sub/keep"))
            rmdir((dir + "/sub").c_str());
        size_t before = log_.Lines().size();

        MagazineState mag;
        mag.SetNumber(0, dir.c_str());
        // A drive file that could not be renamed does not keep the magazine from being mounted, so
        // rows with an error expect this result as well.
        EXPECT_EQ(mag.Mount(), MountResult::kMounted);
        EXPECT_EQ(ListDir(dir), row.after);
        // The parent directory must hold nothing but the magazine; a file moved out through
        // "../escaped" would appear here.
        EXPECT_EQ(ListDir(top.path()), Names{"mag"});
        Names lines = log_.Lines();
        Names added(lines.begin() + before, lines.end());
        EXPECT_TRUE(HasLine(added, "magaine 0 updated from old format")) << Join(added);
        if (row.error) {
            EXPECT_TRUE(HasLineContaining(added, row.error)) << Join(added);
        } else {
            EXPECT_FALSE(HasLineContaining(added, "ERROR!")) << Join(added);
        }
        // Volumes are listed after the conversion.
        Names files;
        for (const std::string& n : row.after) {
            // The subdirectory is no volume. Everything else left in the directory is, including a
            // drive file whose rename was refused.
            if (n != "sub")
                files.push_back(n);
        }
        EXPECT_EQ(Labels(mag), files);
    }
}

TEST_F(MagazineStateUpgradeTest, MovedVolumeKeepsItsDataAndExistingOneIsUntouched) {
    TempDir top;
    // Both loaded files claim the name vol1, so one rename succeeds and the other finds the name
    // taken. Which one is first depends on the order the directory is read in, so the test accepts
    // either.
    WriteFile(top / "drive0", "volume data");
    WriteFile(top / "loaded0", "vol1\n");
    WriteFile(top / "drive1", "other data");
    WriteFile(top / "loaded1", "vol1\n");
    WriteFile(top / "index", "");
    MagazineState mag;
    mag.SetNumber(4, top.path().c_str());
    ASSERT_EQ(mag.Mount(), MountResult::kMounted);
    // Whichever drive file came first got the name; the other was refused, not lost.
    Names dir = ListDir(top.path());
    ASSERT_EQ(dir.size(), 2u) << Join(dir);
    EXPECT_EQ(dir[1], "vol1");
    std::string left = dir[0];
    EXPECT_TRUE(left == "drive0" || left == "drive1") << left;
    // If drive0 is the one left, vol1 must hold the data of drive1, and the other way round.
    // Either way neither content may be overwritten.
    EXPECT_EQ(ReadFile(top / "vol1"), left == "drive0" ? "other data" : "volume data");
    // The mount succeeded, yet failure() still describes the refused rename. A success result
    // therefore does not mean that failure() is empty. The 4 in the message is the magazine's
    // number, not the drive's.
    EXPECT_EQ(mag.failure().code(), EINVAL);
    EXPECT_EQ(std::string(mag.failure().message()),
              "unable to rename '" + left + "' on magazine 4");
}

// ---- mounting and volume queries

using MagazineStateMountTest = StateFixture;

// The reason kept for the administrator's commands and the log; a later mount clears it.
TEST_F(MagazineStateMountTest, KeepsWhyItIsNotMounted) {
    TempDir top;
    WriteFile(top / "file", "");
    MakeDir(top / "mag");
    struct Row {
        const char* name;
        std::string dev;
        MountResult result;
        std::string reason;
    } rows[] = {
        {"missing directory", top / "gone", MountResult::kNotPresent, top / "gone does not exist"},
        {"missing parent", top / "gone/mag", MountResult::kNotPresent,
         top / "gone/mag does not exist"},
        {"a file in its place", top / "file", MountResult::kNotPresent,
         top / "file is not a directory"},
        {"a directory", top / "mag", MountResult::kMounted, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MagazineState mag;
        mag.SetNumber(1, row.dev.c_str());
        EXPECT_EQ(mag.Mount(), row.result);
        EXPECT_EQ(mag.not_mounted_reason, row.reason);
        // empty() tells whether the magazine is mounted, not whether it has volumes: the directory
        // in the last row has none and is still not empty() here.
        EXPECT_EQ(mag.empty(), row.result != MountResult::kMounted);
    }
    // An old-layout magazine is not converted when the caller says so.
    WriteFile(top / "mag/index", "");
    WriteFile(top / "mag/drive0", "");
    WriteFile(top / "mag/loaded0", "vol0\n");
    MagazineState mag;
    // The same object is first pointed at a missing directory to give it a reason, then at one
    // that exists, so that the second mount has something to clear.
    mag.SetNumber(1, (top / "gone").c_str());
    EXPECT_EQ(mag.Mount(), MountResult::kNotPresent);
    mag.SetNumber(1, (top / "mag").c_str());
    // The second argument turns the conversion off, so all three files of the old layout must
    // still be there afterwards.
    ASSERT_EQ(mag.Mount(DirOwners(), false), MountResult::kMounted);
    EXPECT_EQ(mag.not_mounted_reason, "");
    EXPECT_EQ(ListDir(top / "mag"), (Names{"drive0", "index", "loaded0"}));
}

TEST_F(MagazineStateMountTest, ListsVolumesInByteOrder) {
    TempDir dir;
    // Names are compared byte by byte: "." comes before capitals, capitals before small letters,
    // and "B10" before "B9" because "1" is less than "9". The last name begins with byte 0xc3,
    // which must compare as unsigned; as a negative char it would sort first.
    for (const char* n : {"b", "A", "a", "B10", "B9", ".hidden", "\xc3\xa9t\xc3\xa9"}) {
        WriteFile(dir / n, "");
    }
    MagazineState mag;
    mag.SetNumber(2, dir.path().c_str());
    // An assignment from the previous run. Mounting must leave it alone and also not adopt it:
    // start_slot is still 0 afterwards, so giving out slots is a separate, later step.
    mag.prev_num_slots = 7;
    mag.prev_start_slot = 5;
    ASSERT_EQ(mag.Mount(), MountResult::kMounted);
    EXPECT_EQ(Labels(mag), (Names{".hidden", "A", "B10", "B9", "a", "b", "\xc3\xa9t\xc3\xa9"}));
    // What a slot and a drive symlink read of volume k.
    for (size_t k = 0; k < mag.mslot.size(); ++k) {
        // The index into mslot is the volume number these two queries take, so they have to agree
        // with the list for each position.
        EXPECT_EQ(std::string(mag.GetVolumeLabel((int)k)), mag.mslot[k].label);
        EXPECT_EQ(mag.GetVolumeFile((int)k), dir / mag.mslot[k].label);
    }
    EXPECT_EQ(mag.num_slots, 7);
    EXPECT_EQ(mag.start_slot, 0);
    EXPECT_EQ(mag.mountpoint, dir.path());
    EXPECT_EQ(mag.prev_num_slots, 7);
    EXPECT_EQ(mag.prev_start_slot, 5);
    EXPECT_TRUE(log_.Lines().empty()) << Join(log_.Lines());
}

TEST_F(MagazineStateMountTest, OnlyWritableRegularFilesAreVolumes) {
    TempDir dir;
    MakeDir(dir / "sub");
    // A plain file that has to be listed once. The link to it below would otherwise offer the same
    // data under a second label.
    WriteFile(dir / "target", "");
    WriteFile(dir / "sub/file", "");
    // A link is a volume only when it leads into a subdirectory: one to target would give that
    // file a second slot.
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("sub/file", (dir / "into-sub").c_str()), 0);
    // The links, the FIFO and the directory cover names that lead nowhere, to a directory, or to
    // something that is no regular file.
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    // A line end in a label would split a line of the storage daemon's answers.
    WriteFile(dir / "two\nlines", "");
    WriteFile(dir / "cr\r", "");
    MagazineState mag;
    mag.SetNumber(0, dir.path().c_str());
    ASSERT_EQ(mag.Mount(), MountResult::kMounted);
    EXPECT_EQ(Labels(mag), (Names{"into-sub", "target"}));
    // For a link the query returns the file it leads to and not the path of the link, while the
    // label stays the name of the link.
    EXPECT_EQ(mag.GetVolumeFile(0), dir / "sub/file");
    EXPECT_EQ(mag.GetVolumeFile(1), dir / "target");
}

// Gives path to user nobody when the test runs as root, so that nobody may own a magazine there;
// an ordinary user owns it already.
void GiveToNobody(const std::string& path) {
    struct passwd* pw = getpwnam("nobody");
    if (geteuid() == 0 && pw != nullptr) {
        // The group id of -1 leaves the group unchanged. ASSERT works here because the function
        // returns nothing; a failure ends this helper but not the test that called it.
        ASSERT_EQ(chown(path.c_str(), pw->pw_uid, (gid_t)-1), 0);
    }
}

TEST_F(MagazineStateMountTest, FileWithoutWritePermissionIsNotAVolume) {
    TempDir dir;
    WriteFile(dir / "ro", "", 0444);
    // The one file that nobody may write, thanks to mode 0666: the files still belong to the user
    // running the test, and just the directory changes hands.
    WriteFile(dir / "rw", "", 0666);
    ASSERT_EQ(symlink("ro", (dir / "link-to-ro").c_str()), 0);
    GiveToNobody(dir.path());
    // Root may write any file, so the check only means something to an ordinary user.
    ChildResult res = RunInChild(
        [&dir](FILE* out) {
            MagazineState mag;
            mag.SetNumber(0, dir.path().c_str());
            MountResult result = mag.Mount();
            for (const MagazineSlot& ms : mag.mslot)
                fprintf(out, "label=%s\n", ms.label.c_str());
            return result == MountResult::kMounted ? 0 : 1;
        },
        true);
    // 99 is the status RunInChild uses when it cannot become user nobody. That says nothing about
    // the code under test, so the test is skipped.
    if (res.status == 99)
        GTEST_SKIP() << "cannot switch a child to user nobody";
    EXPECT_EQ(res.status, 0) << Join(res.lines);
    // The list is compared as a whole. The read-only file itself is passed over in silence, but
    // the link to it gets a warning.
    EXPECT_EQ(res.lines, (Names{"WARNING! magazine 0: 'link-to-ro' is a symbolic link that leads "
                                "to no regular file the changer may write, so it is not a volume",
                                "label=rw"}));
}

TEST_F(MagazineStateMountTest, EmptyDirectoryIsMountedWithoutVolumes) {
    TempDir dir;
    MagazineState mag;
    mag.SetNumber(0, dir.path().c_str());
    EXPECT_EQ(mag.Mount(), MountResult::kMounted);
    EXPECT_EQ(mag.mountpoint, dir.path());
    EXPECT_EQ(mag.num_slots, 0);
    EXPECT_TRUE(mag.mslot.empty());
    // A mounted magazine with no volumes must differ from one that is not mounted. The count of 0
    // is the same for both, so callers have to ask empty().
    EXPECT_FALSE(mag.empty());
}

TEST_F(MagazineStateMountTest, MissingDirectoryIsNotMountedSilently) {
    TempDir dir;
    // Starts with three volumes at slot 4, so that each value checked below has something to be
    // cleared from.
    MagazineState mag = MountedMagazine(0, dir / "gone", dir / "gone", 3, 4);
    // A failure of an earlier step, which the mount must not leave behind.
    ASSERT_FALSE(mag.CreateVolume("v0"));
    ASSERT_NE(mag.failure().code(), 0);
    // The failed CreateVolume() has logged a line already, so the test compares with this copy and
    // not with an empty log.
    const Names logged = log_.Lines();
    EXPECT_EQ(mag.Mount(), MountResult::kNotPresent);
    EXPECT_TRUE(mag.mountpoint.empty());
    EXPECT_TRUE(mag.mslot.empty());
    EXPECT_EQ(mag.num_slots, 0);
    EXPECT_EQ(mag.start_slot, 0);
    EXPECT_EQ(mag.failure().code(), 0);
    EXPECT_TRUE(mag.empty());
    EXPECT_EQ(log_.Lines(), logged) << "the mount logged something";
}

TEST_F(MagazineStateMountTest, RegularFileAsMagazineIsNotMounted) {
    TempDir dir;
    WriteFile(dir / "file", "");
    MagazineState mag;
    mag.SetNumber(0, (dir / "file").c_str());
    // The result is the same as for a missing directory, but here an error is logged: something is
    // in the place where the magazine should be.
    EXPECT_EQ(mag.Mount(), MountResult::kNotPresent);
    EXPECT_TRUE(mag.mountpoint.empty());
    EXPECT_TRUE(HasLine(
        log_.Lines(), "ERROR! cannot open directory '" + dir / "file" + "': " + strerror(ENOTDIR)))
        << Join(log_.Lines());
}

TEST_F(MagazineStateMountTest, DirectoryWithoutAccess) {
    // Mode 0500 lets the owner list the directory but not create files in it, and 0300 the
    // reverse. Both have to end in kNoWriteAccess with EACCES and differ only in the message,
    // which names the step that was refused.
    struct Row {
        const char* name;
        int mode;
        std::string line;  // the log line, %s standing for the directory
    } rows[] = {
        {"read-only directory", 0500,
         std::string("no write access to directory %s: ") + strerror(EACCES)},
        {"unreadable directory", 0300,
         std::string("ERROR! cannot open directory '%s': ") + strerror(EACCES)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        std::string dir = top / "mag";
        MakeDir(dir);
        WriteFile(dir + "/vol", "", 0666);
        // Ownership is handed over first, so the owner bits set on the next line are the ones that
        // apply to user nobody in the child.
        GiveToNobody(dir);
        chmod(dir.c_str(), row.mode);
        // Root passes every permission check, so the magazine is examined as user nobody.
        ChildResult res = RunInChild(
            [&dir](FILE* out) {
                MagazineState mag;
                mag.SetNumber(0, dir.c_str());
                bool no_write_access = mag.Mount() == MountResult::kNoWriteAccess;
                fprintf(out, "no write access=%d err=%d mp='%s' n=%d\n", no_write_access,
                        mag.failure().code(), mag.mountpoint.c_str(), mag.num_slots);
                // Printed as a line of its own, so the parent can compare the text of failure()
                // with the log line.
                fprintf(out, "msg=%s\n", mag.failure().message());
                return 0;
            },
            true);
        // Restored before the possible skip, so that the temporary directory can be emptied again
        // by an ordinary user too.
        chmod(dir.c_str(), 0755);
        if (res.status == 99)
            GTEST_SKIP() << "cannot switch a child to user nobody";
        std::string line = row.line;
        // The directory differs from run to run, so it is put in for the two characters of %s
        // here.
        line.replace(line.find("%s"), 2, dir);
        // Both carry the cause: the refused write, or the directory that cannot be listed.
        int err = EACCES;
        EXPECT_TRUE(
            HasLine(res.lines, "no write access=1 err=" + std::to_string(err) + " mp='' n=0"))
            << Join(res.lines);
        EXPECT_TRUE(HasLine(res.lines, line)) << Join(res.lines);
        // The log line is the failure text, with "ERROR! " in front in one of the two rows.
        // Dropping those 7 characters gives the text that failure() must hold.
        std::string msg = line.compare(0, 7, "ERROR! ") == 0 ? line.substr(7) : line;
        EXPECT_TRUE(HasLine(res.lines, "msg=" + msg)) << Join(res.lines);
    }
}

TEST_F(MagazineStateMountTest, UuidFormOfAnUnknownFileSystemIsNotMounted) {
    // Without udev's links an unprivileged lookup probes devices it cannot read: an error then.
    if (geteuid() != 0 && access("/dev/disk/by-uuid", F_OK) != 0)
        GTEST_SKIP() << "needs root or /dev/disk/by-uuid for a plain unknown-UUID answer";
    // The prefix is recognised in each mix of letter case. What follows it is taken as a UUID even
    // if it looks like a path: "uUiD:/tmp" must not mount the existing directory /tmp.
    for (const char* dev : {"UUID:1234-abcd", "uuid:x", "Uuid:", "uUiD:/tmp"}) {
        SCOPED_TRACE(dev);
        size_t before = log_.Lines().size();
        MagazineState mag;
        mag.SetNumber(0, dev);
        EXPECT_EQ(mag.Mount(), MountResult::kNotPresent);
        EXPECT_TRUE(mag.mountpoint.empty());
        Names lines = log_.Lines();
        Names added(lines.begin() + before, lines.end());
        // A disk that is not plugged in is an ordinary situation, so the lookup may log what it
        // did not find but not as an error.
        for (const std::string& line : added)
            EXPECT_EQ(line.find("ERROR!"), std::string::npos) << line;
        // Skipping 5 characters drops the prefix with its colon, so for "uuid:x" the line must end
        // in "x".
        EXPECT_TRUE(HasLine(
            added, std::string("GetMountpointFromUUID: no file system with UUID ") + (dev + 5)))
            << Join(added);
    }
}

TEST_F(MagazineStateMountTest, VolumeQueriesCheckBounds) {
    TempDir dir;
    WriteFile(dir / "a", "");
    WriteFile(dir / "b", "");
    MagazineState mag;
    mag.SetNumber(1, dir.path().c_str());
    ASSERT_EQ(mag.Mount(), MountResult::kMounted);

    // With two volumes the valid numbers are 0 and 1, and the rows test one step beyond either
    // end. Out of range, the label is an empty string and not a null pointer, which STREQ would
    // tell apart.
    struct Row {
        int ms;
        const char* label;
        std::string path;
    } rows[] = {{-1, "", ""}, {0, "a", dir / "a"}, {1, "b", dir / "b"}, {2, "", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE("volume " + std::to_string(row.ms));
        EXPECT_STREQ(mag.GetVolumeLabel(row.ms), row.label);
        EXPECT_EQ(mag.GetVolumeFile(row.ms), row.path);
    }
}

// ---- volume creation

using MagazineStateVolumeTest = StateFixture;

TEST_F(MagazineStateVolumeTest, CreatesEmptyFileAndAppendsIt) {
    TempDir dir;
    WriteFile(dir / "b", "");
    MagazineState mag;
    mag.SetNumber(0, dir.path().c_str());
    ASSERT_EQ(mag.Mount(), MountResult::kMounted);
    // The new name sorts before the existing "b" on purpose, to show where it is put.
    ASSERT_TRUE(mag.CreateVolume("a"));
    EXPECT_EQ(ReadFile(dir / "a"), "");
    EXPECT_EQ(FileMode(dir / "a"), 0640) << "whatever the umask";
    // The new volume goes to the end even though a fresh mount would sort it first. Volume numbers
    // already in use therefore keep their meaning: "b" stays 0 and "a" becomes 1.
    EXPECT_EQ(Labels(mag), (Names{"b", "a"}));
    EXPECT_EQ(std::string(mag.GetVolumeLabel(1)), "a");
    EXPECT_EQ(mag.GetVolumeFile(1), dir / "a");
    EXPECT_EQ(mag.num_slots, 2);
    EXPECT_TRUE(HasLine(log_.Lines(), "created volume 'a' on magazine 0 (" + dir.path() + ")"));
}

TEST_F(MagazineStateVolumeTest, ExistingNameIsRefusedAndUntouched) {
    TempDir dir;
    WriteFile(dir / "b", "labelled volume");
    MagazineState mag;
    mag.SetNumber(3, dir.path().c_str());
    ASSERT_EQ(mag.Mount(), MountResult::kMounted);
    // A link to a file that does not exist, made after the mount. A test that follows links would
    // call the name free, and creating the file would then make "elsewhere" outside the list of
    // volumes.
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "dl").c_str()), 0);
    for (const char* label : {"b", "dl"}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(mag.CreateVolume(label));
        EXPECT_EQ(mag.failure().code(), EEXIST);
        EXPECT_EQ(std::string(mag.failure().message()),
                  std::string("volume ") + label + " already exists on magazine 3");
    }
    EXPECT_EQ(ReadFile(dir / "b"), "labelled volume");
    EXPECT_FALSE(FileExists(dir / "elsewhere"));
    EXPECT_EQ(mag.num_slots, 1);
    // A name already taken is reported through failure() alone, while the system errors tested
    // further down are logged as well.
    EXPECT_TRUE(log_.Lines().empty()) << Join(log_.Lines());
}

TEST_F(MagazineStateVolumeTest, RefusesLabelsThatAreNotPlainNames) {
    TempDir top;
    std::string dir = top / "mag";
    MakeDir(dir);
    MakeDir(dir + "/sub");
    MagazineState mag;
    mag.SetNumber(0, dir.c_str());
    ASSERT_EQ(mag.Mount(), MountResult::kMounted);
    // The first two labels would create a file in another directory, the next two name directories
    // and the last names nothing. All five must be refused with EINVAL before anything is created,
    // which the two listings below confirm.
    for (const char* label : {"../outside", "sub/inside", ".", "..", ""}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(mag.CreateVolume(label));
        EXPECT_EQ(mag.failure().code(), EINVAL);
    }
    EXPECT_EQ(ListDir(top.path()), Names{"mag"});
    EXPECT_EQ(ListDir(dir), Names{"sub"});
    EXPECT_TRUE(mag.mslot.empty());
}

TEST_F(MagazineStateVolumeTest, SystemErrorsAreReported) {
    TempDir top;
    WriteFile(top / "file", "");
    // The mountpoint is set by hand to reach one step at a time. Below a plain file, looking for
    // the volume already fails with ENOTDIR. Below a missing directory the lookup says ENOENT,
    // which only means that the name is free, so the failure comes from the creation. With no
    // mountpoint, neither is tried.
    struct Row {
        const char* name;
        std::string mountpoint;
        std::string msg;
    } rows[] = {
        {"existence test fails", top / "file",
         "error " + std::to_string(ENOTDIR) +
             " accessing volumes on magazine 0: " + strerror(ENOTDIR)},
        {"creation fails", top / "removed",
         "error " + std::to_string(ENOENT) + " creating volume on magazine 0: " + strerror(ENOENT)},
        {"not mounted", "", "magazine 0 is not mounted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = log_.Lines().size();
        MagazineState mag;
        mag.SetNumber(0, "/dev/magazine");
        mag.mountpoint = row.mountpoint;
        mag.real_dir = row.mountpoint;
        EXPECT_FALSE(mag.CreateVolume("vol"));
        EXPECT_EQ(std::string(mag.failure().message()), row.msg);
        EXPECT_TRUE(mag.mslot.empty());
        Names lines = log_.Lines();
        Names added(lines.begin() + before, lines.end());
        // The log line is the failure text with the method's name before it, and nothing else may
        // be logged.
        EXPECT_EQ(added, Names{"MagazineState::CreateVolume: " + row.msg});
    }
}

TEST_F(MagazineStateVolumeTest, SavedStateCountsCreatedVolume) {
    TempDir dir;
    WriteFile(dir / "v0", "");
    MagazineState mag;
    mag.SetNumber(0, dir.path().c_str());
    ASSERT_EQ(mag.Mount(), MountResult::kMounted);
    // Mount() leaves start_slot at 0. The value set here stands for the later assignment and has
    // to show up as the third field of the saved line.
    mag.start_slot = 4;
    ASSERT_TRUE(mag.CreateVolume("v1"));
    ASSERT_TRUE(mag.SaveAssignment(work_.path()));
    // The appended volume counts in the digest as the next sorted mount will see it.
    EXPECT_EQ(ReadFile(work_ / "bay_state-0"),
              dir.path() + ",2,4," + DigestField({"v1", "v0"}) + "\n");
    // A new object plays the next run. The assignment is read before the mount, because reading
    // clears the mountpoint and the slot count that Mount() fills in.
    MagazineState again;
    again.SetNumber(0, dir.path().c_str());
    ASSERT_TRUE(again.ReadAssignment(work_.path()));
    ASSERT_EQ(again.Mount(), MountResult::kMounted);
    EXPECT_TRUE(again.prev_digest_known);
    // The saved digest covered v0 and the created v1, and the new mount finds the same two files.
    // A digest taken before the creation would make the unchanged magazine look like another one.
    EXPECT_FALSE(again.LabelsChanged());
}

}  // namespace
