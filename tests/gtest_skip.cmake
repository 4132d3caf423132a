# How a GoogleTest run says it skipped itself: the exit status of a run whose every case skipped
# and none failed (tests/test_main.cpp), which CTest then counts as a skip. The status, not the
# "[  SKIPPED ]" text: a case can print that and still fail the run on its way out (a leak report,
# a crash in a tear-down), and such a run must count as failed. Also read by the test summary's
# own test, which registers a real GoogleTest program the same way.
set(MM_GTEST_SKIP_CODE 77)
