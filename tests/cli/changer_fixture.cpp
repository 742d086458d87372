// SPDX-License-Identifier: GPL-3.0-or-later
#include "changer_fixture.h"

namespace changertest {

// Slots count from 1 and labels from 0, so slot s takes labels[s - 1]. ListOut({"A"}, 2) gives
// "1:A" and "2:", each ending in a newline; labels beyond total are dropped.
std::string ListOut(const std::vector<std::string>& labels, int total) {
    std::string out;
    for (int s = 1; s <= total; ++s) {
        const std::string label = s <= (int)labels.size() ? labels[s - 1] : "";
        out += std::to_string(s) + ":" + label + "\n";
    }
    return out;
}

std::string SlotLines(const std::vector<std::string>& labels, int total, int from) {
    std::string out;
    for (int s = from; s <= total; ++s) {
        // The label index counts from the first slot wanted: with from 3, total 4 and the single
        // label "A", slot 3 gives "S:3:F:A" and slot 4, past the labels, gives "S:4:E".
        size_t i = (size_t)(s - from);
        const std::string label = i < labels.size() ? labels[i] : "";
        out += "S:" + std::to_string(s) + (label.empty() ? ":E\n" : ":F:" + label + "\n");
    }
    return out;
}

void ExpectNotMountedReasons(const std::string& out, const std::string& err) {
    std::istringstream lines(out), reasons(err);
    std::string line, reason;
    while (std::getline(lines, line)) {
        // The length test comes first because size() - 3 would wrap around on a shorter line. It
        // also asks for at least one character before the colons.
        if (line.size() < 4 || line.compare(line.size() - 3, 3, ":::") != 0)
            continue;
        std::string start = "magazine " + line.substr(0, line.size() - 3) + " is not mounted: ";
        // A failed ASSERT returns from this helper only; the calling test goes on. The length
        // check below matters because a line holding just the expected start would pass the
        // comparison without giving a reason.
        ASSERT_TRUE(std::getline(reasons, reason)) << "no reason for " << line << " in " << err;
        EXPECT_EQ(reason.compare(0, start.size(), start), 0) << reason;
        EXPECT_GT(reason.size(), start.size()) << reason;
    }
    EXPECT_FALSE(std::getline(reasons, reason)) << "stray line " << reason;
}

std::string Subst(std::string text, const std::vector<std::string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string key = "{" + std::to_string(i) + "}";
        // The search resumes where the path was put in, so paths[i] must not contain its own key.
        // The closing brace in the key keeps {1} from matching the start of {10}.
        for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p))
            text.replace(p, key.size(), paths[i]);
    }
    return text;
}

bool Gone(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain ")", so the last one ends it.
    // In "12 (a) b) Z 1" the four characters from there are ") Z ", a zombie.
    size_t name_end = stat.rfind(')');
    return stat.empty() ||
           (name_end != std::string::npos && stat.compare(name_end, 4, ") Z ") == 0);
}

CliChanger::~CliChanger() {
    if (!FileExists(calls))
        return;
    Go();
    for (int n = 1; n <= Calls(); ++n) {
        pid_t pid = atoi(Call(n, "pid").c_str());
        if (pid > 0)
            Eventually([pid] { return Gone(pid); });
    }
}

std::string CliChanger::AddMagazine(const std::string& name,
                                    const std::vector<std::string>& volumes) {
    std::string dir = tmp / name;
    MakeDir(dir);
    for (const std::string& v : volumes)
        WriteFile(dir + "/" + v, "");
    magazines.push_back(dir);
    return dir;
}

// extra_config goes in last and unchanged, so it brings its own newlines. The log level must let
// debug messages through, because WatchRun::Idle looks for one.
std::string CliChanger::ConfigText(const std::string& logfile) const {
    std::string text;
    for (const std::string& m : magazines)
        text += "magazine = " + m + "\n";
    // `bconsole =` alone would keep the default console; the empty string turns it off.
    return text + "work dir = " + work + "\nlogfile = " + logfile + "\nuser = " + user +
           "\ngroup = " + group + "\nbconsole = \"" + console + "\"\nlog level = 7\n" +
           extra_config;
}

void CliChanger::WriteConfig() const {
    WriteFile(cfg, ConfigText(log));
}

std::string CliChanger::WriteConfig(const std::string& name, const std::string& logfile) const {
    std::string path = tmp / name;
    WriteFile(path, ConfigText(logfile));
    return path;
}

RunResult CliChanger::Run(const std::vector<std::string>& args) {
    WriteConfig();
    // The log's size before the run marks where this run's messages begin; RawLastLog cuts the
    // text there.
    log_offset_ = ReadFile(log).size();
    std::vector<std::string> full = {cfg};
    full.insert(full.end(), args.begin(), args.end());
    testsupport::RunOptions opt;
    opt.env = env;
    // A console mutex held before the run belongs to someone else, who may hold it for long.
    const bool follow_up = !console.empty() && LockValue(ConsoleLock()) != 0;
    // The console lock is probed before this call, since afterwards a held lock could be the run's
    // own follow-up.
    RunResult r = testsupport::RunTrovadex(full, opt);
    if (follow_up)
        WaitForFollowUp();
    return r;
}

RunResult CliChanger::Api(const std::string& cmd, const std::string& slot,
                          const std::string& drive) {
    return Run({cmd, slot, work + "/" + drive, drive});
}

// The script takes the first number without a pid file. In the subshell $$ is still the script's
// own pid, so the listing shows the descriptors it was given. cat reads to the end of input, so
// body starts only once the caller has closed it.
void CliChanger::StandIn(const std::string& body) {
    if (!FileExists(calls))
        MakeDir(calls, 0777);
    console = tmp / "bconsole";
    // The pid comes first: a call counts once it is there, and a test may wait for it.
    WriteFile(console,
              "#!/bin/sh\nD='" + calls +
                  "'\nn=1\nwhile [ -e \"$D/pid.$n\" ]; do n=$((n+1)); done\n"
                  "echo $$ > \"$D/pid.$n\"\n"
                  "printf '%s\\n' \"$0\" \"$@\" > \"$D/argv.$n\"\n"
                  "( ls -l /proc/$$/fd ) > \"$D/fd.$n\"\n"
                  "cat > \"$D/stdin.$n\"\n" +
                  body + "\n",
              0755);
}

void CliChanger::WaitForFollowUp() const {
    // LockValue gives 0 for a held lock here, and Idle takes 1 as free.
    auto busy = [this] { return LockValue(ConsoleLock()) == 0 || LockValue(CommandLock()) == 0; };
    for (int i = 0; i < 600 && busy(); ++i)
        usleep(100 * 1000);
    // The locks are probed once more, so a release during the last sleep still counts.
    EXPECT_FALSE(busy()) << "the console follow-up did not finish";
}

// Counts upwards until the first missing pid file. A counted call may still be writing its other
// records, so read those through a wait, as CallInput does.
int CliChanger::Calls() const {
    int n = 0;
    while (FileExists(calls + "/pid." + std::to_string(n + 1)))
        ++n;
    return n;
}

std::string CliChanger::Call(int n, const std::string& what) const {
    return ReadFile(calls + "/" + what + "." + std::to_string(n));
}

void CliChanger::Go() const {
    WriteFile(calls + "/go", "");
}

std::vector<std::string> CliChanger::Log() const {
    return testsupport::LogMessages(log);
}

void CliChanger::ClearLog() const {
    unlink(log.c_str());
}

std::vector<std::string> CliChanger::LastLog() const {
    std::vector<std::string> lines;
    for (const std::string& raw : RawLastLog()) {
        // The first "]: " ends the prefix, so a later one inside the message is kept. A line
        // without it is returned whole.
        size_t p = raw.find("]: ");
        lines.push_back(p == std::string::npos ? raw : raw.substr(p + 3));
    }
    return lines;
}

std::vector<std::string> CliChanger::LastLogStarting(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : LastLog())
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    return lines;
}

bool CliChanger::Logged(const std::string& line) const {
    std::vector<std::string> lines = LastLog();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string CliChanger::LogText() const {
    std::string text = "log of the run:\n";
    for (const std::string& line : LastLog())
        text += "  " + line + "\n";
    return text;
}

std::string CliChanger::LastPid() const {
    std::vector<std::string> raw = RawLastLog();
    if (raw.empty())
        return "?";
    // With the two spaces at 19 and "]: " at 25, the pid starts at 22 and has 25 - 19 - 3 = 3
    // digits.
    size_t open = raw[0].find("  [");
    size_t close = raw[0].find("]: ");
    if (open == std::string::npos || close == std::string::npos)
        return "?";
    return raw[0].substr(open + 3, close - open - 3);
}

std::vector<std::string> CliChanger::ConsoleWarnings() const {
    std::vector<std::string> found;
    // The pid is part of the line looked for, so a warning logged under another pid is not
    // counted.
    const std::string pid = " pid=" + LastPid();
    for (const char* what : {"'update slots'", "'label barcodes'"}) {
        std::string line = std::string("WARNING! ") + what + " needed in bconsole" + pid;
        if (Logged(line))
            found.push_back(what);
    }
    return found;
}

std::map<std::string, std::string> CliChanger::DriveFiles() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : ListDir(work)) {
        // The counts 10 and 11 are the lengths of the prefixes and must change with them, or the
        // comparison can no longer match.
        if (name.compare(0, 10, "bay_state-") == 0 || name.compare(0, 11, "bay_labels-") == 0 ||
            name == "dynamic.conf" || name == "command.lock" || name == "console.lock")
            continue;
        std::string path = work + "/" + name;
        std::string target = ReadLink(path);
        files[name] = target.empty() ? ReadFile(path) : "-> " + target;
    }
    return files;
}

std::string CliChanger::State(const std::string& name) const {
    std::string path = work + "/" + name;
    return FileExists(path) ? ReadFile(path) : "<absent>";
}

std::vector<std::string> CliChanger::RawLastLog() const {
    std::vector<std::string> lines;
    std::string text = ReadFile(log);
    // A log now shorter than the offset was removed or replaced during the run, so all of its text
    // counts as new.
    std::istringstream in(log_offset_ <= text.size() ? text.substr(log_offset_) : text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

namespace {

// The arguments of a watch of c, whose configuration is written first.
std::vector<std::string> WatchArgs(CliChanger& c) {
    // The configuration has to be on disk before the process starts, and these arguments are
    // evaluated before process_ is constructed.
    c.WriteConfig();
    return {c.cfg, "watch"};
}

}  // namespace

WatchRun::WatchRun(CliChanger& c)
    : c_(c), out_(c.tmp / "watch.out"), process_(WatchArgs(c), out_) {}

bool WatchRun::Idle() const {
    auto idle = [this] {
        // The log is read afresh at each poll, and only its last line counts: an earlier wait
        // followed by other messages means the watch is busy again.
        std::vector<std::string> log = c_.Log();
        return !log.empty() && log.back() == "watch: waiting for changes" &&
               LockValue(c_.CommandLock()) == 1;
    };
    return Eventually(idle, WATCH_WAIT_SEC);
}

std::string CallInput(const CliChanger& c, int n, const std::string& expected) {
    // The result is ignored on purpose: after a timeout the caller gets the input as it stands, so
    // its own comparison can show the difference.
    Eventually([&] { return c.Calls() >= n && c.Call(n, "stdin") == expected; }, WATCH_WAIT_SEC);
    return c.Calls() >= n ? c.Call(n, "stdin") : "<no call " + std::to_string(n) + ">";
}

bool NobodyIds(uid_t& uid, gid_t& gid) {
    struct passwd* pw = getpwnam("nobody");
    struct group* gr = getgrnam("nogroup");
    if (!pw || !gr)
        return false;
    uid = pw->pw_uid;
    gid = gr->gr_gid;
    return true;
}

void ChownTree(const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory ends the descent here and
    // nothing outside the tree changes owner through it.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    for (const std::string& name : ListDir(path))
        ChownTree(path + "/" + name, uid, gid);
}

}  // namespace changertest
