// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the reader of a drive state file drive_state-N through the file
// itself, by a whole changer initialisation over two small magazines that share a label.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "changerconfig.h"
#include "diskchanger.h"
#include "fuzz_support.h"

namespace {

// Short magazine strings that inputs can name: paths relative to the fuzz directory, which is
// the working directory only while an input runs (libFuzzer's own paths may be relative); the
// second has a comma, which the reader must take as part of the device field.
const std::string& Magazine(int n) {
    static const std::string dirs[2] = {"m0", "m,1"};
    return dirs[n];
}

// The work directory and the magazines, made once: m0 holds a, b and c, "m,1" holds a and d.
void MakeChanger() {
    static bool made = false;
    if (made)
        return;
    made = true;
    const std::string& dir = fuzzsupport::WorkDir();
    mkdir((dir + "/work").c_str(), 0750);
    const char* const volumes[2][3] = {{"a", "b", "c"}, {"a", "d", nullptr}};
    for (int m = 0; m < 2; ++m) {
        mkdir((dir + "/" + Magazine(m)).c_str(), 0750);
        for (const char* v : volumes[m]) {
            if (v != nullptr)
                fuzzsupport::WriteInput(dir + "/" + Magazine(m) + "/" + v, nullptr, 0);
        }
    }
}

// Makes the fuzz directory the working directory until destruction.
class InWorkDir {
public:
    InWorkDir() : prev_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (prev_ < 0 || chdir(fuzzsupport::WorkDir().c_str()) != 0)
            abort();
    }
    ~InWorkDir() {
        if (fchdir(prev_) != 0)
            abort();
        close(prev_);
    }
    InWorkDir(const InWorkDir&) = delete;
    InWorkDir& operator=(const InWorkDir&) = delete;

private:
    int prev_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    MakeChanger();
    InWorkDir in_work_dir;
    static TrovadexConfig conf;
    conf.work_dir = "work";
    conf.magazine = {Magazine(0), Magazine(1)};
    // What an earlier input left of drive 0 must not steer this one.
    unlink((conf.work_dir + "/0").c_str());
    fuzzsupport::WriteInput(conf.work_dir + "/drive_state-0", data, size);

    DiskChanger changer(conf);
    if (!changer.Initialize())
        __builtin_trap();
    // Whatever the file says, the drives and slots agree and no slot is in two drives.
    std::set<int> held;
    for (int d = 0; d < changer.NumDrives(); ++d) {
        int slot = changer.GetDriveSlot(d);
        if (slot < 0)
            continue;
        if (changer.SlotEmpty(slot) || changer.GetSlotDrive(slot) != d || !held.insert(slot).second)
            __builtin_trap();
    }
    return 0;
}
