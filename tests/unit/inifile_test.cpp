// SPDX-License-Identifier: GPL-3.0-or-later
#include "inifile.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

namespace {

using Strings = std::vector<std::string>;

// Opens the protected lookup and token primitives to the tests.
class TestIni : public IniFile {
public:
    using IniFile::FindKey;
    using IniFile::FindSection;
    using IniFile::FindValue;
    using IniFile::ParseKey;
    using IniFile::ReadToken;
};

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A stream holding exactly text (NUL bytes included), positioned at its start.
FilePtr StreamOf(const std::string& text) {
    FilePtr f(tmpfile());
    if (!f)
        return f;
    if (!text.empty())
        fwrite(text.data(), 1, text.size(), f.get());
    rewind(f.get());
    return f;
}

int ReadText(IniFile& ini, const std::string& text) {
    FilePtr f = StreamOf(text);
    if (!f) {
        ADD_FAILURE() << "tmpfile failed";
        return INT_MIN;
    }
    return ini.Read(f.get());
}

IniValue Val(int type, const Strings& elements) {
    IniValue v(type);
    v.value = elements;
    return v;
}

// The registry most reader cases use: four global keywords (one a list, "work dir" preset),
// a plain section net with host and a numbered section disk with path and size.
void Register(IniFile& ini) {
    ASSERT_TRUE(ini.AddKeyword("log level", 6));
    ASSERT_TRUE(ini.AddKeyword("work dir", 2));
    ASSERT_TRUE(ini.AddKeyword("magazine", 3));
    ASSERT_TRUE(ini.AddKeyword("name", 2));
    ASSERT_TRUE(ini.AddSection("net", false));
    ASSERT_TRUE(ini.AddSectionKeyword("net", "host", 2));
    ASSERT_TRUE(ini.AddSection("disk", true));
    ASSERT_TRUE(ini.AddSectionKeyword("disk", "path", 2));
    ASSERT_TRUE(ini.AddSectionKeyword("disk", "size", 3));
    ini["work dir"] = "old";
}

// ---------------------------------------------------------------- IniValue

TEST(IniValue, SizeCountsElementsForListsAndBytesForSingles) {
    struct Case {
        int type;
        Strings elements;
        size_t expected;
    } cases[] = {
        {2, {"abc"}, 3}, {2, {"abc", "de"}, 3}, {2, {}, 0},   {3, {"a", "b"}, 2},
        {3, {}, 0},      {0, {"x,2"}, 1},       {1, {}, 0},   {6, {"12345"}, 5},
        {-7, {"ab"}, 2}, {3, {""}, 1},          {2, {""}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Val(c.type, c.elements).size(), c.expected) << "type " << c.type;
    }
}

TEST(IniValue, UnsetValueReadsAsEmptyAndZero) {
    IniValue v;
    EXPECT_EQ(v.type, 2);
    EXPECT_FALSE(v.IsSet());
    ASSERT_NE(v.GetSZ(), nullptr);
    EXPECT_STREQ(v.GetSZ(), "");
    EXPECT_EQ(&v.GetString(), &EMPTY_VAL);
    EXPECT_EQ(v.GetLONG(), 0);
    EXPECT_EQ(v.GetULONG(), 0u);
    EXPECT_EQ(v.GetDOUBLE(), 0);
    EXPECT_FALSE(v.GetBOOL());
}

TEST(IniValue, NumbersAreReadFromTheFirstElementOnly) {
    struct Case {
        const char* text;
        long long as_long;
        unsigned long long as_ulong;
    } cases[] = {
        {"7", 7, 7},
        {" 12x", 12, 12},
        {"abc", 0, 0},
        {"-5", -5, 0ULL - 5},
        {"+9", 9, 9},
        {"0x10", 0, 0},
        {"99999999999999999999999", LLONG_MAX, ULLONG_MAX},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        IniValue v = Val(3, {c.text, "1"});
        EXPECT_EQ(v.GetLONG(), c.as_long) << c.text;
        EXPECT_EQ(v.GetULONG(), c.as_ulong) << c.text;
    }
    EXPECT_EQ(Val(2, {"2.5e1"}).GetDOUBLE(), 25.0L);
    EXPECT_EQ((int)Val(2, {"42"}), 42);
}

TEST(IniValue, BoolRecognisesOnlyTrueWordsAndNonZeroNumbers) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"TRUE", true},  {"Yes", true}, {"y", true},      {"ON", true},     {"t", true},
        {"1", true},     {"10", true},  {"007", true},    {"0", false},     {"0x1", false},
        {" 1", false},   {"-1", false}, {"no", false},    {"false", false}, {"off", false},
        {"yes ", false}, {"", false},   {"maybe", false}, {"00", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Val(2, {c.text}).GetBOOL(), c.expected) << "'" << c.text << "'";
    }
}

TEST(IniValue, NumberAssignmentStoresFormattedText) {
    struct Case {
        std::function<void(IniValue&)> assign;
        const char* expected;
    };
    std::vector<Case> cases = {
        {[](IniValue& v) { v = 'A'; }, "65"},
        {[](IniValue& v) { v = (char)-3; }, "-3"},
        {[](IniValue& v) { v = (unsigned char)200; }, "200"},
        {[](IniValue& v) { v = true; }, "1"},
        {[](IniValue& v) { v = false; }, "0"},
        {[](IniValue& v) { v = (short)-32768; }, "-32768"},
        {[](IniValue& v) { v = (unsigned short)65535; }, "65535"},
        {[](IniValue& v) { v = -12; }, "-12"},
        {[](IniValue& v) { v = 4000000000u; }, "4000000000"},
        {[](IniValue& v) { v = -5L; }, "-5"},
        {[](IniValue& v) { v = 5UL; }, "5"},
        {[](IniValue& v) { v = LLONG_MIN; }, "-9223372036854775808"},
        {[](IniValue& v) { v = ULLONG_MAX; }, "18446744073709551615"},
        {[](IniValue& v) { v = 0.1; }, "0.10000000000000001"},
        {[](IniValue& v) { v = 3.5f; }, "3.5"},
        {[](IniValue& v) { v = 0.1f; }, "0.1"},
        {[](IniValue& v) { v = 1.0f / 3; }, "0.33333334"},
        {[](IniValue& v) { v = 2.5L; }, "2.5"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        IniValue v = Val(3, {"x", "y"});
        cases[i].assign(v);
        EXPECT_EQ(v.value, Strings{cases[i].expected}) << "row " << i;
        EXPECT_EQ(v.type, 3) << "row " << i;
    }
}

TEST(IniValue, TextAssignmentReplacesAllElements) {
    IniValue v = Val(3, {"a", "b"});
    v = tString("c");
    EXPECT_EQ(v.value, Strings{"c"});
    v = "d";
    EXPECT_EQ(v.value, Strings{"d"});
    v = (const char*)nullptr;
    EXPECT_FALSE(v.IsSet());
    v = "";
    EXPECT_EQ(v.value, Strings{""});
    EXPECT_TRUE(v.IsSet());
}

TEST(IniValue, ArrayAssignmentKeepsOneElementForSingles) {
    const Strings three = {"a", "b", "c"};
    struct Case {
        int type;
        Strings source;
        Strings expected;
    } cases[] = {
        {2, three, {"a"}}, {3, three, three}, {1, three, three},
        {9, three, {"a"}}, {2, {}, {}},       {3, {}, {}},
    };
    for (const Case& c : cases) {
        IniValue v = Val(c.type, {"old", "older"});
        v = c.source;
        EXPECT_EQ(v.value, c.expected) << "type " << c.type << ", " << c.source.size();
    }
}

TEST(IniValue, AppendingJoinsSinglesAndExtendsLists) {
    struct Case {
        const char* what;
        int type;
        Strings start;
        std::function<void(IniValue&)> append;
        Strings expected;
    };
    std::vector<Case> cases = {
        {"text to single", 2, {"ab"}, [](IniValue& v) { v += tString("x"); }, {"abx"}},
        {"text to list", 3, {"ab"}, [](IniValue& v) { v += tString("x"); }, {"ab", "x"}},
        {"text to unset single", 2, {}, [](IniValue& v) { v += "x"; }, {"x"}},
        {"null pointer", 2, {"ab"}, [](IniValue& v) { v += (const char*)nullptr; }, {"ab"}},
        {"char", 2, {"ab"}, [](IniValue& v) { v += 'c'; }, {"abc"}},
        {"char to list", 3, {}, [](IniValue& v) { v += 'c'; }, {"c"}},
        {"array to list",
         3,
         {"x"},
         [](IniValue& v) {
             v += Strings{"a", "b"};
         },
         {"x", "a", "b"}},
        {"array to single",
         2,
         {"x"},
         [](IniValue& v) {
             v += Strings{"a", "b"};
         },
         {"xa"}},
        {"array to unset single",
         2,
         {},
         [](IniValue& v) {
             v += Strings{"a", "b"};
         },
         {"a"}},
        {"empty array", 3, {"x"}, [](IniValue& v) { v += Strings{}; }, {"x"}},
        {"empty array to unset", 2, {}, [](IniValue& v) { v += Strings{}; }, {}},
        {"list value to single",
         2,
         {"x"},
         [](IniValue& v) {
             v += Val(3, {"a", "b"});
         },
         {"xa"}},
        {"single value to list", 3, {"x"}, [](IniValue& v) { v += Val(2, {"a"}); }, {"x", "a"}},
    };
    for (const Case& c : cases) {
        IniValue v = Val(c.type, c.start);
        c.append(v);
        EXPECT_EQ(v.value, c.expected) << c.what;
        EXPECT_EQ(v.type, c.type) << c.what;
    }
}

// The texts are longer than the small-string buffer, so a dangling read shows under ASan.
TEST(IniValue, OperationsOnItsOwnContentsAreSafe) {
    const std::string a(40, 'a'), b(40, 'b');
    IniValue v = Val(3, {a, b});
    v = v.GetString();
    EXPECT_EQ(v.value, Strings{a});
    v = Val(3, {a, b});
    v = v.GetSZ();
    EXPECT_EQ(v.value, Strings{a});
    v = Val(3, {a, b});
    v = static_cast<const tStringArray&>(v);
    EXPECT_EQ(v.value, (Strings{a, b}));
    v += v;
    EXPECT_EQ(v.value, (Strings{a, b, a, b}));
    v += v.value[1];
    EXPECT_EQ(v.value, (Strings{a, b, a, b, b}));
    v = v;
    EXPECT_EQ(v.value.size(), 5u);

    IniValue s = Val(2, {a, b});
    s = static_cast<const tStringArray&>(s);
    EXPECT_EQ(s.value, Strings{a});
    s += s;
    EXPECT_EQ(s.value, Strings{a + a});
    s += s.GetString();
    EXPECT_EQ(s.value, Strings{a + a + a + a});
}

TEST(IniValue, CopyTakesTypeAndElements) {
    IniValue src = Val(3, {"a", "b"});
    IniValue dst = Val(2, {"x"});
    dst = src;
    EXPECT_EQ(dst.type, 3);
    EXPECT_EQ(dst.value, (Strings{"a", "b"}));
    IniValuePair pair("k", src);
    IniValuePair other;
    other = pair;
    EXPECT_EQ(other.key, "k");
    EXPECT_EQ(other.value.type, 3);
    EXPECT_EQ(other.value.value, (Strings{"a", "b"}));
}

// ---------------------------------------------------------------- IniFile: registry

TEST(IniFileRegistry, KeywordNamesIgnoreCaseAndBlanks) {
    TestIni ini;
    ASSERT_TRUE(ini.AddKeyword("Work Dir", 2));
    ini["work dir"] = "/x";
    for (const char* spelling : {"work dir", "workdir", "WORK DIR", " w\tork  DIR "}) {
        EXPECT_EQ(ini[spelling].value, Strings{"/x"}) << spelling;
    }
    EXPECT_FALSE(ini.AddKeyword("workdir", 2));
    EXPECT_EQ(ini.err_msg, "keyword already exists");
    EXPECT_EQ(ini.kwmap.size(), 1u);
    EXPECT_EQ(ini.kwmap.front().key, "workdir");
}

TEST(IniFileRegistry, RefusedRegistrationsAddNothing) {
    struct Case {
        const char* what;
        std::function<bool(IniFile&)> add;
        const char* err;
    };
    std::vector<Case> cases = {
        {"slash", [](IniFile& i) { return i.AddKeyword("a/b", 2); }, "invalid keyword"},
        {"equals", [](IniFile& i) { return i.AddKeyword("a=b", 2); }, "invalid keyword"},
        {"semicolon", [](IniFile& i) { return i.AddKeyword("a;b", 2); }, "invalid keyword"},
        {"comma", [](IniFile& i) { return i.AddKeyword("a,b", 2); }, "invalid keyword"},
        {"percent", [](IniFile& i) { return i.AddKeyword("a%b", 2); }, "invalid keyword"},
        {"empty keyword", [](IniFile& i) { return i.AddKeyword(" \t", 2); }, "invalid keyword"},
        {"code 1", [](IniFile& i) { return i.AddKeyword("k", 1); }, "invalid key type"},
        {"code 18", [](IniFile& i) { return i.AddKeyword("k", 18); }, "invalid key type"},
        {"existing keyword", [](IniFile& i) { return i.AddKeyword("USER", 2); },
         "keyword already exists"},
        {"keyword named as section", [](IniFile& i) { return i.AddKeyword("Net", 2); },
         "keyword already exists"},
        {"section as keyword", [](IniFile& i) { return i.AddSection("user", false); },
         "section name conflicts with an existing global keyword"},
        {"section twice", [](IniFile& i) { return i.AddSection("N E T", true); },
         "section name already defined"},
        {"section slash", [](IniFile& i) { return i.AddSection("a/b", false); },
         "invalid section name"},
        {"section equals", [](IniFile& i) { return i.AddSection("a=b", false); },
         "invalid section name"},
        {"section comma", [](IniFile& i) { return i.AddSection("a,b", false); },
         "invalid section name"},
        {"section semicolon", [](IniFile& i) { return i.AddSection("a;b", false); },
         "invalid section name"},
        {"section digit end", [](IniFile& i) { return i.AddSection("disk2", true); },
         "invalid section name"},
        {"section digits", [](IniFile& i) { return i.AddSection("12", false); },
         "invalid section name"},
        {"section empty", [](IniFile& i) { return i.AddSection("", false); },
         "invalid section name"},
        {"value code 1", [](IniFile& i) { return i.AddSectionKeyword("net", "a", 1); },
         "invalid value type"},
        {"value code 18", [](IniFile& i) { return i.AddSectionKeyword("net", "a", 18); },
         "invalid value type"},
        {"no section", [](IniFile& i) { return i.AddSectionKeyword("nosuch", "a", 2); },
         "no such section"},
        {"keyword as section", [](IniFile& i) { return i.AddSectionKeyword("user", "a", 2); },
         "no such section"},
        {"section kw comma", [](IniFile& i) { return i.AddSectionKeyword("net", "a,b", 2); },
         "invalid keyword"},
        {"section kw empty", [](IniFile& i) { return i.AddSectionKeyword("net", "", 2); },
         "invalid keyword"},
        {"section kw twice", [](IniFile& i) { return i.AddSectionKeyword("NET", "Host", 3); },
         "duplicate keyword defined for this section"},
    };
    for (const Case& c : cases) {
        IniFile ini;
        ASSERT_TRUE(ini.AddKeyword("user", 2));
        ASSERT_TRUE(ini.AddSection("net", false));
        ASSERT_TRUE(ini.AddSectionKeyword("net", "host", 2));
        IniValuePairList before = ini.kwmap;
        EXPECT_FALSE(c.add(ini)) << c.what;
        EXPECT_EQ(ini.err_msg, c.err) << c.what;
        ASSERT_EQ(ini.kwmap.size(), before.size()) << c.what;
        auto b = before.begin();
        for (const IniValuePair& e : ini.kwmap) {
            EXPECT_EQ(e.key, b->key) << c.what;
            EXPECT_EQ(e.value.value, b->value.value) << c.what;
            ++b;
        }
    }
}

TEST(IniFileRegistry, SectionsStoreTheirKeywordTexts) {
    TestIni ini;
    ASSERT_TRUE(ini.AddSection("Net", false));
    ASSERT_TRUE(ini.AddSectionKeyword("net", "Host Name", 2));
    ASSERT_TRUE(ini.AddSectionKeyword("net", "port", 6));
    ASSERT_TRUE(ini.AddSection("disk", true));
    ASSERT_TRUE(ini.AddSectionKeyword("disk", "path", 3));
    std::vector<std::pair<std::string, int>> entries;
    for (const IniValuePair& e : ini.kwmap) {
        entries.emplace_back(e.key, e.value.type);
    }
    // A numbered section gets no keyword entries until an instance is looked up.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{
                           {"net", 0}, {"net/hostname", 2}, {"net/port", 6}, {"disk", 1}}));
    EXPECT_EQ(ini.FindKey("net")->value.value, (Strings{"hostname,2", "port,6"}));
    EXPECT_EQ(ini.FindKey("disk")->value.value, Strings{"path,3"});
    EXPECT_EQ(ini["net/host name"].type, 2);
}

TEST(IniFileRegistry, UnknownKeysShareTheBogusValue) {
    IniFile ini;
    ASSERT_TRUE(ini.AddKeyword("user", 2));
    EXPECT_EQ(&ini["nosuch"], &ini.bogus);
    ini["nosuch"] = "junk";
    EXPECT_EQ(ini["other"].value, Strings{"junk"});
    EXPECT_FALSE(ini["user"].IsSet());
    const IniFile& cini = ini;
    EXPECT_EQ(&cini["x"], &ini.bogus);
    EXPECT_EQ(&cini["USER"], &ini["user"]);
    EXPECT_TRUE(ini.err_msg.empty());
}

TEST(IniFileRegistry, NumberedSectionInstancesAreCreatedOnFirstLookup) {
    TestIni ini;
    ASSERT_TRUE(ini.AddSection("disk", true));
    ASSERT_TRUE(ini.AddSectionKeyword("disk", "path", 3));
    ASSERT_TRUE(ini.AddSection("empty", true));
    size_t before = ini.kwmap.size();

    auto first = ini.FindValue("disk2/path");
    ASSERT_NE(first, ini.kwmap.end());
    EXPECT_EQ(first->key, "disk2/path");
    EXPECT_EQ(first->value.type, 3);
    EXPECT_FALSE(first->value.IsSet());
    EXPECT_EQ(ini.kwmap.size(), before + 1);
    EXPECT_EQ(ini.FindValue("Disk 2 / PATH"), first);
    // A leading '/' must reach the same instance, not add a second entry.
    EXPECT_EQ(ini.FindValue("/disk2/path"), first);
    EXPECT_EQ(ini.kwmap.size(), before + 1);

    for (const char* key :
         {"disk/path", "disk2/size", "empty2/path", "disk", "12/path", "disk2/", "nosuch2/path"}) {
        EXPECT_EQ(ini.FindValue(key), ini.kwmap.end()) << key;
    }
    EXPECT_EQ(ini.kwmap.size(), before + 1);
    // disk0, disk00 and disk1 are different instances.
    ini["disk0/path"] += "a";
    ini["disk00/path"] += "b";
    EXPECT_EQ(ini["disk0/path"].value, Strings{"a"});
    EXPECT_EQ(ini["disk00/path"].value, Strings{"b"});
    EXPECT_FALSE(ini["disk1/path"].IsSet());
    EXPECT_EQ(ini.kwmap.size(), before + 4);
}

TEST(IniFileRegistry, FindSectionAcceptsInstanceNamesOfNumberedSections) {
    TestIni ini;
    ASSERT_TRUE(ini.AddKeyword("user", 2));
    ASSERT_TRUE(ini.AddSection("net", false));
    ASSERT_TRUE(ini.AddSection("disk", true));
    struct Case {
        const char* name;
        const char* found;  // key of the entry found, nullptr for none
    } cases[] = {
        {"net", "net"},      {"N e T", "net"},    {"net2", nullptr},   {"disk", "disk"},
        {"disk7", "disk"},   {"DISK12", "disk"},  {"disk00", "disk"},  {"user", nullptr},
        {"user2", nullptr},  {"", nullptr},       {"12", nullptr},     {"disk/x", nullptr},
        {"disk%1", nullptr}, {"disk=1", nullptr}, {"disk;1", nullptr}, {"nosuch", nullptr},
    };
    for (const Case& c : cases) {
        auto it = ini.FindSection(c.name);
        if (c.found == nullptr) {
            EXPECT_EQ(it, ini.kwmap.end()) << c.name;
        } else {
            ASSERT_NE(it, ini.kwmap.end()) << c.name;
            EXPECT_EQ(it->key, c.found) << c.name;
        }
    }
    EXPECT_TRUE(ini.SectionExists("disk3"));
    EXPECT_FALSE(ini.SectionExists("user"));
}

TEST(IniFileRegistry, ParseKeySplitsSectionInstanceAndKeyword) {
    struct Case {
        const char* key;
        bool ok;
        const char* base;
        size_t ndx;
        const char* sect;
        const char* kw;
    } cases[] = {
        {"x", true, "", 0, "", "x"},
        {"/x", true, "", 0, "", "x"},
        {"Disk 3/Path", true, "disk", 3, "disk3", "path"},
        {"net/host", true, "", 0, "net", "host"},
        {"net/a/b", true, "", 0, "net", "a/b"},
        {"d007/k", true, "d", 7, "d007", "k"},
        {"d99999999999999999999999/k", true, "d", ULLONG_MAX, "d99999999999999999999999", "k"},
        {"//x", false, "", 0, "", ""},
        {"x/", false, "", 0, "", ""},
        {"12/x", false, "", 0, "", ""},
        {"/", false, "", 0, "", ""},
        {"", false, "", 0, "", ""},
        {" \t", false, "", 0, "", ""},
        {"a=b", false, "", 0, "", ""},
        {"a%b", false, "", 0, "", ""},
        {"a,b", false, "", 0, "", ""},
        {"s/a;b", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        TestIni ini;
        tString base = "junk", sect = "junk", kw = "junk";
        size_t ndx = 99;
        EXPECT_EQ(ini.ParseKey(c.key, base, ndx, sect, kw), c.ok) << c.key;
        EXPECT_EQ(base, c.base) << c.key;
        EXPECT_EQ(ndx, c.ndx) << c.key;
        EXPECT_EQ(sect, c.sect) << c.key;
        EXPECT_EQ(kw, c.kw) << c.key;
    }
}

TEST(IniFileRegistry, GetKeySplitsTheStoredKey) {
    IniFile ini;
    ASSERT_TRUE(ini.AddSection("disk", true));
    ASSERT_TRUE(ini.AddSectionKeyword("disk", "path", 2));
    tString base, sect, kw;
    size_t ndx = 0;
    ASSERT_TRUE(ini.GetKey("DISK 4/path", base, ndx, sect, kw));
    EXPECT_EQ(base, "disk");
    EXPECT_EQ(ndx, 4u);
    EXPECT_EQ(sect, "disk4");
    EXPECT_EQ(kw, "path");
    EXPECT_FALSE(ini.GetKey("disk4/size", base, ndx, sect, kw));
    EXPECT_TRUE(ini.KeywordExists("disk4/path"));
    EXPECT_FALSE(ini.KeywordExists("disk"));
}

TEST(IniFileRegistry, KeywordListsFollowRegistrationOrder) {
    IniFile ini;
    ASSERT_TRUE(ini.AddKeyword("user", 2));
    ASSERT_TRUE(ini.AddSection("net", false));
    ASSERT_TRUE(ini.AddSectionKeyword("net", "host", 2));
    ASSERT_TRUE(ini.AddSection("disk", true));
    ASSERT_TRUE(ini.AddSectionKeyword("disk", "path", 2));
    ASSERT_TRUE(ini.AddKeyword("group", 2));
    ini["disk3/path"] = "/d";
    tStringArray kw = {"stale"};
    EXPECT_EQ(ini.GetKeywords(kw), 4u);
    EXPECT_EQ(kw, (Strings{"user", "net/host", "disk%lu/path", "group"}));

    ini["group"] = "tape";
    ini["net/host"] = "";
    ini["user"].clear();
    EXPECT_EQ(ini.GetSetKeywords(kw), 3u);
    EXPECT_EQ(kw, (Strings{"net/host", "group", "disk3/path"}));
}

TEST(IniFileRegistry, ClearKeywordValuesKeepsSectionTexts) {
    IniFile ini;
    Register(ini);
    ini["magazine"] += "/a";
    ini["disk1/path"] = "/d";
    ini.ClearKeywordValues();
    tStringArray kw;
    EXPECT_EQ(ini.GetSetKeywords(kw), 0u);
    EXPECT_EQ(ini.kwmap.size(), 8u);
    tStringArray all;
    EXPECT_EQ(ini.GetKeywords(all), 7u);
}

TEST(IniFileRegistry, CopiesTakeEntriesButNotBogusOrMessage) {
    IniFile a;
    ASSERT_TRUE(a.AddKeyword("user", 2));
    a["user"] = "bacula";
    a.bogus = "junk";
    a.err_msg = "old";
    IniFile b(a);
    EXPECT_EQ(b["user"].value, Strings{"bacula"});
    EXPECT_FALSE(b.bogus.IsSet());
    EXPECT_TRUE(b.err_msg.empty());
    b["user"] = "other";
    EXPECT_EQ(a["user"].value, Strings{"bacula"});

    IniFile c;
    c.bogus = "mine";
    c.err_msg = "mine";
    c = a;
    EXPECT_EQ(c["user"].value, Strings{"bacula"});
    EXPECT_EQ(c.bogus.value, Strings{"mine"});
    EXPECT_EQ(c.err_msg, "mine");
}

TEST(IniFileUpdate, MergesListsAndReplacesSingles) {
    struct Case {
        const char* what;
        const char* key;
        IniValue target;
        IniValue source;
        IniValue expected;
    } cases[] = {
        {"list appends", "mag", Val(3, {"x"}), Val(3, {"a", "b"}), Val(3, {"x", "a", "b"})},
        {"list emptied by empty first element", "mag", Val(3, {"x"}), Val(3, {"", "b"}),
         Val(3, {})},
        {"unset source keeps list", "mag", Val(3, {"x"}), Val(3, {}), Val(3, {"x"})},
        {"single replaced", "user", Val(2, {"x"}), Val(2, {"a", "b"}), Val(2, {"a", "b"})},
        {"single takes source code", "user", Val(2, {"x"}), Val(6, {"5"}), Val(6, {"5"})},
        {"unset source keeps single", "user", Val(2, {"x"}), Val(2, {}), Val(2, {"x"})},
        {"single set to empty text", "user", Val(2, {"x"}), Val(2, {""}), Val(2, {""})},
    };
    for (const Case& c : cases) {
        IniFile dst, src;
        ASSERT_TRUE(dst.AddKeyword(c.key, 2));
        ASSERT_TRUE(src.AddKeyword(c.key, 2));
        dst[c.key] = c.target;
        src[c.key] = c.source;
        EXPECT_TRUE(dst.Update(src)) << c.what;
        EXPECT_EQ(dst[c.key].type, c.expected.type) << c.what;
        EXPECT_EQ(dst[c.key].value, c.expected.value) << c.what;
    }
}

TEST(IniFileUpdate, StopsAtTheFirstUndefinedKey) {
    IniFile dst, src;
    ASSERT_TRUE(dst.AddKeyword("a", 2));
    ASSERT_TRUE(dst.AddKeyword("c", 2));
    ASSERT_TRUE(src.AddKeyword("a", 2));
    ASSERT_TRUE(src.AddKeyword("b", 2));
    ASSERT_TRUE(src.AddKeyword("c", 2));
    src["a"] = "1";
    src["c"] = "3";
    EXPECT_FALSE(dst.Update(src));
    EXPECT_EQ(dst.err_msg, "key 'b' is not defined");
    EXPECT_EQ(dst["a"].value, Strings{"1"});
    EXPECT_FALSE(dst["c"].IsSet());
}

TEST(IniFileUpdate, CreatesInstancesAndMergesSectionKeywords) {
    IniFile dst;
    Register(dst);
    IniFile src(dst);
    src.ClearKeywordValues();
    ASSERT_EQ(ReadText(src, "[disk2]\nsize = 1\nsize = 2\n[net]\nhost = h\n"), 0) << src.err_msg;
    dst["net/host"] = "old";
    EXPECT_TRUE(dst.Update(src)) << dst.err_msg;
    EXPECT_EQ(dst["disk2/size"].value, (Strings{"1", "2"}));
    EXPECT_EQ(dst["net/host"].value, Strings{"h"});
    EXPECT_EQ(dst["work dir"].value, Strings{"old"});
}

// ---------------------------------------------------------------- IniFile: tokens

TEST(IniReadToken, SplitsBytesIntoTokens) {
    using Tokens = std::vector<std::pair<int, std::string>>;
    struct Case {
        std::string input;
        Tokens expected;  // ends with the result that stops the scan (0 or negative)
    };
    std::vector<Case> cases = {
        {"", {{0, ""}}},
        {"ab=c", {{'A', "ab"}, {'=', "="}, {'A', "c"}, {0, ""}}},
        {"a#b;c", {{'A', "a#b;c"}, {0, ""}}},
        {"#c\nx", {{'\n', "\n"}, {'A', "x"}, {0, ""}}},
        {"; c \r\n", {{'\n', "\n"}, {0, ""}}},
        {"# at end", {{0, ""}}},
        {" \t x", {{' ', " \t "}, {'A', "x"}, {0, ""}}},
        {"[x y]", {{'[', "["}, {'A', "x"}, {' ', " "}, {'A', "y"}, {']', "]"}, {0, ""}}},
        {"C:\\x", {{'A', "C:"}, {'\\', "\\"}, {'A', "x"}, {0, ""}}},
        {"a\r\nb\n", {{'A', "a"}, {'\n', "\n"}, {'A', "b"}, {'\n', "\n"}, {0, ""}}},
        {"a\rb", {{'A', "a"}, {-1, ""}}},
        {"\r", {{-1, ""}}},
        {std::string("a\0b c", 5),
         {{'A', std::string("a\0b", 3)}, {' ', " "}, {'A', "c"}, {0, ""}}},
        {"\"a b\"'c d'", {{'S', "a b"}, {'S', "c d"}, {0, ""}}},
        {"\"it's\" 'say \"hi\"'", {{'S', "it's"}, {' ', " "}, {'S', "say \"hi\""}, {0, ""}}},
        {"\"\\n\\r\\t\\0\\\\\\\"\\'\\q\"", {{'S', std::string("\n\r\t\0\\\"'q", 8)}, {0, ""}}},
        {"\"a\\x41\\102\"", {{'S', "aA102"}, {0, ""}}},
        {"\"\\x4g\\xFf\\x7\"", {{'S', "\x04g\xff\x07"}, {0, ""}}},
        {"\"\\x414\"", {{'S', "A4"}, {0, ""}}},
        {"'line\nbreak'", {{'S', "line\nbreak"}, {0, ""}}},
        {"\"\\xZ\"", {{-3, ""}}},
        {"\"abc", {{-2, ""}}},
        {"'abc\\", {{-2, ""}}},
        {"\"\\x", {{-2, ""}}},
        {"\"\\x4", {{-2, ""}}},
    };
    for (const Case& c : cases) {
        TestIni ini;
        FilePtr f = StreamOf(c.input);
        ASSERT_TRUE(f);
        Tokens got;
        for (;;) {
            tString text;
            int tok = ini.ReadToken(f.get(), text);
            if (tok <= 0) {
                got.emplace_back(tok, "");
                break;
            }
            got.emplace_back(tok, text);
            if (got.size() > c.expected.size())
                break;
        }
        EXPECT_EQ(got, c.expected) << "input: " << testing::PrintToString(c.input);
    }
}

TEST(IniReadToken, OverlongTokensAreRefused) {
    const size_t max = IniFile::MAX_TEXT_LEN;
    struct Case {
        std::string input;
        int expected;
    } cases[] = {
        {std::string(max, 'a'), 'A'},
        {std::string(max + 1, 'a'), -4},
        {std::string(max, ' '), ' '},
        {std::string(max + 1, '\t'), -4},
        {"\"" + std::string(max, 'q') + "\"", 'S'},
        {"\"" + std::string(max + 1, 'q') + "\"", -4},
        {"#" + std::string(4 * max, 'c') + "\n", '\n'},
    };
    for (const Case& c : cases) {
        TestIni ini;
        FilePtr f = StreamOf(c.input);
        tString text;
        EXPECT_EQ(ini.ReadToken(f.get(), text), c.expected) << c.input.substr(0, 2);
        EXPECT_LE(text.size(), max);
    }
}

// ---------------------------------------------------------------- IniFile: reader

struct ReadCase {
    const char* what;
    std::string text;
    int result;
    const char* err;  // expected err_msg
    const char* key;  // key to check afterwards, nullptr for none
    Strings values;   // its expected values (empty: not set)
};

void CheckReadCases(const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        IniFile ini;
        Register(ini);
        int result = ReadText(ini, c.text);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(ini.err_msg, c.err) << c.what;
        if (c.key != nullptr) {
            EXPECT_EQ(ini[c.key].value, c.values) << c.what << " (key " << c.key << ")";
        }
    }
}

TEST(IniRead, KeywordLinesAndValues) {
    CheckReadCases({
        {"empty file", "", 0, "", "work dir", {"old"}},
        {"comments and blank lines", "# a\n\n  \t \n; b\n   # c\n", 0, "", "work dir", {"old"}},
        {"spaced keyword", "Log Level = 4\n", 0, "", "log level", {"4"}},
        {"joined keyword, no final LF", "loglevel=4", 0, "", "log level", {"4"}},
        {"blank runs in keyword", "LOG   LEVEL = 4\n", 0, "", "log level", {"4"}},
        {"blanks before comment stay",
         "work dir = /var/x # comment\n",
         0,
         "",
         "work dir",
         {"/var/x "}},
        {"hash inside word", "work dir = /var/x#y\n", 0, "", "work dir", {"/var/x#y"}},
        {"tabs around", "\twork dir\t=\t/v\t\n", 0, "", "work dir", {"/v\t"}},
        {"special bytes in value", "name = a=b [c] d\n", 0, "", "name", {"a=b [c] d"}},
        {"last line wins", "name = a\nname = b\n", 0, "", "name", {"b"}},
        {"code 6 holds one value", "log level = 1\nlog level = 2\n", 0, "", "log level", {"2"}},
        {"comma is plain", "name = a, b\n", 0, "", "name", {"a, b"}},
        {"NUL byte in value",
         std::string("name = a\0b\n", 11),
         0,
         "",
         "name",
         {std::string("a\0b", 3)}},
        {"CR LF line ends", "name = a\r\nwork dir = b\r\n", 0, "", "work dir", {"b"}},
        {"CR LF value has no CR", "name = a \r\n", 0, "", "name", {"a "}},
        {"value before CR LF in list",
         "magazine = /a\r\nmagazine = /b\r\n",
         0,
         "",
         "magazine",
         {"/a", "/b"}},
    });
}

TEST(IniRead, EmptyValuesUnsetTheKeyword) {
    CheckReadCases({
        {"nothing after equals", "work dir =\n", 0, "", "work dir", {}},
        {"blanks after equals", "work dir = \t \n", 0, "", "work dir", {}},
        {"equals at end of file", "work dir =", 0, "", "work dir", {}},
        {"comment after equals", "work dir =# c\n", 0, "", "work dir", {}},
        {"comment after blank", "work dir = ; c\n", 0, "", "work dir", {}},
        {"empty quotes set empty text", "work dir = \"\"\n", 0, "", "work dir", {""}},
        {"empty apostrophes", "work dir = ''", 0, "", "work dir", {""}},
        {"continuation onto empty line", "work dir = \\\n\nname = x\n", 0, "", "work dir", {}},
    });
}

TEST(IniRead, ListKeywordsCollectOneElementPerLine) {
    CheckReadCases({
        {"three lines",
         "magazine = /a\nmagazine = /b\nmagazine = /c\n",
         0,
         "",
         "magazine",
         {"/a", "/b", "/c"}},
        {"comma stays inside one element", "magazine = /a,/b\n", 0, "", "magazine", {"/a,/b"}},
        {"empty line restarts the list",
         "magazine = /a\nmagazine =\nmagazine = /c\n",
         0,
         "",
         "magazine",
         {"/c"}},
        {"empty quoted element", "magazine = \"\"\nmagazine = /b\n", 0, "", "magazine", {"", "/b"}},
    });

    IniFile ini;
    Register(ini);
    ini["magazine"] += "/x";
    EXPECT_EQ(ReadText(ini, "magazine = /a\n"), 0);
    EXPECT_EQ(ini["magazine"].value, (Strings{"/x", "/a"}));
}

TEST(IniRead, QuotedStringsAndContinuations) {
    CheckReadCases({
        {"hex and digit escapes", "name = \"a\\x41\\102\"\n", 0, "", "name", {"aA102"}},
        {"pieces join", "name = ab\"c d\"\n", 0, "", "name", {"abc d"}},
        {"both quote kinds", "name = 'it\\'s' \"x\"y\n", 0, "", "name", {"it's xy"}},
        {"comment bytes quoted",
         "name = \"# not; a comment\"\n",
         0,
         "",
         "name",
         {"# not; a comment"}},
        {"string across lines", "name = \"a\nb\"\n", 0, "", "name", {"a\nb"}},
        {"NUL escape", "name = \"a\\0b\"\n", 0, "", "name", {std::string("a\0b", 3)}},
        {"continuation keeps blanks", "work dir = /a \\\n /b\n", 0, "", "work dir", {"/a  /b"}},
        {"continuation before value", "work dir = \\\n   /b\n", 0, "", "work dir", {"/b"}},
        {"comment after backslash", "work dir = /a\\ # why\n/b\n", 0, "", "work dir", {"/a/b"}},
        {"backslash ends a word", "name = C:\\\nx\n", 0, "", "name", {"C:x"}},
        {"continuation over CR LF", "name = a\\\r\nb\r\n", 0, "", "name", {"ab"}},
        {"two continuations", "name = a\\\nb\\\nc", 0, "", "name", {"abc"}},
    });
}

TEST(IniRead, SectionsSelectTheirKeywords) {
    CheckReadCases({
        {"plain section", "[net]\nhost = h1\n", 0, "", "net/host", {"h1"}},
        {"section key outside sections", "net/host = h2\n", 0, "", "net/host", {"h2"}},
        {"keyword after header on its line", "[ NET ] host = h3\n", 0, "", "net/host", {"h3"}},
        {"numbered instance", "[disk2]\npath = /d\n", 0, "", "disk2/path", {"/d"}},
        {"instance name in words", "[Disk 2]\npath = /d\n", 0, "", "disk2/path", {"/d"}},
        {"instance key outside sections", "disk3/path = /e\n", 0, "", "disk3/path", {"/e"}},
        {"global header returns", "[net]\n[Global]\nname = a\n", 0, "", "name", {"a"}},
        {"empty header returns", "[net]\n[ ]\nname = a\n", 0, "", "name", {"a"}},
        {"list in instance", "[disk1]\nsize = 1\nsize = 2\n", 0, "", "disk1/size", {"1", "2"}},
    });
}

TEST(IniRead, ErrorsNameTheirLine) {
    const char* io = "file i/o error";
    CheckReadCases({
        {"unclosed apostrophe", "name = O'Brien\n", -1, io, nullptr, {}},
        {"lone CR", "name = a\rb\n", -1, io, "name", {}},
        {"lone CR at line start", "\r", -1, io, nullptr, {}},
        {"hex escape without digit", "name = \"\\xg\"\n", -1, io, nullptr, {}},
        {"no equals", "name bacula\n", 1, "invalid keyword on line 1", nullptr, {}},
        {"keyword at end of file", "\nname", 2, "invalid keyword on line 2", nullptr, {}},
        {"LF before equals", "name\n= x\n", 1, "invalid keyword on line 1", nullptr, {}},
        {"quoted text in keyword", "name \"q\" = x\n", 1, "invalid keyword on line 1", nullptr, {}},
        {"bracket in keyword", "name [ = x\n", 1, "invalid keyword on line 1", nullptr, {}},
        {"line starts with equals", "\n\n= x\n", 3, "syntax error on line 3", nullptr, {}},
        {"line starts with bracket", "]\n", 1, "syntax error on line 1", nullptr, {}},
        {"line starts with quote", "\"x\" = y\n", 1, "syntax error on line 1", nullptr, {}},
        {"line starts with backslash", "\\\n", 1, "syntax error on line 1", nullptr, {}},
        {"unknown keyword",
         "name = 1\n\nfoo = 1\n",
         3,
         "unknown keyword 'foo' on line 3",
         "name",
         {"1"}},
        {"unknown keyword in section",
         "[disk]\npath = x\n",
         2,
         "unknown keyword 'disk/path' on line 2",
         nullptr,
         {}},
        {"unknown keyword keeps spelling",
         "[net]\nPort Number = 1\n",
         2,
         "unknown keyword 'net/PortNumber' on line 2",
         nullptr,
         {}},
        {"keyword with NUL byte",
         std::string("na\0me = x\n", 10),
         1,
         "unknown keyword 'na' on line 1",
         "name",
         {}},
        {"line end in string not counted",
         "name = \"a\nb\"\n\nfoo = 1\n",
         3,
         "unknown keyword 'foo' on line 3",
         "name",
         {"a\nb"}},
        {"unknown section", "[nosuch]\n", 1, "invalid section name on line 1", nullptr, {}},
        {"plain section with number",
         "\n[net2]\n",
         2,
         "invalid section name on line 2",
         nullptr,
         {}},
        {"header without bracket",
         "[net\nhost = x\n",
         1,
         "invalid section name on line 1",
         nullptr,
         {}},
        {"header at end of file", "[net", 1, "invalid section name on line 1", nullptr, {}},
        {"equals in header", "[net=]\n", 1, "invalid section name on line 1", nullptr, {}},
        {"slash in header", "[net/x]\n", 1, "invalid section name on line 1", nullptr, {}},
        {"percent in header", "[disk%1]\n", 1, "invalid section name on line 1", nullptr, {}},
        {"quote in header", "[\"net\"]\n", 1, "invalid section name on line 1", nullptr, {}},
        {"text after continuation",
         "name = a\nwork dir = x \\ y\n",
         2,
         "invalid continuation of line 2",
         "name",
         {"a"}},
        {"continuation at end of file",
         "\nwork dir = x \\",
         2,
         "invalid continuation on line 2",
         "work dir",
         {"old"}},
        {"continuation then blanks at end",
         "name = \\  ",
         1,
         "invalid continuation on line 1",
         nullptr,
         {}},
    });
}

TEST(IniRead, OverlongTextIsASyntaxErrorOfItsLine) {
    const size_t max = IniFile::MAX_TEXT_LEN;
    std::string many_words;
    while (many_words.size() <= 2 * max)
        many_words += "ab ";
    CheckReadCases({
        {"longest value",
         "name = " + std::string(max, 'v') + "\n",
         0,
         "",
         "name",
         {std::string(max, 'v')}},
        {"overlong word",
         "\nname = " + std::string(max + 1, 'v') + "\n",
         2,
         "syntax error on line 2",
         nullptr,
         {}},
        {"overlong quoted value",
         "name = '" + std::string(max + 1, 'v') + "'\n",
         1,
         "syntax error on line 1",
         nullptr,
         {}},
        {"value of many tokens",
         "name = x" + many_words + "\n",
         1,
         "syntax error on line 1",
         nullptr,
         {}},
        {"value over continuations",
         "name = " + std::string(max - 1, 'v') + "\\\nvv\n",
         2,
         "syntax error on line 2",
         nullptr,
         {}},
        {"keyword of many words", many_words + "= x\n", 1, "syntax error on line 1", nullptr, {}},
        {"section name of many words",
         "[" + many_words + "]\n",
         1,
         "syntax error on line 1",
         nullptr,
         {}},
        {"overlong first word",
         std::string(max + 1, 'k'),
         1,
         "syntax error on line 1",
         nullptr,
         {}},
        {"endless NUL bytes", std::string(3 * max, '\0'), 1, "syntax error on line 1", nullptr, {}},
    });
}

TEST(IniRead, InputPastTheReadLimitIsAnIoError) {
    const size_t max = IniFile::MAX_READ_BYTES;
    struct Case {
        const char* what;
        std::string text;
        int result;
    } cases[] = {
        {"blank lines up to the limit", std::string(max, '\n'), 0},
        {"one blank line more", std::string(max + 1, '\n'), -1},
        {"one endless comment", "#" + std::string(max, 'c'), -1},
        {"short comment line at the limit", "#" + std::string(max - 2, 'c') + "\n", 0},
    };
    for (const Case& c : cases) {
        IniFile ini;
        Register(ini);
        EXPECT_EQ(ReadText(ini, c.text), c.result) << c.what;
        EXPECT_EQ(ini.err_msg, c.result == 0 ? "" : "file i/o error") << c.what;
    }
}

TEST(IniRead, ValuesBeforeAnErrorStay) {
    IniFile ini;
    Register(ini);
    ini.err_msg = "stale";
    EXPECT_EQ(ReadText(ini, "name = a\nmagazine = /m\n[disk4]\nbogus = 1\n"), 4);
    EXPECT_EQ(ini["name"].value, Strings{"a"});
    EXPECT_EQ(ini["magazine"].value, Strings{"/m"});
    EXPECT_EQ(ini.err_msg, "unknown keyword 'disk4/bogus' on line 4");
    EXPECT_EQ(ReadText(ini, "name = b\n"), 0);
    EXPECT_EQ(ini.err_msg, "");
}

TEST(IniRead, StreamProblems) {
    IniFile ini;
    Register(ini);
    EXPECT_EQ(ini.Read((FILE*)nullptr), -1);
    EXPECT_EQ(ini.err_msg, "bad file stream");

    testsupport::TempDir dir;
    FilePtr wr(fopen((dir / "w").c_str(), "w"));
    ASSERT_TRUE(wr);
    EXPECT_EQ(getc(wr.get()), EOF);
    ASSERT_TRUE(ferror(wr.get()));
    EXPECT_EQ(ini.Read(wr.get()), -1);
    EXPECT_EQ(ini.err_msg, "bad file stream");

    FilePtr done = StreamOf("name = x\n");
    while (getc(done.get()) != EOF) {
    }
    ini.err_msg = "stale";
    EXPECT_EQ(ini.Read(done.get()), 0);
    EXPECT_EQ(ini.err_msg, "");
    EXPECT_FALSE(ini["name"].IsSet());
}

TEST(IniRead, ByFileName) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "ok.conf", "Name = from file\nmagazine = /m\n");
    IniFile ini;
    Register(ini);
    EXPECT_EQ(ini.Read(dir / "ok.conf"), 0) << ini.err_msg;
    EXPECT_EQ(ini["name"].value, Strings{"from file"});

    struct Case {
        const char* name;
        std::string expected_err;
    } cases[] = {
        {nullptr, "filename is empty or null"},
        {"", "filename is empty or null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini.Read(c.name), -1);
        EXPECT_EQ(ini.err_msg, c.expected_err);
    }
    std::string missing = dir / "missing.conf";
    EXPECT_EQ(ini.Read(missing), -1);
    EXPECT_EQ(ini.err_msg, missing + " not found");
    EXPECT_EQ(ini.Read(dir.path()), -1);
    EXPECT_EQ(ini.err_msg, "file i/o error");
}

}  // namespace
