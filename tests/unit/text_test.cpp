// SPDX-License-Identifier: GPL-3.0-or-later
#include "text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::string in;
    std::string want;
};

// Runs one in-place transformation over a table.
void CheckTransform(const std::vector<Case>& cases, std::string& (*in_place)(std::string&)) {
    for (const Case& c : cases) {
        // The transformation changes its argument, so it works on a copy and the table stays
        // constant. What is compared is the string reference it returns.
        std::string b = c.in;
        EXPECT_EQ(in_place(b), c.want) << "row: " << c.name;
    }
}

// Just ASCII letters are folded. The bytes C3 89 are a capital letter in UTF-8 and must come back
// unchanged, as must the single byte E9.
TEST(TextTest, CaseFolding) {
    CheckTransform({{"mixed", "Log Level 3", "log level 3"},
                    {"empty", "", ""},
                    {"high bytes untouched", "\xC3\x89t\xE9", "\xC3\x89t\xE9"}},
                   ToLower);
}

// Blanks here are spaces and tabs. A line feed is not one and stops the trimming, so "\nx" keeps
// its first byte. RemoveBlanks also takes them out of the middle, turning "log level" into
// "loglevel".
TEST(TextTest, Trimming) {
    CheckTransform({{"blanks and tabs", " \t a b\t ", "a b\t "},
                    {"only blanks", " \t\t ", ""},
                    {"keeps LF", "\nx", "\nx"},
                    {"empty", "", ""}},
                   StripLeft);
    CheckTransform({{"blanks and tabs", " a b \t", " a b"},
                    {"only blanks", "\t \t", ""},
                    {"keeps LF", "x\n", "x\n"},
                    {"empty", "", ""}},
                   StripRight);
    CheckTransform({{"both ends", " a b\t", "a b"},
                    {"only blanks", " \t \t", ""},
                    {"nothing to do", "abc", "abc"},
                    {"one byte", "x", "x"}},
                   Strip);
    CheckTransform({{"keyword", "log level", "loglevel"},
                    {"tabs everywhere", "\ta \tb\t", "ab"},
                    {"keeps LF and CR", "a\r\n b", "a\r\nb"},
                    {"only blanks", "  \t", ""}},
                   RemoveBlanks);
}

// At most one line end is removed: a final LF together with a CR directly before it. "abc\n\r"
// ends in CR and so stays whole, and "abc\n\n" loses one LF.
TEST(TextTest, RemoveEOL) {
    CheckTransform({{"CR LF", "abc\r\n", "abc"},
                    {"LF", "abc\n", "abc"},
                    {"lone CR stays", "abc\r", "abc\r"},
                    {"LF CR stays", "abc\n\r", "abc\n\r"},
                    {"lone LF", "\n", ""},
                    {"lone CR LF", "\r\n", ""},
                    {"only the last of two", "abc\n\n", "abc\n"},
                    {"empty", "", ""}},
                   RemoveEOL);
}

// Positions count from the start of the searched string, not from pos: in "volume Error" the match
// is at 7. An empty needle is found at pos itself up to the string's length, so in "abc" 3 gives 3
// and 4 gives npos.
TEST(TextTest, CaseFind) {
    struct Row {
        std::string hay;
        const char* needle;
        size_t pos;
        size_t want;
    };
    const Row rows[] = {
        {"volume Error", "ER", 0, 7},
        {"volume Error", "er", 8, std::string::npos},
        {"ERROR error", "error", 1, 6},
        {"abc", "", 1, 1},
        {"abc", "", 3, 3},
        {"abc", "", 4, std::string::npos},
        {"abc", "abcd", 0, std::string::npos},
        {"", "x", 0, std::string::npos},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CaseFind(r.hay, r.needle, r.pos), r.want)
            << "'" << r.needle << "' in '" << r.hay << "' from " << r.pos;
    }
    std::string hay = "Slot X";
    EXPECT_EQ(CaseFind(hay, "x"), 5u);
    EXPECT_EQ(CaseFind(hay, "S", 1), std::string::npos);
    EXPECT_EQ(hay, "Slot X") << "the searched string must not change";
}

// A stream holding data, rewound for reading.
FILE* StreamWith(const std::string& data) {
    // The file has no name to clean up and disappears when the caller closes it. A null result is
    // passed on, and the tests assert against it.
    FILE* fs = tmpfile();
    if (fs != nullptr) {
        fwrite(data.data(), 1, data.size(), fs);
        // Besides going back to the start, this is the repositioning that C requires between
        // writing to a stream and reading from it.
        rewind(fs);
    }
    return fs;
}

// One call delivers at most 4095 bytes, so the line of 5000 comes as 4095 and then 905 plus its
// line feed. The line feed is kept, which lets a caller tell a finished line from a cut one or
// from an unterminated last line.
TEST(TextTest, GetLineSplitsLongLinesAndReportsEnd) {
    FILE* fs = StreamWith(std::string(5000, 'a') + "\nlast");
    ASSERT_NE(fs, nullptr);
    std::string line = "stale";
    const char* got = ReadLine(line, fs);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, line.c_str());
    EXPECT_EQ(line, std::string(4095, 'a'));
    ASSERT_NE(ReadLine(line, fs), nullptr);
    EXPECT_EQ(line, std::string(905, 'a') + "\n");
    ASSERT_NE(ReadLine(line, fs), nullptr);
    EXPECT_EQ(line, "last");
    // At the end the result is null and the string is emptied, so text from the previous line
    // cannot be taken for a new one.
    EXPECT_EQ(ReadLine(line, fs), nullptr);
    EXPECT_EQ(line, "");
    EXPECT_TRUE(feof(fs));
    fclose(fs);
}

TEST(TextTest, GetLineOnEmptyStreamClearsString) {
    FILE* fs = StreamWith("");
    ASSERT_NE(fs, nullptr);
    std::string line = "stale";
    EXPECT_EQ(ReadLine(line, fs), nullptr);
    EXPECT_EQ(line, "");
    fclose(fs);
}

TEST(TextTest, FormatFormatsAndCuts) {
    std::string s = "old";
    const char* got = Format(s, "%s-%d", "slot", 12);
    EXPECT_EQ(s, "slot-12");
    EXPECT_EQ(got, s.c_str());

    // Longer than the formatter's limit: of 9000 characters the first 8191 remain.
    std::string big(9000, 'z');
    Format(s, "%s", big.c_str());
    EXPECT_EQ(s, std::string(8191, 'z'));

    // The arguments may refer to the target string itself.
    s = "abc";
    // The result has to be complete before s is replaced, since the argument points into s.
    Format(s, "[%s]", s.c_str());
    EXPECT_EQ(s, "[abc]");
}

// The kind is 'A' for a word, ' ' for a run of white space, '\n' for a line end, the character
// itself for a special, and 0 for the end. The word holds the matching text.
struct Token {
    char kind;
    std::string word;
    bool operator==(const Token& o) const { return kind == o.kind && word == o.word; }
};

std::ostream& operator<<(std::ostream& os, const Token& t) {
    // The kind is printed as a number because 0 and a line feed would be unreadable in a failure
    // message.
    return os << "{" << static_cast<int>(t.kind) << ", '" << t.word << "'}";
}

std::vector<Token> AllTokens(const char* str, const std::string& special, const std::string& ws) {
    std::vector<Token> out;
    size_t pos = 0;
    std::string word;
    // The bound turns a parser that stops advancing into a failed comparison instead of an endless
    // loop.
    for (int guard = 0; guard < 100; ++guard) {
        char kind = ParseStandard(word, str, pos, special, ws);
        // Stored before the check for the end, which is why each expected list closes with {0,
        // ""}.
        out.push_back({kind, word});
        if (kind == 0) {
            break;
        }
    }
    return out;
}

TEST(TextTest, ParseStandardTokens) {
    struct Row {
        const char* name;
        const char* str;
        std::string special;
        std::string ws;
        std::vector<Token> want;
    };
    // CR LF is one line end, while a lone CR or LF is one each, so "\r\n\n\r" gives three. An
    // empty ws still splits at spaces and tabs. A ws of its own replaces them: with ":;" the text
    // "b c" stays one word. A character in both sets counts as white space.
    const Row rows[] = {
        {"CR LF", "a\r\nb", "", "", {{'A', "a"}, {'\n', "\r\n"}, {'A', "b"}, {0, ""}}},
        {"lone CR and LF",
         "\r\n\n\r",
         "",
         "",
         {{'\n', "\r\n"}, {'\n', "\n"}, {'\n', "\r"}, {0, ""}}},
        {"white space run", "a \t b", "", "", {{'A', "a"}, {' ', " \t "}, {'A', "b"}, {0, ""}}},
        {"specials",
         "x,\"y",
         ",\"",
         "",
         {{'A', "x"}, {',', ","}, {'"', "\""}, {'A', "y"}, {0, ""}}},
        {"ws wins over special", "a b", " ", "", {{'A', "a"}, {' ', " "}, {'A', "b"}, {0, ""}}},
        {"own ws", "a:;b c", "", ":;", {{'A', "a"}, {' ', ":;"}, {'A', "b c"}, {0, ""}}},
        {"empty", "", ",", "", {{0, ""}}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(AllTokens(r.str, r.special, r.ws), r.want) << "row: " << r.name;
    }
}

TEST(TextTest, ParseStandardAtOrPastEnd) {
    std::string word = "stale";
    // A position beyond the text is pulled back to its length, here from 7 to 3.
    size_t pos = 7;
    EXPECT_EQ(ParseStandard(word, "abc", pos), 0);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(word, "");

    pos = 5;
    word = "stale";
    // A null text counts as at its end, but it has no length to pull back to, so pos keeps its 5.
    EXPECT_EQ(ParseStandard(word, nullptr, pos), 0);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(word, "");
}

// The token kinds, short for the tables.
constexpr CsvToken F = CsvToken::kField;
constexpr CsvToken L = CsvToken::kLineEnd;
constexpr CsvToken E = CsvToken::kEnd;
constexpr CsvToken U = CsvToken::kUnclosedQuote;

struct Field {
    CsvToken rc;
    std::string word;
    bool operator==(const Field& o) const { return rc == o.rc && word == o.word; }
};

std::ostream& operator<<(std::ostream& os, const Field& f) {
    // A scoped enumeration has no stream output of its own, so its number is printed.
    return os << "{" << static_cast<int>(f.rc) << ", '" << f.word << "'}";
}

// Every result of ParseCSV over the text, up to and including the end or an unclosed quote.
std::vector<Field> AllFields(const std::string& text) {
    std::vector<Field> out;
    size_t pos = 0;
    std::string word;
    for (int guard = 0; guard < 100; ++guard) {
        CsvToken rc = ParseCSV(word, text, pos);
        out.push_back({rc, word});
        if (rc == E || rc == U) {
            break;
        }
    }
    return out;
}

TEST(TextTest, ParseCSVFields) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<Field> want;
    };
    // A comma ends a field but opens none at the end of the text, so ",," gives two empty fields,
    // not three. Outside quotes, leading blanks vanish and inner runs shrink to one space: "  x
    // y ,z" gives "x y " and "z". Quoted parts keep blanks, commas and line feeds and join what
    // touches them, so ab"c,d"e is the one field abc,de. An unclosed quote returns the text
    // gathered so far.
    const Row rows[] = {
        {"two fields", "a,b", {{F, "a"}, {F, "b"}, {E, ""}}},
        {"two commas", ",,", {{F, ""}, {F, ""}, {E, ""}}},
        {"blank runs", "  x   y ,z", {{F, "x y "}, {F, "z"}, {E, ""}}},
        {"blank before comma", "a , b", {{F, "a "}, {F, "b"}, {E, ""}}},
        {"line end", "a\nb", {{F, "a"}, {L, "\n"}, {F, "b"}, {E, ""}}},
        {"CR LF line end", "a\r\n", {{F, "a"}, {L, "\r\n"}, {E, ""}}},
        {"blank then line end", "  \nx", {{L, "\n"}, {F, "x"}, {E, ""}}},
        {"blank then comma", " ,x", {{F, ""}, {F, "x"}, {E, ""}}},
        {"only blanks", " \t ", {{E, ""}}},
        {"escapes", "\"a\\x41\\102\"", {{F, "aAB"}, {E, ""}}},
        {"unclosed quote", "\"abc", {{U, "abc"}}},
        {"backslash at end", "\"ab\\", {{U, "ab"}}},
        {"joined quoted parts", "ab\"c,d\"e,f", {{F, "abc,de"}, {F, "f"}, {E, ""}}},
        {"quoted keeps blanks and LF", "\" a \t\nb\",", {{F, " a \t\nb"}, {E, ""}}},
        {"empty quotes", "\"\",x", {{F, ""}, {F, "x"}, {E, ""}}},
        {"quoted slot record",
         "3,\"/mnt/mag 1/vol,1\",-1",
         {{F, "3"}, {F, "/mnt/mag 1/vol,1"}, {F, "-1"}, {E, ""}}},
        {"empty text", "", {{E, ""}}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(AllFields(r.text), r.want) << "row: " << r.name;
    }
}

TEST(TextTest, ParseCSVEscapeTable) {
    struct Row {
        const char* escape;  // the bytes after the backslash
        // A std::string, because one expected value is a single zero byte, which a plain C string
        // could not hold.
        std::string want;
    };
    // \x takes up to two hex digits and a backslash up to three octal ones, and what follows is
    // plain text: x414 is A and then 4. In 18 the 8 is no octal digit, so byte 1 is followed by
    // "8". Octal 777 is 511, of which the low eight bits, 255, remain. Without a valid digit or
    // known letter, the character after the backslash stands for itself.
    const Row rows[] = {
        {"a", "\a"},
        {"b", "\b"},
        {"n", "\n"},
        {"r", "\r"},
        {"t", "\t"},
        {"v", "\v"},
        {"x4", "\x04"},
        {"x4g", "\x04g"},
        {"x414", "A4"},
        {"xfF", "\xff"},
        {"xg", "xg"},
        {"x", "x"},
        {"0", std::string(1, '\0')},
        {"101", "A"},
        {"1012", "A2"},
        {"777", "\xff"},
        {"18",
         "\x01"
         "8"},
        {"\"", "\""},
        {"\\", "\\"},
        {"q", "q"},
        {",", ","},
    };
    for (const Row& r : rows) {
        std::string text = std::string("\"") + "\\" + r.escape + "\"";
        // The extra parentheses keep the macro from splitting its argument at the commas inside
        // the braces.
        EXPECT_EQ(AllFields(text), (std::vector<Field>{{F, r.want}, {E, ""}}))
            << "escape: \\" << r.escape;
    }
}

TEST(TextTest, ParseCSVAtEnd) {
    std::string word = "stale";
    size_t pos = 3;
    EXPECT_EQ(ParseCSV(word, "a,b", pos), E);
    EXPECT_EQ(word, "");
}

}  // namespace

// A valid name has 1 to 127 bytes, as the rows on both sides of each limit show. Besides letters
// and digits, the accepted rows use colon, dot, hyphen and underscore. Blanks, control characters,
// slashes, quotes and bytes beyond ASCII are refused.
TEST(TextTest, VolumeNameRule) {
    // This local type hides the Case used by the transformation tables above.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"Vol_0001", true},
        {"a:b.c-d_e", true},
        {std::string(127, 'x'), true},
        {"", false},
        {std::string(128, 'x'), false},
        {"has blank", false},
        {"slash/in", false},
        {"quote\"d", false},
        {"tab\tx", false},
        {"nl\nx", false},
        {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.valid, IsVolumeName(c.name)) << c.name;
}
