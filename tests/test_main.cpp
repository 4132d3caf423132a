// The test programs' main: GoogleTest's own, but a run in which every case skipped itself, and
// nothing failed, ends with MM_GTEST_SKIP_CODE rather than 0, so CTest can tell a skip from a pass
// by the status alone. The status is settled when the process ends: anything that fails after the
// cases (a leak report, a crash in a static destructor) replaces it with a failure.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  const bool all_skipped =
      run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count();
  return status == 0 && all_skipped ? MM_GTEST_SKIP_CODE : status;
}
