// SPDX-License-Identifier: GPL-3.0-or-later
#include "inifile.h"

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <utility>

#include "util.h"

// Built first among the process-wide objects.
const tString EMPTY_VAL __attribute__((init_priority(1001)));

namespace {

// ReadToken's result for a token longer than MAX_TEXT_LEN.
constexpr int kTokenTooLong = -4;

// Bytes refused in keyword names and keys; section names allow '%' at registration.
const char kKeyForbidden[] = "/=%,;";
const char kParseForbidden[] = "=%,;";
const char kSectionForbidden[] = "/=,;";
const char kHeaderForbidden[] = "/=,;%";

tString Formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Numbers are formatted into a 64-byte buffer; every format used fits.
tString Formatted(const char* fmt, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return tString(buf);
}

void SetMessage(tString& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Error messages are cut at 4095 bytes.
void SetMessage(tString& out, const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    out = buf;
}

tString Normalise(const tString& name) {
    tString key(name);
    tRemoveWS(key);
    tToLower(key);
    return key;
}

bool ContainsAny(const tString& s, const char* set) {
    return s.find_first_of(set) != tString::npos;
}

bool IsDigit(int c) {
    return c >= '0' && c <= '9';
}

// Number of decimal digits at the end of s.
size_t TrailingDigits(const tString& s) {
    size_t n = 0;
    while (n < s.size() && IsDigit(static_cast<unsigned char>(s[s.size() - 1 - n]))) {
        ++n;
    }
    return n;
}

// The keyword name of a section's keyword text "name,code".
tString TextName(const tString& text) {
    return text.substr(0, text.find(','));
}

bool IsSectionCode(int type) {
    return type == 0 || type == 1;
}

template <typename List>
auto FindNormalised(List& list, const tString& key) -> decltype(list.begin()) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->key == key) {
            return it;
        }
    }
    return list.end();
}

int HexValue(int c) {
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool EndsWord(int c) {
    switch (c) {
        case EOF:
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '"':
        case '\'':
        case '=':
        case '[':
        case ']':
        case '\\':
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- IniValue

size_t IniValue::size() const {
    if (IsList())
        return value.size();
    return value.empty() ? 0 : value[0].size();
}

const char* IniValue::GetSZ() const {
    return value.empty() ? "" : value[0].c_str();
}

const tString& IniValue::GetString() const {
    return value.empty() ? EMPTY_VAL : value[0];
}

long long IniValue::GetLONG() const {
    return value.empty() ? 0 : strtoll(value[0].c_str(), nullptr, 10);
}

unsigned long long IniValue::GetULONG() const {
    return value.empty() ? 0 : strtoull(value[0].c_str(), nullptr, 10);
}

long double IniValue::GetDOUBLE() const {
    return value.empty() ? 0 : strtold(value[0].c_str(), nullptr);
}

bool IniValue::GetBOOL() const {
    if (value.empty())
        return false;
    tString word(value[0]);
    tToLower(word);
    if (word == "yes" || word == "y" || word == "t" || word == "true" || word == "on") {
        return true;
    }
    if (word.empty() || !IsDigit(static_cast<unsigned char>(word[0])))
        return false;
    return strtol(word.c_str(), nullptr, 10) != 0;
}

IniValue& IniValue::clear() {
    value.clear();
    return *this;
}

IniValue& IniValue::operator=(const IniValue& b) {
    if (this != &b) {
        type = b.type;
        value = b.value;
    }
    return *this;
}

IniValue& IniValue::operator=(const tStringArray& b) {
    // b may be this value's own array (through the conversion operator).
    tStringArray src(b);
    value.clear();
    if (src.empty())
        return *this;
    if (IsList()) {
        value = std::move(src);
    } else {
        value.push_back(std::move(src[0]));
    }
    return *this;
}

IniValue& IniValue::operator=(const tString& b) {
    // b may be one of this value's own elements.
    tString text(b);
    value.clear();
    value.push_back(std::move(text));
    return *this;
}

IniValue& IniValue::operator=(const char* b) {
    if (b == nullptr)
        return clear();
    return *this = tString(b);
}

IniValue& IniValue::operator=(bool b) {
    return *this = tString(b ? "1" : "0");
}
IniValue& IniValue::operator=(char b) {
    return *this = Formatted("%hhd", b);
}
IniValue& IniValue::operator=(unsigned char b) {
    return *this = Formatted("%hhu", b);
}
IniValue& IniValue::operator=(short b) {
    return *this = Formatted("%hd", b);
}
IniValue& IniValue::operator=(unsigned short b) {
    return *this = Formatted("%hu", b);
}
IniValue& IniValue::operator=(int b) {
    return *this = Formatted("%d", b);
}
IniValue& IniValue::operator=(unsigned int b) {
    return *this = Formatted("%u", b);
}
IniValue& IniValue::operator=(long b) {
    return *this = Formatted("%ld", b);
}
IniValue& IniValue::operator=(unsigned long b) {
    return *this = Formatted("%lu", b);
}
IniValue& IniValue::operator=(long long b) {
    return *this = Formatted("%lld", b);
}
IniValue& IniValue::operator=(unsigned long long b) {
    return *this = Formatted("%llu", b);
}
IniValue& IniValue::operator=(float b) {
    return *this = Formatted("%.8g", b);
}
IniValue& IniValue::operator=(double b) {
    return *this = Formatted("%.17g", b);
}
IniValue& IniValue::operator=(long double b) {
    return *this = Formatted("%.21Lg", b);
}

IniValue& IniValue::operator+=(const tString& b) {
    if (!IsList() && !value.empty()) {
        value[0] += b;
    } else {
        value.push_back(b);
    }
    return *this;
}

IniValue& IniValue::operator+=(const char* b) {
    if (b == nullptr)
        return *this;
    return *this += tString(b);
}

IniValue& IniValue::operator+=(char b) {
    return *this += tString(1, b);
}

IniValue& IniValue::operator+=(const tStringArray& b) {
    if (b.empty())
        return *this;
    if (&b == &value) {
        tStringArray src(b);
        return *this += src;
    }
    if (IsList()) {
        value.insert(value.end(), b.begin(), b.end());
        return *this;
    }
    if (value.empty())
        value.emplace_back();
    value[0] += b[0];
    return *this;
}

IniValue& IniValue::operator+=(const IniValue& b) {
    return *this += b.value;
}

// ---- IniFile: registry

IniFile::IniFile(const IniFile& b) : kwmap(b.kwmap) {}

IniFile& IniFile::operator=(const IniFile& b) {
    if (this != &b)
        kwmap = b.kwmap;
    return *this;
}

bool IniFile::ParseKey(const tString& key_in, tString& base, size_t& ndx, tString& sect,
                       tString& kw) {
    base.clear();
    sect.clear();
    kw.clear();
    ndx = 0;
    tString key = Normalise(key_in);
    if (ContainsAny(key, kParseForbidden))
        return false;
    if (!key.empty() && key[0] == '/') {
        key.erase(0, 1);
        if (!key.empty() && key[0] == '/')
            return false;
    }
    if (key.empty())
        return false;
    size_t slash = key.find('/');
    if (slash == tString::npos) {
        kw = key;
        return true;
    }
    sect = key.substr(0, slash);
    kw = key.substr(slash + 1);
    if (kw.empty()) {
        sect.clear();
        return false;
    }
    size_t digits = TrailingDigits(sect);
    if (digits == sect.size()) {
        sect.clear();
        kw.clear();
        return false;
    }
    if (digits > 0) {
        ndx = static_cast<size_t>(strtoull(sect.c_str() + sect.size() - digits, nullptr, 10));
        base = sect.substr(0, sect.size() - digits);
    }
    return true;
}

IniValuePairList::iterator IniFile::FindKey(const tString& key_in) {
    return FindNormalised(kwmap, Normalise(key_in));
}

IniValuePairList::iterator IniFile::FindSection(const tString& sect_in) {
    tString name = Normalise(sect_in);
    if (name.empty() || ContainsAny(name, kHeaderForbidden))
        return kwmap.end();
    auto it = FindNormalised(kwmap, name);
    if (it != kwmap.end()) {
        return IsSectionCode(it->value.type) ? it : kwmap.end();
    }
    size_t digits = TrailingDigits(name);
    if (digits == 0 || digits == name.size())
        return kwmap.end();
    it = FindNormalised(kwmap, name.substr(0, name.size() - digits));
    if (it != kwmap.end() && it->value.type == 1)
        return it;
    return kwmap.end();
}

IniValuePairList::iterator IniFile::FindValue(const tString& key) {
    auto it = FindKey(key);
    if (it != kwmap.end()) {
        return it->value.type >= 2 ? it : kwmap.end();
    }
    tString base, sect, kw;
    size_t ndx;
    if (!ParseKey(key, base, ndx, sect, kw) || base.empty())
        return kwmap.end();
    auto section = FindNormalised(kwmap, base);
    if (section == kwmap.end() || section->value.type != 1)
        return kwmap.end();
    for (const tString& text : section->value.value) {
        size_t comma = text.find(',');
        if (comma == tString::npos || text.compare(0, comma, kw) != 0) {
            continue;
        }
        tString instance_key = sect + "/" + kw;
        // A key written with a leading '/' splits to an instance that may exist already; a
        // second entry of the same key would never be reached by the plain spelling.
        auto existing = FindNormalised(kwmap, instance_key);
        if (existing != kwmap.end())
            return existing;
        int code = static_cast<int>(strtol(text.c_str() + comma + 1, nullptr, 10));
        kwmap.emplace_back(instance_key, IniValue(code));
        return std::prev(kwmap.end());
    }
    return kwmap.end();
}

bool IniFile::AddKeyword(const char* key, int kwtype) {
    tString name = Normalise(tString(key));
    // A keyword spelt like a section would be shadowed by the section's entry.
    if (FindValue(name) != kwmap.end() || FindNormalised(kwmap, name) != kwmap.end()) {
        err_msg = "keyword already exists";
        return false;
    }
    if (name.empty() || ContainsAny(name, kKeyForbidden)) {
        err_msg = "invalid keyword";
        return false;
    }
    if (kwtype < 2 || kwtype > 17) {
        err_msg = "invalid key type";
        return false;
    }
    kwmap.emplace_back(name, IniValue(kwtype));
    return true;
}

bool IniFile::AddSection(const char* sect, bool is_ordered) {
    tString name = Normalise(tString(sect));
    if (FindValue(name) != kwmap.end()) {
        err_msg = "section name conflicts with an existing global keyword";
        return false;
    }
    if (FindNormalised(kwmap, name) != kwmap.end()) {
        err_msg = "section name already defined";
        return false;
    }
    // Trailing digits are read as an instance number everywhere else, so a name must not end
    // in one (which also refuses names made only of digits).
    if (name.empty() || ContainsAny(name, kSectionForbidden) || TrailingDigits(name) > 0) {
        err_msg = "invalid section name";
        return false;
    }
    kwmap.emplace_back(name, IniValue(is_ordered ? 1 : 0));
    return true;
}

bool IniFile::AddSectionKeyword(const char* sect_in, const char* kw_in, int kwtype) {
    if (kwtype < 2 || kwtype > 17) {
        err_msg = "invalid value type";
        return false;
    }
    auto section = FindKey(tString(sect_in));
    // Only a section entry keeps keyword texts; a keyword of that name must not get them.
    if (section == kwmap.end() || !IsSectionCode(section->value.type)) {
        err_msg = "no such section";
        return false;
    }
    tString base, sect, kw;
    size_t ndx;
    if (!ParseKey(section->key + "/" + kw_in, base, ndx, sect, kw)) {
        err_msg = "invalid keyword";
        return false;
    }
    for (const tString& text : section->value.value) {
        if (TextName(text) == kw) {
            err_msg = "duplicate keyword defined for this section";
            return false;
        }
    }
    section->value.value.push_back(kw + Formatted(",%d", kwtype));
    if (section->value.type == 0) {
        kwmap.emplace_back(sect + "/" + kw, IniValue(kwtype));
    }
    return true;
}

IniValue& IniFile::operator[](const tString& key) {
    auto it = FindValue(key);
    return it == kwmap.end() ? bogus : it->value;
}

const IniValue& IniFile::operator[](const tString& key) const {
    auto it = FindNormalised(kwmap, Normalise(key));
    return (it == kwmap.end() || it->value.type < 2) ? bogus : it->value;
}

bool IniFile::GetKey(const tString& key, tString& base, size_t& ndx, tString& sect, tString& kw) {
    auto it = FindValue(key);
    if (it == kwmap.end())
        return false;
    return ParseKey(it->key, base, ndx, sect, kw);
}

bool IniFile::KeywordExists(const char* key) {
    return FindValue(tString(key)) != kwmap.end();
}

bool IniFile::SectionExists(const char* sect) {
    return FindSection(tString(sect)) != kwmap.end();
}

void IniFile::ClearKeywordValues() {
    for (IniValuePair& entry : kwmap) {
        if (entry.value.type >= 2)
            entry.value.clear();
    }
}

bool IniFile::Update(const IniFile& b) {
    for (const IniValuePair& src : b.kwmap) {
        if (src.value.type < 2)
            continue;
        auto it = FindValue(src.key);
        if (it == kwmap.end()) {
            err_msg = "key '" + src.key + "' is not defined";
            return false;
        }
        if (!src.value.IsSet())
            continue;
        IniValue& dst = it->value;
        if (dst.type == 3) {
            if (src.value.value[0].empty()) {
                dst.clear();
            } else {
                dst.value.insert(dst.value.end(), src.value.value.begin(), src.value.value.end());
            }
        } else {
            dst.type = src.value.type;
            dst.value = src.value.value;
        }
    }
    return true;
}

size_t IniFile::GetKeywords(tStringArray& kw) {
    kw.clear();
    for (const IniValuePair& entry : kwmap) {
        int type = entry.value.type;
        if (IsSectionCode(type)) {
            const char* sep = type == 1 ? "%lu/" : "/";
            for (const tString& text : entry.value.value) {
                kw.push_back(entry.key + sep + TextName(text));
            }
        } else if (type >= 2 && entry.key.find('/') == tString::npos) {
            kw.push_back(entry.key);
        }
    }
    return kw.size();
}

size_t IniFile::GetSetKeywords(tStringArray& kw) {
    kw.clear();
    for (const IniValuePair& entry : kwmap) {
        if (entry.value.type >= 2 && entry.value.IsSet())
            kw.push_back(entry.key);
    }
    return kw.size();
}

// ---- IniFile: tokens

int IniFile::GetByte(FILE* fs) {
    if (bytes_read >= MAX_READ_BYTES) {
        // Past the limit only the true end of the stream still reads as such; anything else
        // marks the input as too large and stops every loop that reads bytes.
        int c = getc(fs);
        if (c == EOF)
            return EOF;
        ungetc(c, fs);
        bytes_read = MAX_READ_BYTES + 1;
        return EOF;
    }
    int c = getc(fs);
    if (c != EOF)
        ++bytes_read;
    return c;
}

void IniFile::PushBack(int c, FILE* fs) {
    if (c == EOF)
        return;
    ungetc(c, fs);
    --bytes_read;
}

int IniFile::SkipComment(FILE* fs, tString& str) {
    for (;;) {
        int c = GetByte(fs);
        if (c == '\n') {
            str = "\n";
            return '\n';
        }
        if (c == EOF)
            return ferror(fs) ? -1 : 0;
    }
}

int IniFile::ReadBlanks(FILE* fs, tString& str, int c) {
    while (c == ' ' || c == '\t') {
        if (str.size() >= MAX_TEXT_LEN)
            return kTokenTooLong;
        str.push_back(static_cast<char>(c));
        c = GetByte(fs);
    }
    PushBack(c, fs);
    return ' ';
}

int IniFile::ReadWord(FILE* fs, tString& str, int c) {
    while (!EndsWord(c)) {
        if (str.size() >= MAX_TEXT_LEN)
            return kTokenTooLong;
        str.push_back(static_cast<char>(c));
        c = GetByte(fs);
    }
    PushBack(c, fs);
    return 'A';
}

// After "\x": one or two hex digits give one byte.
int IniFile::ReadHexEscape(FILE* fs, tString& str) {
    int c = GetByte(fs);
    if (c == EOF)
        return -2;
    int hi = HexValue(c);
    if (hi < 0) {
        PushBack(c, fs);
        return -3;
    }
    c = GetByte(fs);
    int lo = HexValue(c);
    if (lo < 0) {
        PushBack(c, fs);
        str.push_back(static_cast<char>(hi));
    } else {
        str.push_back(static_cast<char>(hi * 16 + lo));
    }
    return 'S';
}

int IniFile::ReadQuoted(FILE* fs, tString& str, int quote) {
    for (;;) {
        int c = GetByte(fs);
        if (c == EOF)
            return -2;
        if (c == quote)
            return 'S';
        if (str.size() >= MAX_TEXT_LEN)
            return kTokenTooLong;
        if (c != '\\') {
            str.push_back(static_cast<char>(c));
            continue;
        }
        c = GetByte(fs);
        switch (c) {
            case EOF:
                return -2;
            case 'n':
                str.push_back('\n');
                break;
            case 'r':
                str.push_back('\r');
                break;
            case 't':
                str.push_back('\t');
                break;
            case '0':
                str.push_back('\0');
                break;
            case 'x': {
                int r = ReadHexEscape(fs, str);
                if (r < 0)
                    return r;
                break;
            }
            default:
                str.push_back(static_cast<char>(c));
                break;
        }
    }
}

int IniFile::ReadTokenRaw(FILE* fs, tString& str) {
    int c = GetByte(fs);
    switch (c) {
        case '#':
        case ';':
            return SkipComment(fs, str);
        case EOF:
            return ferror(fs) ? -1 : 0;
        case '\r':
            if (GetByte(fs) != '\n')
                return -1;
            str = "\n";
            return '\n';
        case '=':
        case '[':
        case ']':
        case '\\':
        case '\n':
            str.assign(1, static_cast<char>(c));
            return c;
        case ' ':
        case '\t':
            return ReadBlanks(fs, str, c);
        case '"':
        case '\'':
            return ReadQuoted(fs, str, c);
        default:
            return ReadWord(fs, str, c);
    }
}

int IniFile::ReadToken(FILE* fs, tString& str) {
    str.clear();
    int tok = ReadTokenRaw(fs, str);
    if (bytes_read > MAX_READ_BYTES)
        return -1;
    return tok;
}

// ---- IniFile: reader

struct IniFile::ReadState {
    FILE* fs = nullptr;
    int line = 1;
    tString sect;    // current section, empty for global keywords
    int tok = 0;     // kind of the current token
    tString text;    // its text
    int result = 0;  // Read's result once a step has failed
};

int IniFile::Fail(ReadState& st, const char* fmt) {
    char buf[4096];
    snprintf(buf, sizeof(buf), fmt, st.line);
    err_msg = buf;
    st.result = st.line;
    return st.result;
}

bool IniFile::NextToken(ReadState& st) {
    st.tok = ReadToken(st.fs, st.text);
    if (st.tok == kTokenTooLong) {
        Fail(st, "syntax error on line %d");
        return false;
    }
    if (st.tok < 0) {
        err_msg = "file i/o error";
        st.result = -1;
        return false;
    }
    return true;
}

// After '[': the name up to ']' selects the section of the following keyword lines.
IniFile::Step IniFile::ReadSectionHeader(ReadState& st) {
    tString name;
    for (;;) {
        if (!NextToken(st))
            return Step::kFail;
        if (st.tok == ']')
            break;
        if (st.tok == ' ')
            continue;
        if (st.tok != 'A') {
            Fail(st, "invalid section name on line %d");
            return Step::kFail;
        }
        if (name.size() + st.text.size() > MAX_TEXT_LEN) {
            Fail(st, "syntax error on line %d");
            return Step::kFail;
        }
        name += st.text;
    }
    tToLower(name);
    if (name.empty() || name == "global") {
        st.sect.clear();
        return Step::kMore;
    }
    if (ContainsAny(name, kHeaderForbidden) || FindSection(name) == kwmap.end()) {
        Fail(st, "invalid section name on line %d");
        return Step::kFail;
    }
    st.sect = name;
    return Step::kMore;
}

// At a word that starts a line: keyword, '=' and the value.
IniFile::Step IniFile::ReadKeywordLine(ReadState& st) {
    tString kw = st.text;
    for (;;) {
        if (!NextToken(st))
            return Step::kFail;
        if (st.tok == '=')
            break;
        if (st.tok == ' ')
            continue;
        if (st.tok != 'A') {
            Fail(st, "invalid keyword on line %d");
            return Step::kFail;
        }
        if (kw.size() + st.text.size() > MAX_TEXT_LEN) {
            Fail(st, "syntax error on line %d");
            return Step::kFail;
        }
        kw += st.text;
    }
    tString key = st.sect.empty() ? kw : st.sect + "/" + kw;
    auto it = FindValue(key);
    if (it == kwmap.end()) {
        SetMessage(err_msg, "unknown keyword '%s' on line %d", key.c_str(), st.line);
        st.result = st.line;
        return Step::kFail;
    }
    return ReadValue(st, it->value);
}

// After '=': skips to the first value token; an empty value unsets the keyword.
IniFile::Step IniFile::ReadValue(ReadState& st, IniValue& entry) {
    for (;;) {
        if (!NextToken(st))
            return Step::kFail;
        if (st.tok == ' ')
            continue;
        if (st.tok == '\\') {
            if (ReadContinuation(st) == Step::kFail)
                return Step::kFail;
            continue;
        }
        if (st.tok != '\n' && st.tok != 0)
            return CollectValue(st, entry);
        entry.clear();
        if (st.tok == 0)
            return Step::kEnd;
        ++st.line;
        return Step::kMore;
    }
}

// From the first value token: joins the tokens up to the line end and stores the text.
IniFile::Step IniFile::CollectValue(ReadState& st, IniValue& entry) {
    tString text = st.text;
    for (;;) {
        if (!NextToken(st))
            return Step::kFail;
        if (st.tok == '\n' || st.tok == 0)
            break;
        if (st.tok == '\\') {
            if (ReadContinuation(st) == Step::kFail)
                return Step::kFail;
            continue;
        }
        if (text.size() + st.text.size() > MAX_TEXT_LEN) {
            Fail(st, "syntax error on line %d");
            return Step::kFail;
        }
        text += st.text;
    }
    if (entry.type == 3) {
        entry.value.push_back(std::move(text));
    } else {
        entry = text;
    }
    if (st.tok == 0)
        return Step::kEnd;
    ++st.line;
    return Step::kMore;
}

// After a backslash outside quotes: only blanks or a comment may close the line.
IniFile::Step IniFile::ReadContinuation(ReadState& st) {
    for (;;) {
        if (!NextToken(st))
            return Step::kFail;
        if (st.tok == ' ')
            continue;
        if (st.tok == '\n') {
            ++st.line;
            return Step::kMore;
        }
        Fail(st,
             st.tok == 0 ? "invalid continuation on line %d" : "invalid continuation of line %d");
        return Step::kFail;
    }
}

int IniFile::Read(FILE* fin) {
    err_msg.clear();
    if (fin == nullptr || ferror(fin)) {
        err_msg = "bad file stream";
        return -1;
    }
    if (feof(fin))
        return 0;
    bytes_read = 0;
    ReadState st;
    st.fs = fin;
    if (!NextToken(st))
        return st.result;
    for (;;) {
        Step step = Step::kMore;
        switch (st.tok) {
            case 0:
                return 0;
            case '\n':
                ++st.line;
                break;
            case ' ':
                break;
            case '[':
                step = ReadSectionHeader(st);
                break;
            case 'A':
                step = ReadKeywordLine(st);
                break;
            default:
                return Fail(st, "syntax error on line %d");
        }
        if (step == Step::kFail)
            return st.result;
        if (step == Step::kEnd)
            return 0;
        if (!NextToken(st))
            return st.result;
    }
}

int IniFile::Read(const char* fname) {
    if (fname == nullptr || *fname == '\0') {
        err_msg = "filename is empty or null";
        return -1;
    }
    FilePtr f(fopen(fname, "re"));
    if (!f) {
        err_msg = tString(fname) + " not found";
        return -1;
    }
    return Read(f.get());
}
