#!/usr/bin/env bash
# Installs what is missing, builds, and starts Murmurline.
#
# The program is built in its own release tree (build-release/), never in the developer tree that
# scripts/test.sh configures in build/: a developer build may load engines and models from the
# source tree, which a user's program must not. A tree found configured otherwise is configured
# again as a release build. MURMURLINE_RUN_BUILD_ONLY=1 builds without starting (CI checks the
# tree with it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
"$root/scripts/install-deps.sh" >/dev/null
if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -qx 'MURMURLINE_DEV_BUILD:BOOL=OFF' "$build/CMakeCache.txt"; then
  cmake "$build" -DMURMURLINE_DEV_BUILD=OFF >/dev/null
fi
# Only the programs and the stand-in engine: a user's tree needs no tests or benchmarks.
MURMURLINE_TARGETS="murmurline murmurline-headless parakeet_standins" \
  MURMURLINE_BUILD_NOTE="1 to 2 minutes on 8 cores the first time, seconds after that" \
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DMURMURLINE_DEV_BUILD=OFF \
  -DBUILD_TESTING=OFF -DMURMURLINE_BENCH=OFF
[ "${MURMURLINE_RUN_BUILD_ONLY:-0}" = 1 ] && exit 0
exec "$build/bin/murmurline" "$@"
