#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite on the normal build, then
# the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded
# parts under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >/dev/null
MURMURLINE_BUILD_NOTE="about 3 minutes on 8 cores the first time" \
  "$root/scripts/build.sh" "$root/build" -DMURMURLINE_DEV_BUILD=ON
MURMURLINE_BUILD_NOTE="about 4 minutes on 8 cores the first time" \
  "$root/scripts/build.sh" "$root/build-asan" -DMURMURLINE_DEV_BUILD=ON -DMURMURLINE_SANITIZE=ON \
  -DMURMURLINE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

# ThreadSanitizer on the threaded foundations and workers (their own test binaries only; each
# binary is <label>_tests). whisper.cpp's OpenMP threads and GLib (the Secret Service client) are
# not instrumented, so their tests would only report the libraries' own synchronisation; the same
# holds for the llama.cpp engine's CPU back end (tests named Llama*). The update check's HTTP
# cases and the second runs in a German locale check parsing, not threads, and run elsewhere.
# Of the X11 tests only the hot-key service's run here: typing, pasting and the status-bar icon
# are GTK and GLib work, whose own locking TSan cannot see.
tsan_targets=(platform_tests telemetry_tests app_core_tests x11_tests diarization_tests)
tsan_skip='Whisper|SettingsCredential|Llama|UpdateServer|decimal_comma_locale'
tsan_skip+='|^Typing\.|^Pasting\.|^StatusIcon\.'
MURMURLINE_TARGETS="${tsan_targets[*]}" \
  MURMURLINE_BUILD_NOTE="about 3 minutes on 8 cores the first time" "$root/scripts/build.sh" "$root/build-tsan" \
  -DMURMURLINE_TSAN=ON -DMURMURLINE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DMURMURLINE_WERROR=ON

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
passes=()
# One ctest pass: its results go to the summary below, whatever its status. Every pass runs a
# failed test once more (the WebKit windows and the live audio tests depend on the machine's
# load); a second failure fails the run, and a test that needed the second try is named in the
# summary.
run_pass() {  # NAME DIR ctest-args...
  local name=$1 dir=$2 rc=0
  shift 2
  echo "== $name ($(basename "$dir"))"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --no-tests=error --repeat until-pass:2 \
    --output-junit "$results/$name.xml" "$@") 2>&1 | tee "$results/$name.log" || rc=$?
  passes+=("$name" "$rc" "$results/$name.xml" "$results/$name.log")
}

labels=$(IFS='|'; echo "${tsan_targets[*]%_tests}")
run_pass "TSan" "$root/build-tsan" -L "^($labels)\$" -E "$tsan_skip" --timeout 600
# The WebKit windows (display) and the pages run in the full suite below: under the sanitizers
# they only measure WebKit's own start-up.
run_pass "ASan+UBSan" "$root/build-asan" -LE "e2e|web|display" --timeout 600
run_pass "all" "$root/build" --timeout 300

# The closing line counts every pass; the exit status follows it.
python3 "$root/scripts/test_summary.py" "${passes[@]}"
