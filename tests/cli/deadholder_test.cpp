// SPDX-License-Identifier: GPL-3.0-or-later
// Runs killed with SIGKILL while they hold the command lock or the console lock, and the runs
// that come after them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "changer_fixture.h"
#include "testsupport.h"

using namespace testsupport;
using namespace changertest;

namespace {

// A run of the binary in the background, its output in files of its own; killed and reaped
// by the destructor when still running.
class BackgroundRun {
public:
    BackgroundRun(const std::vector<std::string>& args, const std::string& out)
        : out_(out), err_(out + ".err") {
        std::vector<std::string> words = {TROVADEX_BIN};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (std::string& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(126);
            execv(TROVADEX_BIN, argv.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0);
    }
    ~BackgroundRun() {
        if (pid_ > 0 && !reaped_)
            Kill();
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    pid_t pid() const { return pid_; }
    // True when the run has ended within ms milliseconds.
    bool EndsWithin(int ms) {
        for (int waited = 0;; waited += 10) {
            if (Reap(WNOHANG))
                return true;
            if (waited >= ms)
                return false;
            usleep(10 * 1000);
        }
    }
    // The exit status, -1 when a signal ended the run.
    int Status() {
        Reap(0);
        return status_;
    }
    void Kill() {
        kill(pid_, SIGKILL);
        Reap(0);
    }
    std::string Out() const { return ReadFile(out_); }
    std::string Err() const { return ReadFile(err_); }

private:
    bool Reap(int flags) {
        if (reaped_)
            return true;
        int ws = 0;
        pid_t rc;
        while ((rc = waitpid(pid_, &ws, flags)) < 0 && errno == EINTR) {
        }
        if (rc != pid_)
            return false;
        reaped_ = true;
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        return true;
    }

    std::string out_, err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// A log file that is a FIFO already full: a run logging to it blocks at its first log line,
// which it writes while it holds the command lock, until Drain() reads on.
class StalledLog {
public:
    explicit StalledLog(const std::string& path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
        chmod(path.c_str(), 0666);
        rfd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int wfd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(rfd_, 0);
        EXPECT_GE(wfd, 0);
        fcntl(rfd_, F_SETPIPE_SZ, 4096);
        std::string filler(4096, '.');
        while (write(wfd, filler.data(), filler.size()) > 0) {
        }
        // A short write to a pipe goes in whole or not at all: fill the rest byte by byte.
        while (write(wfd, ".", 1) > 0) {
        }
        close(wfd);
    }
    ~StalledLog() { close(rfd_); }
    StalledLog(const StalledLog&) = delete;
    StalledLog& operator=(const StalledLog&) = delete;

    // Reads until every writer has gone; the log lines, without the filler.
    std::vector<std::string> Drain() {
        fcntl(rfd_, F_SETFL, 0);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(rfd_, buf, sizeof buf)) != 0) {
            if (n > 0)
                text.append(buf, (size_t)n);
            else if (errno != EINTR)
                break;
        }
        text.erase(0, text.find_first_not_of('.'));
        std::vector<std::string> lines;
        for (size_t p = 0; p < text.size();) {
            size_t end = text.find('\n', p);
            std::string line = text.substr(p, end - p);
            size_t msg = line.find("]: ");
            lines.push_back(msg == std::string::npos ? line : line.substr(msg + 3));
            p = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

private:
    int rfd_ = -1;
};

// The console stand-in's body: it waits for calls/go, at most 30 s, then answers as the director
// does to an update that it carried out.
const char* const WAITING_CONSOLE =
    "i=0\n"
    "while [ ! -e \"$D/go\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
    "echo 'Catalog record for Volume \"A0001\" is up to date.'";

// Both locks are free; the console lock may not exist yet.
void ExpectLocksFree(const CliChanger& c) {
    EXPECT_EQ(LockValue(c.CommandLock()), 1);
    EXPECT_NE(LockValue(c.ConsoleLock()), 0);
}

// A run that holds the command lock and cannot go on: its log is a full FIFO.
struct StalledHolder {
    StalledLog log;
    BackgroundRun run;
    StalledHolder(CliChanger& c, const std::string& cfg_name)
        : log(c.tmp / (cfg_name + ".fifo")),
          run({c.WriteConfig(cfg_name, c.tmp / (cfg_name + ".fifo")), "list"},
              c.tmp / (cfg_name + ".out")) {}
};

void ExpectHoldsCommandLock(const CliChanger& c, StalledHolder& h) {
    ASSERT_TRUE(Eventually([&] { return LockValue(c.CommandLock()) == 0; }))
        << "the run did not take the command lock";
    ASSERT_FALSE(h.run.EndsWithin(0)) << h.run.Err();
}

// Kills a run that holds the command lock; the next run must take it over at once.
void KillHolderThenRun(CliChanger& c) {
    StalledHolder holder(c, "holder.conf");
    ExpectHoldsCommandLock(c, holder);
    holder.run.Kill();
    ASSERT_TRUE(Eventually([&] { return Gone(holder.run.pid()); }));

    RunResult r = RunTrovadex({c.WriteConfig("next.conf", c.log), "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, changertest::ListOut({"A0001", "A0002"}, 10));
    ExpectLocksFree(c);
}

TEST(DeadHolder, CommandLockOfAKilledRunIsFreeAtOnce) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001", "A0002"});
    KillHolderThenRun(c);
}

// The runs switch to another user before they create the lock files, which belong to that user.
TEST(DeadHolder, CommandLockIsFreeForARunThatDroppedRootsRights) {
    uid_t uid;
    gid_t gid;
    SKIP_UNLESS_RUNNING_AS_NOBODY(uid, gid);
    CliChanger c;
    c.AddMagazine("mag0", {"A0001", "A0002"});
    c.user = "nobody";
    c.group = "nogroup";
    changertest::ChownTree(c.tmp.path(), uid, gid);
    KillHolderThenRun(c);
    struct stat st;
    ASSERT_EQ(stat(c.CommandLock().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "the lock belongs to the user the runs switched to";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DeadHolder, LiveHolderOfTheCommandLockIsWaitedFor) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001", "A0002"});
    StalledHolder holder(c, "holder.conf");
    ExpectHoldsCommandLock(c, holder);
    BackgroundRun waiter({c.WriteConfig("next.conf", c.log), "list"}, c.tmp / "next.out");
    EXPECT_FALSE(waiter.EndsWithin(1000)) << "did not wait for the live holder";
    EXPECT_EQ(LockValue(c.CommandLock()), 0);

    std::vector<std::string> holder_log = holder.log.Drain();
    EXPECT_EQ(holder.run.Status(), 0);
    EXPECT_EQ(waiter.Status(), 0) << waiter.Err();
    EXPECT_EQ(waiter.Out(), changertest::ListOut({"A0001", "A0002"}, 10));
    EXPECT_FALSE(holder_log.empty());
    ExpectLocksFree(c);
}

// Two runs wait while the holder lives; it is killed: one takes its place, the other follows
// once the first has finished.
TEST(DeadHolder, TwoWaitersAfterAKilledHolderRunOneAtATime) {
    CliChanger c;
    c.AddMagazine("mag0", {"A0001", "A0002"});
    StalledHolder holder(c, "holder.conf");
    ExpectHoldsCommandLock(c, holder);
    std::string cfg = c.WriteConfig("next.conf", c.log);
    BackgroundRun first({cfg, "list"}, c.tmp / "first.out");
    BackgroundRun second({cfg, "listall"}, c.tmp / "second.out");
    EXPECT_FALSE(first.EndsWithin(500));
    EXPECT_FALSE(second.EndsWithin(0));
    holder.run.Kill();
    EXPECT_EQ(first.Status(), 0) << first.Err();
    EXPECT_EQ(second.Status(), 0) << second.Err();

    // Each run logs only while it holds the lock: the two runs' lines must not interleave.
    std::string text = ReadFile(c.log);
    std::vector<std::string> pids;
    for (size_t p = 0; (p = text.find("  [", p)) != std::string::npos; ++p) {
        std::string pid = text.substr(p + 3, text.find(']', p) - p - 3);
        if (pids.empty() || pids.back() != pid)
            pids.push_back(pid);
    }
    EXPECT_EQ(pids.size(), 2u) << text;
    ExpectLocksFree(c);
}

// The foreground follow-up of refresh and the background one of a storage daemon command:
// the run, or its background process, is killed while its console works.
TEST(DeadHolder, ConsoleLockOfAKilledFollowUpIsFreeAtOnce) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool background;
    } rows[] = {{"refresh --force", {"refresh", "--force"}, false}, {"list", {"list"}, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliChanger c;
        c.AddMagazine("mag0", {"A0001", "A0002"});
        c.StandIn(WAITING_CONSOLE);
        std::string cfg = c.WriteConfig("changer.conf", c.log);
        std::vector<std::string> args = {cfg};
        args.insert(args.end(), row.args.begin(), row.args.end());
        BackgroundRun run(args, c.tmp / "run.out");
        ASSERT_TRUE(Eventually([&] { return c.Calls() == 1; })) << run.Err();
        EXPECT_EQ(LockValue(c.ConsoleLock()), 0);

        pid_t holder = run.pid();
        if (row.background) {
            EXPECT_EQ(run.Status(), 0);
            std::string prefix = "bconsole commands continue in background process ";
            for (const std::string& line : c.Log())
                if (line.compare(0, prefix.size(), prefix) == 0)
                    holder = std::stoi(line.substr(prefix.size()));
            ASSERT_NE(holder, run.pid()) << "no background process logged";
            // The background process holds the console lock: a run now sends nothing.
            RunResult r = RunTrovadex({cfg, "refresh", "--force"});
            EXPECT_EQ(r.status, 0) << r.err;
            std::vector<std::string> lines = c.Log();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "invoked from bconsole - skipping further bconsole commands"),
                      lines.end());
            EXPECT_EQ(c.Calls(), 1);
            kill(holder, SIGKILL);
        } else {
            run.Kill();
        }
        // The console that the dead holder started lives on: it must not keep the lock.
        ASSERT_TRUE(Eventually([&] { return Gone(holder); }));
        EXPECT_EQ(LockValue(c.ConsoleLock()), 1);
        unlink(c.log.c_str());
        c.Go();

        RunResult r = RunTrovadex({cfg, "refresh", "--force"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(c.Calls(), 2) << "the next run sends its command";
        std::vector<std::string> lines = c.Log();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "bconsole update slots command success"),
                  lines.end());
        ExpectLocksFree(c);
    }
}

}  // namespace
