// SPDX-License-Identifier: GPL-3.0-or-later
#include "storagedaemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

const char kProc[] = "/proc";
// A configuration that includes itself, or a tree of links, must not keep the check busy.
const int kMaxIncludeDepth = 8;

// A daemon's configuration file is read whole, up to this size, as the configuration reader's.
const size_t kMaxFileSize = 16 << 20;

// The whole content of a small file (of /proc, or a daemon's configuration), up to
// kMaxFileSize: 0, or the errno value when it cannot be read. Plain reads: the streams of the
// C++ library would cost every run of the program their start-up, not only check's.
Errno ReadProcFile(const std::string& path, std::string& text) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    return fd.valid() ? ReadToEnd(fd.get(), text, kMaxFileSize) : errno;
}

// The fields of text that end with sep (or with the text), without their separators.
std::vector<std::string> FieldsOf(const std::string& text, char sep) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.find(sep, pos), text.size());
        fields.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return fields;
}

// The lines of text, without their line ends.
std::vector<std::string> LinesOf(const std::string& text) {
    return FieldsOf(text, '\n');
}

std::string Basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The daemon program pid runs, or empty when it is none. The command name is what ps shows; the
// executable's name catches a daemon whose command name was changed, where it may be read.
std::string DaemonProgram(const std::string& dir) {
    static const char* const kNames[] = {"bacula-sd", "bareos-sd"};
    std::string comm;
    ReadProcFile(dir + "/comm", comm);
    comm = comm.substr(0, comm.find('\n'));
    char exe[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof(exe) - 1);
    std::string exe_name = n > 0 ? Basename(std::string(exe, (size_t)n)) : std::string();
    exe_name = exe_name.substr(0, exe_name.find(" (deleted)"));
    for (const char* name : kNames) {
        if (comm == name || exe_name == name)
            return name;
    }
    return std::string();
}

// The second number of a "Uid:" or "Gid:" line of /proc/PID/status: the effective id.
bool EffectiveId(const std::string& line, unsigned long& id) {
    unsigned long real;
    return sscanf(line.c_str(), "%*s %lu %lu", &real, &id) == 2;
}

// The numbers of a "Groups:" line's value.
void GroupIds(const std::string& value, std::vector<gid_t>& groups) {
    const char* p = value.c_str();
    for (;;) {
        char* end;
        unsigned long id = strtoul(p, &end, 10);
        if (end == p)
            return;
        groups.push_back((gid_t)id);
        p = end;
    }
}

// The effective user and group and the supplementary groups from /proc/PID/status; false for a
// zombie, which has none any more, or a status that cannot be read.
bool ReadCredentials(const std::string& dir, Credentials& creds) {
    std::string text;
    if (ReadProcFile(dir + "/status", text) != 0)
        return false;
    bool uid = false, gid = false;
    for (const std::string& line : LinesOf(text)) {
        unsigned long id;
        if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos)
            return false;
        if (line.rfind("Uid:", 0) == 0 && EffectiveId(line, id)) {
            creds.uid = (uid_t)id;
            uid = true;
        } else if (line.rfind("Gid:", 0) == 0 && EffectiveId(line, id)) {
            creds.gid = (gid_t)id;
            gid = true;
        } else if (line.rfind("Groups:", 0) == 0) {
            GroupIds(line.substr(7), creds.groups);
        }
    }
    return uid && gid;
}

// The arguments of /proc/PID/cmdline.
std::vector<std::string> CommandLineOf(const std::string& dir) {
    std::string text;
    if (ReadProcFile(dir + "/cmdline", text) != 0)
        return std::vector<std::string>();
    return FieldsOf(text, '\0');
}

// The -c argument of a daemon's command line (-c FILE, -cFILE, --config FILE, --config=FILE);
// empty when there is none.
std::string ConfigArgument(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "-c" || a == "--config") && i + 1 < args.size())
            return args[i + 1];
        if (a.rfind("--config=", 0) == 0)
            return a.substr(9);
        if (a.size() > 2 && a.rfind("-c", 0) == 0)
            return a.substr(2);
    }
    return std::string();
}

// The value of NAME in the NUL-separated environment of the process, or empty.
std::string EnvironmentValue(const std::string& dir, const std::string& name) {
    std::string text;
    if (ReadProcFile(dir + "/environ", text) != 0)
        return std::string();
    std::string prefix = name + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.find('\0', pos), text.size());
        if (text.compare(pos, prefix.size(), prefix) == 0)
            return text.substr(pos + prefix.size(), end - pos - prefix.size());
        pos = end + 1;
    }
    return std::string();
}

// The configuration the daemon read. A relative -c argument is taken from the directory the
// daemon works in, or else from the one its environment's PWD names: the directory a shell
// started it in, where the daemon has changed to its working directory since.
std::string DaemonConfig(const std::string& dir, const std::string& program) {
    std::string config = ConfigArgument(CommandLineOf(dir));
    if (config.empty())
        return program == "bareos-sd" ? "/etc/bareos" : "/etc/bacula/bacula-sd.conf";
    if (config[0] == '/')
        return config;
    char cwd[4096];
    ssize_t n = readlink((dir + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
    std::string here = n > 0 ? std::string(cwd, (size_t)n) + "/" + config : config;
    std::string start = EnvironmentValue(dir, "PWD");
    struct stat st;
    if (stat(here.c_str(), &st) == 0 || start.empty())
        return here;
    return start + "/" + config;
}

bool IsPid(const char* name) {
    if (*name == '\0')
        return false;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

}  // namespace

std::vector<StorageDaemon> FindStorageDaemons() {
    std::vector<StorageDaemon> found;
    DirPtr proc(opendir(kProc));
    if (!proc)
        return found;
    while (struct dirent* e = readdir(proc.get())) {
        if (!IsPid(e->d_name) || atol(e->d_name) == (long)getpid())
            continue;
        std::string dir = std::string(kProc) + "/" + e->d_name;
        StorageDaemon d;
        d.program = DaemonProgram(dir);
        if (d.program.empty() || !ReadCredentials(dir, d.creds))
            continue;
        d.pid = (pid_t)atol(e->d_name);
        d.config = DaemonConfig(dir, d.program);
        found.push_back(d);
    }
    std::sort(found.begin(), found.end(),
              [](const StorageDaemon& a, const StorageDaemon& b) { return a.pid < b.pid; });
    return found;
}

namespace {

// Where a configuration is searched for the changer's file.
struct ChangerSearch {
    struct stat target;  // the changer configuration file
    std::string target_path;
    std::string why;  // the first configuration that could not be read
};

bool SearchPath(ChangerSearch& s, const std::string& path, int depth);

std::string Unquoted(std::string value) {
    Strip(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// True when value, a path from the configuration, is the changer's file.
bool IsTarget(const ChangerSearch& s, const std::string& value) {
    struct stat st;
    if (stat(value.c_str(), &st) == 0)
        return st.st_dev == s.target.st_dev && st.st_ino == s.target.st_ino;
    return value == s.target_path;
}

// True when one directive (KEYWORD = VALUE, blanks and case in the keyword ignored) names the
// changer's file as the Changer Device.
bool NamesTarget(const ChangerSearch& s, const std::string& directive) {
    size_t eq = directive.find('=');
    if (eq == std::string::npos)
        return false;
    std::string key = directive.substr(0, eq);
    ToLower(RemoveBlanks(key));
    return key == "changerdevice" && IsTarget(s, Unquoted(directive.substr(eq + 1)));
}

// The directives of one line: split at ';', '{' and '}' outside quotes, up to a comment.
std::vector<std::string> Directives(const std::string& line) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        if (!quoted && c == '#')
            break;
        if (!quoted && (c == ';' || c == '{' || c == '}'))
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// The target of an @ include line, relative ones taken from the including file's directory;
// empty for a line that is none (or includes a command's output, which is not run here).
std::string IncludeOf(const std::string& line, const std::string& file) {
    std::string text = line;
    Strip(text);
    if (text.size() < 2 || text[0] != '@' || text[1] == '|')
        return std::string();
    std::string path = Unquoted(text.substr(1));
    return path.empty() || path[0] == '/' ? path : DirectoryOf(file) + "/" + path;
}

bool SearchFile(ChangerSearch& s, const std::string& file, int depth) {
    std::string text;
    Errno e = ReadProcFile(file, text);
    if (e != 0) {
        if (s.why.empty())
            s.why = "cannot read " + file + ": " + strerror(e);
        return false;
    }
    for (const std::string& line : LinesOf(text)) {
        std::string include = IncludeOf(line, file);
        if (!include.empty()) {
            if (SearchPath(s, include, depth + 1))
                return true;
            continue;
        }
        for (const std::string& d : Directives(line)) {
            if (NamesTarget(s, d))
                return true;
        }
    }
    return false;
}

bool HasConfSuffix(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0;
}

bool SearchDirectory(ChangerSearch& s, const std::string& dir, int depth) {
    DirPtr d(opendir(dir.c_str()));
    if (!d) {
        int e = errno;
        if (s.why.empty())
            s.why = "cannot read " + dir + ": " + strerror(e);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d.get())) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        if ((S_ISDIR(st.st_mode) || HasConfSuffix(name)) && SearchPath(s, path, depth + 1))
            return true;
    }
    return false;
}

bool SearchPath(ChangerSearch& s, const std::string& path, int depth) {
    if (depth > kMaxIncludeDepth)
        return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        if (s.why.empty())
            s.why = "cannot read " + path + ": " + strerror(e);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
        return SearchFile(s, path, depth);
    // Bareos reads its storage daemon's resources from bareos-sd.d below the directory.
    std::string own = path + "/bareos-sd.d";
    if (depth == 0 && stat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return SearchDirectory(s, own, depth);
    return SearchDirectory(s, path, depth);
}

}  // namespace

DaemonUse DaemonUsesChanger(const StorageDaemon& daemon, const std::string& changer_config,
                            std::string& why) {
    ChangerSearch s;
    if (stat(changer_config.c_str(), &s.target) != 0) {
        int e = errno;
        why = changer_config + ": " + strerror(e);
        return DaemonUse::kCannotTell;
    }
    char* full = realpath(changer_config.c_str(), nullptr);
    s.target_path = full ? full : changer_config;
    free(full);
    if (SearchPath(s, daemon.config, 0))
        return DaemonUse::kNames;
    why = s.why;
    return why.empty() ? DaemonUse::kOther : DaemonUse::kCannotTell;
}
