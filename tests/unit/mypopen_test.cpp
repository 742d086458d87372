// SPDX-License-Identifier: GPL-3.0-or-later
#include "mypopen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    // The level in force is saved in level_ before OpenLog is called with 7, so the destructor can
    // hand it back.
    explicit LogCapture(const std::string& path)
        : path_(path), fs_(fopen(path.c_str(), "w")), level_(vlog.max_debug_level) {
        vlog.OpenLog(fs_, 7);
    }
    ~LogCapture() {
        // The log moves back to standard error before the file is closed, so vlog is not left
        // holding a closed stream.
        vlog.OpenLog(stderr, level_);
        fclose(fs_);
    }
    // Reads by name while fs_ is still open for writing, so it sees just what has already been
    // flushed to the file.
    std::string Text() const { return ReadFile(path_); }

private:
    std::string path_;
    FILE* fs_;
    int level_;
};

// Reads fd to end of file and closes it.
std::string Drain(int fd) {
    // End of file on a pipe comes once all copies of its write end are closed, so a call on a
    // child's output blocks until the child has finished writing.
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file. A read error ends the loop too, and the caller gets the text
        // collected so far.
        if (n <= 0)
            break;
        text.append(buf, n);
    }
    close(fd);
    return text;
}

// Loops because write may take just part of the text. An error other than an interruption ends it
// quietly, and the tests then notice the missing text at the other end.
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

// The wait status of the child: exit code, or -1 when a signal ended it.
int Reap(pid_t pid) {
    int status = 0;
    // A signal may interrupt the wait before the child has ended, so that case is tried again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs command with its standard output on a pipe and returns what it wrote.
std::string Output(const std::string& command, int* exit_code = nullptr) {
    int out = -1;
    int pid = mypopen_raw(command.c_str(), nullptr, &out, nullptr);
    // The marker matches none of the expected texts, so a failed start shows up in the caller's
    // comparison; exit_code is left untouched.
    if (pid < 0) {
        return "<mypopen_raw failed>";
    }
    // The pipe is emptied before the child is reaped. A child with more output than the pipe holds
    // blocks in its write, and waiting for it first would hang both sides.
    std::string text = Drain(out);
    int rc = Reap(pid);
    if (exit_code)
        *exit_code = rc;
    return text;
}

class MyPopenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Prints each argument in brackets, one per line.
        args_ = dir_ / "args";
        // Mode 0755 because the tests start the script directly by its path. The brackets make an
        // empty argument visible as [] and show blanks that belong to an argument.
        WriteFile(args_, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n", 0755);
    }
    TempDir dir_;
    std::string args_;
};

// The rows fix the splitting rules. Blanks, tabs and line feeds separate words. A quote opens a
// quoted word only at a word's start, so x"y z" gives x"y and z". The closing quote ends the word
// even with no blank after it: 'a'b gives a and b. Inside quotes a backslash is dropped and the
// next character kept, so 'x\y' gives xy; outside quotes it is an ordinary character. An unclosed
// quote runs to the end of the text.
TEST_F(MyPopenTest, SplitsWords) {
    struct Row {
        const char* text;
        const char* words;
    };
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
        // The script's path is the first word and is not printed, so the expected text starts with
        // the second. The path goes in unquoted and therefore must not contain blanks.
        EXPECT_EQ(Output(args_ + " " + row.text), row.words) << "text: " << row.text;
    }
}

TEST_F(MyPopenTest, RefusesCommandLinesWithoutWordsOrWithTooMany) {
    std::string words47, words48;
    // The program counts as a word: the script plus 47 times "w" makes 48 words, the most that is
    // accepted, and one more makes 49.
    for (int i = 0; i < 47; ++i)
        words47 += " w";
    words48 = words47 + " w";
    // Padded with blanks to exactly 4094 characters. Trailing blanks add no word, so these rows
    // test the length limit apart from the word limit.
    std::string longest = args_ + std::string(4094 - args_.size(), ' ');
    struct Row {
        std::string what;
        std::string text;
        bool ok;
        // Whether the refusal is also logged. Blank text is refused with a message, empty text
        // without one, though both set EINVAL.
        bool logged;
    };
    const Row rows[] = {
        {"48 words", args_ + words47, true, false}, {"49 words", args_ + words48, false, true},
        {"4094 characters", longest, true, false},  {"4095 characters", longest + " ", false, true},
        {"blanks only", " \t  ", false, true},      {"empty text", "", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new capture per row truncates the file, so a message from an earlier row cannot
        // satisfy this one.
        LogCapture log(dir_ / "log");
        errno = 0;
        // Used as the child's standard output, which keeps the script's lines out of the test's
        // own output.
        int devnull = open("/dev/null", O_WRONLY);
        int pid = mypopen_raw(row.text.c_str(), nullptr, &devnull, nullptr);
        // Saved at once, because close may change errno.
        int e = errno;
        close(devnull);
        if (row.ok) {
            ASSERT_GT(pid, 0);
            EXPECT_EQ(Reap(pid), 0);
        } else {
            EXPECT_EQ(pid, -1);
            EXPECT_EQ(e, EINVAL);
        }
        EXPECT_EQ(testsupport::Contains(log.Text(), "popen: invalid cmdline args for child"),
                  row.logged);
    }
    errno = 0;
    EXPECT_EQ(mypopen_raw(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Moves the process's own standard streams onto files for the scope, so that what a child
// inherits can be checked.
class StdStreamsOnFiles {
public:
    StdStreamsOnFiles(const std::string& in, const std::string& out, const std::string& err) {
        // Text still buffered in stdio belongs to the old streams; without the flush it would come
        // out in the files.
        fflush(nullptr);
        const std::string* paths[3] = {&in, &out, &err};
        for (int n = 0; n < 3; ++n) {
            saved_[n] = dup(n);
            int fd =
                open(paths[n]->c_str(), n == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // With 0 to 2 open, open returns a number above 2, so closing fd afterwards leaves
            // stream n in place.
            dup2(fd, n);
            close(fd);
        }
    }
    ~StdStreamsOnFiles() {
        // Flushed before the streams are restored, so that text printed within the scope ends up
        // in the files.
        fflush(nullptr);
        for (int n = 0; n < 3; ++n) {
            dup2(saved_[n], n);
            close(saved_[n]);
        }
    }

private:
    int saved_[3];
};

bool CloseOnExec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST_F(MyPopenTest, ConnectsAnySubsetOfStreamsToPipes) {
    // The child reads one line and repeats it on both outputs under different prefixes, so a
    // single run shows where all three streams are connected.
    const std::string child = "/bin/sh -c 'read line; echo \"out:$line\"; echo \"err:$line\" >&2'";
    WriteFile(dir_ / "in", "inherited\n");
    // Bit n of mask asks for a pipe on stream n; the others are inherited, through a null
    // pointer or through the stream's own number.
    for (int own_number = 0; own_number < 2; ++own_number) {
        // For example, mask 5 has bits 0 and 2 set: input and error output get pipes, and standard
        // output is inherited.
        for (int mask = 0; mask < 8; ++mask) {
            SCOPED_TRACE("mask " + std::to_string(mask) + (own_number ? " own numbers" : " nulls"));
            int fd[3];
            int* arg[3];
            for (int n = 0; n < 3; ++n) {
                bool piped = mask & (1 << n);
                // -1 asks mypopen_raw for a new pipe and is replaced by the parent's end; a
                // stream's own number leaves that stream as it is.
                fd[n] = piped ? -1 : n;
                arg[n] = piped || own_number ? &fd[n] : nullptr;
            }
            int pid;
            std::string out_pipe, err_pipe;
            int status;
            bool cloexec = true;
            {
                // The assertions wait until this scope has ended, because a failure message
                // printed inside it would go into the files under test.
                StdStreamsOnFiles redirect(dir_ / "in", dir_ / "out", dir_ / "err");
                pid = mypopen_raw(child.c_str(), arg[0], arg[1], arg[2]);
                for (int n = 0; n < 3; ++n) {
                    if (pid > 0 && (mask & (1 << n)))
                        cloexec = cloexec && CloseOnExec(fd[n]);
                }
                if (pid > 0 && (mask & 1)) {
                    // One short line fits into the pipe, so this write does not have to wait for
                    // the child to read.
                    WriteAll(fd[0], "piped\n");
                    close(fd[0]);
                }
                // The outputs can be drained one after the other because the child writes just a
                // short line to each and cannot fill the second pipe meanwhile.
                if (pid > 0 && (mask & 2))
                    out_pipe = Drain(fd[1]);
                if (pid > 0 && (mask & 4))
                    err_pipe = Drain(fd[2]);
                status = pid > 0 ? Reap(pid) : -1;
            }
            ASSERT_GT(pid, 0);
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(cloexec) << "the parent's pipe ends must be close-on-exec";
            for (int n = 0; n < 3; ++n) {
                if (!(mask & (1 << n))) {
                    EXPECT_EQ(fd[n], n) << "untouched int of stream " << n;
                }
            }
            // With mask 5 the child reads "piped", so the file out must hold "out:piped" and the
            // error pipe must deliver "err:piped".
            std::string src = (mask & 1) ? "piped" : "inherited";
            EXPECT_EQ((mask & 2) ? out_pipe : ReadFile(dir_ / "out"), "out:" + src + "\n");
            EXPECT_EQ((mask & 4) ? err_pipe : ReadFile(dir_ / "err"), "err:" + src + "\n");
            // The counterpart: the place a stream was not sent to must be empty. The files are
            // truncated anew for each mask, so nothing is left from the previous round.
            EXPECT_EQ((mask & 2) ? ReadFile(dir_ / "out") : out_pipe, "");
            EXPECT_EQ((mask & 4) ? ReadFile(dir_ / "err") : err_pipe, "");
        }
    }
}

TEST_F(MyPopenTest, ChildDoesNotKeepTheParentsPipeEnds) {
    int in = -1, out = -1;
    int pid = mypopen_raw("/bin/sh -c 'ls /proc/$$/fd'", &in, &out, nullptr);
    ASSERT_GT(pid, 0);
    // The leading newline lets the searches below match whole lines, so descriptor 4 is not found
    // within 14.
    std::string fds = "\n" + Drain(out);
    close(in);
    EXPECT_EQ(Reap(pid), 0);
    EXPECT_EQ(fds.find("\n" + std::to_string(in) + "\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("\n" + std::to_string(out) + "\n"), std::string::npos) << fds;
}

TEST_F(MyPopenTest, WorksWhenTheParentsStandardStreamsAreClosed) {
    // With 0 and 2 closed, the input pipe's ends are 0 and 2: the child's end is already on the
    // stream it is meant for, and the parent's end sits on another stream's number.
    fflush(nullptr);
    // The streams are closed in a separate process so that the test program keeps its own. The
    // helper reports by exit code: 2 if the start failed or the descriptors did not fall as
    // intended, 1 for a wrong text or status, 0 for success.
    pid_t helper = fork();
    if (helper == 0) {
        close(0);
        close(2);
        int in = -1, out = -1;
        int pid = mypopen_raw("/bin/cat", &in, &out, nullptr);
        if (pid < 0 || in != 2)
            _exit(2);
        WriteAll(in, "through low descriptors\n");
        // cat ends when its input does, so this must come before Drain, which would otherwise wait
        // forever.
        close(in);
        std::string text = Drain(out);
        _exit(Reap(pid) == 0 && text == "through low descriptors\n" ? 0 : 1);
    }
    ASSERT_GT(helper, 0);
    EXPECT_EQ(Reap(helper), 0);
}

TEST_F(MyPopenTest, PassesCallersDescriptors) {
    WriteFile(dir_ / "input", "from the caller\n");
    int in = open((dir_ / "input").c_str(), O_RDONLY);
    int log = open((dir_ / "both").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(log, 0);
    // One descriptor for both output streams, as with 2>&1.
    int out = log, err = log;
    // Descriptors that are already open are handed to the child as its streams, and no pipe is
    // made.
    int pid = mypopen_raw("/bin/sh -c 'cat; echo err >&2'", &in, &out, &err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid), 0);
    // Both outputs share one open file and thus one write position, so "err" follows the copied
    // line instead of overwriting it.
    EXPECT_EQ(ReadFile(dir_ / "both"), "from the caller\nerr\n");
    EXPECT_EQ(out, log);
    // F_GETFD on an open descriptor succeeds, so -1 here would mean that it had been closed.
    EXPECT_NE(fcntl(in, F_GETFD), -1) << "the caller's descriptor stays open in the parent";
    EXPECT_NE(fcntl(log, F_GETFD), -1);
    close(in);
    close(log);
}

TEST_F(MyPopenTest, ProgramThatCannotRunExitsNonZeroSilently) {
    int out = -1, err = -1;
    // Starting still succeeds, because the child process exists by the time its program turns out
    // to be missing; the failure shows in the exit code.
    int pid = mypopen_raw("/nonexistent/program arg", nullptr, &out, &err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Drain(out), "");
    EXPECT_EQ(Drain(err), "");
    int rc = Reap(pid);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1) << "exits, is not killed";
}

TEST_F(MyPopenTest, FailedChildDoesNotRepeatParentsBufferedOutput) {
    // A process of its own, so its standard output can be a file with an answer still buffered.
    std::string file = dir_ / "stdout";
    fflush(nullptr);
    pid_t helper = fork();
    if (helper == 0) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
        printf("answer");  // no newline, so it stays in the buffer even when line-buffered
        // The child starts with a copy of the unflushed "answer" and with the same file as
        // standard output. If it flushed that copy on its way out, the file would hold the word
        // twice.
        int pid = mypopen_raw("/nonexistent/program", nullptr, nullptr, nullptr);
        if (pid > 0)
            Reap(pid);
        // exit, not _exit, because the helper's own buffer has to be written, once.
        exit(0);
    }
    ASSERT_GT(helper, 0);
    EXPECT_EQ(Reap(helper), 0);
    EXPECT_EQ(ReadFile(file), "answer");
}

TEST_F(MyPopenTest, CollectsOutputLargerThanAPipe) {
    int rc = -1;
    // 200000 bytes exceed the usual 64 KiB pipe, so the child depends on being read while it runs.
    // The backslash passes two layers: the literal holds \\0, the quoted-word rule turns that into
    // \0, and tr takes it as the zero byte.
    std::string text = Output("/bin/sh -c 'head -c 200000 /dev/zero | tr \"\\\\0\" x'", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, std::string(200000, 'x'));
}

TEST_F(MyPopenTest, StdioStreams) {
    FILE* in = nullptr;
    FILE* out = nullptr;
    int pid = mypopen("/bin/cat", &in, &out, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    fputs("through stdio\n", in);
    // Closing flushes the line to cat and ends its input.
    EXPECT_EQ(fclose(in), 0);
    char line[64] = "";
    EXPECT_NE(fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "through stdio\n");
    fclose(out);
    EXPECT_EQ(Reap(pid), 0);

    FILE* sink = fopen((dir_ / "sink").c_str(), "w");
    ASSERT_NE(sink, nullptr);
    fputs("first ", sink);  // buffered: must be written before the child's output
    // A stream that is already open is used as the child's output. Were its buffer written later,
    // the file would read "second" before "first".
    pid = mypopen("/bin/echo second", nullptr, &sink, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid), 0);
    fclose(sink);
    EXPECT_EQ(ReadFile(dir_ / "sink"), "first second\n");
}

TEST_F(MyPopenTest, RunsWithNamedFiles) {
    WriteFile(dir_ / "in", "data\n");
    // The file is longer than the child's "e" and line feed, so the two bytes replace just the
    // leading "01" and the rest must survive.
    WriteFile(dir_ / "old", "0123456789abcdef\n");
    std::string in = dir_ / "in", out = dir_ / "out", old = dir_ / "old";
    EXPECT_EQ(
        mypopenrw("/bin/sh -c 'cat; echo e >&2; exit 3'", in.c_str(), out.c_str(), old.c_str()), 3);
    EXPECT_EQ(ReadFile(out), "data\n");
    // 0022 removes write permission for group and others, which 0640 does not grant, so the
    // expected mode is 0640.
    EXPECT_EQ(testsupport::FileMode(out), 0640 & ~0022);
    // Written from the start, not truncated.
    EXPECT_EQ(ReadFile(old), "e\n23456789abcdef\n");
    // Empty names are /dev/null.
    EXPECT_EQ(
        mypopenrw("/bin/sh -c 'read x && exit 5; echo out; echo err >&2; exit 4'", "", "", ""), 4);
    errno = 0;
    std::string missing = dir_ / "missing";
    // An input file that cannot be opened gives -1 with the reason in errno, which is cleared
    // beforehand so that an old value cannot pass.
    EXPECT_EQ(mypopenrw("/bin/cat", missing.c_str(), out.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    // Death by a signal is reported as -1 too, so the result alone does not tell it from a failed
    // start.
    EXPECT_EQ(mypopenrw("/bin/sh -c 'kill -9 $$'", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(mypopenrw("", nullptr, nullptr, nullptr), -1);
}

}  // namespace
