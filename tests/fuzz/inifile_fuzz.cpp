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

const char* const kSingles[] = {"work dir", "log level", "user"};

// Keywords shaped like the changer's.
IniFile MakeKeywords() {
    IniFile ini;
    ini.AddKeyword("magazine", IniFile::Kind::kList);
    for (const char* kw : kSingles)
        ini.AddKeyword(kw, IniFile::Kind::kSingle);
    return ini;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;  // fmemopen refuses an empty buffer
    std::unique_ptr<FILE, FileCloser> f(fmemopen(const_cast<uint8_t*>(data), size, "r"));
    if (!f)
        return 0;
    IniFile ini = MakeKeywords();
    Failure err;
    bool ok = ini.Read(f.get(), &err);
    // A failure has a reason and a line that is 0 or was reached; a single value stays single.
    if (!ok && (*err.message() == '\0' || ini.error_line() < 0 ||
                static_cast<size_t>(ini.error_line()) > size + 1))
        __builtin_trap();
    for (const char* kw : kSingles) {
        if (ini.Values(kw).size() > 1)
            __builtin_trap();
    }
    for (const std::string& m : ini.Values("magazine")) {
        if (m.size() > IniFile::MAX_TEXT_LEN)
            __builtin_trap();
    }
    return 0;
}
