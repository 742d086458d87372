/*
 * Passes once the test program compiles, links and starts; nothing more.
 */
#include <gtest/gtest.h>
TEST(CliSmoke, Builds) { SUCCEED(); }
