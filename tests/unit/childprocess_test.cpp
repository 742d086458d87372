// SPDX-License-Identifier: GPL-3.0-or-later
#include "childprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "loghandler.h"
#include "testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sends the log to a file at level 7 for the test and back to standard error after it.
class LogCapture {
public:
    // level_ is read from vlog before the body sets level 7, so the destructor can put the old
    // level back.
    explicit LogCapture(const std::string& path)
        : path_(path), fs_(fopen(path.c_str(), "w")), level_(vlog.level()) {
        vlog.OpenLog(fs_, 7);
    }
    ~LogCapture() {
        // The logger is pointed back at stderr before the file is closed; in the other order it
        // would hold a closed FILE for a moment.
        vlog.OpenLog(stderr, level_);
        fclose(fs_);
    }
    // Reads by path while fs_ is still open, so it sees what has reached the file by then, not
    // what sits in a stdio buffer.
    std::string Text() const { return ReadFile(path_); }

private:
    std::string path_;
    FILE* fs_;
    int level_;
};

// Reads fd to end of file and closes it.
std::string Drain(int fd) {
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file and a negative value a real error; both end the loop and keep what
        // was read so far.
        if (n <= 0)
            break;
        // The length is passed along, so zero bytes in the output are kept instead of ending the
        // text.
        text.append(buf, n);
    }
    // Drain owns the descriptor it is given, which is why callers hand it over with release() and
    // not get().
    close(fd);
    return text;
}

// Repeats write until the whole text is out, since a pipe may take just part of it at a time. An
// error ends the loop without a report, so callers notice it by what the child answers.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
}

// Starts command with the given streams; a child that owns no pid when it cannot start.
ChildProcess Start(const std::string& command, ChildStream in, ChildStream out, ChildStream err) {
    ChildProcess child;
    // The error code is dropped here; callers tell a failed start by a pid below zero.
    ChildProcess::Start(command.c_str(), {in, out, err}, child);
    return child;
}

// Waits for a child: its exit code, or -1 when a signal ended it or the wait failed.
int Reap(pid_t pid) {
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    // rc is tested first because status holds a result only after a successful wait. A child that
    // exits with 3 gives 3, one ended by SIGKILL gives -1.
    return rc > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same for a started child, which is no longer owned then; -1 when none was started.
int Reap(ChildProcess& child) {
    // Ownership is given up before the wait, so the destructor does not later kill or wait for a
    // pid that is already reaped.
    pid_t pid = child.Release();
    return pid > 0 ? Reap(pid) : -1;
}

// Runs command with its standard output on a pipe and returns what it wrote.
std::string Output(const std::string& command, int* exit_code = nullptr) {
    ChildProcess child =
        Start(command, ChildStream::Inherit(), ChildStream::Pipe(), ChildStream::Inherit());
    if (child.pid() < 0) {
        return "<start failed>";
    }
    // The pipe is read to its end before the wait. A child that writes more than the pipe holds
    // would otherwise block in write while the parent blocks in waitpid.
    std::string text = Drain(child.TakePipe(1).release());
    int rc = Reap(child);
    if (exit_code)
        *exit_code = rc;
    return text;
}

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Prints each argument in brackets, one per line.
        args_ = dir_ / "args";
        // The script is executable because it is started directly as the program. The brackets
        // make empty words and blanks inside a word visible: an empty argument prints as [].
        WriteFile(args_, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n", 0755);
    }
    TempDir dir_;
    std::string args_;
};

TEST_F(ChildProcessTest, SplitsWords) {
    struct Row {
        const char* text;
        const char* words;
    };
    // The rows pin these rules: a quote opens only at the start of a word, so x"y z" gives x"y and
    // z". The closing quote ends the word even without a blank, so 'a'b gives a and b. Inside
    // quotes a backslash is dropped and the next character taken as it is, so 'x\y' gives xy;
    // outside quotes it is an ordinary character.
    const Row rows[] = {
        {"-n -u 30", "[-n]\n[-u]\n[30]\n"},
        {" \t a \n b\t", "[a]\n[b]\n"},
        {"-c '/etc/my bacula/bconsole.conf' -n", "[-c]\n[/etc/my bacula/bconsole.conf]\n[-n]\n"},
        {"\"double quoted\" 'single quoted'", "[double quoted]\n[single quoted]\n"},
        {"'it\\'s' \"say \\\"hi\\\"\"", "[it's]\n[say \"hi\"]\n"},
        {"\"a\\\\b\" 'x\\y'", "[a\\b]\n[xy]\n"},
        {"a\\b c\\'d", "[a\\b]\n[c\\'d]\n"},
        {"x\"y z\"", "[x\"y]\n[z\"]\n"},
        {"\"it's\" 'say \"hi\"'", "[it's]\n[say \"hi\"]\n"},
        {"'unclosed quote runs on", "[unclosed quote runs on]\n"},
        {"'ends in backslash\\", "[ends in backslash]\n"},
        {"'a'b \"c\"'d'", "[a]\n[b]\n[c]\n[d]\n"},
        {"'' \"\"", "[]\n[]\n"},
    };
    for (const Row& row : rows) {
        // The script's path goes in unquoted and is split by the same rules, so the temporary
        // directory's path must hold no blanks.
        EXPECT_EQ(Output(args_ + " " + row.text), row.words) << "text: " << row.text;
    }
}

TEST_F(ChildProcessTest, RefusesCommandLinesWithoutWordsOrWithTooMany) {
    // The program counts as a word too: args_ plus 47 words makes 48, the most that is accepted,
    // and one more is refused.
    std::string words47, words48;
    for (int i = 0; i < 47; ++i)
        words47 += " w";
    words48 = words47 + " w";
    // Blanks pad the line to exactly 4094 characters while it stays a single word, so this row
    // tests the length limit and not the word limit.
    std::string longest = args_ + std::string(4094 - args_.size(), ' ');
    struct Row {
        std::string what;
        std::string text;
        bool ok;
        bool logged;
    };
    // Empty text is refused like a line of blanks, but without a log message.
    const Row rows[] = {
        {"48 words", args_ + words47, true, false}, {"49 words", args_ + words48, false, true},
        {"4094 characters", longest, true, false},  {"4095 characters", longest + " ", false, true},
        {"blanks only", " \t  ", false, true},      {"empty text", "", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Opened anew for each row, which truncates the file, so a message from one row cannot be
        // taken for the next one's.
        LogCapture log(dir_ / "log");
        int devnull = open("/dev/null", O_WRONLY);
        ChildProcess child;
        Errno e = ChildProcess::Start(
            row.text.c_str(),
            {ChildStream::Inherit(), ChildStream::Fd(devnull), ChildStream::Inherit()}, child);
        close(devnull);
        if (row.ok) {
            ASSERT_GT(child.pid(), 0);
            EXPECT_EQ(Reap(child), 0);
        } else {
            EXPECT_EQ(child.pid(), -1);
            EXPECT_EQ(e, EINVAL);
        }
        EXPECT_EQ(testsupport::Contains(log.Text(), "popen: invalid cmdline args for child"),
                  row.logged);
    }
    ChildProcess child;
    ChildStream inherit = ChildStream::Inherit();
    EXPECT_EQ(ChildProcess::Start(nullptr, {inherit, inherit, inherit}, child), EINVAL);
}

// Moves the process's own standard streams onto files for the scope, so that what a child
// inherits can be checked.
class StdStreamsOnFiles {
public:
    // The flush comes before the switch, so text buffered earlier goes to the original streams and
    // not into the files.
    StdStreamsOnFiles(const std::string& in, const std::string& out, const std::string& err) {
        fflush(nullptr);
        const std::string* paths[3] = {&in, &out, &err};
        for (int n = 0; n < 3; ++n) {
            saved_[n] = dup(n);
            int fd =
                open(paths[n]->c_str(), n == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, n);
            close(fd);
        }
    }
    ~StdStreamsOnFiles() {
        // Flushed while the files are still in place, so that text printed within the scope does
        // not turn up on the restored streams.
        fflush(nullptr);
        for (int n = 0; n < 3; ++n) {
            dup2(saved_[n], n);
            close(saved_[n]);
        }
    }

private:
    int saved_[3];
};

// The descriptor must be open: fcntl's error value -1 has the flag's bit set as well and would
// read as true.
bool CloseOnExec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST_F(ChildProcessTest, ConnectsAnySubsetOfStreamsToPipes) {
    const std::string command =
        "/bin/sh -c 'read line; echo \"out:$line\"; echo \"err:$line\" >&2'";
    WriteFile(dir_ / "in", "inherited\n");
    // Bit n of mask asks for a pipe on stream n; the others are inherited, as such or through
    // the stream's own number.
    for (int own_number = 0; own_number < 2; ++own_number) {
        // Mask 5, binary 101, puts pipes on input and error output and leaves standard output
        // inherited. With both kinds of inheriting that makes 16 runs.
        for (int mask = 0; mask < 8; ++mask) {
            SCOPED_TRACE("mask " + std::to_string(mask) +
                         (own_number ? " own numbers" : " inherited"));
            ChildStream streams[3];
            for (int n = 0; n < 3; ++n) {
                streams[n] = (mask & (1 << n))
                                 ? ChildStream::Pipe()
                                 : (own_number ? ChildStream::Fd(n) : ChildStream::Inherit());
            }
            // Results are kept in variables and checked after the inner scope, because a failure
            // message printed within it would go to the redirected output.
            pid_t pid;
            std::string out_pipe, err_pipe;
            int status;
            bool cloexec = true;
            bool pipes_as_asked = true;
            {
                StdStreamsOnFiles redirect(dir_ / "in", dir_ / "out", dir_ / "err");
                ChildProcess child = Start(command, streams[0], streams[1], streams[2]);
                pid = child.pid();
                UniqueFd fd[3];
                for (int n = 0; n < 3; ++n) {
                    fd[n] = child.TakePipe(n);
                    pipes_as_asked = pipes_as_asked && fd[n].valid() == ((mask & (1 << n)) != 0);
                    if (fd[n].valid())
                        cloexec = cloexec && CloseOnExec(fd[n].get());
                }
                if (fd[0].valid()) {
                    // Input is sent before any output is read: the child echoes nothing until it
                    // has its line, so draining first would wait forever.
                    WriteAll(fd[0].get(), "piped\n");
                    fd[0].reset();
                }
                if (fd[1].valid())
                    out_pipe = Drain(fd[1].release());
                if (fd[2].valid())
                    err_pipe = Drain(fd[2].release());
                status = pid > 0 ? Reap(child) : -1;
            }
            ASSERT_GT(pid, 0);
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(cloexec) << "the parent's pipe ends must be close-on-exec";
            EXPECT_TRUE(pipes_as_asked) << "a pipe end for each piped stream, none for the others";
            std::string src = (mask & 1) ? "piped" : "inherited";
            EXPECT_EQ((mask & 2) ? out_pipe : ReadFile(dir_ / "out"), "out:" + src + "\n");
            EXPECT_EQ((mask & 4) ? err_pipe : ReadFile(dir_ / "err"), "err:" + src + "\n");
            // The place not asked for must stay empty: the file when the stream is piped, the
            // string when it is inherited. The files are truncated for each run, so no earlier
            // text remains.
            EXPECT_EQ((mask & 2) ? ReadFile(dir_ / "out") : out_pipe, "");
            EXPECT_EQ((mask & 4) ? ReadFile(dir_ / "err") : err_pipe, "");
        }
    }
}

TEST_F(ChildProcessTest, ChildDoesNotKeepTheParentsPipeEnds) {
    // The shell lists its own open descriptors. A parent's end that leaked through would appear
    // there under the number it has in the parent.
    ChildProcess child = Start("/bin/sh -c 'ls /proc/$$/fd'", ChildStream::Pipe(),
                               ChildStream::Pipe(), ChildStream::Inherit());
    ASSERT_GT(child.pid(), 0);
    UniqueFd in_fd = child.TakePipe(0);
    int in = in_fd.get();
    int out = child.TakePipe(1).release();
    // The leading newline lets the searches below match whole lines, so that 4 is not found within
    // 14.
    std::string fds = "\n" + Drain(out);
    in_fd.reset();
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(fds.find("\n" + std::to_string(in) + "\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("\n" + std::to_string(out) + "\n"), std::string::npos) << fds;
}

TEST_F(ChildProcessTest, WorksWhenTheParentsStandardStreamsAreClosed) {
    // With 0 and 2 closed, the input pipe's ends are 0 and 2: the child's end is already on the
    // stream it is meant for, and the parent's end sits on another stream's number.
    fflush(nullptr);
    // A helper process closes the streams, so the test runner keeps its own.
    pid_t helper = fork();
    if (helper == 0) {
        close(0);
        close(2);
        ChildProcess child =
            Start("/bin/cat", ChildStream::Pipe(), ChildStream::Pipe(), ChildStream::Inherit());
        UniqueFd in = child.TakePipe(0);
        // Exit code 2 means the descriptors did not fall as the test needs them, 1 that the data
        // or cat's exit code was wrong.
        if (child.pid() < 0 || in.get() != 2)
            _exit(2);
        WriteAll(in.get(), "through low descriptors\n");
        // cat ends only at end of file, so the input must be closed before its output is drained.
        in.reset();
        std::string text = Drain(child.TakePipe(1).release());
        _exit(Reap(child) == 0 && text == "through low descriptors\n" ? 0 : 1);
    }
    ASSERT_GT(helper, 0);
    EXPECT_EQ(Reap(helper), 0);
}

TEST_F(ChildProcessTest, PassesCallersDescriptors) {
    WriteFile(dir_ / "input", "from the caller\n");
    int in = open((dir_ / "input").c_str(), O_RDONLY);
    int log = open((dir_ / "both").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(log, 0);
    // One descriptor for both output streams, as with 2>&1.
    ChildProcess child = Start("/bin/sh -c 'cat; echo err >&2'", ChildStream::Fd(in),
                               ChildStream::Fd(log), ChildStream::Fd(log));
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(ReadFile(dir_ / "both"), "from the caller\nerr\n");
    for (int n = 0; n < 3; ++n)
        EXPECT_FALSE(child.TakePipe(n).valid()) << "no pipe on stream " << n;
    EXPECT_NE(fcntl(in, F_GETFD), -1) << "the caller's descriptor stays open in the parent";
    EXPECT_NE(fcntl(log, F_GETFD), -1);
    close(in);
    close(log);
}

TEST_F(ChildProcessTest, ProgramThatCannotRunExitsNonZeroSilently) {
    ChildProcess child = Start("/nonexistent/program arg", ChildStream::Inherit(),
                               ChildStream::Pipe(), ChildStream::Pipe());
    // The start itself succeeds; that the program is missing shows only in the child's exit code.
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(Drain(child.TakePipe(1).release()), "");
    EXPECT_EQ(Drain(child.TakePipe(2).release()), "");
    int rc = Reap(child);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1) << "exits, is not killed";
}

TEST_F(ChildProcessTest, FailedChildDoesNotRepeatParentsBufferedOutput) {
    // A process of its own, so its standard output can be a file with an answer still buffered.
    std::string file = dir_ / "stdout";
    fflush(nullptr);
    pid_t helper = fork();
    if (helper == 0) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
        printf("answer");  // no newline, so it stays in the buffer even when line-buffered
        ChildProcess child = Start("/nonexistent/program", ChildStream::Inherit(),
                                   ChildStream::Inherit(), ChildStream::Inherit());
        Reap(child);
        // exit and not _exit, because the helper itself must flush its buffer once. Had the failed
        // child flushed its copy too, the file would read "answeranswer".
        exit(0);
    }
    ASSERT_GT(helper, 0);
    EXPECT_EQ(Reap(helper), 0);
    EXPECT_EQ(ReadFile(file), "answer");
}

TEST_F(ChildProcessTest, CollectsOutputLargerThanAPipe) {
    int rc = -1;
    // The text holds two backslashes before the 0; the word splitter drops one inside the single
    // quotes, so tr is given \0. 200000 bytes is more than a Linux pipe holds by default, so this
    // hangs if the wait comes before the read.
    std::string text = Output("/bin/sh -c 'head -c 200000 /dev/zero | tr \"\\\\0\" x'", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, std::string(200000, 'x'));
}

TEST_F(ChildProcessTest, OwnerKillsAndReapsAChildStillRunning) {
    pid_t pid;
    {
        ChildProcess child = Start("/bin/sleep 30", ChildStream::Inherit(), ChildStream::Inherit(),
                                   ChildStream::Inherit());
        pid = child.pid();
        ASSERT_GT(pid, 0);
        // The move leaves child without a pid, so at the end of the scope just owner kills and
        // reaps the process.
        ChildProcess owner = std::move(child);
        EXPECT_EQ(child.pid(), -1);
        EXPECT_EQ(owner.pid(), pid);
    }
    errno = 0;
    // ECHILD shows that the destructor has already waited. A child left running would give 0, and
    // one killed but not reaped would give its pid.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child is reaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildProcessTest, ReleasedChildRunsOn) {
    pid_t pid;
    {
        ChildProcess child = Start("/bin/sleep 30", ChildStream::Inherit(), ChildStream::Inherit(),
                                   ChildStream::Inherit());
        ASSERT_GT(child.pid(), 0);
        pid = child.Release();
        EXPECT_EQ(child.pid(), -1);
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still running, not reaped";
    // Nobody owns the child now, so the test ends it itself; Reap then reports -1 for the signal.
    kill(pid, SIGKILL);
    EXPECT_EQ(Reap(pid), -1);
}

TEST_F(ChildProcessTest, TryWaitTellsARunningChildFromAnEndedOne) {
    ChildProcess child = Start("/bin/sh -c 'read line; exit 3'", ChildStream::Pipe(),
                               ChildStream::Inherit(), ChildStream::Inherit());
    ASSERT_GT(child.pid(), 0);
    UniqueFd in = child.TakePipe(0);
    int status = 0;
    // Starts as true so that the check below proves TryWait sets it to false.
    bool ended = true;
    EXPECT_EQ(child.TryWait(ended, status), 0);
    EXPECT_FALSE(ended) << "waits for its input";
    // Closing the input ends the shell's read, so it goes on to exit 3. Until then it cannot end,
    // which makes the first check independent of timing.
    in.reset();
    Errno e = 0;
    // At most 1000 naps of 10 ms, so a child that never ends fails the test after about ten
    // seconds instead of hanging it.
    for (int tries = 0; tries < 1000 && !ended && e == 0; ++tries) {
        e = child.TryWait(ended, status);
        struct timespec nap = {0, 10 * 1000 * 1000};
        if (!ended)
            nanosleep(&nap, nullptr);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(e, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(child.pid(), -1);
    // Nothing owned any more: the calls say so instead of waiting for another child.
    EXPECT_EQ(child.TryWait(ended, status), ECHILD);
    EXPECT_FALSE(ended);
}

}  // namespace
