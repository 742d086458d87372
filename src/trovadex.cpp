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

#include "changerconfig.h"
#include "cmdline.h"
#include "diskchanger.h"
#include "eject.h"
#include "execute.h"
#include "failure.h"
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
        if (rc == STATUS_OK)
            return STATUS_FAILED;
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
    Errno rc = BecomeUser(conf.user.c_str(), conf.group.c_str());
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
        FILE* fs = nullptr;
        Errno e = OpenLogFile(conf.logfile.c_str(), fs);
        if (e != 0) {
            fprintf(stderr, TEXT_LOG_OPEN_FAILED, conf.logfile.c_str(), strerror(e));
            return false;
        }
        vlog.OpenLog(fs, conf.log_level);
    }
    if (!conf.PrepareWorkDirAndConsole()) {
        fputs("ERROR! configuration file error\n", stderr);
        return false;
    }
    return true;
}

}  // namespace

int trovadex_main(int argc, char** argv) {
    OpenStandardDescriptors();
    SetLocaleFromEnvironment();
    vlog.OpenLog(stderr, 3);
    CommandLine cmdl;
    if (!ParseCommandLine(argc, argv, cmdl)) {
        PrintHelp();
        CheckOutput(STATUS_FAILED);
        return STATUS_FAILED;
    }
    // Text that cannot be delivered is a failure: a script testing for --version must not take
    // a full disk or a closed pipe for success.
    if (cmdl.print_version) {
        PrintVersion();
        return CheckOutput(STATUS_OK);
    }
    if (cmdl.print_help) {
        PrintHelp();
        return CheckOutput(STATUS_OK);
    }
    if (cmdl.command->run_alone != nullptr)
        return CheckOutput(cmdl.command->run_alone(cmdl));
    TrovadexConfig conf;
    RootUnmounter unmounter;
    if (!StartUp(cmdl, conf, unmounter))
        return STATUS_FAILED;
    InstallSignalHandlers();
    if (cmdl.command->run_started != nullptr)
        return CheckOutput(cmdl.command->run_started(cmdl, conf, unmounter));
    DiskChanger changer(conf);
    RunContext run{cmdl, conf, changer};
    return CheckOutput(ExecuteCommand(run));
}
