// SPDX-License-Identifier: GPL-3.0-or-later
// The changer's settings, read from its configuration file.
#ifndef TROVADEX_CHANGERCONFIG_H
#define TROVADEX_CHANGERCONFIG_H

#include "errhandler.h"
#include "inifile.h"
#include "tstring.h"

extern char DEFAULT_STATEDIR[4096];
extern char DEFAULT_LOGDIR[4096];

class TrovadexConfig {
public:
    IniFile keyword;
    tString work_dir;
    tString config_file;
    tString logfile;
    int log_level;
    tString user;
    tString group;
    tString bconsole;
    tString bconsole_config;
    tString storage_name;
    tString def_pool;
    tStringArray magazine;
    // The reason of the last failure of Read or Validate, as logged.
    ErrorHandler verr;

    // Sets every default and registers the keywords.
    TrovadexConfig();
    virtual ~TrovadexConfig() {}

    // Reads cfile; false (with one Error line logged and verr set) when it cannot be read or a
    // value breaks its rule.
    bool Read(const char* cfile);
    bool Read(const tString& cfile) { return Read(cfile.c_str()); }
    // Creates the work directory when missing and turns the console off when its configuration
    // file is unreadable; false only when the work directory cannot be used.
    bool Validate();

protected:
    // work_dir and logfile from DEFAULT_STATEDIR, DEFAULT_LOGDIR and storage_name.
    void DeriveDefaultPaths();
    // Each copies a group of keywords from the registry into the members; false after logging
    // the first value that breaks its rule.
    bool ReadPaths();
    bool ReadLogLevel();
    bool ReadAccounts();
    bool ReadMagazines();
};

// True when name may stand inside double quotes in a console command: no double quote, no
// backslash and no control character, any of which could end the quoted text or start another
// command.
bool IsConsoleQuotable(const tString& name);

#endif
