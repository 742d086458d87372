#include "pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "changerconfig.h"
#include "loghandler.h"
#include "util.h"

namespace {

// One line: "1" or "0" for the update, then each pool after a tab. Pools never hold a tab: the
// console command could not carry a control character.
tString FormatRecord(const PendingFollowUp& p) {
    tString line = p.update ? "1" : "0";
    for (const tString& pool : p.label_pools)
        line += "\t" + pool;
    return line + "\n";
}

bool ParseRecord(const tString& line, PendingFollowUp& p) {
    size_t tab = line.find('\t');
    tString flag = line.substr(0, tab);
    if (flag != "0" && flag != "1")
        return false;
    p.update = flag == "1";
    while (tab != tString::npos) {
        size_t next = line.find('\t', tab + 1);
        tString pool = line.substr(tab + 1, next == tString::npos ? tString::npos : next - tab - 1);
        if (pool.empty() || !IsConsoleQuotable(pool))
            return false;
        PendingFollowUp one;
        one.label_pools.push_back(pool);
        p.Merge(one);
        tab = next;
    }
    return true;
}

}  // namespace

void PendingFollowUp::Merge(const PendingFollowUp& other) {
    update = update || other.update;
    for (const tString& pool : other.label_pools) {
        if (std::find(label_pools.begin(), label_pools.end(), pool) != label_pools.end())
            continue;
        if ((int)label_pools.size() >= MAX_PENDING_POOLS) {
            vlog.Error("WARNING! too many pools waiting for 'label barcodes'; dropped pool %s",
                       pool.c_str());
            continue;
        }
        label_pools.push_back(pool);
    }
}

tString PendingPath() {
    tString path;
    tFormat(path, "%s%sconsole_pending", conf.work_dir.c_str(), "/");
    return path;
}

PendingFollowUp ReadPending() {
    PendingFollowUp p;
    tString path = PendingPath();
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return p;
    FilePtr fs = OpenForRead(path.c_str());
    if (!fs) {
        int e = errno;
        vlog.Error("ERROR! cannot open console_pending file for reading (errno=%d)", e);
        return p;
    }
    tString line;
    int e = ReadFirstLine(fs.get(), line);
    fs.reset();
    tRemoveEOL(line);
    if (e != 0 || !ParseRecord(line, p)) {
        vlog.Warning("WARNING! console_pending file corrupt, deleting it");
        unlink(path.c_str());
        return PendingFollowUp();
    }
    return p;
}

int WritePending(const PendingFollowUp& p) {
    tString path = PendingPath();
    if (p.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            int e = errno;
            vlog.Error("ERROR! cannot delete console_pending file (errno=%d)", e);
            return e;
        }
        return 0;
    }
    bool open_failed = false;
    int e = ReplaceFile(path, FormatRecord(p), open_failed);
    if (e != 0) {
        vlog.Error("ERROR! cannot write console_pending file (errno=%d)", e);
        return e;
    }
    vlog.Notice("recorded console commands for a later run: update slots %s, label barcodes %s",
                p.update ? "yes" : "no", p.label_pools.empty() ? "no" : "yes");
    return 0;
}
