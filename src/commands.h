// SPDX-License-Identifier: GPL-3.0-or-later
// The table of commands: what each one is called, takes and does, with the parsers of their
// parameters and the runners of the simple ones.
#ifndef TROVADEX_COMMANDS_H
#define TROVADEX_COMMANDS_H

#include "request.h"

// Writes the refusal msg of a command line to standard error: false, for the parsers to return.
bool Refuse(const char* msg);

// The command called word (blanks around it and case do not count); null when there is none.
const Command* FindCommand(const char* word);

#endif
