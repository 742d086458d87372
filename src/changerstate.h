// Magazine, volume, slot and drive records; the magazine state file and volume discovery.
#ifndef TROVADEX_CHANGERSTATE_H
#define TROVADEX_CHANGERSTATE_H

#include <vector>

#include "errhandler.h"
#include "tstring.h"

// One volume file on a magazine.
class MagazineSlot {
public:
    int mag_bay;
    int mag_slot;
    tString label;

    MagazineSlot() : mag_bay(-1), mag_slot(-1) {}
    MagazineSlot(const MagazineSlot& b) = default;
    MagazineSlot& operator=(const MagazineSlot& b) = default;
    virtual ~MagazineSlot() {}

    // Labels only, byte for byte.
    bool operator==(const MagazineSlot& b) const { return label == b.label; }
    bool operator!=(const MagazineSlot& b) const { return label != b.label; }
    bool operator==(const char* b) const { return b && label == b; }
    bool operator!=(const char* b) const { return !(*this == b); }
    bool empty() const { return label.empty(); }
    void clear() {
        mag_bay = -1;
        mag_slot = -1;
        label.clear();
    }
};

// One virtual slot.
class VirtualSlot {
public:
    int vs;
    int drv;
    int mag_bay;
    int mag_slot;

    VirtualSlot() : vs(0), drv(-1), mag_bay(-1), mag_slot(-1) {}
    VirtualSlot(const VirtualSlot& b) = default;
    VirtualSlot& operator=(const VirtualSlot& b) = default;
    virtual ~VirtualSlot() {}

    void clear() {
        drv = -1;
        mag_bay = -1;
        mag_slot = -1;
    }
    bool empty() const { return mag_bay < 0; }
};

// One virtual drive.
class DriveState {
public:
    int drv;
    int vs;

    DriveState() : drv(-1), vs(-1) {}
    DriveState(const DriveState& b) = default;
    DriveState& operator=(const DriveState& b) = default;
    virtual ~DriveState() {}

    void clear() { vs = -1; }
    bool empty() const { return vs < 0; }
};

typedef std::vector<MagazineSlot> MagazineSlotArray;
typedef std::vector<VirtualSlot> VirtualSlotArray;
typedef std::vector<DriveState> DriveStateArray;

// The highest slot number presented, persisted in <work_dir>/dynamic.conf.
class DynamicConfig {
public:
    int max_slot;

    DynamicConfig() : max_slot(0) {}
    // Failures are logged only; max_slot is at least 10 afterwards.
    void save();
    void restore();
};

// One configured magazine.
class MagazineState {
public:
    int mag_bay;
    int num_slots;
    int start_slot;
    int prev_num_slots;
    int prev_start_slot;
    tString mag_dev;
    tString mountpoint;
    MagazineSlotArray mslot;
    ErrorHandler verr;

    MagazineState()
        : mag_bay(-1), num_slots(0), start_slot(0), prev_num_slots(0), prev_start_slot(0) {}
    MagazineState(const MagazineState& b) = default;
    MagazineState& operator=(const MagazineState& b) = default;
    virtual ~MagazineState() {}

    // Clears the run's data; keeps mag_bay, mag_dev and the previous-run fields.
    void clear();
    bool empty() const { return mountpoint.empty(); }
    void SetBay(int bay, const char* dev);
    void SetBay(int bay, const tString& dev) { SetBay(bay, dev.c_str()); }

    // Writes (or deletes) <work_dir>/bay_state-N; 0 or an errno value with verr set.
    int save();
    // Reads the previous assignment from the state file; damaged files are deleted with a
    // warning. 0, or an errno value for an invalid number, an unopenable or unreadable file.
    int restore();

    // Finds the magazine's directory and lists its volumes in byte order: 0 mounted, -3 not
    // present, -5 no write access, -1 any other failure.
    int Mount();
    // Label of volume ms; empty text out of range.
    const char* GetVolumeLabel(int ms) const;
    // mountpoint + "/" + label; empty out of range.
    tString GetVolumePath(int ms) const;
    const char* GetVolumePath(tString& path, int ms) const;
    // Index of the volume with this label among the first num_slots; -1 when none.
    int GetVolumeSlot(const char* label) const;
    int GetVolumeSlot(const tString& label) const { return GetVolumeSlot(label.c_str()); }

    // Creates an empty volume file: 0, EEXIST when it exists, -1 on other failures (verr set).
    int CreateVolume(const char* vol_label_in);
    int CreateVolume(const tString& vol_label) { return CreateVolume(vol_label.c_str()); }

protected:
    // Converts a magazine in the older layout (index, driveN, loadedN); -1 when the directory
    // cannot be opened, else 0.
    int UpdateMagazineFormat();
};

typedef std::vector<MagazineState> MagazineStateArray;

#endif
