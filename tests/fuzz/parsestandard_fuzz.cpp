// SPDX-License-Identifier: GPL-3.0-or-later
// Splits arbitrary text into tokens with arbitrary special and white-space sets and checks that
// the tokens are the text itself, cut into pieces of the kind they claim to be.
#include <stddef.h>
#include <stdint.h>

#include <cstring>

#include "text.h"

namespace {

// The first bytes of the input choose the sets: a count n, then n bytes, for each of the two.
std::string TakeSet(const uint8_t*& data, size_t& size) {
    if (size == 0)
        return std::string();
    size_t n = data[0] % 8;
    ++data;
    --size;
    if (n > size)
        n = size;
    std::string set(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    // The sets are NUL-terminated in the program's use.
    return std::string(set.c_str());
}

bool In(const std::string& set, char c) {
    return set.find(c) != std::string::npos;
}

// True when word can be a token of the kind rc names under the given sets.
bool TokenMatches(char rc, const std::string& word, const std::string& special,
                  const std::string& ws) {
    if (word.empty())
        return false;
    bool all_ws = true, all_text = true;
    for (char c : word) {
        all_ws = all_ws && In(ws, c);
        all_text = all_text && !In(ws, c) && !In(special, c) && c != '\r' && c != '\n';
    }
    if (rc == ' ' && all_ws)
        return true;
    if (rc == 'A' && all_text)
        return true;
    if (rc == '\n' && (word == "\n" || word == "\r\n" || word == "\r"))
        return true;
    return word.size() == 1 && word[0] == rc && In(special, rc) && !In(ws, rc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string special = TakeSet(data, size);
    std::string ws = TakeSet(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* str = text.c_str();
    const std::string effective_ws = ws.empty() ? std::string(" \t") : ws;
    std::string joined, word;
    size_t pos = 0;
    for (;;) {
        size_t before = pos;
        char rc = ParseStandard(word, str, pos, special, ws);
        if (rc == 0) {
            if (!word.empty())
                __builtin_trap();
            break;
        }
        if (pos != before + word.size() || !TokenMatches(rc, word, special, effective_ws))
            __builtin_trap();
        joined += word;
    }
    // Nothing lost, nothing added: the tokens are the text up to its first NUL byte.
    if (joined != std::string(str))
        __builtin_trap();
    return 0;
}
