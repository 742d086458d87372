// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the reader of dynamic.conf through the file itself.
#include <stddef.h>
#include <stdint.h>

#include "changerstate.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    const std::string& work_dir = fuzzsupport::WorkDir();
    fuzzsupport::WriteInput(work_dir + "/dynamic.conf", data, size);
    DynamicConfig dc;
    dc.ReadHighestSlot(work_dir);
    // The changer grows its slot array to this number: it must stay within the bound.
    if (dc.max_slot < 10 || dc.max_slot > MAX_SLOT_NUMBER)
        __builtin_trap();
    return 0;
}
