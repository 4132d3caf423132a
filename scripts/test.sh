#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite on the normal build, then
# the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded
# parts under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >/dev/null
"$root/scripts/build.sh" "$root/build" -DMURMURLINE_DEV_BUILD=ON
"$root/scripts/build.sh" "$root/build-asan" -DMURMURLINE_DEV_BUILD=ON -DMURMURLINE_SANITIZE=ON \
  -DMURMURLINE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

# ThreadSanitizer on the threaded foundations and workers (their own test binaries only; each
# binary is <label>_tests). whisper.cpp's OpenMP threads and GLib (the Secret Service client) are
# not instrumented, so their tests would only report the libraries' own synchronisation; the same
# holds for the llama.cpp engine's CPU back end (tests named Llama*). The update check's HTTP
# cases and the second runs in a German locale check parsing, not threads, and run elsewhere.
# Of the X11 tests only the hot-key service's run here: typing, pasting and the status-bar icon
# are GTK and GLib work, whose own locking TSan cannot see.
tsan_targets=(platform_tests telemetry_tests app_core_tests x11_tests)
tsan_skip='Whisper|SettingsCredential|Llama|UpdateServer|decimal_comma_locale'
tsan_skip+='|^Typing\.|^Pasting\.|^StatusIcon\.'
MURMURLINE_TARGETS="${tsan_targets[*]}" "$root/scripts/build.sh" "$root/build-tsan" \
  -DMURMURLINE_TSAN=ON -DMURMURLINE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

jobs=$(nproc)
status=0
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
labels=$(IFS='|'; echo "${tsan_targets[*]%_tests}")
echo "== threaded tests under TSan (build-tsan)"
(cd "$root/build-tsan" && ctest --output-on-failure -j"$jobs" -L "^($labels)\$" -E "$tsan_skip" \
  --timeout 600) || status=1
# The WebKit windows (display) and the pages run in the full suite below: under the sanitizers
# they only measure WebKit's own start-up.
echo "== unit tests under ASan+UBSan (build-asan)"
(cd "$root/build-asan" && ctest --output-on-failure -j"$jobs" -LE "e2e|web|display" --timeout 600) || status=1
echo "== all tests (build)"
log=$(mktemp)
# A test that fails once is run again: the WebKit windows and the live audio tests depend on the
# machine's load, and a second failure still fails the run.
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:2) 2>&1 |
  tee "$log" \
  || status=1
# One closing line for the whole suite: "<passed> passed, <failed> failed".
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
rm -f "$log"
if [ -n "$summary" ]; then
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
else
  status=1
fi
exit $status
