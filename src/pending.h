// SPDX-License-Identifier: GPL-3.0-or-later
// Console commands that a run could not send, kept in the work directory until a run sends them.
#ifndef TROVADEX_PENDING_H
#define TROVADEX_PENDING_H

#include "errhandler.h"
#include "text.h"

// Most distinct pools a record keeps for "label barcodes"; more can only come from a damaged
// file or from many createvols runs with other pools while the console stays busy.
const int MAX_PENDING_POOLS = 16;

// What is owed to Bacula: an "update slots", a "label barcodes" into each of label_pools, and
// an "update volume=NAME inchanger=no slot=0" for each of out_labels.
struct PendingFollowUp {
    bool update = false;
    std::vector<std::string> label_pools;
    std::vector<std::string> out_labels;

    bool empty() const { return !update && label_pools.empty() && out_labels.empty(); }
    // Adds the other record's commands, keeping each pool and label once, at most
    // MAX_PENDING_POOLS pools and MAX_DEPARTED_VOLUMES labels.
    void Merge(const PendingFollowUp& other);
};

// The record in <work_dir>/console_pending; nothing pending when there is none. A damaged record is
// deleted with a warning. Callers hold the command lock.
PendingFollowUp ReadPending(const std::string& work_dir);
// Replaces the record in work_dir atomically with p, or deletes it when p is empty; a failure is
// logged. Callers hold the command lock.
Errno WritePending(const std::string& work_dir, const PendingFollowUp& p);

#endif
