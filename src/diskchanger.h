// The virtual changer: magazines, virtual slots and drives.
#ifndef TROVADEX_DISKCHANGER_H
#define TROVADEX_DISKCHANGER_H

#include "changerstate.h"
#include "errhandler.h"
#include "tstring.h"

class DiskChanger {
public:
    bool needs_update;
    bool needs_label;
    ErrorHandler verr;
    DynamicConfig dconf;
    MagazineStateArray magazine;
    DriveStateArray drive;
    VirtualSlotArray vslot;

    DiskChanger() : needs_update(false), needs_label(false) {}
    virtual ~DiskChanger() {}

    // Rebuilds the model from disk: 0, or the error code when the work directory cannot be
    // listed (verr holds the message).
    int Initialize();
    // 0 on success; otherwise non-zero with verr set and the error logged.
    int LoadDrive(int drv, int slot);
    int UnloadDrive(int drv);
    // Creates count empty volume files on magazine bay: 0, or -1 with verr set.
    int CreateVolumes(int bay, int count, int start, const char* label_prefix_in);

    int NumDrives() const { return (int)drive.size(); }
    int NumSlots() const { return vslot.empty() ? 0 : (int)vslot.size() - 1; }
    int NumMagazines() const { return (int)magazine.size(); }
    int GetError() const { return verr.GetError(); }
    const char* GetErrorMsg() const { return verr.GetErrorMsg(); }
    bool NeedsUpdate() const { return needs_update; }
    bool NeedsLabel() const { return needs_label; }
    bool MagazineEmpty(int mag) const;
    bool SlotEmpty(int slot) const;
    bool DriveEmpty(int drv) const;
    int GetDriveSlot(int drv) const;
    int GetSlotDrive(int slot) const;
    int GetMagazineSlots(int mag) const;
    int GetMagazineStartSlot(int mag) const;
    const char* GetMagazineMountpoint(int mag) const;
    // Null, with verr code -1 and an error logged, for a slot outside 1..NumSlots().
    const char* GetVolumeLabel(int slot);
    const char* GetVolumePath(tString& path, int slot);

protected:
    void SetMaxDrive(int need);
    int CreateDriveSymlink(int drv);
    int RemoveDriveSymlink(int drv);
    int SaveDriveState(int drv);
    int RestoreDriveState(int drv);
    void InitializeMagazines();
    void InitializeVirtSlots();
    int FindEmptySlotRange(int count);
    int InitializeDrives();
};

extern DiskChanger changer;

#endif
