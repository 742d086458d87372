// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary command lines to the parser: the input is split at NUL bytes into words. An
// accepted command line must hold what the rest of the program relies on.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "changerconfig.h"
#include "cmdline.h"
#include "commands.h"

namespace {

CommandLine cmdl;

bool Named(const char* name) {
    return strcmp(cmdl.command->name, name) == 0;
}

bool Valid() {
    if (cmdl.print_version || cmdl.print_help)
        return cmdl.command == nullptr;
    // An empty configuration file name is accepted here and refused when it is read.
    if (cmdl.command == nullptr || FindCommand(cmdl.command->name) != cmdl.command)
        return false;
    if (!cmdl.label_prefix.empty() && !Named("createvols"))
        return false;
    if (!cmdl.pool.empty() && (!Named("createvols") || !IsConsoleQuotable(cmdl.pool)))
        return false;
    if (cmdl.force && !Named("refresh"))
        return false;
    if (Named("load") || Named("unload"))
        return cmdl.slot >= 1 && cmdl.drive >= 0;
    if (Named("loaded"))
        return cmdl.slot == 1 && cmdl.drive >= 0;
    if (Named("createvols"))
        return cmdl.mag >= 0 && cmdl.count >= 1 && cmdl.slot >= -1;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Words are copied, since getopt_long reorders the vector and the parser keeps pointers.
    std::vector<std::vector<char>> words(
        1, std::vector<char>{'t', 'r', 'o', 'v', 'a', 'd', 'e', 'x', '\0'});
    words.emplace_back();
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.back().push_back('\0');
            words.emplace_back();
        } else {
            words.back().push_back((char)data[i]);
        }
    }
    words.back().push_back('\0');
    std::vector<char*> argv;
    for (std::vector<char>& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // ParseCommandLine resets cmdl and getopt itself; that is part of what is tested here.
    bool accepted = ParseCommandLine((int)argv.size() - 1, argv.data(), cmdl);
    if (accepted && !Valid())
        __builtin_trap();
    return 0;
}
