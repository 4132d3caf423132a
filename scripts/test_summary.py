#!/usr/bin/env python3
"""One closing line for every CTest pass of scripts/test.sh.

Usage: test_summary.py NAME STATUS JUNIT LOG [NAME STATUS JUNIT LOG ...]

NAME is the pass's name, STATUS ctest's exit status, JUNIT the file of --output-junit and LOG the
console output of that ctest run. Prints each pass's counts, the tests that failed and the tests
that passed only on their second try, then "tests: N passed, N failed, N skipped" summed over
every pass. Exits 1 when anything failed, so the status and the closing line always agree.

A pass that wrote no JUnit file, or whose ctest failed without naming a failed test (no test
found, a crash of ctest itself), counts as one failed test named after the pass.
"""
import re
import sys
import xml.etree.ElementTree as ET

# A result line of ctest's console output; on a retry the first attempt's line says how it failed.
RESULT = re.compile(r"^\s*(?:\d+/\d+ )?Test +#\d+: (\S+) \.+ *(\*\*\*)?(\S+)")


def read_pass(name, status, junit, log):
    passed, failed, skipped = [], [], []
    try:
        suite = ET.parse(junit).getroot()
    except (OSError, ET.ParseError) as e:
        return [], [f"{name}: no test results ({e.strerror if isinstance(e, OSError) else e})"], [], []
    for case in suite.iter("testcase"):
        test = case.get("name", "?")
        state = case.get("status")
        if state == "run":
            passed.append(test)
        elif state == "notrun" and case.find("skipped") is not None:
            skipped.append(test)
        else:
            failed.append(test)
    if status != 0 and not failed:
        failed.append(f"{name}: ctest exited with status {status}")
    # A test whose final result is a pass but that has a failing attempt in the log was retried.
    attempts_failed = set()
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = RESULT.match(line)
                if m and m.group(2) and m.group(3) != "Skipped":
                    attempts_failed.add(m.group(1))
    except OSError:
        pass
    retried = sorted(t for t in passed if t in attempts_failed)
    return passed, failed, skipped, retried


def main(argv):
    if len(argv) % 4 != 0 or not argv:
        print("usage: test_summary.py NAME STATUS JUNIT LOG ...", file=sys.stderr)
        return 2
    totals = [0, 0, 0]
    failures, retries = [], []
    print("== summary")
    for i in range(0, len(argv), 4):
        name, status, junit, log = argv[i], int(argv[i + 1]), argv[i + 2], argv[i + 3]
        passed, failed, skipped, retried = read_pass(name, status, junit, log)
        print(f"{name}: {len(passed)} passed / {len(failed)} failed / {len(skipped)} skipped"
              f" / {len(retried)} passed on a second try")
        totals[0] += len(passed)
        totals[1] += len(failed)
        totals[2] += len(skipped)
        failures += [f"[{name}] {t}" for t in failed]
        retries += [f"[{name}] {t}" for t in retried]
    for t in retries:
        print(f"passed on a second try: {t}")
    for t in failures:
        print(f"FAILED: {t}")
    print(f"tests: {totals[0]} passed, {totals[1]} failed, {totals[2]} skipped")
    return 1 if totals[1] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
