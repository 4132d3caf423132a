// A GoogleTest program on the test programs' own main, for the test summary's test: a case that
// passes, one that skips, one that fails and then skips, and one that skips and then fails on the
// way out, as a leak report ends a run once its cases are over. CTest runs each case alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TEST(Fixture, Passes) {}

TEST(Fixture, Skips) { GTEST_SKIP() << "sox, espeak-ng or ffmpeg missing"; }

TEST(Fixture, FailsThenSkips) {
  ADD_FAILURE() << "the set-up went wrong";
  GTEST_SKIP() << "nothing left to check";
}

TEST(Fixture, SkipsThenFailsOnTheWayOut) {
  // What LeakSanitizer does after main has returned: its report, then its own exit status.
  std::atexit([] {
    std::fputs("==1==ERROR: LeakSanitizer: detected memory leaks\n", stderr);
    std::_Exit(23);
  });
  GTEST_SKIP() << "nothing to check";
}
