// Mount point lookup for magazines given by file-system UUID.
#ifndef TROVADEX_UUIDLOOKUP_H
#define TROVADEX_UUIDLOOKUP_H

#include <cstddef>

// 0 with the mount directory of the file system uuid_str in mountp (at most mountp_sz bytes);
// -3 or -4 when no such file system is mounted; any other value for a system error.
extern "C" int GetMountpointFromUUID(char* mountp, size_t mountp_sz, const char* uuid_str);

#endif
