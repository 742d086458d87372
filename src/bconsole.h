// Telling Bacula about changes through its console program.
#ifndef TROVADEX_BCONSOLE_H
#define TROVADEX_BCONSOLE_H

// Sends "update slots" when update_slots is set, then "label barcodes" when label_barcodes is
// set, each through its own console process; outcomes are logged only.
void IssueBconsoleCommands(bool update_slots, bool label_barcodes);

#endif
