// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the configuration reader through a memory stream.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "inifile.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// A registry shaped like the changer's, plus one section of each kind.
IniFile MakeRegistry() {
    IniFile ini;
    ini.AddKeyword("magazine", 3);
    ini.AddKeyword("work dir", 2);
    ini.AddKeyword("log level", 6);
    ini.AddKeyword("user", 2);
    ini.AddSection("net", false);
    ini.AddSectionKeyword("net", "host", 2);
    ini.AddSection("disk", true);
    ini.AddSectionKeyword("disk", "path", 2);
    ini.AddSectionKeyword("disk", "tags", 3);
    ini["work dir"] = "/var/spool";
    ini["magazine"] += "/preset";
    return ini;
}

// Reads whatever the registry holds so that a corrupted value is touched.
void TouchValues(IniFile& ini) {
    tStringArray keys;
    ini.GetSetKeywords(keys);
    for (const tString& k : keys) {
        IniValue& v = ini[k];
        (void)v.GetBOOL();
        (void)v.GetULONG();
        (void)v.size();
    }
    ini.GetKeywords(keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;  // fmemopen refuses an empty buffer
    std::unique_ptr<FILE, FileCloser> f(fmemopen(const_cast<uint8_t*>(data), size, "r"));
    if (!f)
        return 0;
    IniFile ini = MakeRegistry();
    IniFile scratch(ini);
    scratch.ClearKeywordValues();
    int result = scratch.Read(f.get());
    // A line error must name a line; anything else is 0 or -1.
    if (result < -1 || (result != 0 && scratch.err_msg.empty()))
        __builtin_trap();
    TouchValues(scratch);
    if (result == 0) {
        ini.Update(scratch);
        TouchValues(ini);
    }
    return 0;
}
