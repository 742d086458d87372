// Configuration-file engine: typed values, keyword registry and the file reader.
#ifndef TROVADEX_INIFILE_H
#define TROVADEX_INIFILE_H

#include <cstdio>
#include <list>

#include "tstring.h"

// The engine's shared empty value, returned by GetString for a value that is not set.
extern const tString EMPTY_VAL;

// A value held as text with a type code: 0 plain section, 1 numbered section, 2 single value,
// 3 list, 4..17 further single-value codes. Codes 0, 1 and 3 are the list kind.
class IniValue {
public:
    int type;
    tStringArray value;

    IniValue() : type(2) {}
    explicit IniValue(int kwtype) : type(kwtype) {}
    IniValue(const IniValue& b) = default;
    virtual ~IniValue() {}

    bool IsList() const { return type == 0 || type == 1 || type == 3; }
    bool IsSet() const { return !value.empty(); }
    bool empty() const { return value.empty(); }
    int GetType() const { return type; }
    void SetType(int t) { type = t; }
    // List kind: number of elements; single kind: length of the first element (0 when not set).
    size_t size() const;

    const char* GetSZ() const;
    const tString& GetString() const;
    long long GetLONG() const;
    unsigned long long GetULONG() const;
    long double GetDOUBLE() const;
    bool GetBOOL() const;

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

    IniValue& clear();
    IniValue& operator=(const IniValue& b);
    IniValue& operator=(const tStringArray& b);
    IniValue& operator=(const tString& b);
    IniValue& operator=(const char* b);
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

    IniValue& operator+=(const tString& b);
    IniValue& operator+=(const char* b);
    IniValue& operator+=(char b);
    IniValue& operator+=(const tStringArray& b);
    IniValue& operator+=(const IniValue& b);
};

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

class IniFile {
public:
    IniValuePairList kwmap;
    IniValue bogus;
    tString err_msg;

    IniFile() {}
    IniFile(const IniFile& b);
    IniFile& operator=(const IniFile& b);
    virtual ~IniFile() {}

    // Registration; false with err_msg set when refused.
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

    // The key's value, or bogus for a key that is not registered.
    IniValue& operator[](const char* key);
    IniValue& operator[](const tString& key) { return (*this)[key.c_str()]; }
    const IniValue& operator[](const char* key) const;
    const IniValue& operator[](const tString& key) const { return (*this)[key.c_str()]; }

    bool GetKey(const char* key, tString& base, size_t& ndx, tString& sect, tString& kw);
    bool GetKey(const tString& key, tString& base, size_t& ndx, tString& sect, tString& kw) {
        return GetKey(key.c_str(), base, ndx, sect, kw);
    }
    bool KeywordExists(const char* key);
    bool SectionExists(const char* sect);

    // Every keyword entry (code 2 and above) loses its values.
    void ClearKeywordValues();
    // Merges b's values into this registry; false when b holds a key not defined here.
    bool Update(const IniFile& b);
    size_t GetKeywords(tStringArray& kw);
    size_t GetSetKeywords(tStringArray& kw);
    void clear() { kwmap.clear(); }
    bool empty() const { return kwmap.empty(); }
    const char* GetErrorMessage() const { return err_msg.c_str(); }

    // Reads a configuration file: 0 success, -1 file or stream problem, else the number of the
    // line with the first syntax error; err_msg holds the message.
    int Read(FILE* fin);
    int Read(const char* fname);
    int Read(const tString& fname) { return Read(fname.c_str()); }

protected:
    // Lookup primitives; positions in kwmap, end() when not found. FindValue creates the entry
    // of a numbered-section instance on first use.
    IniValuePairList::iterator FindKey(const char* key_in);
    IniValuePairList::iterator FindKey(const tString& key_in) { return FindKey(key_in.c_str()); }
    IniValuePairList::iterator FindSection(const char* sect_in);
    IniValuePairList::iterator FindSection(const tString& s) { return FindSection(s.c_str()); }
    IniValuePairList::iterator FindValue(const char* key);
    IniValuePairList::iterator FindValue(const tString& key) { return FindValue(key.c_str()); }
    bool ParseKey(const char* key_in, tString& base, size_t& ndx, tString& sect, tString& kw);
    bool ParseKey(const tString& key_in, tString& base, size_t& ndx, tString& sect, tString& kw) {
        return ParseKey(key_in.c_str(), base, ndx, sect, kw);
    }
    int ReadToken(FILE* fs, tString& str);
};

#endif
