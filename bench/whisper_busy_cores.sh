#!/usr/bin/env bash
# The speech worker's file job on a busy machine, side by side with whisper-cli.
#
# The same speech file (default 60 s, 16 kHz) goes through a whole file job (bin/file_job_bench,
# which starts like the program: waiting whisper.cpp threads sleep) and through whisper-cli from
# the same whisper.cpp build with the file job's settings (8 threads or the processors online,
# greedy, best-of 1, one word per segment), first on an otherwise idle machine, then with one and
# with four cores kept busy by `yes > /dev/null`. whisper-cli runs as a user would start it, and
# once more with OMP_WAIT_POLICY=passive, "configured the same way" as the worker.
# Goals: with one busy core at most 1.3x the idle time; never slower than whisper-cli configured
# the same way. Each run is cut off after LIMIT seconds (reported as ">LIMIT").
#
# Usage: bench/whisper_busy_cores.sh [BUILD_DIR] [SECONDS] [LIMIT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
limit=${3:-600}
prefix=${MURMURLINE_DEPS_PREFIX:-$HOME/.cache/murmurline-deps/prefix}
cli=$prefix/whisper/bin/whisper-cli
bench=$build/bin/file_job_bench
for tool in "$cli" "$bench"; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/mmbench-busy-XXXXXX)
hogs=()
cleanup() {
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$root/tests/tools/gen_whisper_model.py" --shape tiny "$work/ggml-tiny.bin" >/dev/null
words="the quarterly review covered shipping delays a new warehouse in the north and a plan to hire
four more people for the support desk before summer questions followed about the budget the
timeline and who owns the migration of the old customer records"
text=""
for _ in 1 2 3 4 5 6 7 8; do text="$text $words"; done
espeak-ng -w "$work/raw.wav" "$text"
sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/speech.wav" trim 0 "$seconds" 2>/dev/null
# The worker counts the processors online (not a CPU quota, which `nproc` would report).
cpus=$(getconf _NPROCESSORS_ONLN)
threads=$((cpus < 8 ? cpus : 8))

timed() {  # runs a command; prints its wall seconds, or ">limit" when cut off or failed
  if /usr/bin/time -f "%e" -o "$work/time" timeout "$limit" "$@" >/dev/null 2>&1; then
    tail -n 1 "$work/time"
  else
    echo ">$limit"
  fi
}
worker=(env -u OMP_WAIT_POLICY MM_BENCH_MODEL="$work/ggml-tiny.bin"
        MM_BENCH_AUDIO="$work/speech.wav" "$bench" --benchmark_filter=WhisperFileJob)
cli_args=("$cli" -m "$work/ggml-tiny.bin" -f "$work/speech.wav" -t "$threads" -bs 1 -bo 1 -ml 1
          -sow -ng -nfa -l en)

echo "audio: $(soxi -D "$work/speech.wav") s; threads: $threads; processors online: $cpus; CPU quota (nproc): $(nproc)"
printf "%-12s %10s %14s %18s %8s\n" "busy cores" "worker s" "whisper-cli s" "cli passive s" "load"
for busy in 0 1 4; do
  for ((i = 0; i < busy; i++)); do
    yes >/dev/null &
    hogs+=($!)
  done
  sleep 1
  w=$(timed "${worker[@]}")
  c=$(timed env -u OMP_WAIT_POLICY "${cli_args[@]}")
  p=$(timed env OMP_WAIT_POLICY=passive "${cli_args[@]}")
  printf "%-12s %10s %14s %18s %8s\n" "$busy" "$w" "$c" "$p" "$(cut -d' ' -f1 /proc/loadavg)"
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  hogs=()
done
