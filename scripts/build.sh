#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
prefix=${MURMURLINE_DEPS_PREFIX:-$HOME/.cache/murmurline-deps/prefix}
# A compiler cache shared by every checkout on this machine: paths below the checkout are hashed
# relative to it, so a fresh clone in another folder still hits.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/murmurline-ccache}
  ccache --max-size=5G >/dev/null
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "[build] configuring $(basename "$build")/" >&2
  cmake -S "$root" -B "$build" -G Ninja -DMURMURLINE_DEPS_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix/whisper;$prefix/onnxruntime" "${launcher[@]}" "$@" >/dev/null
fi
# MURMURLINE_TARGETS (space-separated) limits the build to those targets.
targets=()
for t in ${MURMURLINE_TARGETS:-}; do targets+=(--target "$t"); done
echo "[build] building $(basename "$build")/ (${MURMURLINE_BUILD_NOTE:-a few minutes the first time, seconds after that})" >&2
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
