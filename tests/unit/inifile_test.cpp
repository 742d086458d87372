// SPDX-License-Identifier: GPL-3.0-or-later
#include "inifile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using Strings = std::vector<std::string>;

// unique_ptr calls its deleter only for a non-null pointer, so fclose is never given null when
// tmpfile or fopen fails. Read gets the raw pointer, and closing the stream stays with the
// FilePtr.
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
    // After the write the position is at the end, where a reader would find nothing. C also
    // requires a flush or a repositioning between writing and reading on the same stream, and
    // rewind is one.
    rewind(f.get());
    return f;
}

// Read's outcome as one number: 0 success, -1 a failure without a line, else the line.
int Outcome(bool ok, const IniFile& ini) {
    return ok ? 0 : ini.error_line() == 0 ? -1 : ini.error_line();
}

// Reads text into ini as if it were a file. What ini already holds is kept, so several calls in a
// row act like several files read one after another.
int ReadText(IniFile& ini, const std::string& text, Failure& err) {
    FilePtr f = StreamOf(text);
    if (!f) {
        ADD_FAILURE() << "tmpfile failed";
        // This is neither 0, -1 nor a line number, so a failed setup cannot match an expected
        // result.
        return -99;
    }
    bool ok = ini.Read(f.get(), &err);
    return Outcome(ok, ini);
}

// The keywords most reader cases use, "work dir" read as "old" beforehand.
void Register(IniFile& ini) {
    ini.AddKeyword("log level", IniFile::Kind::kSingle);
    ini.AddKeyword("work dir", IniFile::Kind::kSingle);
    ini.AddKeyword("magazine", IniFile::Kind::kList);
    ini.AddKeyword("name", IniFile::Kind::kSingle);
    Failure err;
    // The value "old" lets a case tell a keyword that the text unset (no values) from one it never
    // touched ({"old"}). On failure ASSERT_EQ leaves only this function; the calling test goes on.
    ASSERT_EQ(ReadText(ini, "work dir = old\n", err), 0) << std::string(err.message());
}

// Case and blanks are ignored in all three places where a name appears: when it is registered, in
// the file and in the lookup. "Work Dir" is registered here, "W ork\tDIR" sets it and " w\tork
// DIR " finds it.
TEST(IniFile, KeywordNamesIgnoreCaseAndBlanks) {
    for (const char* spelling :
         {"work dir = /x", "workdir=/x", "WORK DIR = /x", "W ork\tDIR =/x"}) {
        // A new IniFile for each spelling makes sure that "/x" was set by this spelling and not by
        // the one before.
        IniFile ini;
        ini.AddKeyword("Work Dir", IniFile::Kind::kSingle);
        Failure err;
        ASSERT_EQ(ReadText(ini, spelling, err), 0)
            << spelling << ": " << std::string(err.message());
        for (const char* name : {"work dir", "workdir", "WORK DIR", " w\tork  DIR "}) {
            EXPECT_EQ(ini.Values(name), Strings{"/x"}) << spelling << ", " << name;
        }
    }
}

// A name nobody registered and a registered one without a value both give an empty list, so Values
// cannot be used to find out whether a keyword exists.
TEST(IniFile, UnregisteredNamesHaveNoValues) {
    IniFile ini;
    Register(ini);
    EXPECT_TRUE(ini.Values("nosuch").empty());
    EXPECT_TRUE(ini.Values("name").empty());
}

struct ReadCase {
    const char* what;
    // A std::string, because some texts contain NUL bytes. These are built with an explicit
    // length, as in std::string("name = a\0b\n", 11), since a plain literal would end at the NUL.
    std::string text;
    // The number Outcome gives: 0, -1 or the line of the error.
    int result;
    const char* err;  // expected reason, "" for none
    const char* key;  // key to check afterwards, nullptr for none
    // No element means that the keyword is unset; one empty string means that it is set to empty
    // text.
    Strings values;   // its expected values (empty: not set)
};

// Runs each case on a fresh IniFile with the keywords of Register. The checks are EXPECTs labelled
// with c.what, so one failing case does not hide the others, and values are checked after failed
// reads too.
void CheckReadCases(const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        IniFile ini;
        Register(ini);
        Failure err;
        EXPECT_EQ(ReadText(ini, c.text, err), c.result) << c.what;
        EXPECT_EQ(std::string(err.message()), c.err) << c.what;
        if (c.key != nullptr) {
            EXPECT_EQ(ini.Values(c.key), c.values) << c.what << " (key " << c.key << ")";
        }
    }
}

TEST(IniRead, KeywordLinesAndValues) {
    // Blanks before a value are dropped, but those after it belong to it: "\t/v\t" gives "/v\t". A
    // '#' opens a comment only after a blank, so "/var/x # comment" gives "/var/x " while
    // "/var/x#y" stays whole. A single keyword keeps its last line, and CR LF counts as one line
    // end that leaves no CR in the value.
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
    // The "old" value from Register must be gone after an empty assignment, whether the line ends
    // there, holds only blanks or goes on with a comment. A pair of quotes is a value, so it sets
    // the empty string instead. In the last case the continuation reaches an empty line, which
    // ends the value before the name line is read.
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
    // Each line adds one element and commas do not split it. An empty assignment drops what was
    // collected so far: /a, then nothing, then /c leaves only /c. An empty quoted string is an
    // element of its own.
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

    // A later read adds to the lists of an earlier one.
    IniFile ini;
    Register(ini);
    Failure err;
    EXPECT_EQ(ReadText(ini, "magazine = /x\n", err), 0);
    EXPECT_EQ(ReadText(ini, "magazine = /a\n", err), 0);
    // The extra parentheses are needed because the preprocessor would take the comma inside the
    // braces as separating macro arguments.
    EXPECT_EQ(ini.Values("magazine"), (Strings{"/x", "/a"}));
}

TEST(IniRead, QuotedStringsAndContinuations) {
    // Pieces with no blank between them join into one value. "\x41" gives 'A', but "\102" is no
    // octal escape: the backslash goes and the digits stay, hence "aA102". Outside quotes a
    // backslash continues the line. Blanks on both sides of the break are kept within a value ("/a
    // /b" has two) but dropped before its first piece, and a comment may stand between the
    // backslash and the line end.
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

TEST(IniRead, TokensDecodeIntoTheValue) {
    // Each quote kind is plain text inside the other. An unknown escape such as "\q" yields just
    // its letter. A hex escape takes one or two digits: "\x4g" is byte 4 and then 'g', while
    // "\x414" is 'A' and then '4'. The escapes case must come out as exactly 8 bytes, one of them
    // NUL, which is why its length is given.
    CheckReadCases({
        {"equals and brackets are plain", "name = ab=c [x y]\n", 0, "", "name", {"ab=c [x y]"}},
        {"comment bytes inside a word", "name = a#b;c\n", 0, "", "name", {"a#b;c"}},
        {"comment line with CR LF", "; c \r\nname = x", 0, "", "name", {"x"}},
        {"comment at end of file", "name = x\n# at end", 0, "", "name", {"x"}},
        {"blank run inside", "name = a \t b\n", 0, "", "name", {"a \t b"}},
        {"quoted pieces join", "name = \"a b\"'c d'\n", 0, "", "name", {"a bc d"}},
        {"quotes of the other kind inside",
         "name = \"it's\" 'say \"hi\"'\n",
         0,
         "",
         "name",
         {"it's say \"hi\""}},
        {"escapes",
         "name = \"\\n\\r\\t\\0\\\\\\\"\\'\\q\"\n",
         0,
         "",
         "name",
         {std::string("\n\r\t\0\\\"'q", 8)}},
        {"hex escapes of one or two digits",
         "name = \"\\x4g\\xFf\\x7\"\n",
         0,
         "",
         "name",
         {"\x04g\xff\x07"}},
        {"hex escape takes two digits at most", "name = \"\\x414\"\n", 0, "", "name", {"A4"}},
    });
}

TEST(IniRead, SectionHeaders) {
    // A header named global, in whatever case and with blanks inside, is accepted, and so is one
    // with nothing but a blank. Neither changes how the keywords after it are stored, and a
    // keyword may follow on the header's own line.
    CheckReadCases({
        {"keyword after header on its line", "[ GLOBAL ] name = h3\n", 0, "", "name", {"h3"}},
        {"global header", "[Global]\nname = a\n", 0, "", "name", {"a"}},
        {"empty header", "[ ]\nname = a\n", 0, "", "name", {"a"}},
        {"header in words", "[Glo Bal]\nname = a\n", 0, "", "name", {"a"}},
    });
}

TEST(IniRead, ErrorsNameTheirLine) {
    // Text that cannot be split into tokens is reported this way and without a line: a CR with no
    // LF, a quoted string that never closes, a hex escape without a digit. The apostrophe in
    // O'Brien opens such a string.
    const char* io = "file i/o error";
    CheckReadCases({
        {"unclosed apostrophe", "name = O'Brien\n", -1, io, nullptr, {}},
        {"lone CR", "name = a\rb\n", -1, io, "name", {}},
        {"lone CR at line start", "\r", -1, io, nullptr, {}},
        {"hex escape without digit", "name = \"\\xg\"\n", -1, io, nullptr, {}},
        {"hex escape without digit at the end", "name = \"\\xZ\"", -1, io, nullptr, {}},
        {"quoted string at end of file", "name = \"abc", -1, io, nullptr, {}},
        {"backslash at end of quoted string", "name = 'abc\\", -1, io, nullptr, {}},
        {"hex escape at end of file", "name = \"\\x", -1, io, nullptr, {}},
        {"hex digit at end of file", "name = \"\\x4", -1, io, nullptr, {}},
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
        {"keyword with a slash",
         "[global]\nnet/host = x\n",
         2,
         "unknown keyword 'net/host' on line 2",
         nullptr,
         {}},
        {"unknown keyword keeps spelling",
         "\nPort Number = 1\n",
         2,
         "unknown keyword 'PortNumber' on line 2",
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
        {"section on a later line", "\n[net2]\n", 2, "invalid section name on line 2", nullptr, {}},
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
    // Each word is short, so these cases reach the limit only by adding up many tokens. Even
    // without the blanks, two of every three characters remain, which is more than 4/3 of max and
    // still too long.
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
        {"longest quoted value",
         "name = '" + std::string(max, 'q') + "'\n",
         0,
         "",
         "name",
         {std::string(max, 'q')}},
        {"longest blank run", "name" + std::string(max, ' ') + "= x\n", 0, "", "name", {"x"}},
        {"overlong blank run",
         "name" + std::string(max + 1, '\t') + "= x\n",
         1,
         "syntax error on line 1",
         nullptr,
         {}},
        {"comment of any length",
         "#" + std::string(4 * max, 'c') + "\nname = x\n",
         0,
         "",
         "name",
         {"x"}},
    });
}

// The limit counts all bytes of the input, including those that set nothing. Exactly max bytes are
// accepted: '#' with max - 2 characters and a line end is max, whereas '#' with max characters is
// one too many. The error belongs to no line, so the result is -1.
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
        Failure err;
        EXPECT_EQ(ReadText(ini, c.text, err), c.result) << c.what;
        EXPECT_EQ(std::string(err.message()), c.result == 0 ? "" : "file i/o error") << c.what;
    }
}

TEST(IniRead, ValuesBeforeAnErrorStay) {
    IniFile ini;
    Register(ini);
    Failure err;
    EXPECT_EQ(ReadText(ini, "name = a\nmagazine = /m\n\nbogus = 1\n", err), 4);
    EXPECT_EQ(ini.Values("name"), Strings{"a"});
    EXPECT_EQ(ini.Values("magazine"), Strings{"/m"});
    EXPECT_EQ(std::string(err.message()), "unknown keyword 'bogus' on line 4");
    EXPECT_EQ(err.code(), 0) << "a syntax error has no errno value";
}

TEST(IniRead, StreamProblems) {
    IniFile ini;
    Register(ini);
    Failure err;
    // Read takes either a stream or a file name, and a bare nullptr would fit both, so the cast
    // picks the stream version.
    EXPECT_FALSE(ini.Read((FILE*)nullptr, &err));
    EXPECT_EQ(ini.error_line(), 0);
    EXPECT_EQ(std::string(err.message()), "bad file stream");
    EXPECT_EQ(err.code(), EBADF);

    testsupport::TempDir dir;
    FilePtr wr(fopen((dir / "w").c_str(), "w"));
    ASSERT_TRUE(wr);
    // Reading from a stream opened only for writing sets its error flag. Read must refuse a stream
    // that arrives with the flag set.
    EXPECT_EQ(getc(wr.get()), EOF);
    ASSERT_TRUE(ferror(wr.get()));
    // The previous failure left the same message, so without this the check below could pass on
    // the old text.
    err.clear();
    EXPECT_FALSE(ini.Read(wr.get(), &err));
    EXPECT_EQ(std::string(err.message()), "bad file stream");

    // Read starts at the stream's current position and does not rewind. A stream already read to
    // its end therefore acts like an empty file: success, and "name" stays unset.
    FilePtr done = StreamOf("name = x\n");
    while (getc(done.get()) != EOF) {
    }
    EXPECT_TRUE(ini.Read(done.get(), &err));
    EXPECT_TRUE(ini.Values("name").empty());
}

TEST(IniRead, ByFileName) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "ok.conf", "Name = from file\nmagazine = /m\n");
    IniFile ini;
    Register(ini);
    Failure err;
    EXPECT_TRUE(ini.Read((dir / "ok.conf").c_str(), &err)) << std::string(err.message());
    EXPECT_EQ(ini.Values("name"), Strings{"from file"});

    // Kept in a variable because the table below stores its c_str(), which must stay valid through
    // the loop.
    std::string missing = dir / "missing.conf";
    struct Case {
        const char* name;
        std::string expected_err;
        int code;
    } cases[] = {
        {nullptr, "filename is empty or null", EINVAL},
        {"", "filename is empty or null", EINVAL},
        {missing.c_str(), missing + " not found", ENOENT},
        {dir.path().c_str(), "file i/o error", EIO},
    };
    // A null name and an empty one are treated alike. The directory does exist, so it is reported
    // as an i/o error with EIO and not as "not found".
    for (const Case& c : cases) {
        // err is shared by the cases, so it is emptied to keep a result of the previous one from
        // being taken for this one's.
        err.clear();
        EXPECT_FALSE(ini.Read(c.name, &err)) << c.expected_err;
        EXPECT_EQ(ini.error_line(), 0) << c.expected_err;
        EXPECT_EQ(std::string(err.message()), c.expected_err);
        EXPECT_EQ(err.code(), c.code) << c.expected_err;
    }
}

}  // namespace
