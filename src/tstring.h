// SPDX-License-Identifier: GPL-3.0-or-later
// Byte-string helpers used throughout the program.
#ifndef TROVADEX_TSTRING_H
#define TROVADEX_TSTRING_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

typedef std::string tString;
typedef tString::iterator tStringIterator;
typedef std::vector<tString> tStringArray;

// Case folding with the C library's tolower under the process locale.
tString& tToLower(tString& b);

// Trimming. The left trim uses isblank; the right trim, tStrip and tRemoveWS use blank and tab.
tString& tStripLeft(tString& b);
tString& tStripRight(tString& b);
tString& tStrip(tString& b);
tString& tRemoveWS(tString& b);

// Removes one trailing LF and then a CR just before it.
tString& tRemoveEOL(tString& b);

// Case-insensitive search from pos; npos when not found.
size_t tCaseFind(const tString& a, const char* b_in, size_t pos = 0);

// Reads one line (at most 4095 bytes, LF kept). Null and an empty str at end of file or on error.
const char* tGetLine(tString& str, FILE* FS);

// printf-style formatting into str, cut at 8191 bytes; returns str's text.
const char* tFormat(tString& str, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// One token of str from pos: 0 end, ' ' white space, '\n' line end, 'A' text, or a special byte.
char tParseStandard(tString& word, const char* str, size_t& pos, tString special = tString(),
                    tString ws = tString());

// One comma-separated field: 1 field, 2 line end, 0 nothing left, -1 unclosed quote.
int tParseCSV(tString& word, const tString& str, size_t& pos);

// True when name is one Bacula accepts as a volume name: 1 to 127 bytes, each a letter, a
// digit or one of ':', '.', '-', '_' (the rule of the director's name check).
bool tIsVolumeName(const tString& name);

// text with every byte outside printable ASCII written as \xHH, fit for a message line.
tString tPrintable(const tString& text);

#endif
