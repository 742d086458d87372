// SPDX-License-Identifier: GPL-3.0-or-later
// Telling Bacula about changes through its console program.
#ifndef TROVADEX_BCONSOLE_H
#define TROVADEX_BCONSOLE_H

#include "failure.h"
#include "text.h"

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

// The first line of the "update slots" command for the storage resource storage, and of the
// "label barcodes" command into pool, as an operator would type them.
std::string UpdateSlotsCommand(const std::string& storage);
std::string LabelBarcodesCommand(const std::string& storage, const std::string& pool);
// Sends "update slots" for conf's storage through one console process of conf, or "label
// barcodes" into pool for every slot; the outcome is logged, with a warning that the command is
// still needed on failure. True when the director carried the command out (for the label: went
// through the slots without a failure, also when every volume was labelled already).
bool SendUpdateSlots(const TrovadexConfig& conf);
bool SendLabelBarcodes(const TrovadexConfig& conf, const std::string& pool);
// The console's slot list for slots: ascending, each run of consecutive slots as a range, as in
// "3,5-7".
std::string SlotList(std::vector<int> slots);
// "label barcodes" into pool for the slots only (which must not be empty), as an operator would
// type it.
std::string LabelSlotsCommand(const std::string& storage, const std::string& pool,
                              const std::vector<int>& slots);
// A volume of a label and the slot it is in now.
struct SlotVolume {
    std::string volume;
    int slot;
};
// Sends "label barcodes" into pool for the slots of volumes through one console process of conf;
// the outcome is logged as SendLabelBarcodes does. Returns the volumes that the director neither
// labelled nor found in its catalog already.
std::vector<std::string> SendLabelVolumes(const TrovadexConfig& conf, const std::string& pool,
                                          const std::vector<SlotVolume>& volumes);
// The volumes of names that the answer to a "label barcodes" shows labelled now, or in the
// catalog already ("already exists"), and not failed.
std::vector<std::string> VolumesLabelled(const std::string& output,
                                         const std::vector<std::string>& names);
// The answer to a "label barcodes" for every slot shows the director going through the slots
// without a failed label.
bool LabelBarcodesAnswered(const std::string& output);

// "release storage=S drive=N slot=0", as an operator would type it.
std::string ReleaseCommand(const std::string& storage, int drive);
// The answer to "release" is the storage daemon's word on the drive: released, already
// released, or in use (then the job that uses it has the drive's slot right).
bool ReleaseCarriedOut(const std::string& output);
// Sends "release" for drive of conf's storage through one console process; the outcome is
// logged, with a warning that the command is still needed on failure. True when it got through;
// answer, when given, receives what the console said.
bool SendRelease(const TrovadexConfig& conf, int drive, std::string* answer = nullptr);

// "update volume=NAME inchanger=no slot=0", as an operator would type it.
std::string OutOfChangerCommand(const std::string& label);
// Tells Bacula that the volumes labels are out of the changer, with one console process of conf
// for each hundred of them. Returns the labels whose command did not get through.
std::vector<std::string> SendOutOfChanger(const TrovadexConfig& conf,
                                          const std::vector<std::string>& labels);

// A reading of the console's output (standard output and standard error together): true when
// it shows that the director carried the command out.
using BconsoleAnswerCheck = bool (*)(const std::string& output);

// The answer to "update slots" names at least one slot or volume that the director went
// through. Bacula and Bareos answer a changer without usable barcodes, an unknown storage or an
// unreachable storage daemon with other lines only.
bool UpdateSlotsCarriedOut(const std::string& output);

// The answer to "label barcodes" has at least one catalog record created and no failed label.
bool LabelBarcodesCarriedOut(const std::string& output);

// How one run of the console ended.
enum class ConsoleOutcome {
    kDone,     // it exited 0 and, when its answer was checked, the answer showed the command done
    kFailed,   // a step of running it failed: code is the errno value (ETIMEDOUT when the console
               // stopped making progress and was killed)
    kKilled,   // a signal ended it
    kExited,   // it exited with the non-zero status code
    kRefused,  // it ran well, but its answer shows that the director did not carry the command out
};

struct ConsoleResult {
    ConsoleOutcome outcome = ConsoleOutcome::kDone;
    int code = 0;  // the errno value of kFailed, the exit status of kExited, else 0

    bool ok() const { return outcome == ConsoleOutcome::kDone; }
    bool operator==(const ConsoleResult& b) const { return outcome == b.outcome && code == b.code; }
};

// The console's command line for conf: the program, -c and its configuration when one is set,
// and the reply time-out.
std::string BconsoleCommandLine(const TrovadexConfig& conf);

// Runs the console of conf.bconsole once and writes bcmd and a line end to its input; when check
// is given, it reads the answer. No console configured counts as done. The output is logged: at
// Debug when done, at Error otherwise; when output is not null it receives it.
ConsoleResult RunBconsoleCommand(const TrovadexConfig& conf, const char* bcmd,
                                 BconsoleAnswerCheck check = nullptr,
                                 std::string* output = nullptr);

#endif
