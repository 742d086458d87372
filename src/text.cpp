// SPDX-License-Identifier: GPL-3.0-or-later
#include "text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The ctype functions take an unsigned char value; a plain char with the high bit set would be
// a negative argument, which is undefined behaviour.
int Lower(char c) {
    return tolower(static_cast<unsigned char>(c));
}

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// Shared by StripRight and by ParseStandard, which falls back to it when the caller passes no
// white space set.
const char kBlankTab[] = " \t";

bool InSet(const std::string& set, char c) {
    return set.find(c) != std::string::npos;
}

}  // namespace

std::string& ToLower(std::string& b) {
    for (char& c : b) {
        c = static_cast<char>(Lower(c));
    }
    return b;
}

std::string& StripLeft(std::string& b) {
    size_t n = 0;
    while (n < b.size() && isblank(static_cast<unsigned char>(b[n]))) {
        ++n;
    }
    b.erase(0, n);
    return b;
}

std::string& StripRight(std::string& b) {
    size_t last = b.find_last_not_of(kBlankTab);
    // For "ab \t" the last kept byte is at 1, so the erase starts at 2. A string of blanks alone
    // gives npos and is emptied from 0.
    b.erase(last == std::string::npos ? 0 : last + 1);
    return b;
}

std::string& Strip(std::string& b) {
    return StripLeft(StripRight(b));
}

// Compacts in place: out never gets ahead of the byte being read, so no unread byte is
// overwritten. "a b\tc" becomes "abc" and is cut to 3 bytes.
std::string& RemoveBlanks(std::string& b) {
    size_t out = 0;
    for (char c : b) {
        if (!IsBlankOrTab(c)) {
            b[out++] = c;
        }
    }
    b.resize(out);
    return b;
}

// Takes off a single line end: "x\n\n" keeps its first LF, and a CR with no LF after it stays.
std::string& RemoveEOL(std::string& b) {
    if (!b.empty() && b.back() == '\n') {
        b.pop_back();
        if (!b.empty() && b.back() == '\r') {
            b.pop_back();
        }
    }
    return b;
}

// Folds copies, so the arguments keep their case. Folding goes byte for byte and leaves the length
// alone, so the position found is also valid in a.
size_t CaseFind(const std::string& a, const char* b_in, size_t pos) {
    std::string needle(b_in);
    std::string hay(a);
    return ToLower(hay).find(ToLower(needle), pos);
}

// A line longer than the buffer comes back in pieces over several calls; a piece without a final
// LF is either such a part or the last line of the file. The returned pointer belongs to str and
// lasts only until str changes.
const char* ReadLine(std::string& str, FILE* FS) {
    char buf[4096];
    if (fgets(buf, sizeof(buf), FS) == nullptr) {
        str.clear();
        return nullptr;
    }
    str = buf;
    return str.c_str();
}

const char* Format(std::string& str, const char* fmt, ...) {
    // The text is built in a buffer of its own and assigned at the end, so an argument may point
    // into str itself.
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // After an output error vsnprintf leaves the buffer's content undefined.
    if (n < 0) {
        buf[0] = '\0';
    }
    str = buf;
    return str.c_str();
}

namespace {

bool EndsText(const std::string& special, const std::string& ws, char c) {
    return c == '\r' || c == '\n' || InSet(ws, c) || InSet(special, c);
}

}  // namespace

// The order of the tests decides: white space, then special bytes, then line ends, so a byte
// listed in ws counts as white space even if it is also special. Every nonzero return moves pos
// forward by at least one byte, which is what lets the callers' loops end.
char ParseStandard(std::string& word, const char* str, size_t& pos, const std::string& special,
                   std::string ws) {
    if (ws.empty()) {
        ws = kBlankTab;
    }
    word.clear();
    if (str == nullptr || *str == '\0') {
        return 0;
    }
    size_t len = strlen(str);
    if (pos >= len) {
        pos = len;
        return 0;
    }
    char c = str[pos];
    if (InSet(ws, c)) {
        size_t start = pos;
        while (pos < len && InSet(ws, str[pos])) {
            ++pos;
        }
        word.assign(str + start, pos - start);
        return ' ';
    }
    if (InSet(special, c)) {
        word.assign(1, c);
        ++pos;
        return c;
    }
    if (c == '\r') {
        // CR LF counts as one line end and a lone CR as one too. The caller sees '\n' for both,
        // while word keeps the actual bytes.
        size_t n = (pos + 1 < len && str[pos + 1] == '\n') ? 2 : 1;
        word.assign(str + pos, n);
        pos += n;
        return '\n';
    }
    if (c == '\n') {
        word.assign(1, c);
        ++pos;
        return '\n';
    }
    size_t start = pos;
    // The byte at pos has failed all the tests above, which are the ones EndsText repeats, so at
    // least one byte is taken.
    while (pos < len && !EndsText(special, ws, str[pos])) {
        ++pos;
    }
    word.assign(str + start, pos - start);
    return 'A';
}

namespace {

// Outside quotes a backslash is ordinary text; inside them the comma is, and only the quote and
// the backslash stand out.
const char kCsvSpecial[] = "\",";
const char kQuoteSpecial[] = "\"\\";

// Valid only for a byte that passed IsHex: 'F' folds to 'f' and gives 5 + 10 = 15.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return Lower(c) - 'a' + 10;
}

bool IsHex(char c) {
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// Decodes the escape sequence that starts at str[pos], just after a backslash, and appends its
// byte to word. False when the text ends right after the backslash.
bool DecodeEscape(std::string& word, const char* str, size_t& pos) {
    char c = str[pos];
    if (c == '\0') {
        return false;
    }
    ++pos;
    switch (c) {
        case 'a':
            word += '\a';
            return true;
        case 'b':
            word += '\b';
            return true;
        case 'n':
            word += '\n';
            return true;
        case 'r':
            word += '\r';
            return true;
        case 't':
            word += '\t';
            return true;
        case 'v':
            word += '\v';
            return true;
        default:
            break;
    }
    if (c == 'x') {
        if (!IsHex(str[pos])) {
            word += 'x';
            return true;
        }
        int value = HexValue(str[pos++]);
        // Two digits at most: in \x414 the value is 4 * 16 + 1 = 65, and the last 4 is left as
        // plain text.
        if (IsHex(str[pos])) {
            value = value * 16 + HexValue(str[pos++]);
        }
        word += static_cast<char>(value);
        return true;
    }
    if (IsOctal(c)) {
        int value = c - '0';
        // Up to three digits with the first: \101 goes 1, 8, 65. Three digits can reach 511, hence
        // the mask to one byte below.
        for (int digits = 1; digits < 3 && IsOctal(str[pos]); ++digits) {
            value = value * 8 + (str[pos++] - '0');
        }
        word += static_cast<char>(value & 0xff);
        return true;
    }
    word += c;
    return true;
}

// Appends the quoted part that follows an opening double quote, up to and including the
// closing one. False when the text ends before the closing quote.
bool ReadQuoted(std::string& word, const char* str, size_t& pos) {
    std::string token;
    for (;;) {
        char kind = ParseStandard(token, str, pos, kQuoteSpecial);
        switch (kind) {
            case 0:
                return false;
            case '"':
                return true;
            case '\\':
                // The escape is read straight from str, so an escaped quote never reaches the
                // tokenizer as a closing one.
                if (!DecodeEscape(word, str, pos)) {
                    return false;
                }
                break;
            default:
                // Blanks, commas and line ends inside quotes arrive here and are kept as they are,
                // so a quoted field can span lines.
                word += token;
                break;
        }
    }
}

// Collects the rest of an unquoted field whose first token is kind/token.
CsvToken CollectField(std::string& word, const char* str, size_t& pos, char kind,
                      const std::string& token) {
    std::string next = token;
    for (;;) {
        if (kind == ' ') {
            // A whole run of blanks arrives as one token and shrinks to one space: a, two blanks,
            // b gives "a b".
            word += ' ';
        } else if (kind == '"') {
            // Quotes may open in the middle of a field: ab"c,d"e is the single field abc,de.
            if (!ReadQuoted(word, str, pos)) {
                return CsvToken::kUnclosedQuote;
            }
        } else {
            word += next;
        }
        size_t before = pos;
        kind = ParseStandard(next, str, pos, kCsvSpecial);
        // The comma is already consumed, so the next call starts on the following field.
        if (kind == ',' || kind == 0) {
            return CsvToken::kField;
        }
        if (kind == '\n') {
            // The line end belongs to the next call.
            pos = before;
            return CsvToken::kField;
        }
    }
}

}  // namespace

// Meant to be called repeatedly with the same pos until it returns kEnd. The text is read as a C
// string, so a NUL byte ends it.
CsvToken ParseCSV(std::string& word, const std::string& text, size_t& pos) {
    const char* str = text.c_str();
    word.clear();
    std::string token;
    char kind = ParseStandard(token, str, pos, kCsvSpecial);
    while (kind == ' ') {
        kind = ParseStandard(token, str, pos, kCsvSpecial);
    }
    if (kind == 0) {
        return CsvToken::kEnd;
    }
    if (kind == '\n') {
        word = token;
        return CsvToken::kLineEnd;
    }
    if (kind == ',') {
        // Nothing stood before the comma, so the field is empty: "a,,b" gives a, an empty field
        // and b.
        return CsvToken::kField;
    }
    return CollectField(word, str, pos, kind, token);
}

bool IsVolumeName(const std::string& name) {
    if (name.empty() || name.size() >= 128)
        return false;
    // ASCII only, whatever the locale: a byte above 127 is never part of a valid name.
    for (unsigned char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != ':' && c != '.' && c != '-' && c != '_')
            return false;
    }
    return true;
}

std::string Printable(const std::string& text) {
    std::string out;
    // The unsigned type keeps a high byte from being sign-extended in the %02x below: byte 0xe9 is
    // written \xe9.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        // The line end must go first, since StripRight stops at an LF. "a \n\nb" gives "a", an
        // empty line and "b"; a final LF adds no further line.
        lines.push_back(StripRight(RemoveEOL(line)));
    }
    return lines;
}
