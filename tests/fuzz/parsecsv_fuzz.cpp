// SPDX-License-Identifier: GPL-3.0-or-later
// Reads comma-separated fields from arbitrary text, as the state file readers do, and checks
// that every call that yields something moves on, so that a reading loop always ends.
#include <stddef.h>
#include <stdint.h>

#include <cstring>

#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The readers hand over NUL-terminated text: nothing after a NUL byte counts.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t len = strlen(text.c_str());
    size_t pos = 0;
    std::string field;
    for (;;) {
        size_t before = pos;
        CsvToken rc = ParseCSV(field, text, pos);
        if (pos > len)
            __builtin_trap();
        if (rc == CsvToken::kEnd || rc == CsvToken::kUnclosedQuote)
            break;
        if (pos <= before)
            __builtin_trap();
        // A line end comes back as the field itself, never anything else.
        if (rc == CsvToken::kLineEnd && field != "\n" && field != "\r\n" && field != "\r")
            __builtin_trap();
    }
    return 0;
}
