// SPDX-License-Identifier: GPL-3.0-or-later
// Console commands that a run could not send, kept in the work directory until a run sends them.
#ifndef TROVADEX_PENDING_H
#define TROVADEX_PENDING_H

#include <ctime>

#include "text.h"

// Most "label barcodes" a record keeps, and most volume names they name together. Past either
// bound the oldest label is dropped with an ERROR line: only many createvols runs into other
// pools while no console reaches the director come near.
const int MAX_PENDING_LABELS = 64;
const int MAX_PENDING_LABEL_VOLUMES = 4096;

// A "label barcodes" into pool for exactly the named volumes; the slots are looked up when it is
// sent, since they may change between runs. No volumes: every slot of the changer, as records
// written before labels named their volumes meant.
struct OwedLabel {
    std::string pool;
    std::vector<std::string> volumes;
    time_t since = 0;  // when it was first owed
};

// A "release" of drive, after which a storage daemon that keeps the slot of each drive in memory
// (Bareos') asks the changer again.
struct OwedRelease {
    int drive = 0;
    time_t since = 0;
};

// What is owed to Bacula: an "update slots", the labels, an "update volume=NAME inchanger=no
// slot=0" for each of out_labels, and the releases. Each kind carries the time it was first owed.
struct PendingFollowUp {
    bool update = false;
    time_t update_since = 0;
    std::vector<OwedLabel> labels;
    std::vector<std::string> out_labels;
    time_t out_since = 0;
    std::vector<OwedRelease> releases;

    bool empty() const {
        return !update && labels.empty() && out_labels.empty() && releases.empty();
    }
    // Adds the other record's commands: one update, one label per pool (those naming volumes
    // merged, each volume once), each volume out and each drive once, the earlier time kept;
    // within MAX_PENDING_LABELS, MAX_PENDING_LABEL_VOLUMES and MAX_DEPARTED_VOLUMES.
    void Merge(const PendingFollowUp& other);
};

// How reading the record went.
enum class PendingRead {
    kNone,        // no record: nothing owed
    kRead,        // read, in the current or the earlier one-line form
    kDamaged,     // not a record any version writes
    kUnreadable,  // it exists but cannot be read (the errno value is logged)
};

// <work_dir>/console_pending.
std::string PendingPath(const std::string& work_dir);

// Reads the record in <work_dir>/console_pending into p without changing it. Callers hold the
// command lock, or only report what they read.
PendingRead LoadPending(const std::string& work_dir, PendingFollowUp& p);
// The record in <work_dir>/console_pending; nothing pending when there is none. A damaged record is
// deleted with a warning. Callers hold the command lock.
PendingFollowUp ReadPending(const std::string& work_dir);
// Replaces the record in work_dir atomically with p, or deletes it when p is empty. Best effort:
// a failure is logged and the run goes on, its commands owed still and told as a later run finds
// them. Callers hold the command lock.
void WritePending(const std::string& work_dir, const PendingFollowUp& p);

// Where commands added to the record go among those it holds already, which decides the order of
// its lines.
enum class PendingOrder {
    kAfterRecorded,   // what the record holds first, then the added commands
    kBeforeRecorded,  // the added commands first, then what the record holds
};

// Adds owed to the record in work_dir: reads it (deleting a damaged one as ReadPending does),
// merges the two in order and writes the result back as WritePending does: best effort, a failure
// is logged and the run goes on. Callers hold the command lock.
void AddToPending(const std::string& work_dir, const PendingFollowUp& owed,
                  PendingOrder order = PendingOrder::kAfterRecorded);

#endif
