// SPDX-License-Identifier: GPL-3.0-or-later
#include "loghandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// An in-memory stream whose text can be read back at any time.
class MemStream {
public:
    // open_memstream keeps the addresses of buf_ and len_ and updates both as the stream is
    // flushed or closed.
    MemStream() : fs_(open_memstream(&buf_, &len_)) {}
    ~MemStream() {
        // The stream is closed before the buffer is freed, because closing flushes and may still
        // write to or move the buffer. The buffer belongs to the caller, so fclose does not free
        // it.
        if (fs_ != nullptr) {
            fclose(fs_);
        }
        free(buf_);
    }
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;

    FILE* get() const { return fs_; }
    std::string text() {
        // buf_ and len_ are current only after a flush, and a later write may move the buffer, so
        // the caller gets a copy.
        fflush(fs_);
        return std::string(buf_, len_);
    }

private:
    // buf_ and len_ must stay declared above fs_. Members are initialised in declaration order, so
    // below it their initialisers would overwrite what open_memstream had stored.
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* fs_;
};

// The message part of each log line, after checking that the line has the time stamp and pid
// prefix. Returns the messages in order.
std::vector<std::string> Messages(const std::string& text) {
    static const std::regex line_re(
        "^[A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]:  \\[([0-9]+)\\]: (.*)$");
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    const std::string pid = std::to_string(getpid());
    // getline also accepts a last line without a newline, so tests that care about the line ending
    // match the raw text instead.
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) {
            // A malformed line fails the test but is left out of the result. The fatal ASSERT
            // macros cannot be used here, since they need a function returning void.
            ADD_FAILURE() << "malformed log line: '" << line << "'";
            continue;
        }
        EXPECT_EQ(m[1].str(), pid) << "line: " << line;
        out.push_back(m[2].str());
    }
    return out;
}

// The number in each message is also the lowest level at which the tests expect that message to be
// written.
void WriteAtEveryLevel(LogHandler& log) {
    log.Emergency("emergency %d", 0);
    log.Alert("alert %d", 1);
    log.Critical("critical %d", 2);
    log.Error("error %d", 3);
    log.Warning("warning %d", 4);
    log.Notice("notice %d", 5);
    log.Info("info %d", 6);
    log.Debug("debug %d", 7);
}

TEST(LogHandlerTest, DefaultsToStandardErrorAtWarning) {
    LogHandler log;
    EXPECT_EQ(log.stream(), stderr);
    EXPECT_EQ(log.level(), 4);
    MemStream out;
    // Moving to another stream first gives the null call something to change; otherwise the
    // default alone would satisfy the last check.
    log.OpenLog(out.get(), 3);
    log.OpenLog(nullptr, 3);
    EXPECT_EQ(log.stream(), stderr) << "no stream is standard error";
}

TEST(LogHandlerTest, LineHasTimeStampPidAndMessage) {
    MemStream out;
    LogHandler log;
    log.OpenLog(out.get(), 3);
    log.Error("ERROR! %s", "cannot open magazine");
    std::string text = out.text();
    static const std::regex whole(
        "[A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]:  \\[" +
        std::to_string(getpid()) + "\\]: ERROR! cannot open magazine\n");
    EXPECT_TRUE(std::regex_match(text, whole)) << "got: '" << text << "'";
}

TEST(LogHandlerTest, WritesOnlyUpToTheLevel) {
    const std::vector<std::string> all = {"emergency 0", "alert 1",  "critical 2", "error 3",
                                          "warning 4",   "notice 5", "info 6",     "debug 7"};
    for (int level = 0; level <= 7; ++level) {
        MemStream out;
        LogHandler log;
        log.OpenLog(out.get(), level);
        WriteAtEveryLevel(log);
        // Levels count from 0, so level 3 expects the first four messages, "emergency 0" to "error
        // 3".
        std::vector<std::string> want(all.begin(), all.begin() + level + 1);
        EXPECT_EQ(Messages(out.text()), want) << "level " << level;
    }
}

TEST(LogHandlerTest, OpenLogClampsLevel) {
    struct Row {
        int given;
        int want;
    };
    // Values out of range on either side become 7, so -1 gives the most verbose level and not 0.
    const Row rows[] = {{12, 7}, {-1, 7}, {8, 7}, {0, 0}, {7, 7}, {3, 3}};
    for (const Row& r : rows) {
        MemStream out;
        LogHandler log;
        log.OpenLog(out.get(), r.given);
        EXPECT_EQ(log.level(), r.want) << "given " << r.given;
        EXPECT_EQ(log.stream(), out.get());
    }
}

TEST(LogHandlerTest, NewlineFollowsTheFormatNotTheOutput) {
    struct Row {
        const char* name;
        const char* fmt;
        const char* arg;
        std::string want;  // everything after the prefix
    };
    // Only the format decides whether a newline is added: "%s" with "console said\n" ends in two,
    // while "%s done\n" gets no second one.
    const Row rows[] = {
        {"no newline", "%s", "plain", "plain\n"},
        {"format ends in newline", "%s done\n", "mount", "mount done\n"},
        {"argument ends in newline", "%s", "console said\n", "console said\n\n"},
        {"empty message", "%s", "", "\n"},
    };
    // The class [\s\S] also matches newlines, which a dot does not, so the trailing newlines land
    // in the captured group.
    static const std::regex prefix_re(
        "[A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]:  \\[[0-9]+\\]: ([\\s\\S]*)");
    for (const Row& r : rows) {
        MemStream out;
        LogHandler log;
        log.OpenLog(out.get(), 7);
        log.Info(r.fmt, r.arg);
        std::string text = out.text();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, prefix_re)) << "row: " << r.name << ": " << text;
        EXPECT_EQ(m[1].str(), r.want) << "row: " << r.name;
    }
}

TEST(LogHandlerTest, PercentInArgumentsIsNotReinterpreted) {
    MemStream out;
    LogHandler log;
    log.OpenLog(out.get(), 3);
    // If the finished text were used as a format again, its %s, %d and %n would read arguments
    // that do not exist.
    log.Error("ERROR! %s", "100%s %d %n done");
    EXPECT_EQ(Messages(out.text()), std::vector<std::string>{"ERROR! 100%s %d %n done"});
}

TEST(LogHandlerTest, SwitchingStreamsMovesLaterLines) {
    MemStream first;
    MemStream second;
    LogHandler log;
    log.OpenLog(first.get(), 3);
    log.Error("one");
    // The level moves along with the stream: at the earlier level 3 the debug line would be
    // dropped.
    log.OpenLog(second.get(), 7);
    log.Debug("two");
    EXPECT_EQ(Messages(first.text()), std::vector<std::string>{"one"});
    EXPECT_EQ(Messages(second.text()), std::vector<std::string>{"two"});
}

// A stream that only records whether it was closed.
struct CloseProbe {
    bool closed = false;
};

TEST(LogHandlerTest, DestructionLeavesTheStreamOpen) {
    CloseProbe probe;
    cookie_io_functions_t io = {};
    // Reporting the full size tells stdio that all the bytes were taken; a smaller count would be
    // a write error.
    io.write = [](void*, const char*, size_t size) -> ssize_t {
        return static_cast<ssize_t>(size);
    };
    io.close = [](void* cookie) -> int {
        static_cast<CloseProbe*>(cookie)->closed = true;
        return 0;
    };
    FILE* fs = fopencookie(&probe, "w", io);
    ASSERT_NE(fs, nullptr);
    {
        LogHandler log;
        log.OpenLog(fs, 3);
        log.Error("x");
    }
    EXPECT_FALSE(probe.closed);
    // Closing by hand shows that the probe does notice a close, which gives the check before it
    // its meaning.
    fclose(fs);
    EXPECT_TRUE(probe.closed);
}

TEST(LogHandlerTest, LinesFromSeveralThreadsStayWhole) {
    MemStream out;
    LogHandler log;
    log.OpenLog(out.get(), 7);
    const int kLines = 2000;
    auto writer = [&log](const char* who) {
        for (int n = 0; n < kLines; ++n) {
            log.Info("%s line %d", who, n);
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    // Both writers must have finished before the text is read, because text() uses buf_ and len_
    // without a lock.
    a.join();
    b.join();
    std::vector<std::string> msgs = Messages(out.text());
    EXPECT_EQ(msgs.size(), static_cast<size_t>(2 * kLines));
    static const std::regex msg_re("[ab] line [0-9]+");
    // Only the shape of each message is checked, as lines of the two threads may interleave in any
    // order.
    for (const std::string& m : msgs) {
        ASSERT_TRUE(std::regex_match(m, msg_re)) << "torn line: '" << m << "'";
    }
}

// Points vlog at a memory stream for one test and restores it afterwards.
class LogHandlerWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_fs_ = vlog.stream();
        saved_level_ = vlog.level();
        vlog.OpenLog(out_.get(), 4);
    }
    // vlog outlives the test, so it has to leave out_ before the fixture's destruction closes that
    // stream.
    void TearDown() override { vlog.OpenLog(saved_fs_, saved_level_); }

    MemStream out_;
    FILE* saved_fs_ = nullptr;
    int saved_level_ = 0;
};

TEST_F(LogHandlerWriteTest, WritesThroughVlogAndDropsBadInput) {
    const char* no_format = nullptr;
    LogHandler_write(4, "uuid %s not found", "1234-abcd");
    LogHandler_write(5, "above the level");
    // -1 is below level 4, so a comparison with the level alone would let it through.
    LogHandler_write(-1, "negative priority");
    LogHandler_write(99, "huge priority");
    // Priority 3 is within the level, so the null format is the only reason to drop this call.
    LogHandler_write(3, no_format);
    EXPECT_EQ(Messages(out_.text()), std::vector<std::string>{"uuid 1234-abcd not found"});
}

}  // namespace
