#!/usr/bin/env python3
"""scripts/test_summary.py on what a real ctest run writes: a small CTest project with every kind
of result, run with the flags scripts/test.sh uses. Its GoogleTest cases are those of a real
program on the test programs' main (MM_GTEST_FIXTURE, built by the tests' CMake project),
registered as tests/CMakeLists.txt registers the suites."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUMMARY = os.path.join(ROOT, "scripts", "test_summary.py")
GTEST_FIXTURE = os.environ.get("MM_GTEST_FIXTURE", "")

PROJECT = textwrap.dedent(r"""
    cmake_minimum_required(VERSION 3.25)
    project(summary_fixture NONE)
    enable_testing()
    add_test(NAME passes COMMAND true)
    # GoogleTest's own skip, and failures around it, registered as the suites are.
    include(@ROOT@/tests/gtest_skip.cmake)
    foreach(case Passes Skips FailsThenSkips SkipsThenFailsOnTheWayOut)
      add_test(NAME Fixture.${case} COMMAND @GTEST_FIXTURE@ --gtest_filter=Fixture.${case})
      set_tests_properties(Fixture.${case} PROPERTIES SKIP_RETURN_CODE ${MM_GTEST_SKIP_CODE})
    endforeach()
    add_test(NAME skips_by_code COMMAND sh -c "echo 'pulseaudio is not installed'; exit 77")
    set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)
    add_test(NAME never_built COMMAND ${CMAKE_BINARY_DIR}/missing_tests_NOT_BUILT)
    add_test(NAME needs_a_file COMMAND true)
    set_tests_properties(needs_a_file PROPERTIES REQUIRED_FILES ${CMAKE_BINARY_DIR}/no-such-file)
    add_test(NAME fixture_setup COMMAND false)
    set_tests_properties(fixture_setup PROPERTIES FIXTURES_SETUP server)
    add_test(NAME needs_the_fixture COMMAND true)
    set_tests_properties(needs_the_fixture PROPERTIES FIXTURES_REQUIRED server)
    # A multi-case runner that fails one case, then passes on the second try.
    add_test(NAME web_vitest COMMAND sh -c "if [ -f tried ]; then echo ' Test Files  3 passed (3)'; else touch tried; echo ' FAIL  tests/main/models.test.js > models > listens once ready'; echo 'AssertionError: expected 0 to be 1'; exit 1; fi")
    add_test(NAME Flaky.Case COMMAND sh -c "if [ -f tried2 ]; then exit 0; else touch tried2; echo '[  FAILED  ] Flaky.Case (3 ms)'; exit 1; fi")
    """)


class Summary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(GTEST_FIXTURE, os.X_OK):
            raise RuntimeError("MM_GTEST_FIXTURE names no program: run this test through ctest")
        cls.dir = tempfile.TemporaryDirectory()
        src = os.path.join(cls.dir.name, "src")
        build = os.path.join(cls.dir.name, "build")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.replace("@ROOT@", ROOT).replace("@GTEST_FIXTURE@", GTEST_FIXTURE))
        subprocess.run(["cmake", "-S", src, "-B", build], check=True, stdout=subprocess.DEVNULL)
        junit = os.path.join(cls.dir.name, "pass.xml")
        log = os.path.join(cls.dir.name, "pass.log")
        with open(log, "w") as out:
            ctest = subprocess.run(["ctest", "--output-on-failure", "--repeat", "until-pass:2",
                                    "--output-junit", junit], cwd=build, stdout=out,
                                   stderr=subprocess.STDOUT)
        run = subprocess.run([sys.executable, SUMMARY, "all", str(ctest.returncode), junit, log],
                             capture_output=True, text=True)
        cls.status, cls.lines = run.returncode, run.stdout.splitlines()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_closing_line_and_status(self):
        # passes, Fixture.Passes, web_vitest and Flaky.Case passed; six could not run or failed;
        # two skipped.
        self.assertEqual(self.lines[-1], "tests: 4 passed, 6 failed, 2 skipped")
        self.assertEqual(self.status, 1)

    def test_each_line_names_its_test(self):
        cases = [
            "skipped: [all] Fixture.Skips: sox, espeak-ng or ffmpeg missing",
            # It printed its skip; what failed after it, or before it, decides.
            "FAILED: [all] Fixture.SkipsThenFailsOnTheWayOut",
            "FAILED: [all] Fixture.FailsThenSkips",
            "skipped: [all] skips_by_code: pulseaudio is not installed",
            "FAILED: [all] never_built (did not run: Unable to find executable)",
            "FAILED: [all] needs_a_file (did not run: Required Files Missing)",
            "FAILED: [all] needs_the_fixture (did not run: Fixture dependency failed)",
            "FAILED: [all] fixture_setup",
            "passed on a second try: [all] web_vitest: "
            "tests/main/models.test.js > models > listens once ready",
            "passed on a second try: [all] Flaky.Case",
        ]
        for line in cases:
            with self.subTest(line=line):
                self.assertIn(line, self.lines)

    def test_a_run_without_results_fails(self):
        run = subprocess.run([sys.executable, SUMMARY, "TSan", "0", "/nonexistent.xml",
                              "/nonexistent.log"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.splitlines()[-1], "tests: 0 passed, 1 failed, 0 skipped")


if __name__ == "__main__":
    unittest.main()
