// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary command lines to the parser: the input is split at NUL bytes into words. An
// accepted command line must hold what the rest of the program relies on.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "changerconfig.h"
#include "trovadex.h"

namespace {

bool Valid() {
    if (cmdl.print_version || cmdl.print_help)
        return true;
    // An empty configuration file name is accepted here and refused when it is read.
    if (cmdl.command < 0 || cmdl.command >= NUM_AUTOCHANGER_COMMANDS)
        return false;
    if (!cmdl.label_prefix.empty() && cmdl.command != CMD_CREATEVOLS)
        return false;
    if (!cmdl.pool.empty() && (cmdl.command != CMD_CREATEVOLS || !IsConsoleQuotable(cmdl.pool)))
        return false;
    if (cmdl.force && cmdl.command != CMD_REFRESH)
        return false;
    switch (cmdl.command) {
        case CMD_LOAD:
        case CMD_UNLOAD:
            return cmdl.slot >= 1 && cmdl.drive >= 0;
        case CMD_LOADED:
            return cmdl.slot == 1 && cmdl.drive >= 0;
        case CMD_CREATEVOLS:
            return cmdl.mag_bay >= 0 && cmdl.count >= 1 && cmdl.slot >= -1;
        default:
            return true;
    }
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
    // parse_cmdline resets cmdl and getopt itself; that is part of what is tested here.
    int rc = parse_cmdline((int)argv.size() - 1, argv.data());
    if (rc != 0 && rc != -1)
        __builtin_trap();
    if (rc == 0 && !Valid())
        __builtin_trap();
    return 0;
}
