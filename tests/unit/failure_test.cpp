// SPDX-License-Identifier: GPL-3.0-or-later
#include "failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Checks that a Failure holds one code and one formatted message, which Set and SetWithErrno
// replace together and clear() resets to 0 and "". SetWithErrno adds the strerror text of its code
// after the formatted part.
TEST(FailureTest, StartsClear) {
    Failure failure;
    EXPECT_EQ(failure.code(), 0);
    EXPECT_STREQ(failure.message(), "");
}

TEST(FailureTest, SetErrorKeepsCodeAndMessage) {
    Failure failure;
    // Setting code 0 still stores the message, so the two parts have to be checked separately.
    failure.Set(0, "magazine %d has %s", 2, "no volumes");
    EXPECT_EQ(failure.code(), 0);
    EXPECT_STREQ(failure.message(), "magazine 2 has no volumes");

    failure.Set(EINVAL, "second");
    EXPECT_EQ(failure.code(), EINVAL);
    EXPECT_STREQ(failure.message(), "second");
}

TEST(FailureTest, SetWithErrnoAppendsTextOfGivenCode) {
    const int codes[] = {EACCES, ENOENT};
    Failure failure;
    for (int errnum : codes) {
        // The text must be that of the code given, not of the current errno.
        errno = EIO;
        failure.SetWithErrno(errnum, "cannot open directory '%s'", "/mnt/m");
        EXPECT_EQ(failure.code(), errnum);
        EXPECT_EQ(failure.message(),
                  std::string("cannot open directory '/mnt/m': ") + strerror(errnum))
            << "errnum " << errnum;
    }
}

TEST(FailureTest, LongMessagesAreCutButErrnoTextIsKept) {
    std::string big(5000, 'm');
    Failure failure;
    failure.Set(5, "%s", big.c_str());
    // Of the 5000 characters 4095 remain; below, the errno text comes on top of these instead of
    // being cut with them.
    EXPECT_EQ(failure.message(), std::string(4095, 'm'));

    failure.SetWithErrno(EACCES, "%s", big.c_str());
    EXPECT_EQ(failure.message(), std::string(4095, 'm') + ": " + strerror(EACCES));
}

TEST(FailureTest, MessageMayQuoteThePreviousOne) {
    Failure failure;
    failure.Set(EIO, "read failed");
    // message() is read while Set replaces it, so Set may not clear or overwrite the old text
    // before formatting is done.
    failure.Set(EIO, "magazine 1: %s", failure.message());
    EXPECT_STREQ(failure.message(), "magazine 1: read failed");
    failure.SetWithErrno(EIO, "again: %s", failure.message());
    EXPECT_EQ(failure.message(), std::string("again: magazine 1: read failed: ") + strerror(EIO));
}

TEST(FailureTest, ClearAndCopy) {
    Failure failure;
    failure.SetWithErrno(EACCES, "denied");
    Failure copy(failure);
    Failure assigned;
    assigned = failure;
    failure.clear();
    EXPECT_EQ(failure.code(), 0);
    EXPECT_STREQ(failure.message(), "");
    EXPECT_EQ(copy.code(), EACCES);
    // message() is a C string, so one side is made a std::string; two plain pointers would be
    // compared by address, not by text.
    EXPECT_EQ(std::string(assigned.message()), copy.message());
    EXPECT_EQ(std::string(copy.message()), std::string("denied: ") + strerror(EACCES));
}

}  // namespace
