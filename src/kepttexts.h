// SPDX-License-Identifier: GPL-3.0-or-later
// Texts that look like slips but are kept as they are, on purpose: operators' log watchers and
// scripts match them, and the tests pin them byte for byte. Correcting one is a change of the
// program's output, not a clean-up.
#ifndef TROVADEX_KEPTTEXTS_H
#define TROVADEX_KEPTTEXTS_H

// Logged at Debug before each command runs, with the command's name in capitals.
#define TEXT_PERFORMING_COMMAND "==== preforming %s command"
// Standard error when the configured log file cannot be opened: the file and the reason.
#define TEXT_LOG_OPEN_FAILED "Error opening opening log file %s: %s\n"
// Logged when a magazine in the older layout has been converted.
#define TEXT_MAGAZINE_CONVERTED "magaine %d updated from old format"
// Logged when the configuration file cannot be read: the file (after two blanks) and the reason.
#define TEXT_CONFIG_OPEN_FAILED "could not open config file  %s: %s"
// Standard error for an unknown command word, without a line end.
#define TEXT_UNKNOWN_COMMAND "'%s' is not a recognized command"
// Standard error when the configured user's rights cannot be taken, without a line end.
#define TEXT_RUN_AS_FAILED "Error %d attempting to run as user '%s'"
// Logged when a volume cannot be created: the reason. It names the function that logged it once.
#define TEXT_VOLUME_NOT_CREATED "MagazineState::CreateVolume: %s"
// Begins each line the lookup of a magazine by file-system UUID logs, after "ERROR! " for a
// failure. It names the function that logged them once.
#define TEXT_UUID_LOOKUP "GetMountpointFromUUID: "
// Logged when a load or unload fails, after the changer's message went to standard error: what
// was asked, with no colon after ERROR, unlike TEXT_CREATEVOLS_FAILED.
#define TEXT_DRIVE_CHANGE_FAILED "  ERROR %s"
// Logged when createvols fails: the changer's message, after "ERROR:" with a colon.
#define TEXT_CREATEVOLS_FAILED "  ERROR: %s"
// Standard error and the log when the command lock cannot be taken: the errno value. The locks
// were named mutexes once.
#define TEXT_COMMAND_LOCK_FAILED "ERROR! failed to lock named mutex errno=%d"

#endif
