// SPDX-License-Identifier: GPL-3.0-or-later
#include "errhandler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Checks that an ErrorHandler carries one error, a code with a printf-style message, and that each
// new error replaces the last one whole. SetErrorWithErrno also appends ": " and the strerror text
// of the code it is given, and clear() goes back to code 0 and an empty message.
TEST(ErrorHandlerTest, StartsClear) {
    ErrorHandler verr;
    EXPECT_EQ(verr.GetError(), 0);
    EXPECT_STREQ(verr.GetErrorMsg(), "");
}

TEST(ErrorHandlerTest, SetErrorKeepsCodeAndMessage) {
    ErrorHandler verr;
    // Code 0 may come with a message, so a zero code alone does not prove that the message is
    // empty.
    verr.SetError(0, "magazine %d has %s", 2, "no volumes");
    EXPECT_EQ(verr.GetError(), 0);
    EXPECT_STREQ(verr.GetErrorMsg(), "magazine 2 has no volumes");

    verr.SetError(-1, "second");
    EXPECT_EQ(verr.GetError(), -1);
    EXPECT_STREQ(verr.GetErrorMsg(), "second");
}

TEST(ErrorHandlerTest, SetErrorWithErrnoAppendsTextOfGivenCode) {
    const int codes[] = {EACCES, ENOENT};
    ErrorHandler verr;
    for (int errnum : codes) {
        // The text must be that of the code given, not of the current errno.
        errno = EIO;
        verr.SetErrorWithErrno(errnum, "cannot open directory '%s'", "/mnt/m");
        EXPECT_EQ(verr.GetError(), errnum);
        EXPECT_EQ(verr.msg, std::string("cannot open directory '/mnt/m': ") + strerror(errnum))
            << "errnum " << errnum;
    }
}

TEST(ErrorHandlerTest, LongMessagesAreCutButErrnoTextIsKept) {
    std::string big(5000, 'm');
    ErrorHandler verr;
    verr.SetError(5, "%s", big.c_str());
    EXPECT_EQ(verr.msg, std::string(4095, 'm'));

    verr.SetErrorWithErrno(EACCES, "%s", big.c_str());
    // The cut applies to the formatted part only: 4095 characters stay, then the separator and the
    // errno text follow in full.
    EXPECT_EQ(verr.msg, std::string(4095, 'm') + ": " + strerror(EACCES));
}

TEST(ErrorHandlerTest, MessageMayQuoteThePreviousOne) {
    ErrorHandler verr;
    verr.SetError(EIO, "read failed");
    // The argument points into the handler's own message, so the new text must be formatted before
    // the old one is overwritten.
    verr.SetError(EIO, "magazine 1: %s", verr.GetErrorMsg());
    EXPECT_STREQ(verr.GetErrorMsg(), "magazine 1: read failed");
    verr.SetErrorWithErrno(EIO, "again: %s", verr.GetErrorMsg());
    EXPECT_EQ(verr.msg, std::string("again: magazine 1: read failed: ") + strerror(EIO));
}

TEST(ErrorHandlerTest, ClearAndCopy) {
    ErrorHandler verr;
    verr.SetErrorWithErrno(EACCES, "denied");
    ErrorHandler copy(verr);
    ErrorHandler assigned;
    assigned = verr;
    // Clearing the source first shows that both copies hold their own text.
    verr.clear();
    EXPECT_EQ(verr.GetError(), 0);
    EXPECT_STREQ(verr.GetErrorMsg(), "");
    EXPECT_EQ(copy.GetError(), EACCES);
    EXPECT_EQ(assigned.msg, copy.msg);
    EXPECT_EQ(copy.msg, std::string("denied: ") + strerror(EACCES));
}

}  // namespace
