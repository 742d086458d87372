// SPDX-License-Identifier: GPL-3.0-or-later
// One run of the changer, from the command line to the exit status.
#ifndef TROVADEX_TROVADEX_H
#define TROVADEX_TROVADEX_H

// One whole run; returns the exit status.
int trovadex_main(int argc, char** argv);

#endif
