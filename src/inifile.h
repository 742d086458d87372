// SPDX-License-Identifier: GPL-3.0-or-later
// Reader of the configuration file: `keyword = value` lines with comments, quoted values and
// continuation lines, for a fixed set of keywords.
#ifndef TROVADEX_INIFILE_H
#define TROVADEX_INIFILE_H

#include <cstdio>
#include <vector>

#include "text.h"

class IniFile {
public:
    // Longest word, quoted string, run of blanks, keyword or value text that the reader accepts;
    // a longer one is a syntax error of its line.
    static constexpr size_t MAX_TEXT_LEN = size_t{64} * 1024;
    // Most bytes that one Read takes from a stream; a larger input is a file i/o error.
    static constexpr unsigned long long MAX_READ_BYTES = 16ULL * 1024 * 1024;

    // How the lines of one keyword add up.
    enum class Kind {
        kSingle,  // the last line wins
        kList,    // one element per line, in file order
    };

    // Why Read failed. line is the line of a syntax error, 0 when the file itself could not be
    // read; reason is the text logged, as "unknown keyword 'foo' on line 3" or "file i/o error".
    struct Error {
        int line = 0;
        std::string reason;
    };

    // Registers a keyword. Names compare with blanks and tabs removed and case folded, so
    // "Log Level" and "loglevel" are one keyword; a name must be registered once.
    void AddKeyword(const char* name, Kind kind);

    // The values read for a registered keyword: none when the file did not give it or a line
    // gave it an empty value (which also empties a list); one at most for Kind::kSingle.
    const std::vector<std::string>& Values(const char* name) const;

    // Reads the keyword lines of a stream (owned by the caller) or of a file into the values,
    // after those of earlier reads. False with err filled on the first error; values read
    // before it stay.
    bool Read(FILE* fs, Error* err);
    bool Read(const char* path, Error* err);

private:
    struct Keyword {
        std::string name;  // normalised
        Kind kind;
        std::vector<std::string> values;
    };
    class Parser;

    // The keyword of a name in the spelling of a file or of a caller; null when not registered.
    Keyword* Find(const std::string& name);

    std::vector<Keyword> keywords_;
};

#endif
