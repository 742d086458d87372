// SPDX-License-Identifier: GPL-3.0-or-later
#include "pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "changerconfig.h"
#include "changerstate.h"
#include "diskchanger.h"
#include "loghandler.h"
#include "util.h"

namespace {

// The first line of the record since labels name their volumes. A binary that knows only the
// one-line form takes the file for damaged and deletes it.
const char* const RECORD_HEADER = "trovadex console_pending 2";

// Largest record read: every bound full, with the longest names, fits well within it.
const size_t MAX_RECORD_BYTES = 4 << 20;

// The earlier of two times of a command first owed, 0 standing for none.
time_t Earlier(time_t a, time_t b) {
    if (a == 0)
        return b;
    return b == 0 ? a : std::min(a, b);
}

std::string TimeField(time_t t) {
    return std::to_string(static_cast<long long>(t));
}

// One line per command, its fields separated by tabs: the kind, the time it was first owed
// (seconds since the epoch), then its values. No value holds a tab or a line end: a pool must
// be quotable in a console command and a volume name has neither.
std::string FormatRecord(const PendingFollowUp& p) {
    std::string text = std::string(RECORD_HEADER) + "\n";
    if (p.update)
        text += "update\t" + TimeField(p.update_since) + "\n";
    for (const OwedLabel& label : p.labels) {
        text += "label\t" + TimeField(label.since) + "\t" + label.pool;
        for (const std::string& volume : label.volumes)
            text += "\t" + volume;
        text += "\n";
    }
    if (!p.out_labels.empty()) {
        text += "out\t" + TimeField(p.out_since);
        for (const std::string& volume : p.out_labels)
            text += "\t" + volume;
        text += "\n";
    }
    for (const OwedRelease& release : p.releases)
        text +=
            "release\t" + TimeField(release.since) + "\t" + std::to_string(release.drive) + "\n";
    return text;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        size_t tab = line.find('\t', pos);
        fields.push_back(line.substr(pos, tab == std::string::npos ? tab : tab - pos));
        if (tab == std::string::npos)
            return fields;
        pos = tab + 1;
    }
}

// A decimal number from 0 to max; false for anything else.
bool ParseNumber(const std::string& text, long long max, long long& value) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return value <= max;
}

bool AllVolumeNames(const std::vector<std::string>& fields, size_t from) {
    for (size_t i = from; i < fields.size(); ++i) {
        if (!IsVolumeName(fields[i]))
            return false;
    }
    return true;
}

// Adds the command of one line of the current form to p; false for a line no run writes.
bool ParseOwedLine(const std::string& line, PendingFollowUp& p) {
    std::vector<std::string> f = SplitTabs(line);
    long long since = 0;
    if (f.size() < 2 || !ParseNumber(f[1], 0x7fffffffffffffffLL, since))
        return false;
    PendingFollowUp one;
    if (f[0] == "update" && f.size() == 2) {
        one.update = true;
        one.update_since = since;
    } else if (f[0] == "label" && f.size() >= 3 && !f[2].empty() && IsConsoleQuotable(f[2]) &&
               AllVolumeNames(f, 3)) {
        one.labels.push_back({f[2], std::vector<std::string>(f.begin() + 3, f.end()), since});
    } else if (f[0] == "out" && f.size() >= 3 && AllVolumeNames(f, 2)) {
        one.out_labels.assign(f.begin() + 2, f.end());
        one.out_since = since;
    } else if (f[0] == "release" && f.size() == 3) {
        long long drive = 0;
        if (!ParseNumber(f[2], MAX_DRIVE_NUMBER, drive))
            return false;
        one.releases.push_back({static_cast<int>(drive), since});
    } else {
        return false;
    }
    p.Merge(one);
    return true;
}

// The one-line form of earlier versions: "1" or "0" for the update, then after a tab each pool
// behind a "p" and each volume out of the changer behind an "o". Its commands count as owed
// since written, the file's time.
bool ParseOneLineRecord(const std::string& line, time_t written, PendingFollowUp& p) {
    std::vector<std::string> f = SplitTabs(line);
    if (f[0] != "0" && f[0] != "1")
        return false;
    p.update = f[0] == "1";
    p.update_since = p.update ? written : 0;
    for (size_t i = 1; i < f.size(); ++i) {
        PendingFollowUp one;
        std::string value = f[i].size() > 1 ? f[i].substr(1) : std::string();
        if (f[i][0] == 'p' && !value.empty() && IsConsoleQuotable(value)) {
            one.labels.push_back({value, {}, written});
        } else if (f[i][0] == 'o' && IsVolumeName(value)) {
            one.out_labels.push_back(value);
            one.out_since = written;
        } else {
            return false;
        }
        p.Merge(one);
    }
    return true;
}

bool ParseRecord(const std::string& text, time_t written, PendingFollowUp& p) {
    size_t lf = text.find('\n');
    std::string first = text.substr(0, lf);
    if (first != RECORD_HEADER) {
        // The one-line form ends with its line; anything after it is no such record.
        return (lf == std::string::npos || lf + 1 == text.size()) &&
               ParseOneLineRecord(first, written, p);
    }
    if (text.back() != '\n')
        return false;
    for (size_t pos = lf + 1; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (!ParseOwedLine(text.substr(pos, end - pos), p))
            return false;
        pos = end + 1;
    }
    return true;
}

size_t VolumeCount(const std::vector<OwedLabel>& labels) {
    size_t n = 0;
    for (const OwedLabel& label : labels)
        n += label.volumes.size();
    return n;
}

// Adds label to labels: into the label of the same pool and kind (naming volumes or not), each
// volume once.
void MergeLabel(std::vector<OwedLabel>& labels, const OwedLabel& label) {
    for (OwedLabel& have : labels) {
        if (have.pool != label.pool || have.volumes.empty() != label.volumes.empty())
            continue;
        for (const std::string& volume : label.volumes) {
            if (std::find(have.volumes.begin(), have.volumes.end(), volume) == have.volumes.end())
                have.volumes.push_back(volume);
        }
        have.since = Earlier(have.since, label.since);
        return;
    }
    labels.push_back(label);
}

// Drops the oldest labels until labels is within its bounds.
void BoundLabels(std::vector<OwedLabel>& labels) {
    while (labels.size() > (size_t)MAX_PENDING_LABELS ||
           VolumeCount(labels) > (size_t)MAX_PENDING_LABEL_VOLUMES) {
        auto oldest = std::min_element(
            labels.begin(), labels.end(),
            [](const OwedLabel& a, const OwedLabel& b) { return a.since < b.since; });
        vlog.Error(
            "ERROR! too many 'label barcodes' waiting for the console; dropped the oldest, into "
            "pool %s for %zu volumes%s%s",
            oldest->pool.c_str(), oldest->volumes.size(), oldest->volumes.empty() ? "" : " from ",
            oldest->volumes.empty() ? "" : oldest->volumes[0].c_str());
        labels.erase(oldest);
    }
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

void MergeRelease(std::vector<OwedRelease>& releases, const OwedRelease& release) {
    for (OwedRelease& have : releases) {
        if (have.drive == release.drive) {
            have.since = Earlier(have.since, release.since);
            return;
        }
    }
    releases.push_back(release);
}

}  // namespace

void PendingFollowUp::Merge(const PendingFollowUp& other) {
    if (other.update)
        update_since = update ? Earlier(update_since, other.update_since) : other.update_since;
    update = update || other.update;
    for (const OwedLabel& label : other.labels)
        MergeLabel(labels, label);
    BoundLabels(labels);
    if (!other.out_labels.empty())
        out_since = out_labels.empty() ? other.out_since : Earlier(out_since, other.out_since);
    MergeDistinct(out_labels, other.out_labels, MAX_DEPARTED_VOLUMES,
                  "volumes to mark out of the changer");
    for (const OwedRelease& release : other.releases)
        MergeRelease(releases, release);
}

std::string PendingPath(const std::string& work_dir) {
    std::string path;
    Format(path, "%s%sconsole_pending", work_dir.c_str(), "/");
    return path;
}

PendingRead LoadPending(const std::string& work_dir, PendingFollowUp& p) {
    p = PendingFollowUp();
    std::string path = PendingPath(work_dir);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return PendingRead::kNone;
    FilePtr fs;
    Errno e = OpenForRead(path.c_str(), fs);
    if (e != 0) {
        vlog.Error("ERROR! cannot open console_pending file for reading (errno=%d)", e);
        return PendingRead::kUnreadable;
    }
    std::string text;
    // One byte past the bound tells a record too large, which counts as damaged.
    e = ReadToEnd(fileno(fs.get()), text, MAX_RECORD_BYTES + 1);
    fs.reset();
    if (e != 0) {
        // The record may be whole; a failing read of it is no reason to throw it away.
        vlog.Error("ERROR! cannot read console_pending file (errno=%d)", e);
        return PendingRead::kUnreadable;
    }
    if (text.size() <= MAX_RECORD_BYTES && ParseRecord(text, st.st_mtime, p))
        return PendingRead::kRead;
    p = PendingFollowUp();
    return PendingRead::kDamaged;
}

PendingFollowUp ReadPending(const std::string& work_dir) {
    PendingFollowUp p;
    if (LoadPending(work_dir, p) == PendingRead::kDamaged) {
        vlog.Warning("WARNING! console_pending file corrupt, deleting it");
        unlink(PendingPath(work_dir).c_str());
    }
    return p;
}

void WritePending(const std::string& work_dir, const PendingFollowUp& p) {
    std::string path = PendingPath(work_dir);
    if (p.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            int e = errno;
            vlog.Error("ERROR! cannot delete console_pending file (errno=%d)", e);
            return;
        }
        return;
    }
    Errno e = ReplaceFile(path, FormatRecord(p));
    if (e != 0) {
        vlog.Error("ERROR! cannot write console_pending file (errno=%d)", e);
        return;
    }
    vlog.Notice(
        "recorded console commands for a later run: update slots %s, label barcodes %s, %zu "
        "volumes out of the changer",
        p.update ? "yes" : "no", p.labels.empty() ? "no" : "yes", p.out_labels.size());
    if (!p.releases.empty())
        vlog.Notice("recorded console commands for a later run: release of %zu drives",
                    p.releases.size());
}

void AddToPending(const std::string& work_dir, const PendingFollowUp& owed, PendingOrder order) {
    PendingFollowUp recorded = ReadPending(work_dir);
    if (order == PendingOrder::kBeforeRecorded) {
        PendingFollowUp p = owed;
        p.Merge(recorded);
        WritePending(work_dir, p);
        return;
    }
    recorded.Merge(owed);
    WritePending(work_dir, recorded);
}
