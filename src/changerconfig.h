// SPDX-License-Identifier: GPL-3.0-or-later
// The changer's settings, read from its configuration file.
#ifndef TROVADEX_CHANGERCONFIG_H
#define TROVADEX_CHANGERCONFIG_H

#include "failure.h"
#include "text.h"
#include "util.h"

class IniFile;

class TrovadexConfig {
public:
    // The keywords' values, or their defaults where the file gives none.
    std::string work_dir;  // holds the drive symlinks and the state files
    std::string logfile;   // appended to
    int log_level;         // 0 to 7, a syslog priority
    std::string user;      // whom a run started by root becomes
    std::string group;     // and its group
    // The user and group the file names, kept when the command line overrides them: the
    // changer's own account, which owns its locks and judges its directories whoever runs it.
    std::string changer_user;
    std::string changer_group;
    std::string bconsole;               // the console program; empty: no console follow-up
    std::string bconsole_config;        // passed to it with -c; empty: none
    std::string storage_name;           // the Bacula Storage resource
    std::string def_pool;               // the pool named when volumes are labelled
    std::vector<std::string> magazine;  // the configured magazine strings, stripped, in file order
    // Who may own the magazines, the work directory and the log's directory: changer_user and
    // changer_group, so that a run as root judges them as the storage daemon's runs do. The
    // run's own user until Read.
    DirOwners owners;

    // Sets every default.
    TrovadexConfig();

    // Reads cfile; false (with one Error line logged and failure() set) when it cannot be read or a
    // value breaks its rule.
    bool Read(const char* cfile);
    bool Read(const std::string& cfile) { return Read(cfile.c_str()); }
    // Creates the work directory when missing and turns the console off when its configuration
    // file is unreadable; false only when the work directory cannot be used. A work directory on
    // a way that someone other than the owners could re-point is refused on standard error too.
    bool PrepareWorkDirAndConsole();
    // The reason of the last failure of Read or PrepareWorkDirAndConsole, as logged.
    const Failure& failure() const { return failure_; }

private:
    // work_dir and logfile from the build's state and log directories and storage_name.
    void DeriveDefaultPaths();
    // Each copies a group of keywords read from the file into the members; false after logging
    // the first value that breaks its rule.
    bool ReadPaths(const IniFile& ini);
    bool ReadLogLevel(const IniFile& ini);
    bool ReadAccounts(const IniFile& ini);
    bool ReadMagazines(const IniFile& ini);

    Failure failure_;
};

// True when name may stand inside double quotes in a console command: no double quote, no
// backslash and no control character, any of which could end the quoted text or start another
// command.
bool IsConsoleQuotable(const std::string& name);

#endif
