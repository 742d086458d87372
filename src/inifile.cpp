// SPDX-License-Identifier: GPL-3.0-or-later
#include "inifile.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "util.h"

namespace {

std::string Normalised(const std::string& name) {
    std::string key(name);
    RemoveBlanks(key);
    ToLower(key);
    return key;
}

int HexValue(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsBlank(int c) {
    return c == ' ' || c == '\t';
}

// Any byte but these, a NUL byte too, belongs to a word.
bool IsWordByte(int c) {
    static const char kEnds[] = " \t\r\n\"'=[]\\";
    return c != EOF && memchr(kEnds, c, sizeof(kEnds) - 1) == nullptr;
}

enum class Tok {
    kEnd,
    kLineEnd,  // also a comment, up to and with its line end
    kBlanks,
    kWord,
    kQuoted,
    kEquals,
    kOpen,
    kClose,
    kBackslash,
    // A read error, a lone CR, a quoted string without its end, "\x" without a hex digit,
    // input past MAX_READ_BYTES.
    kBadInput,
    kTooLong,  // a token longer than MAX_TEXT_LEN
};

// Splits a stream into tokens; counts the bytes taken to stop at MAX_READ_BYTES.
class Lexer {
public:
    explicit Lexer(FILE* fs) : fs_(fs) {}

    // The next token; text holds its bytes (the decoded bytes of a quoted string).
    Tok Next(std::string& text) {
        text.clear();
        Tok tok = Scan(text);
        return too_large_ ? Tok::kBadInput : tok;
    }

private:
    // The next byte; EOF at the end, on a read error and past MAX_READ_BYTES.
    int Get() {
        int c = getc(fs_);
        if (c == EOF)
            return EOF;
        if (bytes_read_ == IniFile::MAX_READ_BYTES) {
            too_large_ = true;
            return EOF;
        }
        ++bytes_read_;
        return c;
    }
    void Unget(int c) {
        if (c == EOF)
            return;
        ungetc(c, fs_);
        --bytes_read_;
    }
    Tok AtEnd() const { return ferror(fs_) ? Tok::kBadInput : Tok::kEnd; }

    Tok Scan(std::string& text) {
        int c = Get();
        switch (c) {
            case EOF:
                return AtEnd();
            case '#':
            case ';':
                return SkipComment();
            case '\r':
                return Get() == '\n' ? Tok::kLineEnd : Tok::kBadInput;
            case '\n':
                return Tok::kLineEnd;
            case '\\':
                return Tok::kBackslash;
            case '=':
                text = "=";
                return Tok::kEquals;
            case '[':
                text = "[";
                return Tok::kOpen;
            case ']':
                text = "]";
                return Tok::kClose;
            case '"':
            case '\'':
                return Quoted(text, c);
            default:
                return IsBlank(c) ? Run(text, c, IsBlank, Tok::kBlanks)
                                  : Run(text, c, IsWordByte, Tok::kWord);
        }
    }

    Tok SkipComment() {
        for (;;) {
            int c = Get();
            if (c == '\n')
                return Tok::kLineEnd;
            if (c == EOF)
                return AtEnd();
        }
    }

    Tok Run(std::string& text, int c, bool (*belongs)(int), Tok kind) {
        while (belongs(c)) {
            if (text.size() >= IniFile::MAX_TEXT_LEN)
                return Tok::kTooLong;
            text.push_back(static_cast<char>(c));
            c = Get();
        }
        Unget(c);
        return kind;
    }

    Tok Quoted(std::string& text, int quote) {
        for (;;) {
            int c = Get();
            if (c == EOF)
                return Tok::kBadInput;
            if (c == quote)
                return Tok::kQuoted;
            if (text.size() >= IniFile::MAX_TEXT_LEN)
                return Tok::kTooLong;
            if (c == '\\') {
                Tok tok = Escape(text);
                if (tok != Tok::kQuoted)
                    return tok;
            } else {
                text.push_back(static_cast<char>(c));
            }
        }
    }

    // After a backslash in a quoted string.
    Tok Escape(std::string& text) {
        int c = Get();
        switch (c) {
            case EOF:
                return Tok::kBadInput;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case '0':
                c = '\0';
                break;
            case 'x':
                return HexEscape(text);
        }
        text.push_back(static_cast<char>(c));
        return Tok::kQuoted;
    }

    // After "\x": one or two hex digits give one byte.
    Tok HexEscape(std::string& text) {
        int c = Get();
        if (c == EOF)
            return Tok::kBadInput;
        int hi = HexValue(c);
        if (hi < 0)
            return Tok::kBadInput;
        c = Get();
        int lo = HexValue(c);
        if (lo < 0) {
            Unget(c);
            text.push_back(static_cast<char>(hi));
        } else {
            text.push_back(static_cast<char>(hi * 16 + lo));
        }
        return Tok::kQuoted;
    }

    FILE* fs_;
    unsigned long long bytes_read_ = 0;
    bool too_large_ = false;
};

}  // namespace

// Reads the lines of one stream; each step stops at the first error, with its failure recorded.
class IniFile::Parser {
public:
    Parser(IniFile& ini, FILE* fs, Failure* failure) : ini_(ini), lexer_(fs), failure_(failure) {}

    bool Run() {
        for (;;) {
            if (!Next())
                return false;
            switch (tok_) {
                case Tok::kEnd:
                    return true;
                case Tok::kLineEnd:
                    ++line_;
                    break;
                case Tok::kBlanks:
                    break;
                case Tok::kOpen:
                    if (!SectionHeader())
                        return false;
                    break;
                case Tok::kWord:
                    if (!KeywordLine())
                        return false;
                    if (tok_ == Tok::kEnd)
                        return true;
                    ++line_;
                    break;
                default:
                    return Fail("syntax error on line %d", line_);
            }
        }
    }

private:
    // The next token into tok_ and text_; false, with the failure recorded, when it is an error.
    bool Next() {
        tok_ = lexer_.Next(text_);
        if (tok_ == Tok::kTooLong)
            return Fail("syntax error on line %d", line_);
        if (tok_ == Tok::kBadInput) {
            failure_->Set(EIO, "file i/o error");
            return false;
        }
        return true;
    }

    // Records the reason of a syntax error (cut at 4095 bytes) and the current line; returns
    // false.
    __attribute__((format(printf, 2, 3))) bool Fail(const char* fmt, ...) {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        ini_.error_line_ = line_;
        failure_->Set(0, "%s", buf);
        return false;
    }

    // Joins the words up to the token end, blanks left out; any other token is the error
    // what_fails of the line.
    bool JoinWords(Tok end, const char* what_fails, std::string& joined) {
        for (;;) {
            if (!Next())
                return false;
            if (tok_ == end)
                return true;
            if (tok_ == Tok::kBlanks)
                continue;
            if (tok_ != Tok::kWord)
                return Fail(what_fails, line_);
            if (joined.size() + text_.size() > MAX_TEXT_LEN)
                return Fail("syntax error on line %d", line_);
            joined += text_;
        }
    }

    // After '['. There are no sections: only the global one, named or empty, may be opened,
    // which files written for other readers of this syntax do.
    bool SectionHeader() {
        std::string name;
        if (!JoinWords(Tok::kClose, "invalid section name on line %d", name))
            return false;
        ToLower(name);
        if (!name.empty() && name != "global")
            return Fail("invalid section name on line %d", line_);
        return true;
    }

    // At a word that starts a line: the keyword, '=' and the value, up to the line's end.
    bool KeywordLine() {
        std::string name = text_;
        if (!JoinWords(Tok::kEquals, "invalid keyword on line %d", name))
            return false;
        Keyword* kw = ini_.Find(name);
        if (kw == nullptr)
            return Fail("unknown keyword '%s' on line %d", name.c_str(), line_);
        return Value(*kw);
    }

    // After '=': every token up to the line end (continuations joined) is the value; blanks
    // before it are not, and a value of nothing empties the keyword.
    bool Value(Keyword& kw) {
        std::string value;
        bool given = false;
        for (;;) {
            if (!Next())
                return false;
            if (tok_ == Tok::kLineEnd || tok_ == Tok::kEnd)
                break;
            if (tok_ == Tok::kBackslash) {
                if (!Continuation())
                    return false;
                continue;
            }
            if (!given && tok_ == Tok::kBlanks)
                continue;
            if (value.size() + text_.size() > MAX_TEXT_LEN)
                return Fail("syntax error on line %d", line_);
            value += text_;
            given = true;
        }
        if (!given) {
            kw.values.clear();
        } else if (kw.kind == Kind::kList) {
            kw.values.push_back(std::move(value));
        } else {
            kw.values.assign(1, value);
        }
        return true;
    }

    // After a backslash outside quotes: only blanks or a comment may close the line.
    bool Continuation() {
        for (;;) {
            if (!Next())
                return false;
            if (tok_ == Tok::kBlanks)
                continue;
            if (tok_ == Tok::kLineEnd) {
                ++line_;
                return true;
            }
            return Fail(tok_ == Tok::kEnd ? "invalid continuation on line %d"
                                          : "invalid continuation of line %d",
                        line_);
        }
    }

    IniFile& ini_;
    Lexer lexer_;
    Failure* failure_;
    int line_ = 1;
    Tok tok_ = Tok::kEnd;
    std::string text_;
};

void IniFile::AddKeyword(const char* name, Kind kind) {
    keywords_.push_back(Keyword{Normalised(name), kind, {}});
}

IniFile::Keyword* IniFile::Find(const std::string& name) {
    std::string key = Normalised(name);
    for (Keyword& kw : keywords_) {
        if (kw.name == key)
            return &kw;
    }
    return nullptr;
}

const std::vector<std::string>& IniFile::Values(const char* name) const {
    static const std::vector<std::string> kNone;
    const Keyword* kw = const_cast<IniFile*>(this)->Find(name);
    return kw == nullptr ? kNone : kw->values;
}

bool IniFile::Read(FILE* fs, Failure* failure) {
    error_line_ = 0;
    if (fs == nullptr || ferror(fs)) {
        failure->Set(EBADF, "bad file stream");
        return false;
    }
    return Parser(*this, fs, failure).Run();
}

bool IniFile::Read(const char* path, Failure* failure) {
    error_line_ = 0;
    if (path == nullptr || *path == '\0') {
        failure->Set(EINVAL, "filename is empty or null");
        return false;
    }
    FilePtr f(fopen(path, "re"));
    if (!f) {
        failure->Set(errno, "%s not found", path);
        return false;
    }
    return Read(f.get(), failure);
}
