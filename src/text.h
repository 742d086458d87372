// SPDX-License-Identifier: GPL-3.0-or-later
// Byte-string helpers used throughout the program.
#ifndef TROVADEX_TEXT_H
#define TROVADEX_TEXT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Case folding with the C library's tolower under the process locale.
std::string& ToLower(std::string& b);

// Trimming. The left trim uses isblank; the right trim, Strip and RemoveBlanks use blank and tab.
std::string& StripLeft(std::string& b);
std::string& StripRight(std::string& b);
std::string& Strip(std::string& b);
std::string& RemoveBlanks(std::string& b);

// Removes one trailing LF and then a CR just before it.
std::string& RemoveEOL(std::string& b);

// Case-insensitive search from pos; npos when not found.
size_t CaseFind(const std::string& a, const char* b_in, size_t pos = 0);

// Reads one line (at most 4095 bytes, LF kept). Null and an empty str at end of file or on error.
const char* ReadLine(std::string& str, FILE* FS);

// printf-style formatting into str, cut at 8191 bytes; returns str's text.
const char* Format(std::string& str, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// One token of str from pos: 0 end, ' ' white space, '\n' line end, 'A' text, or a special byte.
char ParseStandard(std::string& word, const char* str, size_t& pos,
                   const std::string& special = std::string(), std::string ws = std::string());

// What ParseCSV found.
enum class CsvToken {
    kEnd,            // nothing left
    kField,          // a field, in word
    kLineEnd,        // a line end, in word
    kUnclosedQuote,  // a quote that the text ends in, with what it held in word
};

// One comma-separated field of str from pos.
CsvToken ParseCSV(std::string& word, const std::string& str, size_t& pos);

// True when name is one Bacula accepts as a volume name: 1 to 127 bytes, each a letter, a
// digit or one of ':', '.', '-', '_' (the rule of the director's name check).
bool IsVolumeName(const std::string& name);

// text with every byte outside printable ASCII written as \xHH, fit for a message line.
std::string Printable(const std::string& text);

// The lines of text (a console's answer, say), each without its line end and trailing blanks.
std::vector<std::string> Lines(const std::string& text);

#endif
