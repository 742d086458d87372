#include "uuidlookup.h"

#include "loghandler.h"

extern "C" int GetMountpointFromUUID(char* /*mountp*/, size_t /*mountp_sz*/,
                                     const char* /*uuid_str*/) {
    LogHandler_write(7, "GetMountpointFromUUID: UUID lookups not supported by this build");
    return -1;
}
