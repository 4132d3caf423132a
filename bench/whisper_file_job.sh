#!/usr/bin/env bash
# The speech worker's file job against raw whisper.cpp.
#
# A 60-second 16 kHz speech file goes through a whole file job (decode, 16 kHz conversion,
# whisper.cpp word mode, transcript JSON) with the `tiny`-shaped random-weight model, and through
# whisper-cli from the same whisper.cpp build with the same thread count and decoding settings
# (greedy, best-of 1, one word per segment, whisper.cpp's default temperature fallback). Each is
# a process of its own, timed by /usr/bin/time; runs alternate, and the medians are compared.
# Goal: wall-time ratio (worker / whisper-cli) at most 1.05, peak memory within 10 %.
#
# The worker takes fewer threads while other processes keep cores busy, whisper-cli does not:
# compare the two on an idle machine (bench/whisper_busy_cores.sh is the busy-machine bench).
#
# Usage: bench/whisper_file_job.sh [BUILD_DIR] [RUNS]   (BUILD_DIR must hold bin/file_job_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
prefix=${MURMURLINE_DEPS_PREFIX:-$HOME/.cache/murmurline-deps/prefix}
cli=$prefix/whisper/bin/whisper-cli
bench=$build/bin/file_job_bench
for tool in "$cli" "$bench"; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/mmbench-whisper-XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$root/tests/tools/gen_whisper_model.py" --shape tiny "$work/ggml-tiny-random.bin"
words="the quarterly review covered shipping delays a new warehouse in the north and a plan to hire
four more people for the support desk before summer questions followed about the budget the
timeline and who owns the migration of the old customer records"
text=""
for _ in 1 2 3 4 5 6; do text="$text $words"; done
espeak-ng -w "$work/raw.wav" "$text"
sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/speech.wav" trim 0 60
len=$(soxi -D "$work/speech.wav")

cpus=$(getconf _NPROCESSORS_ONLN)
threads=$((cpus < 4 ? cpus : 4))  # the worker's thread count on an idle machine

run_worker() {
  MM_BENCH_MODEL="$work/ggml-tiny-random.bin" MM_BENCH_AUDIO="$work/speech.wav" \
    /usr/bin/time -f "%e %M" -o "$1" "$bench" --benchmark_filter=WhisperFileJob >/dev/null 2>&1
}
run_cli() {
  /usr/bin/time -f "%e %M" -o "$1" "$cli" -m "$work/ggml-tiny-random.bin" -f "$work/speech.wav" \
    -t "$threads" -bs 1 -bo 1 -ml 1 -sow -ng -nfa -l en >/dev/null 2>&1
}

for i in $(seq 1 "$runs"); do
  run_worker "$work/worker.$i"
  run_cli "$work/cli.$i"
done

# What each process holds before any work (shared libraries, runtime): the worker's binary links
# the whole back end (FFmpeg with its codec libraries, ICU, …), whisper-cli only whisper.cpp.
/usr/bin/time -f "%e %M" -o "$work/worker.base" "$bench" --benchmark_filter=none >/dev/null 2>&1
/usr/bin/time -f "%e %M" -o "$work/cli.base" "$cli" --help >/dev/null 2>&1 || true

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
w_time=$(cat "$work"/worker.* | awk '{print $1}' | median)
c_time=$(cat "$work"/cli.* | awk '{print $1}' | median)
w_mem=$(cat "$work"/worker.* | awk '{print $2}' | median)
c_mem=$(cat "$work"/cli.* | awk '{print $2}' | median)

echo "audio: ${len} s, 16 kHz mono; model: tiny shape, random weights; threads: $threads; runs: $runs"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-12s %10s %14s\n" "" "wall (s)" "peak RSS (MB)"
printf "%-12s %10.2f %14.1f\n" "worker" "$w_time" "$(echo "$w_mem / 1024" | bc -l)"
printf "%-12s %10.2f %14.1f\n" "whisper-cli" "$c_time" "$(echo "$c_mem / 1024" | bc -l)"
w_base=$(awk 'END {print $2}' "$work/worker.base")
c_base=$(awk 'END {print $2}' "$work/cli.base")
printf "wall ratio worker/cli: %.3f   memory ratio: %.3f\n" \
  "$(echo "$w_time / $c_time" | bc -l)" "$(echo "$w_mem / $c_mem" | bc -l)"
printf "process baseline (MB): worker %.1f, cli %.1f; memory ratio net of baseline: %.3f\n" \
  "$(echo "$w_base / 1024" | bc -l)" "$(echo "$c_base / 1024" | bc -l)" \
  "$(echo "($w_mem - $w_base) / ($c_mem - $c_base)" | bc -l)"
echo "per-run (wall s, peak KB):"
for i in $(seq 1 "$runs"); do
  echo "  worker $(cat "$work/worker.$i")   cli $(cat "$work/cli.$i")"
done
