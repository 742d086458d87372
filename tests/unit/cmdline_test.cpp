// SPDX-License-Identifier: GPL-3.0-or-later
// ParseCommandLine's results for accepted command lines.
#include "cmdline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "commands.h"

namespace {

// Shared by the tests in this file and not cleared between calls to Parse, so a value left from an
// earlier command line shows up unless ParseCommandLine resets the record itself.
CommandLine cmdl;

// Runs ParseCommandLine on args with standard error captured: whether it accepted them.
bool Parse(std::vector<std::string> args, std::string* err = nullptr) {
    // The program name takes argv[0], so the words under test start at index 1, as they do in
    // main.
    args.insert(args.begin(), "trovadex");
    std::vector<char*> argv;
    // The loop takes references because argv points into the strings held by args. Pointers into
    // copies would dangle, and args must not change from here on.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Anything still buffered goes to the real standard error before descriptor 2 is redirected,
    // and the second flush pushes the parser's text into the capture file before descriptor 2 is
    // restored.
    fflush(stderr);
    FILE* cap = tmpfile();
    int saved = dup(2);
    dup2(fileno(cap), 2);
    bool accepted = ParseCommandLine((int)args.size(), argv.data(), cmdl);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    if (err) {
        // Descriptor 2 shared its file offset with cap, so the offset stands at the end of the
        // captured text. At most 4096 bytes of it are returned.
        rewind(cap);
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, cap);
        err->assign(buf, n);
    }
    fclose(cap);
    return accepted;
}

TEST(ParseCmdline, AcceptedFormsFillTheRecord) {
    struct Case {
        std::vector<std::string> args;
        const char* command;
        // For createvols, slot carries the optional third number and is -1 when that is left out
        // or negative: "2 3 7" gives mag 2, count 3, slot 7, while "1 3 -3" gives slot -1. For
        // loaded it is 1 whatever word stands there.
        int slot, drive, mag, count;
    } cases[] = {
        {{"c", "list"}, "list", 0, 0, 0, 0},
        {{"c", "LIST"}, "list", 0, 0, 0, 0},
        {{"c", " List\t"}, "list", 0, 0, 0, 0},
        {{"c", "slots", "1", "/dev/x", "0"}, "slots", 0, 0, 0, 0},
        {{"c", "listall", "x", "y", "z", "w"}, "listall", 0, 0, 0, 0},
        {{"c", "listmags"}, "listmags", 0, 0, 0, 0},
        {{"c", "refresh", "junk"}, "refresh", 0, 0, 0, 0},
        {{"c", "load", "3", "/dev/x", "0"}, "load", 3, 0, 0, 0},
        {{"c", "load", "3abc", "/dev/x", "0x"}, "load", 3, 0, 0, 0},
        {{"c", "load", " 7", "/dev/x", "12"}, "load", 7, 12, 0, 0},
        {{"c", "unload", "5", "/dev/x", "2"}, "unload", 5, 2, 0, 0},
        {{"c", "loaded", "0", "/dev/x", "2"}, "loaded", 1, 2, 0, 0},
        {{"c", "loaded", "junk", "/dev/x", "0", "extra"}, "loaded", 1, 0, 0, 0},
        {{"c", "createvols", "0", "5"}, "createvols", -1, 0, 0, 5},
        {{"c", "createvols", "abc", "5"}, "createvols", -1, 0, 0, 5},
        {{"c", "createvols", "2", "3", "7"}, "createvols", 7, 0, 2, 3},
        {{"c", "createvols", "--", "1", "3", "-3"}, "createvols", -1, 0, 1, 3},
        {{"c", "load", "2147483647", "/dev/x", "2147483647"}, "load", 2147483647, 2147483647, 0, 0},
        {{"c", "createvols", "0", "1", "--", "-99999999999"}, "createvols", -1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += "[" + a + "]";
        SCOPED_TRACE(label);
        std::string err;
        ASSERT_TRUE(Parse(c.args, &err));
        EXPECT_EQ(err, "");
        // An assertion rather than an expectation, because the next line dereferences the pointer.
        ASSERT_NE(cmdl.command, nullptr);
        EXPECT_STREQ(cmdl.command->name, c.command);
        EXPECT_EQ(cmdl.slot, c.slot);
        EXPECT_EQ(cmdl.drive, c.drive);
        EXPECT_EQ(cmdl.mag, c.mag);
        EXPECT_EQ(cmdl.count, c.count);
        EXPECT_EQ(cmdl.config_file, "c");
    }
}

TEST(ParseCmdline, OptionsAnywhereAndLaterOnesWin) {
    // With the options taken out, the operands are c, createvols, 0 and 1, hence count 1. The
    // shortened --po counts as --pool and replaces P with Q.
    ASSERT_TRUE(Parse({"-u", "a", "c", "--user=b", "createvols", "-g", "tape", "0", "--label", "L",
                       "1", "--pool=P", "--po", "Q", "-l", "M"}));
    EXPECT_EQ(cmdl.runas_user, "b");
    EXPECT_EQ(cmdl.runas_group, "tape");
    EXPECT_EQ(cmdl.label_prefix, "M");
    EXPECT_EQ(cmdl.pool, "Q");
    ASSERT_NE(cmdl.command, nullptr);
    EXPECT_STREQ(cmdl.command->name, "createvols");
    EXPECT_EQ(cmdl.count, 1);

    ASSERT_TRUE(Parse({"c", "refresh", "--fo"}));
    EXPECT_TRUE(cmdl.force);
    // An empty argument counts as not given.
    ASSERT_TRUE(Parse({"c", "list", "--pool="}));
    EXPECT_EQ(cmdl.pool, "");
}

TEST(ParseCmdline, ReparsingResetsEveryField) {
    // Fills mag with 1, count with 2 and slot with 3, so the zeros expected after the next parse
    // can't be leftovers of an untouched record.
    ASSERT_TRUE(Parse({"-u", "x", "c", "createvols", "1", "2", "3", "-l", "p"}));
    ASSERT_TRUE(Parse({"c", "list"}));
    EXPECT_EQ(cmdl.runas_user, "");
    EXPECT_EQ(cmdl.label_prefix, "");
    EXPECT_EQ(cmdl.slot, 0);
    EXPECT_EQ(cmdl.mag, 0);
    EXPECT_EQ(cmdl.count, 0);
    ASSERT_TRUE(Parse({"--help", "c", "list"}));
    EXPECT_TRUE(cmdl.print_help);
    EXPECT_FALSE(cmdl.print_version);
    // Help leaves the operands unread: "c" follows --help yet is not stored, and the "c" of the
    // previous parse is gone too.
    EXPECT_EQ(cmdl.config_file, "");
}

}  // namespace
