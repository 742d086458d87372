// SPDX-License-Identifier: GPL-3.0-or-later
#include "changerconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "buildconfig.h"
#include "loghandler.h"
#include "util.h"

char DEFAULT_STATEDIR[4096];
char DEFAULT_LOGDIR[4096];

namespace {

const char* const KW_MAGAZINE = "magazine";
const char* const KW_WORK_DIR = "work dir";
const char* const KW_LOGFILE = "logfile";
const char* const KW_LOG_LEVEL = "log level";
const char* const KW_USER = "user";
const char* const KW_GROUP = "group";
const char* const KW_BCONSOLE = "bconsole";
const char* const KW_BCONSOLE_CONFIG = "bconsole config";
const char* const KW_STORAGE = "storage resource";
const char* const KW_DEF_POOL = "default pool";

// Records a failure of reading or validating the configuration in err and logs it at Error;
// returns false.
__attribute__((format(printf, 2, 3))) bool Refuse(ErrorHandler& err, const char* fmt, ...) {
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    err.SetError(EINVAL, "%s", msg);
    vlog.Error("%s", msg);
    return false;
}

// The stripped first value of a keyword that is present; false when it is not present.
bool StrippedValue(IniFile& ini, const char* kw, tString& out) {
    IniValue& v = ini[kw];
    if (!v.IsSet())
        return false;
    out = v.GetString();
    tStrip(out);
    return true;
}

// Reads a keyword whose value must not be empty after stripping into member.
bool ReadNonEmpty(IniFile& ini, const char* kw, tString& member, const char* errfmt,
                  ErrorHandler& err) {
    tString val;
    if (!StrippedValue(ini, kw, val))
        return true;
    if (val.empty())
        return Refuse(err, errfmt, kw);
    member = val;
    return true;
}

// Refuses a value that is to go into a console command (storage name, pool) unless it is safe
// inside double quotes there.
bool CheckQuotable(const char* kw, const tString& val, ErrorHandler& err) {
    if (IsConsoleQuotable(val))
        return true;
    return Refuse(err,
                  "config file keyword '%s' must not contain a double quote, a backslash or a "
                  "control character",
                  kw);
}

// Reads a keyword whose value may be empty into member.
void ReadMaybeEmpty(IniFile& ini, const char* kw, tString& member) {
    tString val;
    if (StrippedValue(ini, kw, val))
        member = val;
}

}  // namespace

TrovadexConfig::TrovadexConfig() : log_level(3) {
    storage_name = "trovadex";
    snprintf(DEFAULT_STATEDIR, sizeof(DEFAULT_STATEDIR), "%s", TROVADEX_STATE_DIR);
    snprintf(DEFAULT_LOGDIR, sizeof(DEFAULT_LOGDIR), "%s", TROVADEX_LOG_DIR);
    DeriveDefaultPaths();
    user = "bacula";
    group = "tape";
    bconsole = "/usr/sbin/bconsole";
    def_pool = "Scratch";
    keyword.AddKeyword(KW_MAGAZINE, 3);
    keyword.AddKeyword(KW_WORK_DIR, 2);
    keyword.AddKeyword(KW_LOGFILE, 2);
    keyword.AddKeyword(KW_LOG_LEVEL, 6);
    keyword.AddKeyword(KW_USER, 2);
    keyword.AddKeyword(KW_GROUP, 2);
    keyword.AddKeyword(KW_BCONSOLE, 2);
    keyword.AddKeyword(KW_BCONSOLE_CONFIG, 2);
    keyword.AddKeyword(KW_STORAGE, 2);
    keyword.AddKeyword(KW_DEF_POOL, 2);
}

void TrovadexConfig::DeriveDefaultPaths() {
    tFormat(work_dir, "%s%s%s", DEFAULT_STATEDIR, "/", storage_name.c_str());
    tFormat(logfile, "%s%s%s.log", DEFAULT_LOGDIR, "/", storage_name.c_str());
}

bool TrovadexConfig::Read(const char* cfile) {
    IniFile scratch(keyword);
    scratch.ClearKeywordValues();
    verr.clear();
    if (cfile == nullptr || *cfile == '\0')
        return Refuse(verr, "config file not specified");
    if (access(cfile, R_OK) != 0)
        return Refuse(verr, "could not access config file %s", cfile);
    int rc = scratch.Read(cfile);
    // The reader's own reason follows the message, which says where.
    if (rc < 0)
        return Refuse(verr, "could not open config file  %s: %s", cfile, scratch.GetErrorMessage());
    if (rc > 0) {
        return Refuse(verr, "Parse error in %s at line %d: %s", cfile, rc,
                      scratch.GetErrorMessage());
    }
    keyword.Update(scratch);
    return ReadPaths() && ReadLogLevel() && ReadAccounts() && ReadMagazines();
}

bool TrovadexConfig::ReadPaths() {
    const char* nonempty = "config file keyword '%s' must specify a non-empty string";
    tString name;
    if (StrippedValue(keyword, KW_STORAGE, name)) {
        if (name.empty())
            return Refuse(verr, nonempty, KW_STORAGE);
        if (!CheckQuotable(KW_STORAGE, name, verr))
            return false;
        storage_name = name;
        DeriveDefaultPaths();
    }
    return ReadNonEmpty(keyword, KW_WORK_DIR, work_dir, nonempty, verr) &&
           ReadNonEmpty(keyword, KW_LOGFILE, logfile, nonempty, verr);
}

bool TrovadexConfig::ReadLogLevel() {
    IniValue& v = keyword[KW_LOG_LEVEL];
    if (v.IsSet()) {
        log_level = (int)v.GetULONG();
        if ((unsigned int)log_level > 7) {
            return Refuse(verr,
                          "config file keyword '%s' must specify a value between 0 and 7 inclusive",
                          KW_LOG_LEVEL);
        }
    }
    return true;
}

bool TrovadexConfig::ReadAccounts() {
    const char* notempty = "keyword '%s' value cannot be empty";
    if (!ReadNonEmpty(keyword, KW_USER, user, notempty, verr) ||
        !ReadNonEmpty(keyword, KW_GROUP, group, notempty, verr)) {
        return false;
    }
    ReadMaybeEmpty(keyword, KW_BCONSOLE, bconsole);
    ReadMaybeEmpty(keyword, KW_BCONSOLE_CONFIG, bconsole_config);
    return ReadNonEmpty(keyword, KW_DEF_POOL, def_pool, notempty, verr) &&
           CheckQuotable(KW_DEF_POOL, def_pool, verr);
}

bool TrovadexConfig::ReadMagazines() {
    IniValue& v = keyword[KW_MAGAZINE];
    if (v.IsSet())
        magazine = v.value;
    if (magazine.empty())
        return Refuse(verr, "config file keyword '%s' must appear at least once", KW_MAGAZINE);
    for (tString& m : magazine) {
        tStrip(m);
        if (m.empty()) {
            return Refuse(verr, "config file keyword '%s' cannot be set to the empty string",
                          KW_MAGAZINE);
        }
    }
    return true;
}

bool TrovadexConfig::Validate() {
    if (access(work_dir.c_str(), W_OK) != 0) {
        int e = errno;
        if (e != ENOENT) {
            return Refuse(verr, "could not access work directory '%s': %s", work_dir.c_str(),
                          strerror(e));
        }
        UmaskGuard mask(027);
        if (mkdir(work_dir.c_str(), 0770) != 0) {
            e = errno;
            return Refuse(verr, "could not create work directory '%s': %s", work_dir.c_str(),
                          strerror(e));
        }
    }
    if (bconsole.empty())
        bconsole_config.clear();
    if (!bconsole_config.empty() && access(bconsole_config.c_str(), R_OK) != 0) {
        vlog.Warning("cannot read bconsole config file. Disabling Bacula interaction.");
        bconsole.clear();
        bconsole_config.clear();
    }
    return true;
}

bool IsConsoleQuotable(const tString& name) {
    for (unsigned char c : name) {
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}
