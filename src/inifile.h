// SPDX-License-Identifier: GPL-3.0-or-later
// Configuration-file engine: typed values, keyword registry and the file reader.
#ifndef TROVADEX_INIFILE_H
#define TROVADEX_INIFILE_H

#include <cstdio>
#include <list>

#include "tstring.h"

// The engine's shared empty value, returned by GetString for a value that is not set.
extern const tString EMPTY_VAL;

// A value held as text with a type code: 0 plain section, 1 numbered section, 2 single value,
// 3 list, 4..17 further single-value codes. Codes 0, 1 and 3 are the list kind, every other
// code the single kind. Numbers are formatted when assigned and parsed when read.
class IniValue {
public:
    int type;
    tStringArray value;

    IniValue() : type(2) {}
    explicit IniValue(int kwtype) : type(kwtype) {}
    IniValue(const IniValue& b) = default;
    virtual ~IniValue() {}

    // True for the list kind (codes 0, 1 and 3).
    bool IsList() const { return type == 0 || type == 1 || type == 3; }
    // True when at least one element is held.
    bool IsSet() const { return !value.empty(); }
    bool empty() const { return value.empty(); }
    int GetType() const { return type; }
    void SetType(int t) { type = t; }
    // List kind: number of elements; single kind: length of the first element (0 when not set).
    size_t size() const;

    // The first element's bytes; an empty string (never null) when not set.
    const char* GetSZ() const;
    // The first element, or EMPTY_VAL when not set.
    const tString& GetString() const;
    // The first element read with strtoll / strtoull (base 10) / strtold; 0 when not set.
    long long GetLONG() const;
    unsigned long long GetULONG() const;
    long double GetDOUBLE() const;
    // The first element as a truth value: yes, y, t, true, on (any case) or a decimal number
    // other than 0 that starts with a digit; false otherwise and when not set.
    bool GetBOOL() const;

    // Conversions read the first element through the matching Get accessor; int goes through
    // GetULONG, narrowed.
    operator const char*() const { return GetSZ(); }
    operator int() const { return (int)GetULONG(); }
    operator const tStringArray&() const { return value; }
    operator const tString&() const { return GetString(); }
    operator long long() const { return GetLONG(); }
    operator unsigned long long() const { return GetULONG(); }
    operator long() const { return (long)GetLONG(); }
    operator unsigned long() const { return (unsigned long)GetULONG(); }
    operator unsigned int() const { return (unsigned int)GetULONG(); }
    operator short() const { return (short)GetLONG(); }
    operator unsigned short() const { return (unsigned short)GetULONG(); }
    operator char() const { return (char)GetLONG(); }
    operator unsigned char() const { return (unsigned char)GetULONG(); }
    operator long double() const { return GetDOUBLE(); }
    operator double() const { return (double)GetDOUBLE(); }
    operator float() const { return (float)GetDOUBLE(); }
    operator bool() const { return GetBOOL(); }

    // Removes all elements; the type code stays.
    IniValue& clear();
    // Copies type code and elements.
    IniValue& operator=(const IniValue& b);
    // The list kind takes all elements, the single kind only the first; an empty array unsets.
    IniValue& operator=(const tStringArray& b);
    // The text becomes the only element.
    IniValue& operator=(const tString& b);
    // The text becomes the only element; null leaves the value not set.
    IniValue& operator=(const char* b);
    // Numbers become one element of decimal text ("1"/"0" for bool, %.8g, %.17g, %.21Lg for
    // the floating types).
    IniValue& operator=(bool b);
    IniValue& operator=(char b);
    IniValue& operator=(unsigned char b);
    IniValue& operator=(short b);
    IniValue& operator=(unsigned short b);
    IniValue& operator=(int b);
    IniValue& operator=(unsigned int b);
    IniValue& operator=(long b);
    IniValue& operator=(unsigned long b);
    IniValue& operator=(long long b);
    IniValue& operator=(unsigned long long b);
    IniValue& operator=(float b);
    IniValue& operator=(double b);
    IniValue& operator=(long double b);

    // Single kind with an element: appended to the first element; otherwise a new last
    // element. A null pointer adds nothing.
    IniValue& operator+=(const tString& b);
    IniValue& operator+=(const char* b);
    IniValue& operator+=(char b);
    // List kind: all elements appended; single kind: the first source element appended to the
    // first element (created empty when missing). An empty source changes nothing.
    IniValue& operator+=(const tStringArray& b);
    IniValue& operator+=(const IniValue& b);
};

// A registry entry: the normalised key and its value.
class IniValuePair {
public:
    tString key;
    IniValue value;

    IniValuePair() {}
    IniValuePair(const tString& k, const IniValue& v) : key(k), value(v) {}
    IniValuePair(const IniValuePair& b) = default;
    IniValuePair& operator=(const IniValuePair& b) = default;
    virtual ~IniValuePair() {}
};

// Insertion-ordered; positions stay valid while entries are added.
typedef std::list<IniValuePair> IniValuePairList;

// Registry of keywords and sections with the values read for them. Names are matched with
// blanks and tabs removed and case folded.
class IniFile {
public:
    // Longest word, quoted string, run of blanks, keyword, section name or value text that the
    // reader accepts; a longer one is a syntax error of its line.
    static constexpr size_t MAX_TEXT_LEN = 64 * 1024;
    // Most bytes that one Read takes from a stream; a larger input is a file i/o error.
    static constexpr unsigned long long MAX_READ_BYTES = 16ULL * 1024 * 1024;

    IniValuePairList kwmap;
    IniValue bogus;
    tString err_msg;

    IniFile() {}
    // Copies the entries; bogus and err_msg start empty.
    IniFile(const IniFile& b);
    // Replaces the entries by copies of b's; bogus and err_msg stay.
    IniFile& operator=(const IniFile& b);
    virtual ~IniFile() {}

    // Registration; false with err_msg set when refused (no entry is added then).
    bool AddKeyword(const char* key, int kwtype);
    bool AddKeyword(const tString& key, int kwtype) { return AddKeyword(key.c_str(), kwtype); }
    bool AddSection(const char* sect, bool is_ordered);
    bool AddSection(const tString& sect, bool is_ordered) {
        return AddSection(sect.c_str(), is_ordered);
    }
    bool AddSectionKeyword(const char* sect_in, const char* kw_in, int kwtype);
    bool AddSectionKeyword(const tString& sect_in, const tString& kw_in, int kwtype) {
        return AddSectionKeyword(sect_in.c_str(), kw_in.c_str(), kwtype);
    }

    // The key's value, or bogus for a key that is not registered. The non-const form creates
    // the entry of a numbered-section instance on first use; the const form never does.
    IniValue& operator[](const tString& key);
    IniValue& operator[](const char* key) { return (*this)[tString(key)]; }
    const IniValue& operator[](const tString& key) const;
    const IniValue& operator[](const char* key) const { return (*this)[tString(key)]; }

    // Finds the key's entry and splits its stored key; false when the key has no entry.
    bool GetKey(const tString& key, tString& base, size_t& ndx, tString& sect, tString& kw);
    bool GetKey(const char* key, tString& base, size_t& ndx, tString& sect, tString& kw) {
        return GetKey(tString(key), base, ndx, sect, kw);
    }
    // True when the key reaches a keyword entry (may create an instance entry).
    bool KeywordExists(const char* key);
    // True when the name reaches a section (a numbered one through an instance name too).
    bool SectionExists(const char* sect);

    // Every keyword entry (code 2 and above) loses its values.
    void ClearKeywordValues();
    // Merges b's values into this registry; false when b holds a key not defined here, with
    // what was merged before that key kept.
    bool Update(const IniFile& b);
    // Registered keyword names (disk%lu/path for a numbered section); returns their number.
    size_t GetKeywords(tStringArray& kw);
    // Keys of the keyword entries whose value is set, in registry order; returns their number.
    size_t GetSetKeywords(tStringArray& kw);
    void clear() { kwmap.clear(); }
    bool empty() const { return kwmap.empty(); }
    const char* GetErrorMessage() const { return err_msg.c_str(); }

    // Reads a configuration file: 0 success, -1 file or stream problem, else the number of the
    // line with the first syntax error; err_msg holds the message. Values stored before an
    // error stay. The stream stays owned by the caller.
    int Read(FILE* fin);
    int Read(const char* fname);
    int Read(const tString& fname) { return Read(fname.c_str()); }

protected:
    // Lookup primitives; positions in kwmap, end() when not found. FindValue creates the entry
    // of a numbered-section instance on first use. Names are whole byte strings (a NUL byte is
    // part of the name); a null const char* is a caller error (std::logic_error).
    IniValuePairList::iterator FindKey(const tString& key_in);
    IniValuePairList::iterator FindKey(const char* key_in) { return FindKey(tString(key_in)); }
    IniValuePairList::iterator FindSection(const tString& sect_in);
    IniValuePairList::iterator FindSection(const char* s) { return FindSection(tString(s)); }
    IniValuePairList::iterator FindValue(const tString& key);
    IniValuePairList::iterator FindValue(const char* key) { return FindValue(tString(key)); }
    // Splits [section[N]/]keyword; false for a malformed key.
    bool ParseKey(const tString& key_in, tString& base, size_t& ndx, tString& sect, tString& kw);
    bool ParseKey(const char* key_in, tString& base, size_t& ndx, tString& sect, tString& kw) {
        return ParseKey(tString(key_in), base, ndx, sect, kw);
    }
    // One token: 'A' word, 'S' quoted string, ' ' blanks, '\n' line end or comment, '=', '[',
    // ']', '\\', 0 end of file; -1 read error, lone CR or input past MAX_READ_BYTES, -2 end of
    // file in a quoted string, -3 \x without a hex digit, -4 token longer than MAX_TEXT_LEN.
    int ReadToken(FILE* fs, tString& str);

private:
    struct ReadState;
    enum class Step { kMore, kEnd, kFail };

    // Bytes taken from the stream since the current Read began.
    unsigned long long bytes_read = 0;

    int GetByte(FILE* fs);
    void PushBack(int c, FILE* fs);
    int SkipComment(FILE* fs, tString& str);
    int ReadBlanks(FILE* fs, tString& str, int c);
    int ReadWord(FILE* fs, tString& str, int c);
    int ReadQuoted(FILE* fs, tString& str, int quote);
    int ReadHexEscape(FILE* fs, tString& str);
    int ReadTokenRaw(FILE* fs, tString& str);

    int Fail(ReadState& st, const char* fmt);
    bool NextToken(ReadState& st);
    Step ReadSectionHeader(ReadState& st);
    Step ReadKeywordLine(ReadState& st);
    Step ReadValue(ReadState& st, IniValue& entry);
    Step CollectValue(ReadState& st, IniValue& entry);
    Step ReadContinuation(ReadState& st);
};

#endif
