// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the reader of a magazine state file bay_state-N through the file
// itself. The input's first line is the configured magazine string (the reader compares the
// file with it), the rest is the file.
#include <stddef.h>
#include <stdint.h>

#include "changerstate.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    const std::string& work_dir = fuzzsupport::WorkDir();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::string dev = nl == std::string::npos ? std::string() : input.substr(0, nl);
    // The configuration hands over magazine strings stripped and never empty.
    Strip(dev);
    if (dev.empty())
        dev = "/mnt/m0";
    size_t skip = nl == std::string::npos ? 0 : nl + 1;
    fuzzsupport::WriteInput(work_dir + "/bay_state-0", data + skip, size - skip);

    MagazineState mag;
    mag.SetNumber(0, dev);
    mag.ReadAssignment(work_dir);
    // The changer grows its slot array to the end of the previous range: it must stay within the
    // bound, and a range that starts must start at slot 1 or later.
    long long last = (long long)mag.prev_start_slot + mag.prev_num_slots - 1;
    if (mag.prev_num_slots < 0 || mag.prev_start_slot < 0 || last > MAX_SLOT_NUMBER)
        __builtin_trap();
    if (mag.prev_start_slot == 0 && mag.prev_num_slots != 0)
        __builtin_trap();
    return 0;
}
