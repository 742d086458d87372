// SPDX-License-Identifier: GPL-3.0-or-later
#include "pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "changerconfig.h"
#include "changerstate.h"
#include "loghandler.h"
#include "util.h"

namespace {

// <work_dir>/console_pending.
std::string PendingPath(const std::string& work_dir) {
    std::string path;
    tFormat(path, "%s%sconsole_pending", work_dir.c_str(), "/");
    return path;
}

// One line: "1" or "0" for the update, then after a tab each pool behind a "p" and each volume
// out of the changer behind an "o". Neither holds a tab: the console command could not carry a
// control character, and a volume name has none.
std::string FormatRecord(const PendingFollowUp& p) {
    std::string line = p.update ? "1" : "0";
    for (const std::string& pool : p.label_pools)
        line += "\tp" + pool;
    for (const std::string& label : p.out_labels)
        line += "\to" + label;
    return line + "\n";
}

// Adds one field of the record to p; false for a field that no run writes.
bool ParseField(const std::string& field, PendingFollowUp& p) {
    PendingFollowUp one;
    std::string value = field.size() > 1 ? field.substr(1) : std::string();
    if (field[0] == 'p' && !value.empty() && IsConsoleQuotable(value)) {
        one.label_pools.push_back(value);
    } else if (field[0] == 'o' && tIsVolumeName(value)) {
        one.out_labels.push_back(value);
    } else {
        return false;
    }
    p.Merge(one);
    return true;
}

bool ParseRecord(const std::string& line, PendingFollowUp& p) {
    size_t tab = line.find('\t');
    std::string flag = line.substr(0, tab);
    if (flag != "0" && flag != "1")
        return false;
    p.update = flag == "1";
    while (tab != std::string::npos) {
        size_t next = line.find('\t', tab + 1);
        std::string field =
            line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
        if (field.empty() || !ParseField(field, p))
            return false;
        tab = next;
    }
    return true;
}

// Adds the items of from that into lacks, up to limit items.
void MergeDistinct(std::vector<std::string>& into, const std::vector<std::string>& from, int limit,
                   const char* what) {
    for (const std::string& item : from) {
        if (std::find(into.begin(), into.end(), item) != into.end())
            continue;
        if ((int)into.size() >= limit) {
            vlog.Error("WARNING! too many %s waiting for the console; dropped %s", what,
                       item.c_str());
            continue;
        }
        into.push_back(item);
    }
}

}  // namespace

void PendingFollowUp::Merge(const PendingFollowUp& other) {
    update = update || other.update;
    MergeDistinct(label_pools, other.label_pools, MAX_PENDING_POOLS, "pools for 'label barcodes'");
    MergeDistinct(out_labels, other.out_labels, MAX_DEPARTED_VOLUMES,
                  "volumes to mark out of the changer");
}

PendingFollowUp ReadPending(const std::string& work_dir) {
    PendingFollowUp p;
    std::string path = PendingPath(work_dir);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return p;
    FilePtr fs = OpenForRead(path.c_str());
    if (!fs) {
        int e = errno;
        vlog.Error("ERROR! cannot open console_pending file for reading (errno=%d)", e);
        return p;
    }
    std::string line;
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

Errno WritePending(const std::string& work_dir, const PendingFollowUp& p) {
    std::string path = PendingPath(work_dir);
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
    vlog.Notice(
        "recorded console commands for a later run: update slots %s, label barcodes %s, %zu "
        "volumes out of the changer",
        p.update ? "yes" : "no", p.label_pools.empty() ? "no" : "yes", p.out_labels.size());
    return 0;
}
