#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
prefix=${MURMURLINE_DEPS_PREFIX:-$HOME/.cache/murmurline-deps/prefix}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DMURMURLINE_DEPS_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix/whisper;$prefix/onnxruntime" "$@" >/dev/null
fi
# MURMURLINE_TARGETS (space-separated) limits the build to those targets.
targets=()
for t in ${MURMURLINE_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
