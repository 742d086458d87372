// SPDX-License-Identifier: GPL-3.0-or-later
#include "testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "changerstate.h"

// Lets tests run the program under test as a child process, in the foreground with captured output
// or in the background, and inspect what it leaves on disk, in its log and in the kernel's lock
// table. Cleanup is tied to object lifetime: directories, children, locks and mounts are given up
// by destructors, so a test that returns early still tidies up. Problems in a helper are mostly
// reported as test failures rather than exceptions. Mounts depend on the process having its own
// mount namespace, which is entered before the first test and remembered for the life of the
// process.
extern char** environ;

namespace testsupport {

namespace {

// Works depth first, because rmdir only takes an empty directory. lstat makes a symbolic link
// count as a link, so it is unlinked and its target, perhaps outside the tree, stays untouched.
void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have left the directory without read or write permission, which would stop an
        // ordinary user from listing and emptying it.
        chmod(path.c_str(), 0700);
        for (const std::string& name : ListDir(path))
            RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Outside a running test there is no current test info, and the answer is then false.
bool CurrentTestFailed() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info && info->result()->Failed();
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/trovadex-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, NUL-terminated
    // buffer. On failure path_ stays empty, which the destructor takes to mean there is nothing to
    // remove.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    path_ = buf.data();
    // Reachable by an unprivileged user that a run may switch to, and writable by no one else:
    // the changer refuses directories that others could re-point. A test whose runs switch to
    // another user gives that user the directory.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    // The directory of a failed test is kept, and its name printed, so that its files can be
    // examined.
    if (CurrentTestFailed()) {
        fprintf(stderr, "kept test directory %s\n", path_.c_str());
        return;
    }
    RemoveTree(path_);
}

// Feeds opt.input to the child while collecting both outputs in one poll loop, then reaps it.
// Serving the three pipes together matters: writing all input first, or reading one output to its
// end first, could leave both processes blocked on full pipes.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opt) {
    RunResult res;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the spare pipe ends out of the started program. If it inherited in[1],
    // it would hold its own input open and never see the end of it. The copies dup2 makes on 0, 1
    // and 2 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return res;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        envs.push_back(*e);
    for (const std::string& e : opt.env)
        envs.push_back(e);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only once envs is complete, since a growing vector moves its strings.
    for (const std::string& e : envs)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit leaves the stdio buffers and exit handlers copied from the test process alone.
        // Status 127 means the program could not be started, 126 that its working directory could
        // not be entered.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or the reads below would never reach
    // end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return res;
    }
    // A blocking write larger than the free space in the pipe would stall the loop, and with it
    // the reading of output and the deadline check.
    SetNonBlocking(in[1]);
    size_t written = 0;
    int wfd = in[1];
    // With no input the pipe is closed at once, so the child reads end of file immediately.
    if (opt.input.empty()) {
        close(wfd);
        wfd = -1;
    }
    int rfd[2] = {out[0], err[0]};
    std::string* dest[2] = {&res.out, &res.err};
    time_t deadline = time(nullptr) + opt.timeout_sec;
    bool killed = false;
    while (rfd[0] >= 0 || rfd[1] >= 0 || wfd >= 0) {
        struct pollfd pfd[3];
        int n = 0;
        for (int i = 0; i < 2; ++i)
            if (rfd[i] >= 0)
                pfd[n++] = {rfd[i], POLLIN, 0};
        // The input pipe goes last in the array, so closing it below cannot affect an entry still
        // to be handled in the same round.
        if (wfd >= 0)
            pfd[n++] = {wfd, POLLOUT, 0};
        // The 200 ms limit brings the loop round to the deadline check even when the child is
        // silent. After EINTR the revents fields are still 0, so the round does nothing.
        int rc = poll(pfd, n, 200);
        if (rc < 0 && errno != EINTR)
            break;
        // Killing does not leave the loop: output already in the pipes is still read, and the loop
        // ends when they close.
        if (time(nullptr) > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
            ADD_FAILURE() << program << " did not finish within " << opt.timeout_sec << " s";
        }
        for (int k = 0; k < n; ++k) {
            if (!pfd[k].revents)
                continue;
            if (pfd[k].fd == wfd) {
                ssize_t w = write(wfd, opt.input.data() + written, opt.input.size() - written);
                // A write may be partial: if the pipe takes 65536 of 100000 bytes, written becomes
                // 65536 and a later round offers the remaining 34464.
                if (w > 0)
                    written += w;
                if (w < 0 || written == opt.input.size()) {
                    close(wfd);
                    wfd = -1;
                }
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (pfd[k].fd != rfd[i])
                    continue;
                char buf[65536];
                ssize_t r = read(rfd[i], buf, sizeof buf);
                if (r > 0) {
                    dest[i]->append(buf, r);
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close(rfd[i]);
                    rfd[i] = -1;
                }
            }
        }
    }
    if (wfd >= 0)
        close(wfd);
    for (int fd : rfd)
        if (fd >= 0)
            close(fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Either the exit status or the signal is filled in; the other field keeps its initial value.
    if (WIFEXITED(wstatus)) {
        res.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        res.signal = WTERMSIG(wstatus);
    }
    return res;
}

RunResult RunTrovadex(const std::vector<std::string>& args, const RunOptions& opt) {
    return Run(TROVADEX_BIN, args, opt);
}

BackgroundTrovadex::BackgroundTrovadex(const std::vector<std::string>& args,
                                       const std::string& output) {
    std::vector<char*> argv = {const_cast<char*>(TROVADEX_BIN)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Opened in the child, so the test process never holds the file. Appending keeps earlier
        // content, and output and error share one offset.
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(TROVADEX_BIN, argv.data());
        _exit(127);
    }
}

BackgroundTrovadex::~BackgroundTrovadex() {
    // Only a child that Stop has not reaped is killed here; the wait keeps it from staying a
    // zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Polls every 10 ms, so a timeout of 5 s means up to 500 checks. Returns the exit status, -1 if a
// signal ended the child, or -2 if it is still running, in which case the destructor kills it.
int BackgroundTrovadex::Stop(int sig, int timeout_sec) {
    kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < timeout_sec * 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the process number may be reused, so it must not be signalled again.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10 * 1000);
    }
    return -2;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << "cannot write " << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    // open applies the umask and ignores the mode of an existing file; with umask 022 a requested
    // 0666 would become 0644. chmod sets the exact mode.
    chmod(path.c_str(), mode);
}

void MakeDir(const std::string& path, int mode) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    chmod(path.c_str(), mode);
}

std::string ReadLink(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, n);
}

int FileMode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d)
        return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // readdir returns names in no particular order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string CurrentUserName() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? std::string(pw->pw_name) : std::string("root");
}

bool IsRoot() {
    return geteuid() == 0;
}

std::vector<std::string> LogMessages(const std::string& logfile) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(logfile));
    std::string line;
    while (std::getline(in, line)) {
        // Cuts after the first "]: ", so "prog[12]: done" gives "done". A line without it is kept
        // whole.
        size_t p = line.find("]: ");
        lines.push_back(p == std::string::npos ? line : line.substr(p + 3));
    }
    return lines;
}

bool UsingPrivateMounts() {
    static const bool done = [] {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
        // A new namespace can still share mount events with the old one; making the whole tree
        // private stops that.
        return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return done;
}

namespace {
// Every suite binary moves into a mount namespace of its own before its first test, so that no
// mount a test makes reaches the host's table.
class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override { UsingPrivateMounts(); }
};
::testing::Environment* const private_mounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);
}  // namespace

// Returns -1 if the file does not exist, 0 if someone holds a flock on it and 1 if nobody does.
// Lines with "->" are waiters, not holders. The spaces around the id keep inode 567 from matching
// 5678.
int LockValue(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1f:5678 0 EOF": major and minor in hex, inode decimal.
    char id[64];
    snprintf(id, sizeof(id), " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
             (unsigned long long)st.st_ino);
    std::istringstream in(ReadFile("/proc/locks"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("FLOCK") != std::string::npos && line.find("->") == std::string::npos &&
            line.find(id) != std::string::npos)
            return 0;
    }
    return 1;
}

HeldLock::HeldLock(const std::string& path, bool wait)
    : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 && errno == ENOENT) {
        // A file made here belongs to whoever owns the work directory, as the changer's would.
        std::string parent = path.substr(0, path.rfind('/'));
        mkdir(parent.c_str(), 0750);
        fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        struct stat dir;
        if (fd_ >= 0 && stat(parent.c_str(), &dir) == 0 && fchown(fd_, dir.st_uid, dir.st_gid) != 0)
            ADD_FAILURE() << "cannot give " << path << " to the work directory's owner";
    }
    // Without wait, a lock held elsewhere leaves held_ false instead of blocking.
    held_ = fd_ >= 0 && flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0;
}

void HeldLock::Release() {
    // Closing the descriptor drops the flock; fd_ becomes -1 so a second call does nothing.
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    held_ = false;
}

bool Contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

std::string DigestField(const std::vector<std::string>& labels) {
    char field[32];
    snprintf(
        field, sizeof(field), "%016llx",
        (unsigned long long)LabelDigest(std::vector<std::string>(labels.begin(), labels.end())));
    return field;
}

ScopedMount::ScopedMount(const char* source, const std::string& target, const char* fstype,
                         unsigned long flags, const char* options)
    : target_(target) {
    mounted_ = mount(source, target.c_str(), fstype, flags, options) == 0;
    error_ = mounted_ ? 0 : errno;
}

ScopedMount::~ScopedMount() {
    // A lazy detach succeeds even while files in the mount are in use.
    if (mounted_)
        umount2(target_.c_str(), MNT_DETACH);
}

bool ScopedMount::Unmount() {
    // A plain unmount fails while the mount is busy; mounted_ then stays true and the destructor
    // detaches it.
    if (mounted_ && umount2(target_.c_str(), 0) == 0)
        mounted_ = false;
    return !mounted_;
}

BindMount::BindMount(const std::string& source, const std::string& target)
    : ScopedMount(source.c_str(), target, nullptr, MS_BIND, nullptr) {}

TmpfsMount::TmpfsMount(const std::string& dir, const std::string& options)
    : ScopedMount("tmpfs", dir, "tmpfs", 0, options.c_str()) {}

}  // namespace testsupport
