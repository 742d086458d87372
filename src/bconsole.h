// SPDX-License-Identifier: GPL-3.0-or-later
// Telling Bacula about changes through its console program.
#ifndef TROVADEX_BCONSOLE_H
#define TROVADEX_BCONSOLE_H

#include "tstring.h"

class TrovadexConfig;

// Seconds to wait, each time, for the console's input pipe to accept more of the command.
// 30 in production; tests lower it. A setting of the program, not of a run (no configuration
// keyword sets it), so it stays a global instead of being passed to every call that may wait.
extern int bconsole_input_timeout;

// Seconds the console may go without writing output or, once its output has ended, without
// exiting; then it is killed and the command counts as failed with ETIMEDOUT. The default of 60
// is the console's own reply time-out (-u 30) plus a margin of the same length. A global for the
// same reason as bconsole_input_timeout.
extern int bconsole_output_timeout;

// Which of the commands that IssueBconsoleCommands was asked to send did not reach Bacula: the
// console failed, or the director did not carry the command out.
struct BconsoleFailures {
    bool update_slots = false;
    bool label_barcodes = false;
};

// Sends "update slots" when update_slots is set, then "label barcodes" into conf's default pool
// when label_barcodes is set, each through its own console process of conf; logs each outcome and
// returns the failures.
BconsoleFailures IssueBconsoleCommands(const TrovadexConfig& conf, bool update_slots,
                                       bool label_barcodes);

// The first line of the "update slots" command for the storage resource storage, and of the
// "label barcodes" command into pool, as an operator would type them.
tString UpdateSlotsCommand(const tString& storage);
tString LabelBarcodesCommand(const tString& storage, const tString& pool);
// Sends "update slots" for conf's storage through one console process of conf, or "label
// barcodes" into pool; the outcome is logged as IssueBconsoleCommands logs it. True when the
// director carried the command out.
bool SendUpdateSlots(const TrovadexConfig& conf);
bool SendLabelBarcodes(const TrovadexConfig& conf, const tString& pool);
// "update volume=NAME inchanger=no slot=0", as an operator would type it.
tString OutOfChangerCommand(const tString& label);
// Tells Bacula that the volumes labels are out of the changer, with one console process of conf
// for each hundred of them. Returns the labels whose command did not get through.
tStringArray SendOutOfChanger(const TrovadexConfig& conf, const tStringArray& labels);

// A reading of the console's output (standard output and standard error together): true when
// it shows that the director carried the command out.
using BconsoleAnswerCheck = bool (*)(const tString& output);

// The answer to "update slots" names at least one slot or volume that the director went
// through. Bacula and Bareos answer a changer without usable barcodes, an unknown storage or an
// unreachable storage daemon with other lines only.
bool UpdateSlotsCarriedOut(const tString& output);

// The answer to "label barcodes" has at least one catalog record created and no failed label.
bool LabelBarcodesCarriedOut(const tString& output);

// The result of issue_bconsole_command for a console that ran well but whose output the check
// rejected.
constexpr int BCONSOLE_REFUSED = -1;

// The console's command line for conf: the program, -c and its configuration when one is set,
// and the reply time-out.
tString BconsoleCommandLine(const TrovadexConfig& conf);

// Runs the console of conf.bconsole once and writes bcmd and a line end to its input. 0 on
// success (also when no console is configured); else the errno of the failed step, 110
// (ETIMEDOUT) on a time-out, 32 when a signal ended the console, the console's non-zero exit
// code, or BCONSOLE_REFUSED when check is given and rejects the output. The output is logged: at
// Debug on success, at Error otherwise; when output is not null it receives it.
int issue_bconsole_command(const TrovadexConfig& conf, const char* bcmd,
                           BconsoleAnswerCheck check = nullptr, tString* output = nullptr);

#endif
