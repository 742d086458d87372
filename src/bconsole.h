// Telling Bacula about changes through its console program.
#ifndef TROVADEX_BCONSOLE_H
#define TROVADEX_BCONSOLE_H

#include "tstring.h"

// Seconds to wait, each time, for the console's input pipe to accept more of the command.
// 30 in production; tests lower it.
extern int bconsole_input_timeout;

// Seconds the console may go without writing output or, once its output has ended, without
// exiting; then it is killed and the command counts as failed with ETIMEDOUT. The default of 60
// is the console's own reply time-out (-u 30) plus a margin of the same length.
extern int bconsole_output_timeout;

// Sends "update slots" when update_slots is set, then "label barcodes" when label_barcodes is
// set, each through its own console process; outcomes are logged only.
void IssueBconsoleCommands(bool update_slots, bool label_barcodes);

// The first line of the "update slots" command, and of the "label barcodes" command into pool,
// as an operator would type them.
tString UpdateSlotsCommand();
tString LabelBarcodesCommand(const tString& pool);
// Sends "update slots" through one console process, or "label barcodes" into pool; the outcome
// is logged as IssueBconsoleCommands logs it. True when the console took the command.
bool SendUpdateSlots();
bool SendLabelBarcodes(const tString& pool);

// Runs the console of conf.bconsole once and writes bcmd and a line end to its input; its
// output is logged at Debug. 0 on success (also when no console is configured); else the errno
// of the failed step, 110 (ETIMEDOUT) on a time-out, 32 when a signal ended the console, or the
// console's non-zero exit code.
int issue_bconsole_command(const char* bcmd);

#endif
