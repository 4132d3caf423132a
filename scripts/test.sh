#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite on the normal build, then
# the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >/dev/null
"$root/scripts/build.sh" "$root/build" -DMURMURLINE_DEV_BUILD=ON
"$root/scripts/build.sh" "$root/build-asan" -DMURMURLINE_DEV_BUILD=ON -DMURMURLINE_SANITIZE=ON \
  -DMURMURLINE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

jobs=$(nproc)
status=0
echo "== tests (build)"
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 300) || status=1
echo "== unit tests under ASan+UBSan (build-asan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$root/build-asan" && ctest --output-on-failure -j"$jobs" -L unit --timeout 600) || status=1
exit $status
