// SPDX-License-Identifier: GPL-3.0-or-later
// The flow of one request: the command line, the configuration, the configured user's rights and
// the log; then, under the command lock, the changer rebuilt from disk, the command, and the
// follow-up that tells Bacula what changed; last, the check that the answer was delivered.
#include "trovadex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <utility>

#include "changerconfig.h"
#include "cmdline.h"
#include "commands.h"
#include "diskchanger.h"
#include "eject.h"
#include "ejected.h"
#include "followup.h"
#include "kepttexts.h"
#include "loghandler.h"
#include "signals.h"
#include "util.h"

namespace {

// Opens /dev/null on any of the standard descriptors that the caller left closed, so that no file
// the run opens (the log, a lock file) can take their place and receive its output.
void OpenStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return;
    }
}

// Takes from the environment the categories the program has a use for: character classes and
// case, numbers, the month names of the log's time stamps and the system's error texts. Loading
// all of them reads a dozen locale files, a large part of a short run's cost.
void SetLocaleFromEnvironment() {
    static const int used[] = {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_MESSAGES};
    for (int category : used)
        setlocale(category, "");
}

// An answer that could not be delivered must not be reported as success.
int CheckOutput(int rc) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        int e = errno;
        vlog.Error("ERROR! error %d writing to standard output", e);
        if (rc == 0)
            return 1;
    }
    return rc;
}

// Reads the configuration, takes the configured user's rights (leaving root's to unmounter for a
// command that unmounts) and opens the log: true when the run may go on, false after telling why.
bool StartUp(const CommandLine& cmdl, TrovadexConfig& conf, RootUnmounter& unmounter) {
    if (!conf.Read(cmdl.config_file))
        return false;
    ApplyCommandLineOverrides(cmdl, conf);
    if (cmdl.command->unmounts)
        unmounter.Start(conf);
    int rc = drop_privs(conf.user.c_str(), conf.group.c_str());
    if (rc != 0) {
        fprintf(stderr, TEXT_RUN_AS_FAILED, rc, conf.user.c_str());
        return false;
    }
    if (!conf.logfile.empty()) {
        // Whoever could re-point the log's directory could redirect or forge its lines.
        std::string why = PathTrustProblem(DirectoryOf(conf.logfile), conf.owners);
        if (!why.empty()) {
            fprintf(stderr, "ERROR! log file %s not used: %s\n", conf.logfile.c_str(), why.c_str());
            return false;
        }
        // Close-on-exec: the console program has no use for the log stream.
        FILE* fs = OpenLogFile(conf.logfile.c_str());
        if (fs == nullptr) {
            int e = errno;
            fprintf(stderr, TEXT_LOG_OPEN_FAILED, conf.logfile.c_str(), strerror(e));
            return false;
        }
        vlog.OpenLog(fs, conf.log_level);
    }
    if (!conf.Validate()) {
        fputs("ERROR! configuration file error\n", stderr);
        return false;
    }
    return true;
}

// Runs the command on the changer rebuilt from disk: the command's status.
int RunCommand(RunContext& run) {
    std::string title(run.cmdl.command->name);
    for (char& c : title) {
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    }
    vlog.Debug(TEXT_PERFORMING_COMMAND, title.c_str());
    return run.cmdl.command->run(run);
}

}  // namespace

ChangerLock LockCommand(const TrovadexConfig& conf) {
    ChangerLock cmd_lock = OpenRunLock(COMMAND_LOCK_FILE, conf);
    if (!cmd_lock.IsOpen())
        return cmd_lock;
    int e = cmd_lock.Lock(COMMAND_LOCK_WAIT);
    if (e != 0) {
        vlog.Error("ERROR! failed to lock named mutex errno=%d", e);
        fprintf(stderr, "ERROR! failed to lock named mutex errno=%d\n", e);
        return ChangerLock();
    }
    return cmd_lock;
}

int ExecuteCommand(RunContext& run) {
    ChangerLock cmd_lock = LockCommand(run.conf);
    if (!cmd_lock.IsOpen())
        return 1;
    // The operator's way to have ejected magazines that are still there count again.
    Failure failure;
    if (run.cmdl.force && WriteEjected(run.conf.work_dir, {}, &failure))
        vlog.Info("refresh --force: no magazine counts as ejected any more");
    if (!run.changer.Initialize()) {
        vlog.Error("%s", run.changer.failure().message());
        fprintf(stderr, "%s\n", run.changer.failure().message());
        return 1;
    }
    int rc = RunCommand(run);
    if (rc == 0)
        return FollowUp(run, std::move(cmd_lock));
    // The command failed, but a slot map change found by the initialisation must still reach
    // Bacula: the new assignment is saved already, so no later run would notice it again.
    if (run.changer.NeedsUpdate())
        FollowUp(run, std::move(cmd_lock));
    return rc;
}

int trovadex_main(int argc, char** argv) {
    OpenStandardDescriptors();
    SetLocaleFromEnvironment();
    vlog.OpenLog(stderr, 3);
    CommandLine cmdl;
    if (ParseCommandLine(argc, argv, cmdl) != 0) {
        PrintHelp();
        CheckOutput(1);
        return 1;
    }
    // Text that cannot be delivered is a failure: a script testing for --version must not take
    // a full disk or a closed pipe for success.
    if (cmdl.print_version) {
        PrintVersion();
        return CheckOutput(0);
    }
    if (cmdl.print_help) {
        PrintHelp();
        return CheckOutput(0);
    }
    if (cmdl.command->run_alone != nullptr)
        return CheckOutput(cmdl.command->run_alone(cmdl));
    TrovadexConfig conf;
    RootUnmounter unmounter;
    if (!StartUp(cmdl, conf, unmounter))
        return 1;
    InstallSignalHandlers();
    if (cmdl.command->run_started != nullptr)
        return CheckOutput(cmdl.command->run_started(cmdl, conf, unmounter));
    DiskChanger changer(conf);
    RunContext run{cmdl, conf, changer};
    return CheckOutput(ExecuteCommand(run));
}
