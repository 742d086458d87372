// SPDX-License-Identifier: GPL-3.0-or-later
#include "changerconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildconfig.h"
#include "inifile.h"
#include "kepttexts.h"
#include "loghandler.h"
#include "util.h"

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
__attribute__((format(printf, 2, 3))) bool Refuse(Failure& err, const char* fmt, ...) {
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    err.Set(EINVAL, "%s", msg);
    vlog.Error("%s", msg);
    return false;
}

// The stripped value of a keyword that is present; false when it is not present.
bool StrippedValue(const IniFile& ini, const char* kw, std::string& out) {
    const std::vector<std::string>& v = ini.Values(kw);
    if (v.empty())
        return false;
    out = v[0];
    Strip(out);
    return true;
}

// Reads a keyword whose value must not be empty after stripping into member.
bool ReadNonEmpty(const IniFile& ini, const char* kw, std::string& member, const char* errfmt,
                  Failure& err) {
    std::string val;
    if (!StrippedValue(ini, kw, val))
        return true;
    if (val.empty())
        return Refuse(err, errfmt, kw);
    member = val;
    return true;
}

// Refuses a value that is to go into a console command (storage name, pool) unless it is safe
// inside double quotes there.
bool CheckQuotable(const char* kw, const std::string& val, Failure& err) {
    if (IsConsoleQuotable(val))
        return true;
    return Refuse(err,
                  "config file keyword '%s' must not contain a double quote, a backslash or a "
                  "control character",
                  kw);
}

// Reads a keyword whose value may be empty into member.
void ReadMaybeEmpty(const IniFile& ini, const char* kw, std::string& member) {
    std::string val;
    if (StrippedValue(ini, kw, val))
        member = val;
}

// The keywords of the file: all hold a single value but magazine.
IniFile Keywords() {
    IniFile ini;
    for (const char* kw : {KW_WORK_DIR, KW_LOGFILE, KW_LOG_LEVEL, KW_USER, KW_GROUP, KW_BCONSOLE,
                           KW_BCONSOLE_CONFIG, KW_STORAGE, KW_DEF_POOL}) {
        ini.AddKeyword(kw, IniFile::Kind::kSingle);
    }
    ini.AddKeyword(KW_MAGAZINE, IniFile::Kind::kList);
    return ini;
}

}  // namespace

TrovadexConfig::TrovadexConfig() : log_level(3) {
    storage_name = "trovadex";
    DeriveDefaultPaths();
    user = "bacula";
    group = "tape";
    changer_user = user;
    changer_group = group;
    bconsole = "/usr/sbin/bconsole";
    def_pool = "Scratch";
}

void TrovadexConfig::DeriveDefaultPaths() {
    Format(work_dir, "%s/%s", TROVADEX_STATE_DIR, storage_name.c_str());
    Format(logfile, "%s/%s.log", TROVADEX_LOG_DIR, storage_name.c_str());
}

bool TrovadexConfig::Read(const char* cfile) {
    failure_.clear();
    if (cfile == nullptr || *cfile == '\0')
        return Refuse(failure_, "config file not specified");
    if (access(cfile, R_OK) != 0) {
        int e = errno;
        return Refuse(failure_, "could not access config file %s: %s", cfile, strerror(e));
    }
    IniFile ini = Keywords();
    Failure why;
    if (!ini.Read(cfile, &why)) {
        // The reader's own reason follows the message, which says where.
        if (ini.error_line() == 0) {
            return Refuse(failure_, TEXT_CONFIG_OPEN_FAILED, cfile, why.message());
        }
        return Refuse(failure_, "Parse error in %s at line %d: %s", cfile, ini.error_line(),
                      why.message());
    }
    if (!ReadPaths(ini) || !ReadLogLevel(ini) || !ReadAccounts(ini))
        return false;
    owners = DirOwners(changer_user, changer_group);
    return ReadMagazines(ini);
}

bool TrovadexConfig::ReadPaths(const IniFile& ini) {
    const char* nonempty = "config file keyword '%s' must specify a non-empty string";
    std::string name;
    if (StrippedValue(ini, KW_STORAGE, name)) {
        if (name.empty())
            return Refuse(failure_, nonempty, KW_STORAGE);
        if (!CheckQuotable(KW_STORAGE, name, failure_))
            return false;
        storage_name = name;
        DeriveDefaultPaths();
    }
    return ReadNonEmpty(ini, KW_WORK_DIR, work_dir, nonempty, failure_) &&
           ReadNonEmpty(ini, KW_LOGFILE, logfile, nonempty, failure_);
}

bool TrovadexConfig::ReadLogLevel(const IniFile& ini) {
    const std::vector<std::string>& v = ini.Values(KW_LOG_LEVEL);
    if (v.empty())
        return true;
    // The number strtoull reads ("5x" is 5, "abc" 0) narrowed to int, so "-1" is refused.
    log_level = static_cast<int>(strtoull(v[0].c_str(), nullptr, 10));
    if (static_cast<unsigned int>(log_level) > 7) {
        return Refuse(failure_,
                      "config file keyword '%s' must specify a value between 0 and 7 inclusive",
                      KW_LOG_LEVEL);
    }
    return true;
}

bool TrovadexConfig::ReadAccounts(const IniFile& ini) {
    const char* notempty = "keyword '%s' value cannot be empty";
    if (!ReadNonEmpty(ini, KW_USER, user, notempty, failure_) ||
        !ReadNonEmpty(ini, KW_GROUP, group, notempty, failure_)) {
        return false;
    }
    changer_user = user;
    changer_group = group;
    ReadMaybeEmpty(ini, KW_BCONSOLE, bconsole);
    ReadMaybeEmpty(ini, KW_BCONSOLE_CONFIG, bconsole_config);
    return ReadNonEmpty(ini, KW_DEF_POOL, def_pool, notempty, failure_) &&
           CheckQuotable(KW_DEF_POOL, def_pool, failure_);
}

bool TrovadexConfig::ReadMagazines(const IniFile& ini) {
    const std::vector<std::string>& v = ini.Values(KW_MAGAZINE);
    // A first line of `magazine = ""` has always counted as no magazine at all, not as an
    // empty one, and the message says so.
    if (!v.empty() && !v[0].empty())
        magazine = v;
    if (magazine.empty())
        return Refuse(failure_, "config file keyword '%s' must appear at least once", KW_MAGAZINE);
    for (std::string& m : magazine) {
        Strip(m);
        if (m.empty()) {
            return Refuse(failure_, "config file keyword '%s' cannot be set to the empty string",
                          KW_MAGAZINE);
        }
    }
    return true;
}

bool TrovadexConfig::PrepareWorkDirAndConsole() {
    // Before any lock or state file there is used: whoever could re-point the directory could
    // plant them.
    std::string why = PathTrustProblem(work_dir, owners);
    if (!why.empty()) {
        failure_.Set(EPERM, "work directory %s not used: %s", work_dir.c_str(), why.c_str());
        ReportError("ERROR! %s", failure_.message());
        return false;
    }
    if (access(work_dir.c_str(), W_OK) != 0) {
        int e = errno;
        if (e != ENOENT) {
            return Refuse(failure_, "could not access work directory '%s': %s", work_dir.c_str(),
                          strerror(e));
        }
        UmaskGuard mask(027);
        if (mkdir(work_dir.c_str(), 0770) != 0) {
            e = errno;
            return Refuse(failure_, "could not create work directory '%s': %s", work_dir.c_str(),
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

bool IsConsoleQuotable(const std::string& name) {
    for (unsigned char c : name) {
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}
