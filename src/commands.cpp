// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "configcheck.h"
#include "diskchanger.h"
#include "eject.h"
#include "failure.h"
#include "kepttexts.h"
#include "loghandler.h"
#include "watch.h"

bool Refuse(const char* msg) {
    fputs(msg, stderr);
    return false;
}

namespace {

// Gathers the lines of the long answers and writes them to standard output in large pieces:
// formatting and writing every slot's line on its own cost more than the rest of a listing. A
// failed write leaves the stream's error flag set for the run's output check, as printf would.
class LineBuffer {
public:
    LineBuffer() { text_.reserve(CHUNK + 512); }
    ~LineBuffer() { Flush(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    LineBuffer& operator<<(const char* s) {
        // GetVolumeLabel is null only for a slot outside the array, which no caller passes.
        if (s)
            text_ += s;
        return *this;
    }
    // The same digits as "%d".
    LineBuffer& operator<<(int n) {
        char digits[16];
        text_.append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
        return *this;
    }
    void EndLine() {
        text_ += '\n';
        if (text_.size() >= CHUNK)
            Flush();
    }
    void Flush() {
        if (!text_.empty())
            fwrite(text_.data(), 1, text_.size(), stdout);
        text_.clear();
    }

private:
    static constexpr size_t CHUNK = size_t{64} * 1024;
    std::string text_;
};

int RunList(RunContext& run) {
    DiskChanger& changer = run.changer;
    {
        LineBuffer out;
        for (int s = 1; s <= changer.NumSlots(); ++s) {
            out << s << ":";
            if (!changer.SlotEmpty(s))
                out << changer.GetVolumeLabel(s);
            out.EndLine();
        }
    }
    vlog.Info("  SUCCESS sent list to stdout");
    return STATUS_OK;
}

int RunSlots(RunContext& run) {
    printf("%d\n", run.changer.NumSlots());
    vlog.Info("  SUCCESS reporting %d slots", run.changer.NumSlots());
    return STATUS_OK;
}

// Reports the load or unload of the slot and drive that what says, which worked when done is
// true: the changer's message on standard error and an ERROR line on failure, else a SUCCESS line.
int ReportDriveChange(RunContext& run, bool done, const std::string& what) {
    if (!done) {
        fprintf(stderr, "%s\n", run.changer.failure().message());
        vlog.Error(TEXT_DRIVE_CHANGE_FAILED, what.c_str());
        return STATUS_FAILED;
    }
    vlog.Info("  SUCCESS %s", what.c_str());
    return STATUS_OK;
}

int RunLoad(RunContext& run) {
    const CommandLine& cmdl = run.cmdl;
    std::string what;
    Format(what, "loading slot %d into drive %d", cmdl.slot, cmdl.drive);
    return ReportDriveChange(run, run.changer.LoadDrive(cmdl.drive, cmdl.slot), what);
}

int RunUnload(RunContext& run) {
    const CommandLine& cmdl = run.cmdl;
    std::string what;
    Format(what, "unloading slot %d from drive %d", cmdl.slot, cmdl.drive);
    return ReportDriveChange(run, run.changer.UnloadDrive(cmdl.drive), what);
}

int RunLoaded(RunContext& run) {
    int drive = run.cmdl.drive;
    int s = run.changer.GetDriveSlot(drive);
    if (s < 0)
        s = 0;
    printf("%d\n", s);
    vlog.Info("  SUCCESS reporting drive %d loaded from slot %d", drive, s);
    return STATUS_OK;
}

int RunListAll(RunContext& run) {
    DiskChanger& changer = run.changer;
    {
        LineBuffer out;
        for (int d = 0; d < changer.NumDrives(); ++d) {
            out << "D:" << d;
            if (changer.DriveEmpty(d)) {
                out << ":E";
            } else {
                int s = changer.GetDriveSlot(d);
                out << ":F:" << s << ":" << changer.GetVolumeLabel(s);
            }
            out.EndLine();
        }
        for (int s = 1; s <= changer.NumSlots(); ++s) {
            out << "S:" << s;
            if (changer.SlotEmpty(s) || changer.GetSlotDrive(s) >= 0) {
                out << ":E";
            } else {
                out << ":F:" << changer.GetVolumeLabel(s);
            }
            out.EndLine();
        }
    }
    vlog.Info("  SUCCESS sent listall to stdout");
    return STATUS_OK;
}

int RunListMags(RunContext& run) {
    DiskChanger& changer = run.changer;
    if (changer.NumMagazines() == 0) {
        printf("No magazines are defined\n");
        vlog.Info("  SUCCESS no magazines are defined");
        return STATUS_OK;
    }
    for (int m = 0; m < changer.NumMagazines(); ++m) {
        if (changer.MagazineEmpty(m)) {
            // The line stays as scripts parse it; the administrator reads the reason beside it.
            printf("%d:::\n", m);
            fprintf(stderr, "magazine %d is not mounted: %s\n", m,
                    changer.magazine(m).not_mounted_reason.c_str());
        } else {
            printf("%d:%d:%d:%s\n", m, changer.GetMagazineSlots(m), changer.GetMagazineStartSlot(m),
                   changer.GetMagazineMountpoint(m));
        }
    }
    vlog.Info("  SUCCESS listing magazine info to stdout");
    return STATUS_OK;
}

int RunCreateVolumes(RunContext& run) {
    const CommandLine& cmdl = run.cmdl;
    // Each line before its volume is made, so that a terminal shows it ahead of that volume's
    // failure.
    auto starting = [](const std::string& label) {
        printf("creating label '%s'\n", label.c_str());
    };
    if (!run.changer.CreateVolumes(cmdl.mag, cmdl.count, cmdl.slot, cmdl.label_prefix.c_str(),
                                   starting)) {
        fprintf(stderr, "%s\n", run.changer.failure().message());
        vlog.Error(TEXT_CREATEVOLS_FAILED, run.changer.failure().message());
        return STATUS_CREATEVOLS_FAILED;
    }
    printf("Created %d volume files on magazine %d\n", cmdl.count, cmdl.mag);
    vlog.Info("  SUCCESS");
    return STATUS_OK;
}

// The changer's initialisation has already compared the slots with the previous run's; what is
// left is the follow-up that tells Bacula.
int RunRefresh(RunContext&) {
    return STATUS_OK;
}

// Reads a number like strtol in base 10 into value; false for a number beyond int, which is
// refused rather than wrapped onto a small valid one.
bool ParseInt(const char* s, int& value) {
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return false;
    value = (int)v;
    return true;
}

// The parameter parsers of the table's rows: param[0] is the configuration file, param[1] the
// command; false after writing the reason to standard error.

bool ParseNoParams(int, char**, CommandLine&) {
    return true;
}

// Parameters 3 to 5 of load, unload and loaded; loaded takes no slot, and counts as slot 1.
bool ParseDriveParams(int nparam, char** param, CommandLine& cmdl, bool takes_slot) {
    if (nparam < 3)
        return Refuse("missing parameter 3 (slot number)\n");
    if (!takes_slot) {
        cmdl.slot = 1;
    } else if (!ParseInt(param[2], cmdl.slot) || cmdl.slot <= 0) {
        return Refuse("invalid slot number in parameter 3\n");
    }
    if (nparam < 4)
        return Refuse("missing parameter 4 (archive device)\n");
    cmdl.archive_device = param[3];
    if (nparam < 5)
        return Refuse("missing parameter 5 (drive index)\n");
    if (param[4][0] < '0' || param[4][0] > '9' || !ParseInt(param[4], cmdl.drive) ||
        cmdl.drive < 0) {
        return Refuse("invalid drive index in parameter 5\n");
    }
    return true;
}

bool ParseSlotDriveParams(int nparam, char** param, CommandLine& cmdl) {
    return ParseDriveParams(nparam, param, cmdl, true);
}

bool ParseLoadedParams(int nparam, char** param, CommandLine& cmdl) {
    return ParseDriveParams(nparam, param, cmdl, false);
}

bool ParseCreatevolsParams(int nparam, char** param, CommandLine& cmdl) {
    if (nparam < 3)
        return Refuse("missing parameter 3 (magazine index)\n");
    if (!ParseInt(param[2], cmdl.mag) || cmdl.mag < 0)
        return Refuse("invalid magazine index in parameter 3\n");
    if (nparam < 4)
        return Refuse("missing parameter 4 (count)\n");
    if (!ParseInt(param[3], cmdl.count) || cmdl.count <= 0)
        return Refuse("invalid count in parameter 4\n");
    cmdl.slot = -1;
    if (nparam >= 5) {
        int start = -1;
        // A start below int's range is as negative as any other: the changer chooses.
        if (!ParseInt(param[4], start) && strtol(param[4], nullptr, 10) > 0)
            return Refuse("invalid start number in parameter 5\n");
        cmdl.slot = start < 0 ? -1 : start;
    }
    return true;
}

bool ParseEjectParams(int nparam, char** param, CommandLine& cmdl) {
    if (nparam < 3)
        return Refuse("missing parameter 3 (magazine)\n");
    cmdl.magazine = param[2];
    return true;
}

// The watch repeats the table's refresh.
int RunWatchCommand(const CommandLine& cmdl, const TrovadexConfig& conf, RootUnmounter&) {
    return RunWatch(cmdl, conf, *FindCommand("refresh"));
}

constexpr Command COMMANDS[] = {
    // name, parameters, runner, alone, started, storage daemon, flags, unmounts
    {"list", ParseNoParams, RunList, nullptr, nullptr, true, 0, false},
    {"slots", ParseNoParams, RunSlots, nullptr, nullptr, true, 0, false},
    {"load", ParseSlotDriveParams, RunLoad, nullptr, nullptr, true, 0, false},
    {"unload", ParseSlotDriveParams, RunUnload, nullptr, nullptr, true, 0, false},
    {"loaded", ParseLoadedParams, RunLoaded, nullptr, nullptr, true, 0, false},
    {"listall", ParseNoParams, RunListAll, nullptr, nullptr, true, 0, false},
    {"listmags", ParseNoParams, RunListMags, nullptr, nullptr, false, 0, false},
    {"createvols", ParseCreatevolsParams, RunCreateVolumes, nullptr, nullptr, false,
     FLAG_LABEL | FLAG_POOL, false},
    {"refresh", ParseNoParams, RunRefresh, nullptr, nullptr, false, FLAG_FORCE, false},
    {"check", ParseNoParams, nullptr, RunCheck, nullptr, false, 0, false},
    // Not the storage daemon's: its follow-ups run in the foreground, one change after another.
    {"watch", ParseNoParams, nullptr, nullptr, RunWatchCommand, false, 0, false},
    // Releases drives through the console itself, and unmounts with root's rights kept for it.
    {"eject", ParseEjectParams, nullptr, nullptr, RunEject, false, 0, true},
};

}  // namespace

const Command* FindCommand(const char* word) {
    std::string name(word);
    Strip(name);
    ToLower(name);
    for (const Command& command : COMMANDS) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}
