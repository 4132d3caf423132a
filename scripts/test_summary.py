#!/usr/bin/env python3
"""One closing line for every CTest pass of scripts/test.sh.

Usage: test_summary.py NAME STATUS JUNIT LOG [NAME STATUS JUNIT LOG ...]

NAME is the pass's name, STATUS ctest's exit status, JUNIT the file of --output-junit and LOG the
console output of that ctest run. Prints each pass's counts, every skipped test with its reason,
the tests that passed only on their second try (with the cases of a multi-case runner that failed
in the first try), the tests that failed, then "tests: N passed, N failed, N skipped" summed over
every pass. Exits 1 when anything failed, so the status and the closing line always agree.

Only a test that skipped itself (its skip exit code, or its skip text such as GoogleTest's
"[  SKIPPED ]") counts as skipped. A test CTest could not run at all (its executable was not
built, a required file is missing, a fixture it needs failed) counts as failed: nothing of it ran.
A pass that wrote no JUnit file, or whose ctest failed without naming a failed test (no test
found, a crash of ctest itself), counts as one failed test named after the pass.
"""
import re
import sys
import xml.etree.ElementTree as ET

# A result line of ctest's console output; on a retry the first attempt's line says how it failed.
RESULT = re.compile(r"^\s*(?:\d+/\d+ )?Test +#\d+: (\S+) \.+ *(\*\*\*)?(\S+)")
# The line ctest prints when it starts a test: the end of the previous test's output.
START = re.compile(r"^\s+Start +\d+: ")
# A failed case in a multi-case runner's output: Vitest's " FAIL  file > suite > case" and
# GoogleTest's "[  FAILED  ] Suite.Case (12 ms)".
FAILED_CASE = [re.compile(r"^\s*FAIL\s+(\S.* > .*?)\s*$"),
               re.compile(r"^\[  FAILED  \] (\S+) \(\d+ ms\)\s*$")]


def is_own_skip(message):
    return message.startswith("SKIP_RETURN_CODE") or message == "SKIP_REGULAR_EXPRESSION_MATCHED"


def skip_reason(output):
    """The reason a test gave for skipping itself: GoogleTest's text after "Skipped", or the last
    line of its output."""
    lines = [l.rstrip() for l in (output or "").splitlines()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for l in lines[i + 1:]:
                if not l.strip() or l.startswith("[  SKIPPED ]"):
                    break
                reason.append(l.strip())
            if reason:
                return " ".join(reason)
    rest = [l.strip() for l in lines if l.strip() and not l.startswith("[  SKIPPED ]")]
    return rest[-1] if rest else "no reason given"


def first_try_failures(log):
    """The failed cases each test's failed attempts printed, by test name."""
    cases, current = {}, None
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = RESULT.match(line)
                if m:
                    current = m.group(1) if m.group(2) and m.group(3) != "Skipped" else None
                    if current:
                        cases.setdefault(current, [])
                    continue
                if START.match(line):
                    current = None
                elif current:
                    for pattern in FAILED_CASE:
                        c = pattern.match(line)
                        if c and c.group(1) not in cases[current]:
                            cases[current].append(c.group(1))
    except OSError:
        pass
    return cases


def read_pass(name, status, junit, log):
    passed, failed, skipped = [], [], []
    try:
        suite = ET.parse(junit).getroot()
    except (OSError, ET.ParseError) as e:
        return [], [f"{name}: no test results ({e.strerror if isinstance(e, OSError) else e})"], [], []
    for case in suite.iter("testcase"):
        test = case.get("name", "?")
        state = case.get("status")
        skip = case.find("skipped")
        message = skip.get("message", "") if skip is not None else ""
        if state == "run":
            passed.append(test)
        elif state == "disabled":
            skipped.append(f"{test}: disabled")
        elif state == "notrun" and is_own_skip(message):
            skipped.append(f"{test}: {skip_reason(case.findtext('system-out'))}")
        elif state == "notrun":
            failed.append(f"{test} (did not run: {message or 'no reason given'})")
        else:
            failed.append(test)
    if status != 0 and not failed:
        failed.append(f"{name}: ctest exited with status {status}")
    # A test whose final result is a pass but that has a failing attempt in the log was retried.
    attempts_failed = first_try_failures(log)
    retried = []
    for t in sorted(t for t in passed if t in attempts_failed):
        cases = [c for c in attempts_failed[t] if c != t]
        retried.append(f"{t}: {'; '.join(cases)}" if cases else t)
    return passed, failed, skipped, retried


def main(argv):
    if len(argv) % 4 != 0 or not argv:
        print("usage: test_summary.py NAME STATUS JUNIT LOG ...", file=sys.stderr)
        return 2
    totals = [0, 0, 0]
    skips, failures, retries = [], [], []
    print("== summary")
    for i in range(0, len(argv), 4):
        name, status, junit, log = argv[i], int(argv[i + 1]), argv[i + 2], argv[i + 3]
        passed, failed, skipped, retried = read_pass(name, status, junit, log)
        print(f"{name}: {len(passed)} passed / {len(failed)} failed / {len(skipped)} skipped"
              f" / {len(retried)} passed on a second try")
        totals[0] += len(passed)
        totals[1] += len(failed)
        totals[2] += len(skipped)
        skips += [f"[{name}] {t}" for t in skipped]
        failures += [f"[{name}] {t}" for t in failed]
        retries += [f"[{name}] {t}" for t in retried]
    for t in skips:
        print(f"skipped: {t}")
    for t in retries:
        print(f"passed on a second try: {t}")
    for t in failures:
        print(f"FAILED: {t}")
    print(f"tests: {totals[0]} passed, {totals[1]} failed, {totals[2]} skipped")
    return 1 if totals[1] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
